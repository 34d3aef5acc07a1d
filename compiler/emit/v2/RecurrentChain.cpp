//===- RecurrentChain.cpp - Proxy steps of V2 recurrent layers ------------===//
#include "RecurrentChain.h"

#include "EmitCoreV2.h"

#include <qelv/Fatal.h>

#include <qelv/emit/v2/PrecisionConverter.h>
#include <qelv/emit/v2/V2Elementwise.h>

namespace qelv {
namespace v2 {
namespace recurrent {

// The chain's steps append to one shared record, so their call order is the task order. This
// overload and the next differ only in the operator type and the helper it needs.
void Chain::configureLstm(const onnc::LSTM& pLstm, const onnc::ComputeOperator* pProxy,
                          const RNNStepRecord& pStep, int32_t pFirst, int32_t pGate, const std::string& pName) {
  configureLstmStepTasks(context, record, pLstm, pProxy, pStep, map, pFirst, pGate, pName);
}

void Chain::configureLstm(const onnc::cxLSTM& pLstm, const onnc::ComputeOperator* pProxy,
                          const RNNStepRecord& pStep, int32_t pFirst, int32_t pGate, const std::string& pName) {
  configureCxLstmStepTasks(context, record, pLstm, pProxy, pStep, map, pFirst, pGate, pName);
}

void Chain::emitProjection(const onnc::Conv& pConv) {
  emitConv(context, record, pConv, nullptr, nullptr, true, false);
}

// A step of the layer's own the stage does not take leaves no layer to
// fall back on: the build ends, naming the step.
void Chain::emitSum(const onnc::Add& pAdd, const Region& pRegion) {
  // The caller's region is handed over already marked as available, so pRegion must be valid when
  // this is called.
  AddRegion whole;
  whole.region = pRegion;
  whole.available = true;
  try {
    emitAdd(context, record, pAdd, nullptr, 0, false, whole);
  } catch (const EmitRefusal& e) {
    fatal(1, "the step %s: %s", pAdd.getInstanceName().c_str(), e.message.c_str());
  }
}

void Chain::emitProduct(const onnc::Mul& pMul, const Region& pRegion) {
  try {
    emitMul(context, record, pMul, nullptr, 0, false, pRegion, true);
  } catch (const EmitRefusal& e) {
    fatal(1, "the step %s: %s", pMul.getInstanceName().c_str(), e.message.c_str());
  }
}

// Uses the transform task alone, as neither kind is an integer and nothing has to be rescaled.
void Chain::emitNarrowing(onnc::Tensor& pFrom, onnc::Tensor& pTo, int32_t pElements) {
  PrecisionConverter narrow(context, onnc::Value::kFloat, onnc::Value::kFloat16);
  // pKeep has to be true: the record already holds the chain's earlier steps, and false would
  // redirect all their outputs to a name this local converter never set. Batch and offsets are 0,
  // so the conversion starts at the beginning of both tensors; with 32-byte atoms 20 elements are
  // processed as 32.
  narrow.emitTransformTask(record, context.createRegisterTask(), &pFrom, &pTo, true, 0, 0, 0,
                           pElements);
}

// The table comes from the caller; the operator type only selects the template instance, here and
// in the Tanh overload.
void Chain::emitTable(const onnc::Sigmoid& pOp, const QELVLut& pTable) {
  emitLutActivation<onnc::Sigmoid>(context, record, pOp, pTable);
}

void Chain::emitTable(const onnc::Tanh& pOp, const QELVLut& pTable) {
  emitLutActivation<onnc::Tanh>(context, record, pOp, pTable);
}

// The copy is done by the clear-pad task, with pChannels passed on unchanged.
void Chain::emitCopy(onnc::Tensor& pSource, onnc::Tensor& pDestination, int32_t pChannels) {
  emitClearPadTask(context, record, pSource, pDestination, pChannels);
}

} // namespace recurrent
} // namespace v2
} // namespace qelv
