//===- RecurrentVisits.cpp - T3 visits of the recurrent layers -------------===//
//
// The query pass takes every LSTM and cxLSTM; the emit pass runs the layer
// on the shared chain, which leaves a layer it cannot take to the CPU with
// no task kept.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>
#include <qelv/emit/t3/T3Elementwise.h>

namespace qelv {
namespace t3 {

void QELVRegisterEmitVisitorT3::visit(const onnc::LSTM& pOp) {
  visitWith(pOp, [] { return true; }, [&](const OperatorRecord& pRec) { prepareLstm(*m_Context, pRec, pOp); });
}

void QELVRegisterEmitVisitorT3::visit(const onnc::cxLSTM& pOp) {
  visitWith(pOp, [] { return true; }, [&](const OperatorRecord& pRec) { prepareCxLstm(*m_Context, pRec, pOp); });
}

} // namespace t3
} // namespace qelv
