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
#include <qelv/QELVOperator.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/emit/TaskFields.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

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

/// The steps of a plan write the real channels of the output, and its
/// channel padding lanes take what the slots behind held at the padded
/// positions, which no step writes. For float16 a NaN there would reach
/// every sum over the channels (the softmax's 1x1 convolution weights those
/// lanes by zero, and zero times NaN is NaN). So, where a float16 output
/// has padding lanes and is not one copy of the input's own bytes, the
/// output and its slots are filled with zeros before the first step.
void clearSlotsFirst(QELVTargetContext& pContext, const OperatorRecord& pRecord, onnc::Tensor& pY, size_t pFirst) {
  const int64_t c2 = pContext.atom_bits / 8 / 2;
  if (pY.kind() != onnc::Value::kFloat16 || pY.dims.size() < 2 || pY.dims[1] % c2 == 0 ||
      pRecord->regTasks.size() == pFirst)
    return;
  const std::string& step = pRecord->regTasks[pFirst]->name;
  const bool oneCopy = (step == "_dull" || step == "_Copy") &&
                       std::all_of(pRecord->regTasks.begin() + static_cast<std::ptrdiff_t>(pFirst),
                                   pRecord->regTasks.end(), [&](const Task& pTask) { return pTask->name == step; });
  const int64_t atom = pContext.atom_bits / 8;
  const int64_t atoms = static_cast<int64_t>(pY.data->size) / atom;
  if (oneCopy || atoms < 1)
    return;
  // The output's bytes as one row of atoms of one channel group.
  onnc::Tensor bytes(onnc::Value::kFloat16);
  aliasTensor(pY, bytes);
  bytes.dims = {1, c2, 1, atoms};
  const size_t mid = pRecord->regTasks.size();
  emitTiledCopy(pContext, pRecord, bytes, bytes, 0, 0);
  for (size_t i = mid; i < pRecord->regTasks.size(); ++i) {
    setConstantFill(*pRecord->regTasks[i], 0);
    pRecord->regTasks[i]->name = "_clear";
  }
  std::rotate(pRecord->regTasks.begin() + static_cast<std::ptrdiff_t>(pFirst),
              pRecord->regTasks.begin() + static_cast<std::ptrdiff_t>(mid), pRecord->regTasks.end());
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
    const size_t first = pRecord->regTasks.size();
    emitTransposeSteps(*m_Context, pRecord, inputOf(pOp), outputOf(pOp), plan, stepBytes);
    clearSlotsFirst(*m_Context, pRecord, outputOf(pOp), first);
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
    const size_t first = pRecord->regTasks.size();
    if (planned)
      emitTransposeSteps(*m_Context, pRecord, inputOf(pOp), outputOf(pOp), plan, stepBytes);
    else
      emitBulbReshape(*m_Context, pRecord, pOp);
    clearSlotsFirst(*m_Context, pRecord, outputOf(pOp), first);
  });
}

} // namespace t3
} // namespace qelv
