//===- IntegerArith.cpp - Whole-number arithmetic of run-time shapes ------===//
//
// Add, Sub, Mul and Div of int32 and int64 tensors: the arithmetic a model
// does on the sizes and indices it computes while it runs (a Shape, a Gather
// of one of its extents, a product, a Concat into a Reshape's shape), and
// whole-number layers of its own. The results are ONNX's: sums, differences
// and products wrap as two's complement, a quotient is truncated toward
// zero. A zero divisor ends the run. Max, Min and Equal of whole numbers and
// Pow of whole-number or mixed operands follow, all with ONNX broadcasting.
//
//===----------------------------------------------------------------------===//
#include "Elementwise.h"

#include <qelv/interpreter/Kernels.h>

#include <cmath>
#include <limits>
#include <type_traits>

namespace qelv {

using namespace interp;

template <typename T>
void computeIntegerArith(const char* pOp, const Tensor& pA, const Tensor& pB, Tensor& pY,
                         IntegerOp pKind) {
  typedef typename std::make_unsigned<T>::type U;
  const T* a = elements<T>(pA);
  const T* b = elements<T>(pB);
  T* y = elements<T>(pY);
  switch (pKind) {
  case IntegerOp::Add:
    forEachBroadcast(pOp, pA, pB, pY, false, [&](int64_t i, int64_t ia, int64_t ib) {
      y[i] = static_cast<T>(static_cast<U>(a[ia]) + static_cast<U>(b[ib]));
    });
    return;
  case IntegerOp::Sub:
    forEachBroadcast(pOp, pA, pB, pY, false, [&](int64_t i, int64_t ia, int64_t ib) {
      y[i] = static_cast<T>(static_cast<U>(a[ia]) - static_cast<U>(b[ib]));
    });
    return;
  case IntegerOp::Mul:
    forEachBroadcast(pOp, pA, pB, pY, false, [&](int64_t i, int64_t ia, int64_t ib) {
      y[i] = static_cast<T>(static_cast<U>(a[ia]) * static_cast<U>(b[ib]));
    });
    return;
  case IntegerOp::Div:
    forEachBroadcast(pOp, pA, pB, pY, false, [&](int64_t i, int64_t ia, int64_t ib) {
      if (b[ib] == 0)
        fatal(1, "%s: Integer division by zero (element %lld of the divisor)", pOp,
              static_cast<long long>(ib));
      // The one quotient that does not fit wraps, as the product does.
      y[i] = b[ib] == -1 ? static_cast<T>(U(0) - static_cast<U>(a[ia])) : a[ia] / b[ib];
    });
    return;
  }
}

template void computeIntegerArith<int32_t>(const char*, const Tensor&, const Tensor&, Tensor&,
                                           IntegerOp);
template void computeIntegerArith<int64_t>(const char*, const Tensor&, const Tensor&, Tensor&,
                                           IntegerOp);

template <typename T>
void computeIntegerExtreme(const char* pOp, const std::vector<const Tensor*>& pInputs, Tensor& pY,
                           bool pLargest) {
  if (pInputs.empty())
    return;
  T* y = elements<T>(pY);
  // Input 0 spread over Y, then each further input folded in.
  const T* first = elements<T>(*pInputs[0]);
  forEachBroadcast(pOp, *pInputs[0], *pInputs[0], pY, false,
                   [&](int64_t i, int64_t ia, int64_t) { y[i] = first[ia]; });
  for (size_t k = 1; k < pInputs.size(); ++k) {
    const T* b = elements<T>(*pInputs[k]);
    forEachBroadcast(pOp, pY, *pInputs[k], pY, false, [&](int64_t i, int64_t ia, int64_t ib) {
      const T v = b[ib];
      if (pLargest ? v > y[ia] : v < y[ia])
        y[i] = v;
    });
  }
}

template void computeIntegerExtreme<uint8_t>(const char*, const std::vector<const Tensor*>&,
                                             Tensor&, bool);
template void computeIntegerExtreme<int32_t>(const char*, const std::vector<const Tensor*>&,
                                             Tensor&, bool);
template void computeIntegerExtreme<int64_t>(const char*, const std::vector<const Tensor*>&,
                                             Tensor&, bool);

template <typename T>
void computeIntegerEqual(const char* pOp, const Tensor& pA, const Tensor& pB, Tensor& pY) {
  const T* a = elements<T>(pA);
  const T* b = elements<T>(pB);
  uint8_t* y = elements<uint8_t>(pY);
  forEachBroadcast(pOp, pA, pB, pY, false, [&](int64_t i, int64_t ia, int64_t ib) {
    y[i] = a[ia] == b[ib] ? 1 : 0;
  });
}

template void computeIntegerEqual<uint8_t>(const char*, const Tensor&, const Tensor&, Tensor&);
template void computeIntegerEqual<int32_t>(const char*, const Tensor&, const Tensor&, Tensor&);

template <typename T>
void computeIntegerCompare(const char* pOp, const Tensor& pA, const Tensor& pB, Tensor& pY,
                           int pCode) {
  const T* a = elements<T>(pA);
  const T* b = elements<T>(pB);
  uint8_t* y = elements<uint8_t>(pY);
  forEachBroadcast(pOp, pA, pB, pY, false, [&](int64_t i, int64_t ia, int64_t ib) {
    const T u = a[ia], v = b[ib];
    bool r = false;
    switch (pCode) {
    case kGreater: r = u > v; break;
    case kGreaterOrEqual: r = u >= v; break;
    case kLess: r = u < v; break;
    case kLessOrEqual: r = u <= v; break;
    default: break;
    }
    y[i] = r ? 1 : 0;
  });
}

template void computeIntegerCompare<int8_t>(const char*, const Tensor&, const Tensor&, Tensor&, int);
template void computeIntegerCompare<uint8_t>(const char*, const Tensor&, const Tensor&, Tensor&, int);
template void computeIntegerCompare<int32_t>(const char*, const Tensor&, const Tensor&, Tensor&, int);
template void computeIntegerCompare<int64_t>(const char*, const Tensor&, const Tensor&, Tensor&, int);
template void computeIntegerEqual<int64_t>(const char*, const Tensor&, const Tensor&, Tensor&);

namespace {

/// Element i of a float, float16, int32 or int64 tensor as a double.
double valueAt(const Tensor& pT, int64_t pIndex) {
  switch (pT.kind()) {
  case onnc::Value::kFloat: return elements<float>(pT)[pIndex];
  case onnc::Value::kFloat16: {
    float f;
    halfToFloatArray(elements<uint16_t>(pT) + pIndex, &f, 1);
    return f;
  }
  case onnc::Value::kInt32: return elements<int32_t>(pT)[pIndex];
  case onnc::Value::kInt64: return static_cast<double>(elements<int64_t>(pT)[pIndex]);
  default: return 0.0;
  }
}

/// A power as a whole number of T, truncated toward zero; a power that T
/// does not hold (inf, NaN, beyond its range) is T's lowest value, as the
/// processor's conversion gives it (ONNX Runtime's result on it), with no
/// conversion of an out-of-range double, which C++ leaves undefined.
template <typename T> T wholePower(double pV) {
  const double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);
  if (!(pV > -limit - 1.0 && pV < limit))
    return std::numeric_limits<T>::min();
  return static_cast<T>(pV);
}

bool powOperand(const Tensor& pT) {
  const int k = pT.kind();
  return k == onnc::Value::kFloat || k == onnc::Value::kFloat16 || k == onnc::Value::kInt32 ||
         k == onnc::Value::kInt64;
}

} // namespace

