//===- Activation.cpp - Activations and arithmetic fused into a T3 task ---===//
//
// The operation fused into a convolution's or element-wise operator's task:
// a piecewise-linear activation (the shared T3/T4 sub-stage programme), or
// an Add or Mul whose second operand joins the task's stage.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/T3Elementwise.h>

#include <qelv/emit/t3/EltwiseConfigurator.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/emit/OperandConstants.h>
#include <qelv/emit/StageActivation.h>

#include <utility>

namespace qelv {
namespace t3 {

namespace {

const onnc::Tensor* operandOf(const onnc::ComputeOperator& pOp, unsigned pIndex) {
  return pOp.getNumOfInputs() > pIndex ? static_cast<const onnc::Tensor*>(pOp.getInput(pIndex)) : nullptr;
}

} // namespace

int emitFusedActivation(QELVTargetContext& pContext, const onnc::ComputeOperator& pAct, const Task& pTask,
                        const OutputWindow& pWindow) {
  // A sub-stage that is not free leaves the task as it is; the caller's
  // task is still valid.
  if (emitFusedPiecewiseActivation(pContext, pAct, pTask, pWindow) >= 0)
    return 0;
  const bool add = onnc::Add::isKind(&pAct);
  if (!add && !onnc::Mul::isKind(&pAct))
    return -1;
  EltwiseConfigurator cfg(pContext, pTask);
  cfg.batchIndex = pWindow.batch;
  const onnc::Tensor* y = pAct.getNumOfOutputs() > 0 ? &outputTensor(pAct) : nullptr;
  const onnc::Tensor* in0 = operandOf(pAct, 0);
  const onnc::Tensor* in1 = operandOf(pAct, 1);
  const onnc::Tensor* p = in0;
  const onnc::Tensor* q = in1;
  if (!(in0 && in0 == y))
    std::swap(p, q);
  if (!p || !q)
    return -1;
  const int32_t status = add ? cfg.setAdd(p, q, nullptr) : cfg.setMul(p, q, nullptr);
  if (status != 0)
    return status;
  cfg.setupEltwise(p, q, y, false, 0, {pWindow.batch, pWindow.firstChannel, pWindow.firstRow, pWindow.firstColumn},
                   {1, pWindow.channels, pWindow.rows, pWindow.columns}, 0, {false, false}, true);
  return 0;
}

} // namespace t3
} // namespace qelv
