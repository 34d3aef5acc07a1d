//===- RecurrentVisits.cpp - Lite recurrent layers --------------------------===//
//
// GRU, cxGRU, LSTM and cxLSTM run on the NPU as the proxy-step chains of
// GruLayer.cpp and LstmLayer.cpp; a layer a chain does not cover stays on
// the CPU (no record, the reason logged).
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
  OperatorRecord r = newRecord();
  if (prepareGru(*m_Context, r, pOp))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::cxGRU& pOp) {
  if (m_Query)
    return;
  OperatorRecord r = newRecord();
  if (prepareCxGru(*m_Context, r, pOp))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::LSTM& pOp) {
  if (m_Query)
    return;
  OperatorRecord r = newRecord();
  if (prepareLstm(*m_Context, r, pOp))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::cxLSTM& pOp) {
  if (m_Query)
    return;
  OperatorRecord r = newRecord();
  if (prepareCxLstm(*m_Context, r, pOp))
    recordIfEmitted(pOp, r);
}

} // namespace lite
} // namespace qelv
