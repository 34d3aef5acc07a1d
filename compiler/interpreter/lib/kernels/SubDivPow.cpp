//===- SubDivPow.cpp - Element-wise differences, quotients and powers -----===//
//
// Operands broadcast as ONNX broadcasts them. Sub (and the int8 x int16
// Mul) also take the block repetition of the compiler's own operands: with
// N the larger element count, position i reads element i / (N / n) of an
// operand of n elements, which adds one value per channel of an NCHW tensor
// from a vector of C values. The int8 kernels of Div and Pow dequantise,
// run the float kernel and requantise by truncation.
//
//===----------------------------------------------------------------------===//
#include "Elementwise.h"

#include <qelv/emit/IntegerRules.h>
#include <qelv/interpreter/Kernels.h>
#include <qelv/interpreter/TruncatedResults.h>

#include <cmath>

namespace qelv {

using namespace interp;

namespace {


// Reads one half-precision element as float by calling the array converter with a count of 1;
// pIndex counts elements, not bytes.
inline float halfAt(const uint16_t* pData, int64_t pIndex) {
  float f;
  halfToFloatArray(pData + pIndex, &f, 1);
  return f;
}

// The inverse of halfAt: pValue is rounded to half precision, so a kernel that computes in float
// rounds to the 16-bit format only here, at the store.
inline uint16_t toHalf(float pValue) {
  uint16_t h;
  floatToHalfArray(&pValue, &h, 1);
  return h;
}

// Ends the run when either operand lacks a scale or a zero point. Only the two inputs are looked
// at, not the output.
void requireQuantisation(const char* pOp, const Tensor& pA, const Tensor& pB) {
  if (pA.scale.empty() || pA.zeroPoint.empty() || pB.scale.empty() || pB.zeroPoint.empty())
    fatal(1, "%s: can not find quantize parameter!", pOp);
}

} // namespace

// ------------------------------------------------------------ Sub

template <>
void computeSub<float>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  const float* a = elements<float>(pA);
  const float* b = elements<float>(pB);
  float* y = elements<float>(pY);
  forEachOperands("Sub", pA, pB, pY,
                  [&](int64_t i, int64_t ia, int64_t ib) { y[i] = a[ia] - b[ib]; });
}

// Both operands are widened to float copies, the float kernel does the broadcasting and
// subtraction on them, and storeHalf brings the result back to half precision. pY is written only
// in that last step.
template <>
void computeSub<float16>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  onnc::Tensor fa(onnc::Value::kFloat), fb(onnc::Value::kFloat), fy(onnc::Value::kFloat);
  stageFloat(fa, pA);
  stageFloat(fb, pB);
  stageFloat(fy, pY, false);
  computeSub<float>(fa, fb, fy);
  storeHalf(fy, pY);
}

// Only pA is half precision and needs a float copy; pB goes to the float kernel as it is. pSwapped
// means that the wanted result is pB - pA although the operands arrive as pA, pB.
template <>
void computeSub<float16, float>(const Tensor& pA, const Tensor& pB, Tensor& pY, bool pSwapped) {
  onnc::Tensor fa(onnc::Value::kFloat), fy(onnc::Value::kFloat);
  stageFloat(fa, pA);
  stageFloat(fy, pY, false);
  computeSub<float>(fa, pB, fy);
  // The difference is taken as A - B and its sign turned afterwards, so the operands keep their
  // places in the broadcast. Turning the sign loses no precision: 3 - 5 = -2 becomes 2.
  if (pSwapped) {
    float* r = elements<float>(fy);
    const int64_t n = countOf(fy);
    for (int64_t i = 0; i < n; ++i)
      r[i] = -r[i];
  }
  storeFloatResult(fy, pY);
}

