//===- ElementwiseVisits.cpp - Element-wise and activation visits on T3 ---===//
//
// What the T3 NPU runs of the two-input element-wise operators (the
// broadcast check; Div its own rule) and of the piecewise-linear
// activations, and the emitters the emit pass calls for them. An operator
// the query refuses stays on the CPU; Mul, Sub, Max and Min then still get
// the NPU sizes of their tensors.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>
#include <qelv/Quoting.h>

#include <qelv/emit/t3/T3Elementwise.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/emit/OperandConstants.h>
#include <qelv/emit/RefusedOperators.h>
#include <qelv/emit/StageActivation.h>
#include <qelv/emit/TensorFacts.h>

namespace qelv {
namespace t3 {

namespace {

/// Why one task cannot hold a standalone activation's tensor (null when it
/// can): the task's cube is the whole tensor, its columns (times the
/// surfaces it carries), rows and aligned channels in 13-bit fields.
const char* activationSizeRefusal(const QELVTargetContext& pContext, const onnc::Tensor& pX) {
  const int64_t k = pX.surfaceCount > 0 ? pX.surfaceCount : 1;
  const int64_t atom = (pContext.atom_bits / 8) / pContext.getPrecisionInfo(pX.kind()).bytes;
  const int64_t c = dimOr1(&pX, 1), h = dimOr1(&pX, 2), w = dimOr1(&pX, 3);
  if (w * k > pContext.tileWidth() || h > pContext.tileHeight() ||
      alignUp(c, atom) > pContext.tileChannels())
    return "a tensor larger than one task";
  return nullptr;
}

bool activationSupported(const QELVTargetContext& pContext, const onnc::ComputeOperator& pOp) {
  if (pOp.getNumOfInputs() < 1 || pOp.getNumOfOutputs() < 1 || !isStageFeature(inputTensor(pOp, 0)))
    return false;
  const char* why = stageActivationRefusal(pOp);
  if (!why)
    why = clipBetweenCodesRefusal(pOp);
  if (!why)
    why = activationSizeRefusal(pContext, inputTensor(pOp, 0));
  if (why) {
    QELV_LOG_W("T3 %s %s stays on the CPU: %s", pOp.getTypeName().str().c_str(), qelv::quoted(pOp.getName().str()).c_str(), why);
    return false;
  }
  // A Clip's bounds are constants the emitter reads on the host.
  for (unsigned i = 1; onnc::Clip::isKind(&pOp) && i < pOp.getNumOfInputs(); ++i)
    if (!isConstTensor(inputTensor(pOp, i)))
      return false;
  if (onnc::PRelu::isKind(&pOp))
    return pOp.getNumOfInputs() >= 2 && isConstTensor(inputTensor(pOp, 1));
  return true;
}

} // namespace

void QELVRegisterEmitVisitorT3::reserveRefused(const onnc::ComputeOperator& pOp) {
  if (!m_Query && !m_Context->isOperatorSupported(&pOp))
    m_Context->reserveOperatorTensors(pOp);
}

void QELVRegisterEmitVisitorT3::visit(const onnc::Add& pOp) {
  visitWith(pOp, [&] { return m_Context->takesBroadcast(pOp); },
            [&](const OperatorRecord& pRecord) { emitAddTiled(*m_Context, pRecord, pOp, nullptr); });
}

void QELVRegisterEmitVisitorT3::visit(const onnc::Mul& pOp) {
  visitWith(pOp, [&] { return m_Context->takesBroadcast(pOp); },
            [&](const OperatorRecord& pRecord) { emitMulTiled(*m_Context, pRecord, pOp, nullptr); });
  reserveRefused(pOp);
}

void QELVRegisterEmitVisitorT3::visit(const onnc::Sub& pOp) {
  visitWith(pOp, [&] { return m_Context->takesBroadcast(pOp); },
            [&](const OperatorRecord& pRecord) {
              const bool raw = m_Context->isTensorAvailable(inputTensor(pOp, 0)) &&
                               m_Context->isTensorAvailable(inputTensor(pOp, 1));
              emitSubWhole(*m_Context, pRecord, pOp, raw);
            });
  reserveRefused(pOp);
}

void QELVRegisterEmitVisitorT3::visit(const onnc::Div& pOp) {
  visitWith(pOp, [&] { return isDivSupported(pOp); },
            [&](const OperatorRecord& pRecord) {
              const bool raw = m_Context->isTensorAvailable(inputTensor(pOp, 0)) &&
                               m_Context->isTensorAvailable(inputTensor(pOp, 1));
              emitDivWhole(*m_Context, pRecord, pOp, raw);
            });
}

void QELVRegisterEmitVisitorT3::visit(const onnc::Max& pOp) {
  visitWith(pOp, [&] { return pOp.getNumOfInputs() == 2 && m_Context->takesBroadcast(pOp); },
            [&](const OperatorRecord& pRecord) { emitMax(*m_Context, pRecord, pOp); });
  reserveRefused(pOp);
}

void QELVRegisterEmitVisitorT3::visit(const onnc::Min& pOp) {
  visitWith(pOp, [&] { return pOp.getNumOfInputs() == 2 && m_Context->takesBroadcast(pOp); },
            [&](const OperatorRecord& pRecord) { emitMin(*m_Context, pRecord, pOp); });
  reserveRefused(pOp);
}

void QELVRegisterEmitVisitorT3::visit(const ArithActivation& pOp) {
  if (m_Query)
    return;
  if (onnc::Add::isKind(pOp.arith)) {
    const auto& add = static_cast<const onnc::Add&>(*pOp.arith);
    if (!m_Context->takesBroadcast(add))
      return;
    emitWith(pOp, [&](const OperatorRecord& pRecord) { emitAddTiled(*m_Context, pRecord, add, pOp.activation); });
  } else if (onnc::Mul::isKind(pOp.arith)) {
    const auto& mul = static_cast<const onnc::Mul&>(*pOp.arith);
    if (!m_Context->takesBroadcast(mul)) {
      m_Context->reserveOperatorTensors(mul);
      return;
    }
    emitWith(pOp, [&](const OperatorRecord& pRecord) { emitMulTiled(*m_Context, pRecord, mul, pOp.activation); });
  }
}

void QELVRegisterEmitVisitorT3::visitActivation(const onnc::ComputeOperator& pOp) {
  visitWith(pOp, [&] { return activationSupported(*m_Context, pOp); }, [&](const OperatorRecord& pRecord) {
    Task task = m_Context->createRegisterTask();
    const int status = emitStandaloneActivation(*m_Context, pOp, task);
    if (status == kActivationFactorRefused)
      return; // said why, naming the layer; no task: the CPU runs it
    if (status != 0)
      throw Refusal("no free stage for the activation");
    pRecord->regTasks.push_back(task);
  });
}

void QELVRegisterEmitVisitorT3::visit(const onnc::Relu& pOp) { visitActivation(pOp); }
void QELVRegisterEmitVisitorT3::visit(const onnc::ThresholdedRelu& pOp) { visitActivation(pOp); }
void QELVRegisterEmitVisitorT3::visit(const onnc::PRelu& pOp) { visitActivation(pOp); }
void QELVRegisterEmitVisitorT3::visit(const onnc::LeakyRelu& pOp) { visitActivation(pOp); }
void QELVRegisterEmitVisitorT3::visit(const onnc::Clip& pOp) { visitActivation(pOp); }

} // namespace t3
} // namespace qelv
