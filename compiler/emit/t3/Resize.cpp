//===- Resize.cpp - T3 nearest Resize by a window step ---------------------===//
//
// A nearest Resize by whole factors is one window copy a batch entry: every
// input pixel is spread over a kernel of f x f output pixels placed with the
// stride f. The factors come from the scales, else from the sizes.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace qelv {
namespace t3 {

namespace {

/// The widest count a 13-bit size or gap field holds.
constexpr int64_t kFieldLimit = 8191;

const onnc::Tensor* optionalInput(const onnc::Resize& pResize, unsigned pIndex) {
  auto& op = const_cast<onnc::Resize&>(pResize);
  return op.getNumOfInputs() > pIndex ? static_cast<const onnc::Tensor*>(op.getInput(pIndex)) : nullptr;
}

/// Sizes that are whole multiples of the input in every direction, as
/// scales. The size search takes the largest kernel that fits, which for
/// 2 -> 6 is kernel 5 with stride 1: overlapping windows, not a nearest
/// resize; kernel = stride = the factor is.
bool wholeFactors(const std::vector<int32_t>& pDims, const std::vector<int32_t>& pSizes,
                  std::vector<int32_t>& pFactors) {
  pFactors.clear();
  for (size_t i = 0; i < 4; ++i) {
    if (pDims[i] <= 0 || pSizes[i] % pDims[i] != 0)
      return false;
    pFactors.push_back(pSizes[i] / pDims[i]);
  }
  return true;
}

} // namespace

void emitResize(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Resize& pResize) {
  auto& op = const_cast<onnc::Resize&>(pResize);
  const onnc::Tensor& x = tensorOf(op.getInput(0));
  const onnc::Tensor& y = tensorOf(op.getOutput(0));
  if (x.dims.size() != 4 || y.dims.size() != 4)
    throw Refusal("the window step resizes 4-D features only");
  // The window copies elements: one kind and one quantisation on both sides.
  if (x.kind() != y.kind() || zeroPointOf(&x) != zeroPointOf(&y) ||
      std::fabs(scaleOf(&x) - scaleOf(&y)) > 1e-5f)
    throw Refusal("input and output differ in type or quantisation");
  const std::vector<int32_t> dims(x.dims.begin(), x.dims.end());
  std::vector<int32_t> factors;
  bool byScales = false;
  const onnc::Tensor* scales = optionalInput(pResize, 2);
  if (scales && dataCount(scales) > 0) {
    if (dataCount(scales) != 4)
      throw Refusal("the scales are not four values");
    // Whole factors by truncation toward zero.
    for (size_t i = 0; i < 4; ++i)
      factors.push_back(static_cast<int32_t>(floatAt(scales, i)));
    byScales = true;
  } else {
    const onnc::Tensor* sizesTensor = optionalInput(pResize, 3);
    std::vector<int64_t> sizes = sizesTensor ? constInt64Values(sizesTensor) : std::vector<int64_t>();
    if (sizes.empty()) {
      QELV_LOG_W("Resize: op(%s) Cannot decide which scale_mode, choose default ResizeBySizes Mode, and use "
                 "output_dims as Sizes!",
                 pResize.getTypeName().str().c_str());
      sizes = y.dims;
    }
    if (sizes.size() != 4)
      throw Refusal("the sizes are not four values");
    for (int64_t s : sizes)
      factors.push_back(static_cast<int32_t>(s));
    std::vector<int32_t> whole;
    if (wholeFactors(dims, factors, whole)) {
      factors = whole;
      byScales = true;
    }
  }
  const WindowStep step = byScales ? planResizeByScales(pContext, dims, factors).at(0)
                                   : planResizeBySizes(pContext, dims, factors).at(0);
  // The step moves channels within their groups and one batch entry a task.
  if (step.outChannels != step.inChannels || step.outHeight != y.dims[2] || step.outWidth != y.dims[3] ||
      x.dims[0] != y.dims[0] || x.dims[1] != y.dims[1])
    throw Refusal("the window step does not give the output's shape");
  if (byScales && (!resizePicksBlocks(pResize, x.dims[2], y.dims[2]) || !resizePicksBlocks(pResize, x.dims[3], y.dims[3])))
    throw Refusal("the coordinate mode picks other pixels than the window's blocks");
  const int64_t U = static_cast<int64_t>(step.kernelWidth) + step.strideWidth * (step.inWidth - 1);
  const int32_t c2 = channelUnit(pContext, x);
  const int64_t ca = (static_cast<int64_t>(step.inChannels) + c2 - 1) / c2 * c2;
  if (U - 1 > kFieldLimit || step.inHeight - 1 > kFieldLimit || step.inWidth - 1 > kFieldLimit ||
      ca - 1 > kFieldLimit || (step.strideHeight - 1) * U > kFieldLimit)
    throw Refusal("the resized rows are beyond the window stage's fields");
  const int64_t groups = ca / c2, atom = static_cast<int64_t>(pContext.atom_bits / 8);
  const int64_t inEntry = groups * surfaceStride(x.dims[2], x.dims[3]) * atom;
  const int64_t outSurface = surfaceStride(y.dims[2], y.dims[3]);
  const int64_t outEntry = groups * outSurface * atom;
  for (int64_t n = 0; n < x.dims[0]; ++n) {
    const size_t first = pRecord->regTasks.size();
    emitResizeSteps(pRecord, pContext, x, y, dims, factors, byScales);
    for (size_t i = first; i < pRecord->regTasks.size(); ++i) {
      QELVRegisterTask& t = *pRecord->regTasks[i];
      // The output's channel groups lie a whole surface apart: H x W up to
      // a multiple of 4 pixels (3 x 3 resized by 3 is 81 pixels, 84 apart).
      t.setReg40C0Bits3_29(static_cast<uint32_t>(outSurface));
      t.setReg5018TensorAddress(x.getName(), static_cast<uint32_t>(n * inEntry), 0, 0, 0);
      t.setReg4020TensorAddress(y.getName(), static_cast<uint32_t>(n * outEntry), 0, 0, 0);
    }
  }
}

void QELVRegisterEmitVisitorT3::visit(const onnc::Resize& pOp) {
  visitWith(pOp, [&] { return isNearestResizeSupported(*m_Context, pOp); },
            [&](const OperatorRecord& pRecord) { emitResize(*m_Context, pRecord, pOp); });
}

} // namespace t3
} // namespace qelv