template <typename T>
void computeSub(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  const Quant qa = quantOf(pA), qb = quantOf(pB), qo = quantOf(pY);
  // Both brought to the working grid of the sum (sumGrid).
  const SumGrid grid = sumGrid(qa.scale, qb.scale, qo.scale);
  const float ka = grid.first, kb = grid.second, ko = grid.output;
  const T* a = elements<T>(pA);
  const T* b = elements<T>(pB);
  T* y = elements<T>(pY);
  forEachOperands("Sub", pA, pB, pY, [&](int64_t i, int64_t ia, int64_t ib) {
    // The zero point comes off in 64 bits before scaling, since the difference can leave T's
    // range: code 100 with zero point -28 gives 128, which int8 cannot hold.
    const int32_t va = npuMultiplyAdd(static_cast<int64_t>(a[ia]) - qa.zeroPoint, 0, ka);
    const int32_t vb = npuMultiplyAdd(static_cast<int64_t>(b[ib]) - qb.zeroPoint, 0, kb);
    // va and vb now share one grid and can be subtracted directly, widened again because the
    // difference of two int32 values may not fit in int32. The output's zero point is added with
    // the last scaling, and the sum is then clamped to T.
    y[i] = saturate<T>(npuMultiplyAdd(static_cast<int64_t>(va) - vb, qo.zeroPoint, ko));
  });
}
// The template's body is in this source file, so other sources can link only against the types
// instantiated here; a further integer type needs its own line.
template void computeSub<int8_t>(const Tensor&, const Tensor&, Tensor&);
template void computeSub<int16_t>(const Tensor&, const Tensor&, Tensor&);

// Only the int8 operand is rescaled, onto the grid of the int32 operand, whose values then need no
// more than their zero point removed. grid.output takes the difference from there to pY's grid.
template <>
void computeSub<int8_t, int32_t>(const Tensor& pA, const Tensor& pB, Tensor& pY, bool pSwapped) {
  const Quant qx = quantOf(pA), qb = quantOf(pB), qo = quantOf(pY);
  const SumGrid grid = mixedSumGrid(qx.scale, qb.scale, qo.scale);
  const float toB = grid.first, toY = grid.output;
  const int8_t* x = elements<int8_t>(pA);
  const int32_t* b = elements<int32_t>(pB);
  int8_t* y = elements<int8_t>(pY);
  forEachOperands("Sub", pA, pB, pY, [&](int64_t i, int64_t ia, int64_t ib) {
    const int64_t l = npuMultiplyAdd(static_cast<int64_t>(x[ia]) - qx.zeroPoint, 0, toB);
    int64_t v = l - (static_cast<int64_t>(b[ib]) - qb.zeroPoint);
    // The sign must turn before the output's zero point is added. With v = -60, toY = 0.5 and zero
    // point 5, the swapped result is 30 + 5 = 35; negating the finished code would give 25.
    if (pSwapped)
      v = -v;
    y[i] = saturate<int8_t>(npuMultiplyAdd(v, qo.zeroPoint, toY));
  });
}

// ------------------------------------------------------------ Div

template <>
void computeDiv<float>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  const float* a = elements<float>(pA);
  const float* b = elements<float>(pB);
  float* y = elements<float>(pY);
  // Zero divisors are not caught: by IEEE rules they give an infinity, or NaN for 0 / 0.
  forEachBroadcast("Div", pA, pB, pY, false,
                   [&](int64_t i, int64_t ia, int64_t ib) { y[i] = a[ia] / b[ib]; });
}

template <>
void computeDiv<float16>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  const uint16_t* a = elements<uint16_t>(pA);
  const uint16_t* b = elements<uint16_t>(pB);
  uint16_t* y = elements<uint16_t>(pY);
  // Elements are converted one by one as they are read, without float copies of the tensors; the
  // quotient is taken in float and rounded to half precision once.
  forEachBroadcast("Div", pA, pB, pY, false, [&](int64_t i, int64_t ia, int64_t ib) {
    y[i] = toHalf(halfAt(a, ia) / halfAt(b, ib));
  });
}

