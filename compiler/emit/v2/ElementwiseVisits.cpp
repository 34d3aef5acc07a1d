//===- ElementwiseVisits.cpp - The V2 visits of element-wise arithmetic --===//
//
// A visit that accepts its operator records one operator with the tasks
// that compute the whole output; one it refuses records nothing, and the
// operator runs on the CPU.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/v2/QELVRegisterEmitVisitorV2.h>

#include <qelv/emit/v2/V2Elementwise.h>

#include <qelv/emit/EltwisePlan.h>

#include "EmitCoreV2.h"
#include "V2Common.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/FusedOperators.h>

#include <type_traits>

namespace qelv {
namespace v2 {

namespace {

const onnc::Tensor& tensorOf(const onnc::Value* pValue) {
  return *static_cast<const onnc::Tensor*>(pValue);
}

/// Runs the emitter pEmit of pOp into pRecord: false, with nothing kept,
/// where it refuses the operator (which then runs on the CPU).
template <typename Emit>
bool emitted(const onnc::ComputeOperator& pOp, const std::shared_ptr<QELVOperator>& pRecord, Emit pEmit) {
  try {
    pEmit();
  } catch (const EmitRefusal& e) {
    QELV_LOG_W("%s %s: %s, fallback to CPU.", pOp.getTypeName().str().c_str(), qelv::quoted(pOp.getInstanceName()).c_str(),
               e.message.c_str());
    pRecord->regTasks.clear();
    return false;
  }
  return true;
}

} // namespace

void QELVRegisterEmitVisitorV2::visit(const onnc::Add& pOp) {
  if (m_Query || !withinStage(pOp) || !m_Context->takesBroadcast(pOp))
    return;
  std::shared_ptr<QELVOperator> r = newRecord();
  if (emitted(pOp, r, [&] { emitAddTiles(*m_Context, r, pOp, nullptr); }))
    record(pOp, r);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::Mul& pOp) {
  if (m_Query || !withinStage(pOp))
    return;
  if (!m_Context->takesBroadcast(pOp)) {
    m_Context->reserveOperatorTensors(pOp);
    return;
  }
  std::shared_ptr<QELVOperator> r = newRecord();
  if (emitted(pOp, r, [&] { emitMulTiles(*m_Context, r, pOp, nullptr); }))
    record(pOp, r);
}

namespace {

/// An Add or a Mul reading and writing the fused operator's own values.
template <typename Arith>
struct FusedArithView {
  explicit FusedArithView(const onnc::ComputeOperator& pFused) { wireFusedView(op, pFused); }
  Arith op;
};

template <typename Arith>
void emitFusedArith(QELVTargetContext& pContext, QELVRegisterEmitVisitorV2& pVisitor,
                    const ArithActivation& pFused) {
  FusedArithView<Arith> view(pFused);
  if (!withinStage(view.op))
    return;
  if (!pContext.takesBroadcast(view.op)) {
    if (std::is_same<Arith, onnc::Mul>::value)
      pContext.reserveOperatorTensors(view.op);
    return;
  }
  // The activation copy still reads the Add's or Mul's own output, which
  // the fusion took out of the graph: it reads the fused output instead.
  std::unique_ptr<onnc::ComputeOperator> act =
      fusedActivationView(pFused, view.op.getNumOfInputs(), *pFused.activation);
  const onnc::ComputeOperator* activation = act ? act.get() : pFused.activation;
  std::shared_ptr<QELVOperator> r = newRecord();
  if (!emitted(pFused, r, [&] {
        if (std::is_same<Arith, onnc::Add>::value)
          emitAddTiles(pContext, r, view.op, activation);
        else
          emitMulTiles(pContext, r, view.op, activation);
      }))
    return;
  pVisitor.record(pFused, r);
}

} // namespace

void QELVRegisterEmitVisitorV2::visit(const ArithActivation& pOp) {
  if (m_Query || pOp.arith == nullptr || pOp.activation == nullptr || pOp.getNumOfInputs() < 2 ||
      pOp.getNumOfOutputs() < 1)
    return;
  if (onnc::Add::isKind(pOp.arith))
    emitFusedArith<onnc::Add>(*m_Context, *this, pOp);
  else if (onnc::Mul::isKind(pOp.arith))
    emitFusedArith<onnc::Mul>(*m_Context, *this, pOp);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::Sub& pOp) {
  if (m_Query || !withinStage(pOp) || !checkSub(pOp))
    return;
  std::shared_ptr<QELVOperator> r = newRecord();
  if (emitted(pOp, r, [&] { emitSubWhole(*m_Context, r, pOp, inputsAvailable(*m_Context, pOp)); }))
    record(pOp, r);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::Div& pOp) {
  if (m_Query || !withinStage(pOp) || !isDivSupported(pOp))
    return;
  if (isConstTensor(tensorOf(pOp.getInput(0))) && isConstTensor(tensorOf(pOp.getInput(1)))) {
    QELV_LOG_W("Meet unsupported sub operator with two constant inputs for corvu!");
    return;
  }
  std::shared_ptr<QELVOperator> r = newRecord();
  emitDivWhole(*m_Context, r, pOp, inputsAvailable(*m_Context, pOp));
  record(pOp, r);
}

void QELVRegisterEmitVisitorV2::visitExtremum(const onnc::ComputeOperator& pOp) {
  if (m_Query || pOp.getNumOfInputs() != 2 || !withinStage(pOp) ||
      !m_Context->takesBroadcast(pOp))
    return;
  std::shared_ptr<QELVOperator> r = newRecord();
  if (emitted(pOp, r, [&] { emitMaxTiles(*m_Context, r, pOp); }))
    record(pOp, r);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::Max& pOp) { visitExtremum(pOp); }

void QELVRegisterEmitVisitorV2::visit(const onnc::Min& pOp) { visitExtremum(pOp); }

} // namespace v2
} // namespace qelv