void computePowMixed(const char* pOp, const Tensor& pA, const Tensor& pB, Tensor& pY) {
  if (!powOperand(pA) || !powOperand(pB) || !powOperand(pY))
    fatal(1, "%s: Pow of element types %d and %d into %d", pOp, static_cast<int>(pA.kind()),
          static_cast<int>(pB.kind()), static_cast<int>(pY.kind()));
  const int out = pY.kind();
  forEachBroadcast(pOp, pA, pB, pY, false, [&](int64_t i, int64_t ia, int64_t ib) {
    const double v = std::pow(valueAt(pA, ia), valueAt(pB, ib));
    switch (out) {
    case onnc::Value::kFloat: elements<float>(pY)[i] = static_cast<float>(v); break;
    case onnc::Value::kFloat16: {
      const float f = static_cast<float>(v);
      floatToHalfArray(&f, elements<uint16_t>(pY) + i, 1);
      break;
    }
    // A whole-number power is exact in double up to 2^53; the result is
    // truncated toward zero, as C's conversion does (ONNX Runtime's).
    case onnc::Value::kInt32: elements<int32_t>(pY)[i] = wholePower<int32_t>(v); break;
    case onnc::Value::kInt64: elements<int64_t>(pY)[i] = wholePower<int64_t>(v); break;
    default: break;
    }
  });
}

} // namespace qelv
