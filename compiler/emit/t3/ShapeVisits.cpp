//===- ShapeVisits.cpp - T3 Transpose and Reshape ---------------------------===//
//
// The NPU's transpose and reshape plans are not part of this emitter: these
// operators run on the CPU (their verdict is false). Their visits still
// give the output the NPU memory that the plans would chain their steps
// through, as the memory planner reads it back for every producer of these
// kinds, on the NPU or not.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EmitUtils.h>

namespace qelv {
namespace t3 {

namespace {

onnc::Tensor& outputOf(const onnc::ComputeOperator& pOp) {
  return *const_cast<onnc::ComputeOperator&>(pOp).getOutputTensor(0);
}

} // namespace

void QELVRegisterEmitVisitorT3::visit(const onnc::Transpose& pOp) {
  visitWith(pOp, [] { return false; }, nullptr);
  if (m_Query)
    return;
  // A plan of no steps: one slot.
  m_Context->reserveTensorMemory(outputOf(pOp), transposeStepBytes(*m_Context, pOp));
}

void QELVRegisterEmitVisitorT3::visit(const onnc::Reshape& pOp) {
  visitWith(pOp, [] { return false; }, nullptr);
  if (!m_Query)
    m_Context->reserveOperatorTensors(pOp);
}


} // namespace t3
} // namespace qelv
