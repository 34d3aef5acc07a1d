//===- SupportChecks.cpp - What the Lite NPU takes of some operators ------===//
#include <qelv/emit/lite/LiteEmitters.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/WindowStage.h>

#include <cmath>
#include <cstring>

namespace qelv {
namespace lite {

namespace {

// Yields null for an index past the inputs the operator has, so a caller can probe an optional
// input such as the Resize sizes at index 3 before reading it.
const onnc::Tensor* inputOf(const onnc::ComputeOperator& pOp, unsigned pIdx) {
  return pIdx < pOp.getNumOfInputs() ? static_cast<const onnc::Tensor*>(pOp.getInput(pIdx))
                                     : nullptr;
}

/// Whether the expansion (every element repeated factor times along each
/// axis) is the Resize's nearest pick on both spatial axes.
bool picksBlocks(const onnc::Resize& pResize) {
  // Looks at H and W only; isResizeSupported itself makes sure that batch and channels stay
  // unchanged.
  const std::array<int64_t, 4> x = dims4(*inputOf(pResize, 0));
  const std::array<int64_t, 4> y = dims4(*static_cast<const onnc::Tensor*>(pResize.getOutput(0)));
  return resizePicksBlocks(pResize, x[2], y[2]) && resizePicksBlocks(pResize, x[3], y[3]);
}

} // namespace

bool isOutputEmittable(const QELVTargetContext& pContext, const onnc::ComputeOperator& pOutput) {
  const onnc::Tensor* x = inputOf(pOutput, 0);
  if (!x || (x->kind() != onnc::Value::kFloat16 && x->kind() != onnc::Value::kInt8))
    return false;
  const size_t rank = x->getNumOfDimensions();
  if (rank < 2 || rank > 4)
    return false;
  const std::array<int64_t, 4> d = dims4(*x);
  if (d[2] * d[3] > pContext.rowGapLimit() + 8 || d[1] > pContext.tileChannels())
    return false;
  return pContext.isTensorAvailable(*x);
}

bool isResizeSupported(const QELVTargetContext& pContext, const onnc::ComputeOperator& pResize) {
  const auto& resize = static_cast<const onnc::Resize&>(pResize);
  if (resize.mode.value() != "nearest" || pResize.getNumOfInputs() < 3)
    return false;
  const int64_t limit = pContext.rowGapLimit();
  const onnc::Tensor& y = *static_cast<const onnc::Tensor*>(pResize.getOutput(0));
  const int64_t wo = dims4(y)[3];
  const onnc::Tensor* roi = inputOf(pResize, 1);
  // The roi holds four starts and then four ends, so only the full range 0 to 1 on each axis
  // passes. A roi without float data is not examined.
  if (hasData(roi) && roi->kind() == onnc::Value::kFloat) {
    const std::vector<float> r = valuesOf<float>(*roi);
    const float expected[8] = {0, 0, 0, 0, 1, 1, 1, 1};
    if (r.size() != 8 || !std::equal(r.begin(), r.end(), expected))
      return false;
  }
  const onnc::Tensor* scales = inputOf(pResize, 2);
  if (hasData(scales) && scales->kind() == onnc::Value::kFloat) {
    // Once the scales hold float data they decide the verdict alone, and the sizes input is not
    // consulted.
    const std::vector<float> s = valuesOf<float>(*scales);
    if (s.size() != 4 || s[0] != 1.0f || s[1] != 1.0f)
      return false;
    // Only whole factors up to 8 pass: 2.0 equals its rounded value, while 1.5 rounds to 2 and is
    // refused. The Resize visitor relies on this when it casts the scales to integers.
    for (int i = 2; i < 4; ++i)
      if (s[i] != std::round(s[i]) || s[i] > 8.0f)
        return false;
    return (s[3] - 1.0f) * static_cast<float>(wo) <= static_cast<float>(limit) && picksBlocks(resize);
  }
  const onnc::Tensor* sizes = inputOf(pResize, 3);
  if (!hasData(sizes) || sizes->kind() != onnc::Value::kInt64)
    return false;
  const std::vector<int64_t> z = valuesOf<int64_t>(*sizes);
  const std::array<int64_t, 4> d = dims4(*inputOf(pResize, 0));
  if (z.size() != 4)
    return false;
  // The zero test comes first because the remainder and the quotient both divide by d[i]. An axis
  // going from 7 to 21 passes with factor 3; 7 to 20 leaves a remainder of 6 and fails.
  for (int i = 0; i < 4; ++i)
    if (d[i] == 0 || z[i] % d[i] != 0 || z[i] / d[i] > 8)
      return false;
  return z[0] == d[0] && z[1] == d[1] && wo * (z[3] / d[3] - 1) <= limit && picksBlocks(resize);
}

// Batch and channels must match, so only H and W may be regrouped: 1x16x4x8 to 1x16x2x16 passes,
// 1x16x4x8 to 1x32x4x4 does not. Boolean and int64 tensors are refused on either side.
bool isReshapeSupported(const onnc::ComputeOperator& pReshape) {
  const onnc::Tensor* x = inputOf(pReshape, 0);
  const onnc::Tensor& y = *static_cast<const onnc::Tensor*>(pReshape.getOutput(0));
  if (!x || x->getNumOfDimensions() != 4 || y.getNumOfDimensions() != 4)
    return false;
  if (x->dimension(0) != y.dimension(0) || x->dimension(1) != y.dimension(1))
    return false;
  for (const onnc::Tensor* t : {x, &y})
    if (t->kind() == onnc::Value::kBoolean || t->kind() == onnc::Value::kInt64)
      return false;
  return true;
}

bool isTileSupported(const onnc::ComputeOperator& pTile) {
  const onnc::Tensor* repeats = inputOf(pTile, 1);
  if (!repeats || repeats->getNumOfDimensions() == 0 || repeats->dimension(0) != 4 ||
      !hasData(repeats) || repeats->kind() != onnc::Value::kInt64)
    return false;
  const std::vector<int64_t> r = valuesOf<int64_t>(*repeats);
  // The unsigned cast lets one comparison bound both ends: a repeat of -1 becomes a huge number
  // and fails the test against 8. A repeat of 0 passes here, but emitUpsample refuses the zero
  // kernel it leads to.
  const uint64_t r2 = static_cast<uint64_t>(r[2]), r3 = static_cast<uint64_t>(r[3]);
  return r[0] == 1 && r[1] == 1 && r2 <= 8 && r3 <= 8;
}

} // namespace lite
} // namespace qelv