template <>
void computeDiv<float16, float>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  const uint16_t* a = elements<uint16_t>(pA);
  const float* b = elements<float>(pB);
  uint16_t* y = elements<uint16_t>(pY);
  // A single divisor needs no index mapping, provided that pA is not broadcast either, which the
  // equal counts make sure of. Multiplying by the rounded reciprocal can differ in the last float
  // bits from the division below, so the two paths are not interchangeable bit for bit.
  if (countOf(pB) == 1 && countOf(pY) == countOf(pA)) {
    const float inverse = 1.0f / b[0];
    const int64_t n = countOf(pY);
    for (int64_t i = 0; i < n; ++i)
      y[i] = toHalf(halfAt(a, i) * inverse);
    return;
  }
  forEachBroadcast("Div", pA, pB, pY, false, [&](int64_t i, int64_t ia, int64_t ib) {
    y[i] = toHalf(halfAt(a, ia) / b[ib]);
  });
}

template <>
void computeDiv<int8_t>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  // Comes first because the dequantising below relies on the parameters of both operands.
  requireQuantisation("Div", pA, pB);
  onnc::Tensor fa(onnc::Value::kFloat), fb(onnc::Value::kFloat), fy(onnc::Value::kFloat);
  stageDequantised(fa, pA);
  stageDequantised(fb, pB);
  stageFloat(fy, pY, false);
  computeDiv<float>(fa, fb, fy);
  const Quant qo = quantOf(pY);
  const float* r = elements<float>(fy);
  int8_t* y = elements<int8_t>(pY);
  const int64_t n = countOf(fy);
  // A divisor code equal to its zero point stands for 0, so r[i] may be infinite or NaN when it
  // reaches truncatedResultCode. The form is looked up by the operator's name.
  for (int64_t i = 0; i < n; ++i)
    y[i] = truncatedResultCode<int8_t>(truncatedResult("Div"), r[i], qo.scale, qo.zeroPoint);
}

// ------------------------------------------------------------ Pow

template <>
void computePow<float>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  const float* a = elements<float>(pA);
  const float* b = elements<float>(pB);
  float* y = elements<float>(pY);
  // std::pow gives NaN for a negative base with a fractional exponent, such as -8 to the power
  // 0.5.
  forEachBroadcast("Pow", pA, pB, pY, false,
                   [&](int64_t i, int64_t ia, int64_t ib) { y[i] = std::pow(a[ia], b[ib]); });
}

template <>
void computePow<float16>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  onnc::Tensor fa(onnc::Value::kFloat), fb(onnc::Value::kFloat), fy(onnc::Value::kFloat);
  stageFloat(fa, pA);
  stageFloat(fb, pB);
  stageFloat(fy, pY, false);
  computePow<float>(fa, fb, fy);
  storeHalf(fy, pY);
}

// The exponents are float already and are used directly; only the base is widened, and the result
// is narrowed at the end.
template <>
void computePow<float16, float>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  onnc::Tensor fa(onnc::Value::kFloat), fy(onnc::Value::kFloat);
  stageFloat(fa, pA);
  stageFloat(fy, pY, false);
  computePow<float>(fa, pB, fy);
  storeHalf(fy, pY);
}

// Only the base is quantised: it is turned into real values, raised to the float exponents, and
// the powers are put on pY's int8 grid.
template <>
void computePow<int8_t, float>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  onnc::Tensor fa(onnc::Value::kFloat), fy(onnc::Value::kFloat);
  stageDequantised(fa, pA);
  stageFloat(fy, pY, false);
  computePow<float>(fa, pB, fy);
  const Quant qo = quantOf(pY);
  const float* r = elements<float>(fy);
  int8_t* y = elements<int8_t>(pY);
  // fy was staged from pY, so its count covers the output after broadcasting, not just the
  // elements of pA.
  const int64_t n = countOf(fy);
  for (int64_t i = 0; i < n; ++i)
    y[i] = truncatedResultCode<int8_t>(truncatedResult("Pow"), r[i], qo.scale, qo.zeroPoint);
}

} // namespace qelv
