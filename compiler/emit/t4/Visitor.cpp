//===- Visitor.cpp - The T4 visitor: passes, guards, model ends ------------===//
//
// The pass protocol of the T4 visitor, the InputOperator visit and the guard
// visits of the CPU operators (the Resize visit and its support check are
// ResizeVisit.cpp's). Every emitting visit makes its record with newRecord()
// and ends with the base's recordIfEmitted.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t4/QELVRegisterEmitVisitorT4.h>

#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/emit/RefusedOperators.h>
#include <qelv/emit/t4/T4Emitters.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qelv {
namespace t4 {

void QELVRegisterEmitVisitorT4::visit(const onnc::InputOperator& pOp) {
  if (!m_Query)
    (void)visitInputOperator(pOp);
}

//===----------------------------------------------------------------------===//
// Guards
//===----------------------------------------------------------------------===//

void QELVRegisterEmitVisitorT4::visit(const onnc::ReduceMean& pOp) {
  if (!m_Query)
    checkReduceRank(pOp, "reducemean");
}

void QELVRegisterEmitVisitorT4::visit(const onnc::ReduceSum& pOp) {
  if (!m_Query)
    checkReduceRank(pOp, "reducesum");
}

void QELVRegisterEmitVisitorT4::visit(const onnc::cxProposal& pOp) {
  if (!m_Query)
    checkProposalBatch(pOp);
}

void QELVRegisterEmitVisitorT4::visit(const onnc::RoiAlign& pOp) {
  if (!m_Query)
    checkRoiMode(pOp, pOp.mode.value(), "RoiAlign");
}

void QELVRegisterEmitVisitorT4::visit(const onnc::cxRoiAlign& pOp) {
  if (!m_Query)
    checkRoiMode(pOp, pOp.mode.value(), "cxRoiAlign");
}

void QELVRegisterEmitVisitorT4::visit(const onnc::MaxUnpool& pOp) {
  if (m_Query)
    return;
  for (size_t i = 0; i < pOp.pads.size(); ++i)
    if (pOp.pads.at(i) != 0)
      fatal(1, "MaxUnPool: unsupport non-zero pads!");
}

void QELVRegisterEmitVisitorT4::visit(const onnc::Div& pOp) {
  if (!m_Query)
    checkComparison(pOp, "Div");
}

void QELVRegisterEmitVisitorT4::visit(const onnc::Greater& pOp) {
  if (!m_Query)
    checkComparison(pOp, "Greater");
}

void QELVRegisterEmitVisitorT4::visit(const onnc::GreaterOrEqual& pOp) {
  if (!m_Query)
    checkComparison(pOp, "GreaterOrEqual");
}

void QELVRegisterEmitVisitorT4::visit(const onnc::Less& pOp) {
  if (!m_Query)
    checkComparison(pOp, "Less");
}

void QELVRegisterEmitVisitorT4::visit(const onnc::LessOrEqual& pOp) {
  if (!m_Query)
    checkComparison(pOp, "LessOrEqual");
}

//===----------------------------------------------------------------------===//
// cxAfterProc and LpNormalization
//===----------------------------------------------------------------------===//

void QELVRegisterEmitVisitorT4::reserveAfterProcOutput(const onnc::cxAfterProc& pOp) {
  auto* in = static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getInput(0)));
  auto* out = static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getOutput(0)));
  m_Context->reserveTensorMemory(*out, 0);
  const int32_t bytes = onnc::getElementSize(in->kind());
  const int32_t c2 = channelAtom(*m_Context, bytes);
  std::vector<int64_t> dims = in->dims;
  if (dims.size() > 1)
    dims[1] = alignUp(dims[1], c2);
  const std::array<int32_t, 4> d = dims4(*in);
  const int64_t plane = static_cast<int64_t>(d[2]) * d[3];
  // Fatal for a zero size; the size itself is not needed here.
  (void)getPaddedElementCount(dims, bytes,
                              static_cast<int32_t>(surfaceOf(*m_Context, plane) - plane));
}

void QELVRegisterEmitVisitorT4::visit(const onnc::cxAfterProc& pOp) {
  if (!m_Query)
    reserveAfterProcOutput(pOp);
}

