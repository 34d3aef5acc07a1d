//===- ArithVisits.cpp - Lite element-wise arithmetic visits ----------------===//
//
// A visit that accepts its operator records one operator with the tasks
// that compute the whole output; one it refuses, or whose emitter refuses
// an operand, records nothing, and the operator runs on the CPU.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/lite/QELVRegisterEmitVisitorLite.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EltwisePlan.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/emit/lite/LiteArith.h>

#include <memory>

namespace qelv {
namespace lite {

void QELVRegisterEmitVisitorLite::visit(const onnc::Add& pOp) {
  if (m_Query || !isStageArith(pOp, false) || !m_Context->takesBroadcast(pOp))
    return;
  OperatorRecord r = newRecord();
  if (emitAddTiled(*m_Context, r, pOp, nullptr))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::Mul& pOp) {
  if (m_Query)
    return;
  const bool pixel = isFp16ChannelByPixelMul(pOp);
  if (!isStageArith(pOp, pixel))
    return;
  if (!pixel && !m_Context->takesBroadcast(pOp)) {
    m_Context->reserveOperatorTensors(pOp);
    return;
  }
  OperatorRecord r = newRecord();
  if (emitMulTiled(*m_Context, r, pOp, nullptr, pixel))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const ArithActivation& pOp) {
  if (m_Query || pOp.arith == nullptr || pOp.activation == nullptr || pOp.getNumOfInputs() < 2 ||
      pOp.getNumOfOutputs() < 1)
    return;
  const bool add = onnc::Add::isKind(pOp.arith);
  if (!add && !onnc::Mul::isKind(pOp.arith))
    return;
  std::unique_ptr<onnc::ComputeOperator> view;
  if (add)
    view.reset(new onnc::Add());
  else
    view.reset(new onnc::Mul());
  wireFusedView(*view, pOp);
  // A fused channel-by-pixel product keeps its activation on the CPU.
  if (!isStageArith(*view, false))
    return;
  if (!m_Context->takesBroadcast(*view)) {
    if (!add)
      m_Context->reserveOperatorTensors(*view);
    return;
  }
  // The activation copy still reads the Add's or Mul's own output, which
  // the fusion took out of the graph: it reads the fused output instead.
  std::unique_ptr<onnc::ComputeOperator> act =
      fusedActivationView(pOp, view->getNumOfInputs(), *pOp.activation);
  const onnc::ComputeOperator* activation = act ? act.get() : pOp.activation;
  OperatorRecord r = newRecord();
  const bool ok = add ? emitAddTiled(*m_Context, r, *view, activation)
                      : emitMulTiled(*m_Context, r, *view, activation, false);
  if (ok)
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::Sub& pOp) {
  if (m_Query)
    return;
  // A float16 channel-by-pixel difference runs in two passes (emitSubWhole).
  const bool pixel = isFp16ChannelByPixelSub(pOp);
  if (!isStageArith(pOp, pixel) || !(pixel || m_Context->takesBroadcast(pOp)))
    return;
  OperatorRecord r = newRecord();
  if (emitSubWhole(*m_Context, r, pOp, inputsAvailable(*m_Context, pOp)))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::Div& pOp) {
  if (m_Query || !isStageArith(pOp, false) || !isDivSupported(pOp))
    return;
  OperatorRecord r = newRecord();
  if (emitDivWhole(*m_Context, r, pOp, inputsAvailable(*m_Context, pOp)))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::Max& pOp) {
  if (m_Query || !isStageArith(pOp, false) || !m_Context->takesBroadcast(pOp))
    return;
  OperatorRecord r = newRecord();
  if (emitMaxTiled(*m_Context, r, pOp, false))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::BatchNormalization& pOp) {
  if (m_Query || !isStageBatchNorm(pOp))
    return;
  OperatorRecord r = newRecord();
  emitBatchNormalization(*m_Context, r, pOp);
  recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::MatMul& pOp) {
  // Never emitted: the CPU runs it on the converted constants.
  if (!m_Query)
    prepareMatMulConstInputs(*m_Context, pOp);
}

void QELVRegisterEmitVisitorLite::visit(const onnc::Min& pOp) { visitMin(pOp); }

void QELVRegisterEmitVisitorLite::visitMin(const onnc::ComputeOperator& pOp) {
  if (m_Query || !isStageArith(pOp, false) || !m_Context->takesBroadcast(pOp))
    return;
  OperatorRecord r = newRecord();
  if (emitMaxTiled(*m_Context, r, pOp, true))
    recordIfEmitted(pOp, r);
}

} // namespace lite
} // namespace qelv
