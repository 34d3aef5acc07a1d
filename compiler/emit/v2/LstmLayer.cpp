//===- LstmLayer.cpp - V2 LSTM and cxLSTM layers --------------------------===//
//
// An LSTM runs on the V2 NPU as the LSTM chain of the emission support
// (qelv/emit/RecurrentLayer.h) on the V2 hooks (RecurrentChain.h), its
// steps re-addressed into the layer's compute zone by
// configureLstmStepTasks. The layer's set-up folds the recurrent bias into
// the input bias, so the recurrent products carry none. The chain computes
// in float16 with float32 sums, for one batch item, without projection or
// dropout. A layer outside what the chain covers stays on the CPU, and so
// does one whose chain an emitter refused part of: the record then keeps
// none of the layer's tasks. The variants the NPU cannot run at all (a
// coupled input and forget gate, peephole weights) end the compilation.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/v2/V2Emitters.h>

#include "RecurrentChain.h"
#include "RecurrentCommon.h"

namespace qelv {
namespace v2 {

bool prepareLstm(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::LSTM& pOp) {
  return qelv::recurrent::emitLstmLayer<recurrent::Chain>(pContext, pRecord, pOp, "LSTM", false);
}

bool prepareCxLstm(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   const onnc::cxLSTM& pOp) {
  return qelv::recurrent::emitLstmLayer<recurrent::Chain>(pContext, pRecord, pOp, "cxLSTM", true);
}

} // namespace v2
} // namespace qelv