namespace {

bool hasElements(const onnc::Value* pValue) {
  return pValue && elementCount(*static_cast<const onnc::Tensor*>(pValue)) > 0;
}

/// The output of a shape operator the CPU runs gets the memory of its NPU
/// layout and pExtra bytes.
void reserveShapeOutput(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp,
                        int32_t pExtra) {
  if (hasElements(pOp.getInput(0)) && hasElements(pOp.getOutput(0)))
    pContext.reserveTensorMemory(
        *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getOutput(0))), pExtra);
}

} // namespace

void QELVRegisterEmitVisitorT4::visit(const onnc::Reshape& pOp) {
  if (m_Query || !hasElements(pOp.getInput(0)) || !hasElements(pOp.getOutput(0)))
    return;
  std::string why;
  const std::vector<TransposeStep> steps = buildReshapeSteps(*m_Context, pOp, why);
  if (steps.empty()) {
    reserveShapeOutput(*m_Context, pOp, 0);
    QELV_LOG_W("T4 Reshape %s stays on the CPU: %s", qelv::quoted(pOp.getOutput(0)->getName()).c_str(),
               why.c_str());
    return;
  }
  // The unpacked input lies behind the output in its buffer.
  const int32_t bytes = transposeStepBytes(*m_Context, pOp);
  reserveShapeOutput(*m_Context, pOp, bytes * static_cast<int32_t>(steps.size()));
  auto r = newRecord();
  if (planTranspose(*r, *m_Context, *static_cast<const onnc::Tensor*>(pOp.getInput(0)),
                    *static_cast<const onnc::Tensor*>(pOp.getOutput(0)), steps, bytes))
    recordIfEmitted(pOp, r);
  else
    QELV_LOG_W("T4 Reshape %s stays on the CPU: a lane step refused its shape",
               qelv::quoted(pOp.getOutput(0)->getName()).c_str());
}

void QELVRegisterEmitVisitorT4::visit(const onnc::Transpose& pOp) {
  if (m_Query || !hasElements(pOp.getInput(0)) || !hasElements(pOp.getOutput(0)))
    return;
  // Every step writes a slot of the output's buffer (a plan of no steps
  // takes one): the memory is reserved whether or not the NPU takes it.
  const int32_t bytes = transposeStepBytes(*m_Context, pOp);
  std::string why;
  const std::vector<TransposeStep> steps = buildTransposeSteps(*m_Context, pOp, why);
  reserveShapeOutput(*m_Context, pOp,
                     bytes * std::max<int32_t>(1, static_cast<int32_t>(steps.size())));
  if (steps.empty()) {
    QELV_LOG_W("T4 Transpose %s stays on the CPU: %s", qelv::quoted(pOp.getOutput(0)->getName()).c_str(),
               why.c_str());
    return;
  }
  auto r = newRecord();
  if (planTranspose(*r, *m_Context, *static_cast<const onnc::Tensor*>(pOp.getInput(0)),
                    *static_cast<const onnc::Tensor*>(pOp.getOutput(0)), steps, bytes))
    recordIfEmitted(pOp, r);
  else
    QELV_LOG_W("T4 Transpose %s stays on the CPU: a lane step refused its shape",
               qelv::quoted(pOp.getOutput(0)->getName()).c_str());
}

void QELVRegisterEmitVisitorT4::visit(const onnc::LpNormalization& pOp) {
  // The norm over the channels needs a channel sum and a division by its
  // root (p = 2) at every pixel: the T4 stage has a per-pixel operand only
  // for float16 data, and neither the shared tables (no square root or
  // reciprocal among them) nor the element-wise stage (no channel sum) give
  // the norm. The normalisation runs on the CPU.
  if (m_Query)
    return;
  QELV_LOG_W("T4 LpNormalization %s stays on the CPU: the stage has no channel sum, square root or "
             "reciprocal for the norm",
             qelv::quoted(pOp.getNumOfOutputs() ? pOp.getOutput(0)->getName() : std::string()).c_str());
}

} // namespace t4
} // namespace qelv
