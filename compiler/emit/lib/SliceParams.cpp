//===- SliceParams.cpp - A Slice as four windows of N, C, H, W -----------===//
#include <qelv/emit/SliceParams.h>

#include <onnc/IR/Compute/Tensor.h>
#include <onnc/IR/ComputeOperator.h>
#include <qelv/emit/TensorFacts.h>

#include <algorithm>

namespace qelv {

SliceParams readSliceParams(const onnc::ComputeOperator& pSlice) {
  SliceParams p;
  const auto& data = *static_cast<const onnc::Tensor*>(pSlice.getInput(0));
  const int64_t rank = static_cast<int64_t>(data.dims.size());
  auto dim = [&](int64_t pAxis) { return pAxis >= 0 && pAxis < rank ? data.dims[pAxis] : 1; };
  const std::vector<int64_t> starts = constInt64Values(pSlice.getInput(1));
  const std::vector<int64_t> ends = constInt64Values(pSlice.getInput(2));
  std::vector<int64_t> axes =
      pSlice.getNumOfInputs() > 3 ? constInt64Values(pSlice.getInput(3)) : std::vector<int64_t>();
  const std::vector<int64_t> steps =
      pSlice.getNumOfInputs() > 4 ? constInt64Values(pSlice.getInput(4)) : std::vector<int64_t>();
  if (axes.empty())
    for (size_t i = 0; i < starts.size(); ++i)
      axes.push_back(static_cast<int64_t>(i));

  for (size_t i = 0; i < starts.size() && i < axes.size(); ++i) {
    const int64_t a = axes[i] < 0 ? axes[i] + rank : axes[i];
    if (a < 0 || a > 3)
      continue; // outside the four axes of the record; the visit refuses it
    const int64_t da = dim(a);
    // The 32-bit reduction turns ONNX's "to the end" (2^63 - 1) into -1.
    int64_t s = static_cast<int32_t>(starts[i]);
    // A start before the axis's first element starts at it.
    if (starts[i] < 0)
      s = std::max<int64_t>(s + da, 0);
    p.starts[a] = std::min(s, da - 1);
    if (i < ends.size()) {
      int64_t e = static_cast<int32_t>(ends[i]);
      if (ends[i] < 0)
        e += da;
      p.ends[a] = std::min(e, da);
    }
    p.steps[a] = i < steps.size() ? steps[i] : 1;
  }
  for (int64_t a = 0; a < 4; ++a) {
    if (p.starts[a] < 0)
      p.starts[a] += dim(a) + 1;
    if (p.ends[a] < 0)
      p.ends[a] += dim(a) + 1;
  }
  return p;
}

} // namespace qelv
