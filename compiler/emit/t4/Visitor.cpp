//===- Visitor.cpp - The T4 visitor: passes, guards, support checks -------===//
//
// The pass protocol of the T4 visitor, the InputOperator visit, the guard
// visits of the CPU operators and the Resize support check. Every emitting
// visit makes its record with newRecord() and ends with the base's
// recordIfEmitted.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t4/QELVRegisterEmitVisitorT4.h>

#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/Logging.h>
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
    checkRoiMode(pOp.mode.value(), "RoiAlign");
}

void QELVRegisterEmitVisitorT4::visit(const onnc::cxRoiAlign& pOp) {
  if (!m_Query)
    checkRoiMode(pOp.mode.value(), "cxRoiAlign");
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
// Resize
//===----------------------------------------------------------------------===//

namespace {

const onnc::Tensor* inputAt(const onnc::ComputeOperator& pOp, unsigned pIndex) {
  return pIndex < pOp.getNumOfInputs() ? static_cast<const onnc::Tensor*>(pOp.getInput(pIndex))
                                       : nullptr;
}

bool hasData(const onnc::Tensor* pTensor) {
  return pTensor && pTensor->data && pTensor->data->bytes() && pTensor->data->size > 0;
}

} // namespace

bool isResizeSupported(const QELVTargetContext& pContext, const onnc::ComputeOperator& pResize) {
  const auto* resize = dynamic_cast<const onnc::Resize*>(&pResize);
  if (!resize || pResize.getNumOfOutputs() == 0 || pResize.getNumOfInputs() < 3)
    return false;
  if (resize->mode.value() != "nearest")
    return false;
  const int32_t notch = pContext.rowGapLimit();
  const int32_t width = dims4(*static_cast<const onnc::Tensor*>(pResize.getOutput(0)))[3];
  const onnc::Tensor* roi = inputAt(pResize, 1);
  if (hasData(roi)) {
    static const float kIdentity[8] = {0, 0, 0, 0, 1, 1, 1, 1};
    if (dataCount(roi) < 8)
      return false;
    for (size_t i = 0; i < 8; ++i)
      if (floatAt(roi, i) != kIdentity[i])
        return false;
  }
  const onnc::Tensor* scales = inputAt(pResize, 2);
  if (hasData(scales)) {
    if (dataCount(scales) < 4)
      return false;
    const float s0 = floatAt(scales, 0), s1 = floatAt(scales, 1);
    const float s2 = floatAt(scales, 2), s3 = floatAt(scales, 3);
    if (s0 != 1.0f || s1 != 1.0f)
      return false;
    if (s2 != std::round(s2) || s2 > 8.0f || s3 != std::round(s3) || s3 > 8.0f)
      return false;
    return (s3 - 1.0f) * static_cast<float>(width) <= static_cast<float>(notch);
  }
  const onnc::Tensor* sizes = inputAt(pResize, 3);
  if (!hasData(sizes))
    return false;
  const std::vector<int64_t> z = constInt64Values(sizes);
  if (z.size() < 4)
    return false;
  const std::array<int32_t, 4> d = dims4(*inputAt(pResize, 0));
  if (z[0] != d[0] || z[1] != d[1])
    return false;
  if (d[2] == 0 || d[3] == 0 || z[2] % d[2] || z[2] / d[2] > 8 || z[3] % d[3] || z[3] / d[3] > 8)
    return false;
  return (z[3] / d[3] - 1) * static_cast<int64_t>(width) <= notch;
}

namespace {

/// The up-sampling step of a Resize the support check took: by its whole
/// factors, else by its sizes.
std::vector<UpsampleStep> planResize(const QELVTargetContext& pContext,
                                     const onnc::ComputeOperator& pResize) {
  const onnc::Tensor* x = inputAt(pResize, 0);
  const auto& y = *static_cast<const onnc::Tensor*>(pResize.getOutput(0));
  const std::array<int32_t, 4> d = dims4(*x), o = dims4(y);
  const std::vector<int32_t> in(d.begin(), d.end()), out(o.begin(), o.end());
  const onnc::Tensor* scales = inputAt(pResize, 2);
  if (hasData(scales) && dataCount(scales) >= 4) {
    // The support check took whole factors only.
    std::vector<int32_t> factors;
    for (size_t i = 0; i < 4; ++i)
      factors.push_back(static_cast<int32_t>(floatAt(scales, i)));
    return makeUpsampleStepByFactor(pContext, in, factors);
  }
  return makeUpsampleStepBySize(pContext, in, out);
}

} // namespace

void QELVRegisterEmitVisitorT4::visit(const onnc::Resize& pOp) {
  // The query pass files the answer the emit pass reads.
  if (m_Query) {
    m_Context->supportMap.emplace(&pOp, isResizeSupported(*m_Context, pOp));
    return;
  }
  const std::string name = pOp.getNumOfOutputs() ? pOp.getOutput(0)->getName() : std::string();
  if (!m_Context->isOperatorSupported(&pOp)) {
    QELV_LOG_I("T4 Resize %s stays on the CPU: not a nearest resize by whole factors up to 8 "
               "whose widened rows the notch limit holds",
               name.c_str());
    return;
  }
  // The step of a supported Resize is planned, but T4 has no register
  // programme of the up-sampling window stage: T3's writes fields the T4
  // map does not have (0x5044 bits 18-23), and nothing gives T4's. The
  // Resize runs on the CPU, and the log gives the step the NPU would take.
  const std::vector<UpsampleStep> steps = planResize(*m_Context, pOp);
  const UpsampleStep s = steps.empty() ? UpsampleStep() : steps.front();
  QELV_LOG_I("T4 Resize %s stays on the CPU: no up-sampling programme for kernel %d x %d, "
             "stride %d x %d",
             name.c_str(), s.kernelH, s.kernelW, s.strideH, s.strideW);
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

void QELVRegisterEmitVisitorT4::visit(const onnc::cxDataConvert& pOp) {
  // A conversion between element types, or a requantising copy, needs a
  // precision-conversion programme of the generation: the T4 emitter has
  // none (its element-wise stage keeps the element type from input to
  // output, and the conversion tasks of T3 and V2 are those generations'
  // own). The conversion runs on the CPU, and the log says which one.
  if (m_Query || pOp.getNumOfInputs() == 0 || pOp.getNumOfOutputs() == 0)
    return;
  const auto& x = *static_cast<const onnc::Tensor*>(pOp.getInput(0));
  const auto& y = *static_cast<const onnc::Tensor*>(pOp.getOutput(0));
  QELV_LOG_I("T4 cxDataConvert %s stays on the CPU: no precision-conversion programme (%s to %s)",
             y.getName().c_str(), onnc::Value::typeName(static_cast<int>(x.kind())),
             onnc::Value::typeName(static_cast<int>(y.kind())));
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
    QELV_LOG_I("T4 Reshape %s stays on the CPU: %s", pOp.getOutput(0)->getName().c_str(),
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
    QELV_LOG_I("T4 Reshape %s stays on the CPU: a lane step refused its shape",
               pOp.getOutput(0)->getName().c_str());
}

void QELVRegisterEmitVisitorT4::visit(const onnc::Transpose& pOp) {
  if (m_Query || !hasElements(pOp.getInput(0)) || !hasElements(pOp.getOutput(0)))
    return;
  // Every step writes a slot of the output's buffer (a plan of no steps
  // takes one): the memory is reserved whether or not the NPU takes it.
  const int32_t bytes = transposeStepBytes(*m_Context, pOp);
  const std::vector<TransposeStep> steps = buildTransposeSteps(*m_Context, pOp);
  reserveShapeOutput(*m_Context, pOp,
                     bytes * std::max<int32_t>(1, static_cast<int32_t>(steps.size())));
  if (steps.empty())
    return;
  auto r = newRecord();
  if (planTranspose(*r, *m_Context, *static_cast<const onnc::Tensor*>(pOp.getInput(0)),
                    *static_cast<const onnc::Tensor*>(pOp.getOutput(0)), steps, bytes))
    recordIfEmitted(pOp, r);
}

void QELVRegisterEmitVisitorT4::visit(const onnc::LpNormalization& pOp) {
  // The norm over the channels needs a channel sum and a division by its
  // root (p = 2) at every pixel: the T4 stage has a per-pixel operand only
  // for float16 data, and neither the shared tables (no square root or
  // reciprocal among them) nor the element-wise stage (no channel sum) give
  // the norm. The normalisation runs on the CPU.
  if (m_Query)
    return;
  QELV_LOG_I("T4 LpNormalization %s stays on the CPU: the stage has no channel sum, square root or "
             "reciprocal for the norm",
             pOp.getNumOfOutputs() ? pOp.getOutput(0)->getName().c_str() : "");
}

} // namespace t4
} // namespace qelv
