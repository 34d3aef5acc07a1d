//===- ResizeVisit.cpp - T4 nearest Resize by a window step ---------------===//
//
// A nearest Resize by whole factors is one window copy a batch entry: every
// input pixel spread over a kernel of f x f output pixels placed with the
// stride f, through the window programme T3 has too (its line-buffer
// operations have no T4 field and leave the task as it is). The step comes
// from the scales, else from the sizes; a size step whose largest kernel
// overlaps its neighbours (4 -> 8: kernel 5, stride 1) is no nearest pick,
// and the sizes, whole multiples of the input, are taken as factors.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t4/QELVRegisterEmitVisitorT4.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/emit/WindowStage.h>
#include <qelv/emit/t4/T4Emitters.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace qelv {
namespace t4 {

namespace {

/// The widest count a 13-bit size field holds.
constexpr int64_t kFieldLimit = 8191;

const onnc::Tensor* inputAt(const onnc::ComputeOperator& pOp, unsigned pIndex) {
  return pIndex < pOp.getNumOfInputs() ? static_cast<const onnc::Tensor*>(pOp.getInput(pIndex))
                                       : nullptr;
}

bool hasData(const onnc::Tensor* pTensor) {
  return pTensor && pTensor->data && pTensor->data->bytes() && pTensor->data->size > 0;
}

/// Whether a step copies every input pixel into a block of its own along one
/// axis: kernel = stride = the factor (a single pixel: any stride).
bool blockAxis(int32_t pIn, int32_t pOut, int32_t pKernel, int32_t pStride) {
  if (pIn <= 0 || pOut % pIn != 0 || pKernel != pOut / pIn)
    return false;
  return pIn == 1 || pStride == pKernel;
}

/// The up-sampling step of a Resize the support check took, by its whole
/// factors, else by its sizes; pWhy says why none gives the output (empty
/// when one does).
UpsampleStep planResize(const QELVTargetContext& pContext, const onnc::Resize& pResize,
                        std::string& pWhy) {
  const onnc::Tensor& x = *inputAt(pResize, 0);
  const auto& y = *static_cast<const onnc::Tensor*>(pResize.getOutput(0));
  const std::array<int32_t, 4> d = dims4(x), o = dims4(y);
  const std::vector<int32_t> in(d.begin(), d.end()), out(o.begin(), o.end());
  const onnc::Tensor* scales = inputAt(pResize, 2);
  std::vector<int32_t> factors;
  if (hasData(scales) && dataCount(scales) >= 4) {
    // The support check took whole factors only.
    for (size_t i = 0; i < 4; ++i)
      factors.push_back(static_cast<int32_t>(floatAt(scales, i)));
  } else {
    UpsampleStep s = makeUpsampleStepBySize(pContext, in, out).at(0);
    if (blockAxis(s.inH, s.outH, s.kernelH, s.strideH) && blockAxis(s.inW, s.outW, s.kernelW, s.strideW))
      return s;
    QELV_LOG_D("T4 Resize %s: the size step's kernel %d x %d, stride %d x %d overlaps; the sizes are "
               "taken as whole factors",
               qelv::quoted(y.getName()).c_str(), s.kernelH, s.kernelW, s.strideH, s.strideW);
    for (size_t i = 0; i < 4; ++i)
      factors.push_back(d[i] > 0 ? o[i] / d[i] : 0);
  }
  UpsampleStep s = makeUpsampleStepByFactor(pContext, in, factors).at(0);
  if (s.kernelW < 1 || s.kernelH < 1 || s.strideW < 1 || s.strideH < 1)
    pWhy = "no window of kernel and stride up to the target's limits gives the output size";
  else if (s.outC != s.inC || s.outH != o[2] || s.outW != o[3] || d[0] != o[0])
    pWhy = "the window step does not give the output's shape";
  return s;
}

/// Why the window stage cannot give the Resize (empty when it can); the
/// step it takes in pStep.
std::string windowFault(const QELVTargetContext& pContext, const onnc::Resize& pResize,
                        WindowStep& pStep) {
  const onnc::Tensor& x = *inputAt(pResize, 0);
  const auto& y = *static_cast<const onnc::Tensor*>(pResize.getOutput(0));
  if (x.dims.size() != 4 || y.dims.size() != 4)
    return "the window resizes 4-D features only";
  const int kind = static_cast<int>(x.kind());
  if (kind != onnc::Value::kInt8 && kind != onnc::Value::kInt16 && kind != onnc::Value::kFloat16)
    return "an element type the window does not move (int8, int16 and float16 only)";
  // The window copies elements: one kind and one quantisation on both sides.
  if (!copyKeepsValues(x, y))
    return "input and output differ in element type or quantisation";
  // The window reads channel atoms of aligned surfaces, as a model input
  // may not lie.
  const std::string input = modelInputFault(pContext, x);
  if (!input.empty())
    return input;
  std::string why;
  const UpsampleStep u = planResize(pContext, pResize, why);
  if (!why.empty())
    return why;
  if (!resizePicksBlocks(pResize, x.dims[2], y.dims[2]) || !resizePicksBlocks(pResize, x.dims[3], y.dims[3]))
    return "the coordinate mode picks other pixels than the window's blocks";
  WindowStep& s = pStep;
  s = WindowStep();
  s.inWidth = u.inW, s.inHeight = u.inH, s.inChannels = u.inC;
  s.outWidth = u.outW, s.outHeight = u.outH, s.outChannels = u.outC;
  s.kernelWidth = u.kernelW, s.kernelHeight = u.kernelH;
  s.strideWidth = u.strideW, s.strideHeight = u.strideH;
  const int64_t row = static_cast<int64_t>(s.kernelWidth) + static_cast<int64_t>(s.strideWidth) * (s.inWidth - 1);
  const int64_t ca = alignUp(s.inChannels, channelAtom(pContext, onnc::getElementSize(x.kind())));
  // The writer's row gap (stride - 1 rows) is bounded by the notch limit
  // and held in a 13-bit field (0x4038), one less than the notch limit of
  // 8192.
  const int64_t gapLimit = std::min<int64_t>(pContext.rowGapLimit(), kFieldLimit);
  if (row - 1 > kFieldLimit || s.inHeight - 1 > kFieldLimit || s.inWidth - 1 > kFieldLimit ||
      ca - 1 > kFieldLimit || (s.strideHeight - 1) * row > gapLimit)
    return "the resized rows are beyond the window stage's fields";
  return std::string();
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

void QELVRegisterEmitVisitorT4::visit(const onnc::Resize& pOp) {
  // The query pass files the answer the emit pass reads.
  if (m_Query) {
    m_Context->supportMap.emplace(&pOp, isResizeSupported(*m_Context, pOp));
    return;
  }
  const std::string name = pOp.getNumOfOutputs() ? pOp.getOutput(0)->getName() : std::string();
  if (!m_Context->isOperatorSupported(&pOp)) {
    QELV_LOG_W("T4 Resize %s stays on the CPU: not a nearest resize by whole factors up to 8 "
               "whose widened rows the notch limit holds",
               qelv::quoted(name).c_str());
    return;
  }
  WindowStep step;
  const std::string why = windowFault(*m_Context, pOp, step);
  if (!why.empty()) {
    QELV_LOG_W("T4 Resize %s stays on the CPU: %s", qelv::quoted(name).c_str(), why.c_str());
    return;
  }
  const onnc::Tensor& x = *inputAt(pOp, 0);
  const auto& y = *static_cast<const onnc::Tensor*>(pOp.getOutput(0));
  const QELVPrecisionInfo data = m_Context->getPrecisionInfo(static_cast<int>(x.kind()));
  const int64_t atom = m_Context->atom_bits / 8;
  const int64_t groups = alignUp(step.inChannels, channelAtom(*m_Context, data.bytes)) /
                         channelAtom(*m_Context, data.bytes);
  const int64_t inEntry = groups * surfaceOf(*m_Context, static_cast<int64_t>(x.dims[2]) * x.dims[3]) * atom;
  const int32_t outSurface = surfaceOf(*m_Context, static_cast<int64_t>(y.dims[2]) * y.dims[3]);
  const int64_t outEntry = groups * outSurface * atom;
  auto r = newRecord();
  for (int64_t n = 0; n < x.dims[0]; ++n) {
    TaskPtr task = m_Context->createRegisterTask();
    QELVRegisterTask& t = *task;
    setupWindowStage(*m_Context, t, data, step);
    t.setReg5048Bits13_1(0);
    t.setReg5064Bits16_16(0);
    t.setReg5034Bits0_1(1);
    // The output's channel groups lie a whole surface apart: H x W up to a
    // multiple of 4 pixels (3 x 3 resized by 3 is 81 pixels, 84 apart).
    t.setReg40C0Bits3_29(static_cast<uint32_t>(outSurface));
    t.setReg5018TensorAddress(x.getName(), static_cast<uint32_t>(n * inEntry), 0, 0, 0);
    t.setReg4020TensorAddress(y.getName(), static_cast<uint32_t>(n * outEntry), 0, 0, 0);
    r->regTasks.push_back(task);
  }
  recordIfEmitted(pOp, r);
}

} // namespace t4
} // namespace qelv
