//===- RecurrentVisits.cpp - Lite recurrent layers --------------------------===//
//
// GRU and cxGRU run on the NPU as the proxy-step chain of GruLayer.cpp; a
// layer the chain does not cover stays on the CPU (no record, the reason
// logged). LSTM and cxLSTM have no Lite chain and stay on the CPU.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/lite/QELVRegisterEmitVisitorLite.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/emit/lite/Recurrent.h>

namespace qelv {
namespace lite {

void QELVRegisterEmitVisitorLite::visit(const onnc::GRU& pOp) {
  if (m_Query)
    return;
  OperatorRecord r = createOperator();
  if (prepareGru(*m_Context, r, pOp))
    record(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::cxGRU& pOp) {
  if (m_Query)
    return;
  OperatorRecord r = createOperator();
  if (prepareCxGru(*m_Context, r, pOp))
    record(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::LSTM& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorLite::visit(const onnc::cxLSTM& pOp) { (void)pOp; }

} // namespace lite
} // namespace qelv
