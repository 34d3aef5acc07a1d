//===- Compare.cpp - Greater, GreaterOrEqual, Less, LessOrEqual, Equal ----===//
//
// The output is a bool tensor, one byte per element (1 where the relation
// holds). B broadcasts against A as ONNX broadcasts. int8 inputs compare by
// their dequantised values, except in Equal, which compares the stored codes.
//
//===----------------------------------------------------------------------===//
#include "Elementwise.h"

#include <qelv/interpreter/Kernels.h>

#include <cmath>

namespace qelv {

using namespace interp;

namespace {

inline bool relation(int pCode, float pA, float pB) {
  switch (pCode) {
  case kGreater: return pA > pB;
  case kGreaterOrEqual: return pA >= pB;
  case kLess: return pA < pB;
  case kLessOrEqual: return pA <= pB;
  default: return false;
  }
}

inline float halfAt(const uint16_t* pData, int64_t pIndex) {
  float f;
  halfToFloatArray(pData + pIndex, &f, 1);
  return f;
}

/// pValue(a, ia) and pValue(b, ib) give the operands' values as floats.
template <typename GetA, typename GetB>
void compare(const char* pOp, const Tensor& pA, const Tensor& pB, Tensor& pY, int pCode,
             GetA pGetA, GetB pGetB) {
  if (pCode < kGreater || pCode > kLessOrEqual)
    return;
  uint8_t* y = elements<uint8_t>(pY);
  forEachBroadcast(pOp, pA, pB, pY, false, [&](int64_t i, int64_t ia, int64_t ib) {
    y[i] = relation(pCode, pGetA(ia), pGetB(ib)) ? 1 : 0;
  });
}

} // namespace

template <>
void computeCompare<float, float>(const Tensor& pA, const Tensor& pB, Tensor& pY, int pCode) {
  const float* a = elements<float>(pA);
  const float* b = elements<float>(pB);
  compare("Elementwise", pA, pB, pY, pCode, [a](int64_t i) { return a[i]; },
          [b](int64_t i) { return b[i]; });
}

template <>
void computeCompare<float16, float16>(const Tensor& pA, const Tensor& pB, Tensor& pY,
                                      int pCode) {
  // Widening is exact, so the float relations order the halves as real
  // numbers (+0 equals -0, a NaN compares false).
  const uint16_t* a = elements<uint16_t>(pA);
  const uint16_t* b = elements<uint16_t>(pB);
  compare("Elementwise", pA, pB, pY, pCode, [a](int64_t i) { return halfAt(a, i); },
          [b](int64_t i) { return halfAt(b, i); });
}

template <>
void computeCompare<float16, float>(const Tensor& pA, const Tensor& pB, Tensor& pY, int pCode) {
  const uint16_t* a = elements<uint16_t>(pA);
  const float* b = elements<float>(pB);
  compare("Elementwise", pA, pB, pY, pCode, [a](int64_t i) { return halfAt(a, i); },
          [b](int64_t i) { return b[i]; });
}

template <>
void computeCompare<int8_t, int8_t>(const Tensor& pA, const Tensor& pB, Tensor& pY, int pCode) {
  // int8 values, not codes (a float build's int8 input): compared as they are.
  if (pA.scale.empty() && pA.zeroPoint.empty() && pB.scale.empty() && pB.zeroPoint.empty()) {
    computeIntegerCompare<int8_t>("ElementwiseLogical", pA, pB, pY, pCode);
    return;
  }
  if (pA.scale.empty() || pA.zeroPoint.empty() || pB.scale.empty() || pB.zeroPoint.empty())
    fatal(1, "ElementwiseLogical: can not find quantize parameter!");
  onnc::Tensor fa(onnc::Value::kFloat), fb(onnc::Value::kFloat);
  stageDequantised(fa, pA);
  stageDequantised(fb, pB);
  computeCompare<float, float>(fa, fb, pY, pCode);
}

// ------------------------------------------------------------ Equal

template <>
void computeEqual<float>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  const float* a = elements<float>(pA);
  const float* b = elements<float>(pB);
  uint8_t* y = elements<uint8_t>(pY);
  forEachBroadcast("Equal", pA, pB, pY, false,
                   [&](int64_t i, int64_t ia, int64_t ib) { y[i] = a[ia] == b[ib] ? 1 : 0; });
}

template <>
void computeEqual<float16>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  const uint16_t* a = elements<uint16_t>(pA);
  const uint16_t* b = elements<uint16_t>(pB);
  uint8_t* y = elements<uint8_t>(pY);
  forEachBroadcast("Equal", pA, pB, pY, false, [&](int64_t i, int64_t ia, int64_t ib) {
    const float d = std::fabs(halfAt(a, ia) - halfAt(b, ib));
    y[i] = static_cast<double>(d) < 1e-5 ? 1 : 0;
  });
}

template <>
void computeEqual<int8_t>(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  const int8_t* a = elements<int8_t>(pA);
  const int8_t* b = elements<int8_t>(pB);
  uint8_t* y = elements<uint8_t>(pY);
  forEachBroadcast("Equal", pA, pB, pY, false,
                   [&](int64_t i, int64_t ia, int64_t ib) { y[i] = a[ia] == b[ib] ? 1 : 0; });
}

} // namespace qelv
