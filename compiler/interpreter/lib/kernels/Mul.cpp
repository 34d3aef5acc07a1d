//===- Mul.cpp - Element-wise products ------------------------------------===//
//
// The float kernel does the work of every floating-point combination; the
// quantised kernels multiply the integers minus their zero points and
// requantise the product to the output in 16-bit fixed point.
//
//===----------------------------------------------------------------------===//
#include "Elementwise.h"

#include <qelv/interpreter/Kernels.h>

namespace qelv {

using namespace interp;

// Multiplies two tensors element by element under broadcasting, with a computeMul specialisation
// for each pairing of element types. The float16 ones stage operands as float tensors, run the
// float kernel on them and then store the result into Y. The integer ones take scales and zero
// points from quantOf, pass each integer product with a scale multiplier to npuMultiplyAdd, and
// saturate the result to Y's type.
template <>
void computeMul<float>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  const float* a = elements<float>(pA);
  const float* b = elements<float>(pB);
  float* y = elements<float>(pY);
  // For A of dims [2,3] and B of dims [3], output element 4 reads a[4] and b[1].
  forEachBroadcast("Mul", pA, pB, pY, true,
                   [&](int64_t i, int64_t ia, int64_t ib) { y[i] = a[ia] * b[ib]; });
}

// A product of two finite halves is exact in float (11 + 11 significant bits fit in 24), so the
// only rounding happens when the result is narrowed.
template <>
void computeMul<float16>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  onnc::Tensor fa(onnc::Value::kFloat), fb(onnc::Value::kFloat), fy(onnc::Value::kFloat);
  stageFloat(fa, pA);
  stageFloat(fb, pB);
  stageFloat(fy, pY, false);
  computeMul<float>(fa, fb, fy);
  storeHalf(fy, pY);
}

// B is read in place as float, so only A and the output need staging.
template <>
void computeMul<float16, float>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  onnc::Tensor fa(onnc::Value::kFloat), fy(onnc::Value::kFloat);
  stageFloat(fa, pA);
  stageFloat(fy, pY, false);
  computeMul<float>(fa, pB, fy);
  storeFloatResult(fy, pY);
}

namespace {

template <typename T>
void mulQuantised(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  const Quant qa = quantOf(pA), qb = quantOf(pB), qo = quantOf(pY);
  // With scales 0.5 and 0.25 and an output scale of 0.25, m is 0.5: integers 8 and -4 (real 4 and
  // -1) give -32, scaled to -16, which is -4 in output steps before the zero point is added.
  const float m = (qa.scale * qb.scale) / qo.scale;
  const T* a = elements<T>(pA);
  const T* b = elements<T>(pB);
  T* y = elements<T>(pY);
  // In 64 bits: two int16 codes less their zero points reach 65535 each.
  forEachBroadcast("Mul", pA, pB, pY, true, [&](int64_t i, int64_t ia, int64_t ib) {
    const int64_t v = (static_cast<int64_t>(a[ia]) - qa.zeroPoint) *
                      (static_cast<int64_t>(b[ib]) - qb.zeroPoint);
    y[i] = saturate<T>(npuMultiplyAdd(v, qo.zeroPoint, m));
  });
}

/// Integer codes A times float B (a constant): B's elements are quantised
/// values when B carries a quantisation coefficient, else real factors
/// that join the multiplier.
template <typename T>
void mulByFloats(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  const Quant qa = quantOf(pA), qb = quantOf(pB), qo = quantOf(pY);
  const T* a = elements<T>(pA);
  const float* b = elements<float>(pB);
  T* y = elements<T>(pY);
  if (pB.qcoeff != 0) {
    const float m = (qa.scale * qb.scale) / qo.scale;
    forEachBroadcast("Mul", pA, pB, pY, true, [&](int64_t i, int64_t ia, int64_t ib) {
      // The cast drops any fraction towards zero; whole values pass unchanged.
      const int32_t t = static_cast<int32_t>(b[ib] - static_cast<float>(qb.zeroPoint));
      const int64_t v = (static_cast<int64_t>(a[ia]) - qa.zeroPoint) * t;
      y[i] = saturate<T>(npuMultiplyAdd(v, qo.zeroPoint, m));
    });
    return;
  }
  // B's own scale and zero point play no part here. The multiplier depends on b[ib], so it is
  // formed per element: 10 steps of scale 0.5 times 3.0, at output scale 0.25, give 10 x 6 = 60.
  forEachBroadcast("Mul", pA, pB, pY, true, [&](int64_t i, int64_t ia, int64_t ib) {
    const int64_t v = static_cast<int64_t>(a[ia]) - qa.zeroPoint;
    y[i] = saturate<T>(npuMultiplyAdd(v, qo.zeroPoint, (b[ib] * qa.scale) / qo.scale));
  });
}

} // namespace

template <>
void computeMul<int8_t>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  mulQuantised<int8_t>(pA, pB, pY);
}

template <>
void computeMul<int16_t>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  mulQuantised<int16_t>(pA, pB, pY);
}

template <>
void computeMul<int8_t, float>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  mulByFloats<int8_t>(pA, pB, pY);
}

template <>
void computeMul<int16_t, float>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  mulByFloats<int16_t>(pA, pB, pY);
}

template <>
void computeMul<int8_t, int16_t>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  const Quant qa = quantOf(pA), qb = quantOf(pB), qo = quantOf(pY);
  const float m = (qa.scale * qb.scale) / qo.scale;
  const int8_t* a = elements<int8_t>(pA);
  const int16_t* b = elements<int16_t>(pB);
  int8_t* y = elements<int8_t>(pY);
  auto product = [&](int64_t i, int64_t ia, int64_t ib) {
    // With zero points inside their code ranges the product is at most 65535 x 255 = 16711425 in
    // magnitude, so 32 bits hold it.
    const int32_t v = (static_cast<int32_t>(b[ib]) - qb.zeroPoint) *
                      (static_cast<int32_t>(a[ia]) - qa.zeroPoint);
    y[i] = saturate<int8_t>(npuMultiplyAdd(v, qo.zeroPoint, m));
  };
  forEachOperands("Mul", pA, pB, pY, product);
}

} // namespace qelv
