//===- ShapeVisits.cpp - T3 Transpose and Reshape ---------------------------===//
//
// Both run as plans of layout steps (TransposePlan.cpp, ReshapePlan.cpp)
// when the shapes allow one; the others stay on the CPU. Either way the
// output gets the NPU memory the plan chains its steps through, as the
// memory planner reads it back for every producer of these kinds.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/TensorFacts.h>

#include <cmath>

#include <algorithm>

namespace qelv {
namespace t3 {

namespace {

onnc::Tensor& outputOf(const onnc::ComputeOperator& pOp) {
  return *const_cast<onnc::ComputeOperator&>(pOp).getOutputTensor(0);
}

onnc::Tensor& inputOf(const onnc::ComputeOperator& pOp) {
  return tensorOf(const_cast<onnc::ComputeOperator&>(pOp).getInput(0));
}

/// Input and output of one 8-bit or 16-bit kind and one quantisation.
bool planKinds(const onnc::ComputeOperator& pOp) {
  const onnc::Tensor& x = inputOf(pOp);
  const onnc::Tensor& y = outputOf(pOp);
  return x.kind() == y.kind() && (x.kind() == onnc::Value::kInt8 || onnc::getElementSize(x.kind()) == 2) &&
         zeroPointOf(&x) == zeroPointOf(&y) && std::fabs(scaleOf(&x) - scaleOf(&y)) <= 1e-5f;
}

} // namespace

void QELVRegisterEmitVisitorT3::visit(const onnc::Transpose& pOp) {
  TransposePlan plan;
  const bool supported = checkTranspose(*m_Context, pOp, plan);
  const int32_t stepBytes = transposeStepBytes(*m_Context, pOp);
  if (!m_Query)
    m_Context->reserveTensorMemory(outputOf(pOp),
                                   stepBytes * std::max<int32_t>(1, static_cast<int32_t>(plan.size())));
  visitWith(pOp, [&] { return supported; }, [&](const OperatorRecord& pRecord) {
    emitTransposeSteps(*m_Context, pRecord, inputOf(pOp), outputOf(pOp), plan, stepBytes);
  });
}

void QELVRegisterEmitVisitorT3::visit(const onnc::Reshape& pOp) {
  TransposePlan plan;
  const bool planned = planReshape(*m_Context, pOp, plan);
  // Else the surface pipeline, for the kinds the plans take as well.
  const bool bulb = !planned && planKinds(pOp) && isReshapeBulbSupported(*m_Context, pOp);
  int32_t stepBytes = 0;
  if (!m_Query) {
    m_Context->reserveOperatorTensors(pOp);
    // One slot of the output's aligned size a step.
    stepBytes = m_Context->reserveTensorMemory(outputOf(pOp), 0);
    if (plan.size() > 1)
      m_Context->reserveTensorMemory(outputOf(pOp), stepBytes * static_cast<int32_t>(plan.size() - 1));
  }
  visitWith(pOp, [&] { return planned || bulb; }, [&](const OperatorRecord& pRecord) {
    if (planned)
      emitTransposeSteps(*m_Context, pRecord, inputOf(pOp), outputOf(pOp), plan, stepBytes);
    else
      emitBulbReshape(*m_Context, pRecord, pOp);
  });
}

} // namespace t3
} // namespace qelv
