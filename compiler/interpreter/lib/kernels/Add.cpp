//===- Add.cpp - Element-wise sums ----------------------------------------===//
//
// The float kernel broadcasts both inputs to the output's shape and does the
// floating-point work of every float and float16 combination. The integer
// kernels bring both inputs to a common scale in 16-bit fixed point, add the
// integers and requantise the sum; the mixed kernels add an int32 tensor to
// an int8 or int16 one, broadcast as ONNX lays it (a [W] constant of an
// [N, C, H, W] feature along its columns) or, where the shapes do not
// broadcast, one value per block of the other input (a bias of the
// compiler's own).
//
//===----------------------------------------------------------------------===//
#include "Elementwise.h"

#include <qelv/emit/IntegerRules.h>
#include <qelv/interpreter/Kernels.h>

#include <type_traits>

namespace qelv {

using namespace interp;

template <>
void computeAdd<float>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  const float* a = elements<float>(pA);
  const float* b = elements<float>(pB);
  float* y = elements<float>(pY);
  forEachBroadcast("Add", pA, pB, pY, true,
                   [&](int64_t i, int64_t ia, int64_t ib) { y[i] = a[ia] + b[ib]; });
}

template <>
void computeAdd<float16>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  // Inputs of the output's shape: one pass over the halves, the same bits.
  if (sumHalvesOfOneShape(pA, pB, pY))
    return;
  onnc::Tensor fa(onnc::Value::kFloat), fb(onnc::Value::kFloat), fy(onnc::Value::kFloat);
  stageFloat(fa, pA);
  stageFloat(fb, pB);
  stageFloat(fy, pY, false);
  computeAdd<float>(fa, fb, fy);
  storeHalf(fy, pY);
}

template <>
void computeAdd<float16, float>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  onnc::Tensor fa(onnc::Value::kFloat), fy(onnc::Value::kFloat);
  stageFloat(fa, pA);
  stageFloat(fy, pY, false);
  computeAdd<float>(fa, pB, fy);
  storeFloatResult(fy, pY);
}

namespace {

/// Both inputs aligned to the working grid of the sum (sumGrid).
template <typename T>
void addAligned(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  const Quant qa = quantOf(pA), qb = quantOf(pB), qo = quantOf(pY);
  const SumGrid grid = sumGrid(qa.scale, qb.scale, qo.scale);
  const float ka = grid.first, kb = grid.second, ko = grid.output;
  const T* a = elements<T>(pA);
  const T* b = elements<T>(pB);
  T* y = elements<T>(pY);
  // The factors in their fixed-point form, made once (the same results as
  // from the float factors).
  const NpuFactor fa(ka), fb(kb), fo(ko);
  if constexpr (std::is_same<T, int8_t>::value) {
    // Each input's aligned value is a function of its code alone: two
    // tables of the 256 codes, then one requantisation per element.
    int32_t alignedA[256], alignedB[256];
    for (int c = -128; c < 128; ++c) {
      alignedA[c + 128] = npuMultiplyAdd(static_cast<int64_t>(c) - qa.zeroPoint, 0, fa);
      alignedB[c + 128] = npuMultiplyAdd(static_cast<int64_t>(c) - qb.zeroPoint, 0, fb);
    }
    forEachBroadcast("Add", pA, pB, pY, true, [&](int64_t i, int64_t ia, int64_t ib) {
      const int64_t sum = static_cast<int64_t>(alignedA[a[ia] + 128]) + alignedB[b[ib] + 128];
      y[i] = saturate<T>(npuMultiplyAdd(sum, qo.zeroPoint, fo));
    });
    return;
  }
  forEachBroadcast("Add", pA, pB, pY, true, [&](int64_t i, int64_t ia, int64_t ib) {
    const int32_t va = npuMultiplyAdd(static_cast<int64_t>(a[ia]) - qa.zeroPoint, 0, fa);
    const int32_t vb = npuMultiplyAdd(static_cast<int64_t>(b[ib]) - qb.zeroPoint, 0, fb);
    y[i] = saturate<T>(npuMultiplyAdd(static_cast<int64_t>(va) + vb, qo.zeroPoint, fo));
  });
}

} // namespace

template <>
void runAdd<int8_t>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  addAligned<int8_t>(pA, pB, pY);
}

template <>
void runAdd<int16_t>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  addAligned<int16_t>(pA, pB, pY);
}

template <>
void runAdd<int32_t>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  // Aligned to the larger scale without fractional bits.
  const Quant qa = quantOf(pA), qb = quantOf(pB), qo = quantOf(pY);
  const SumGrid grid = sumGrid(qa.scale, qb.scale, qo.scale, kInt32SumGridBits);
  const float ka = grid.first, kb = grid.second, ko = grid.output;
  const int32_t* a = elements<int32_t>(pA);
  const int32_t* b = elements<int32_t>(pB);
  int32_t* y = elements<int32_t>(pY);
  forEachBroadcast("Add", pA, pB, pY, true, [&](int64_t i, int64_t ia, int64_t ib) {
    const int32_t va = npuMultiplyAdd(static_cast<int64_t>(a[ia]) - qa.zeroPoint, 0, ka);
    const int32_t vb = npuMultiplyAdd(static_cast<int64_t>(b[ib]) - qb.zeroPoint, 0, kb);
    y[i] = npuMultiplyAdd(static_cast<int64_t>(va) + vb, qo.zeroPoint, ko);
  });
}

template <typename T, typename B>
void runAddMixed(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  const Quant qa = quantOf(pA), qb = quantOf(pB), qo = quantOf(pY);
  const SumGrid grid = mixedSumGrid(qa.scale, qb.scale, qo.scale);
  const float toB = grid.first, toY = grid.output;
  const T* a = elements<T>(pA);
  const int32_t* b = elements<int32_t>(pB);
  T* y = elements<T>(pY);
  forEachOperands("Add", pA, pB, pY, [&](int64_t i, int64_t ia, int64_t ib) {
    const int32_t h = npuMultiplyAdd(static_cast<int64_t>(a[ia]) - qa.zeroPoint, 0, toB);
    y[i] = saturate<T>(
        npuMultiplyAdd(static_cast<int64_t>(b[ib]) + h - qb.zeroPoint, qo.zeroPoint, toY));
  });
}
template void runAddMixed<int8_t, int32_t>(const Tensor&, const Tensor&, Tensor&);
template void runAddMixed<int16_t, int32_t>(const Tensor&, const Tensor&, Tensor&);

} // namespace qelv
