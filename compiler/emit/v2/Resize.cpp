//===- Resize.cpp - Resize on the V2 NPU ---------------------------------===//
//
// Whether the NPU takes a Resize, and the per-axis factors or target sizes
// handed to the upsample tasks.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/v2/V2Emitters.h>
#include <qelv/emit/v2/V2Elementwise.h>

#include "V2Common.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>

#include <cmath>
#include <cstring>

namespace qelv {
namespace v2 {

namespace {

/// Extents of axes 2 and 3 (rank 3: W = 1; lower: both 1).
std::pair<int64_t, int64_t> plane(const onnc::Tensor& pTensor) {
  const std::vector<int64_t>& d = pTensor.dims;
  return {d.size() > 2 ? d[2] : 1, d.size() > 3 ? d[3] : 1};
}

// The larger extent is divided by the smaller, so the direction is lost: 20 to 60 and 60 to 20
// both give 3. pRatio is written only on success.
bool wholeRatio(int64_t pA, int64_t pB, int64_t& pRatio) {
  const int64_t big = std::max(pA, pB), small = std::min(pA, pB);
  // Testing for zero first also keeps the modulo from dividing by zero.
  if (small <= 0 || big % small != 0)
    return false;
  pRatio = big / small;
  return true;
}

} // namespace

// An empty result covers a missing input 2, one without data and one that is not float32;
// emitResize then turns to the target sizes.
std::vector<float> resizeScales(const onnc::Resize& pResize) {
  std::vector<float> scales;
  if (pResize.getNumOfInputs() < 3)
    return scales;
  const auto* s = static_cast<const onnc::Tensor*>(pResize.getInput(2));
  if (s == nullptr || !s->data || s->data->bytes() == nullptr || s->kind() != onnc::Value::kFloat)
    return scales;
  // The data size counts bytes, so 16 bytes give four factors.
  scales.resize(s->data->size / sizeof(float));
  if (!scales.empty())
    std::memcpy(scales.data(), s->data->bytes(), scales.size() * sizeof(float));
  return scales;
}

// Without scales the whole-factor loop has nothing to test, and only the linear mode goes on to
// compare the extents of input and output.
bool isResizeSupported(QELVTargetContext& pContext, const onnc::Resize& pResize) {
  (void)pContext;
  if (pResize.coordinate_transformation_mode.value() == "tf_crop_and_resize" ||
      pResize.exclude_outside.value() != 0 || pResize.extrapolation_value.value() != 0.0)
    return false;
  // The tasks repeat whole rows and columns: a fractional scale factor
  // would be cut to its integer part and give another output.
  for (float s : resizeScales(pResize))
    if (s != std::floor(s)) {
      QELV_LOG_W("this resize NPU Unsupport in current");
      return false;
    }
  if (pResize.mode.value() != "linear")
    return true;
  const auto& x = *static_cast<const onnc::Tensor*>(pResize.getInput(0));
  const auto& y = *static_cast<const onnc::Tensor*>(pResize.getOutput(0));
  const std::pair<int64_t, int64_t> in = plane(x), out = plane(y);
  int64_t rh = 0, rw = 0;
  // Both axes must pass: 10 to 70 gives 7 and is taken, 10 to 80 gives 8 and is refused, and 10 to
  // 15 leaves a remainder of 5.
  if (!wholeRatio(in.first, out.first, rh) || !wholeRatio(in.second, out.second, rw) || rh >= 8 ||
      rw >= 8) {
    QELV_LOG_W("this resize NPU Unsupport in current");
    return false;
  }
  return true;
}

// Scales win over sizes when both are present. The last argument of appendUpsampleTasks tells
// which of the two the values are: true for factors, false for target extents.
void emitResize(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                const onnc::Resize& pResize) {
  auto& x = *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pResize.getInput(0)));
  auto& y = *static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pResize.getOutput(0)));
  const std::vector<int32_t> dims(x.dims.begin(), x.dims.end());
  std::vector<int32_t> values;
  const std::vector<float> scales = resizeScales(pResize);
  if (!scales.empty()) {
    // At most four axes are handed on. The cast truncates, so it is exact only for whole factors:
    // 2.0 becomes 2, but 1.5 would become 1.
    for (size_t i = 0; i < 4 && i < scales.size(); ++i)
      values.push_back(static_cast<int32_t>(scales[i]));
    appendUpsampleTasks(pRecord, pContext, x, y, dims, values, true);
    return;
  }
  std::vector<int64_t> sizes =
      pResize.getNumOfInputs() > 3 ? constInt64Values(pResize.getInput(3)) : std::vector<int64_t>();
  if (sizes.empty()) {
    QELV_LOG_W("Resize: op(%s) Cannot decide which scale_mode, choose default ResizeBySizes "
               "Mode, and use output_dims as Sizes!",
               pResize.getTypeName().str().c_str());
    // The output's own extents stand in for the missing sizes, so the values are never empty for
    // an output that has dimensions.
    sizes = y.dims;
  }
  for (size_t i = 0; i < 4 && i < sizes.size(); ++i)
    values.push_back(static_cast<int32_t>(sizes[i]));
  appendUpsampleTasks(pRecord, pContext, x, y, dims, values, false);
}

} // namespace v2
} // namespace qelv
