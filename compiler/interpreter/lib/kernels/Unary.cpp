//===- Unary.cpp - Exp, Sqrt, Cast, cxHardSwish, cxPassThrough, cxAfterProc
//
// The float16 and int8 kernels of Exp and Sqrt convert to float (the int8
// ones dequantise), run the float kernel and convert back (the int8 ones
// requantise by truncation).
//
//===----------------------------------------------------------------------===//
#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/Kernels.h>
#include <qelv/interpreter/TruncatedResults.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace qelv {

using namespace interp;

namespace {

template <typename Fn>
void floatMap(const Tensor& pX, Tensor& pY, Fn pFn) {
  const float* x = elements<float>(pX);
  float* y = elements<float>(pY);
  const int64_t n = mappedCount(pX, pY);
  for (int64_t i = 0; i < n; ++i)
    y[i] = pFn(x[i]);
}

/// The float kernel pKernel on float copies of float16 X and Y.
template <typename Kernel>
void halfThroughFloat(const Tensor& pX, Tensor& pY, Kernel pKernel) {
  onnc::Tensor fx(onnc::Value::kFloat), fy(onnc::Value::kFloat);
  stageFloat(fx, pX);
  stageFloat(fy, pY, false);
  pKernel(fx, fy);
  storeHalf(fy, pY);
}

/// The float kernel on the dequantised int8 X; the result requantised by
/// truncation as pForm says.
template <typename Kernel>
void int8ThroughFloat(const Tensor& pX, Tensor& pY, const TruncatedResult& pForm, Kernel pKernel) {
  onnc::Tensor fx(onnc::Value::kFloat), fy(onnc::Value::kFloat);
  stageDequantised(fx, pX);
  stageFloat(fy, pY, false);
  pKernel(fx, fy);
  const Quant qo = quantOf(pY);
  const float* r = elements<float>(fy);
  int8_t* y = elements<int8_t>(pY);
  const int64_t n = countOf(pY);
  for (int64_t i = 0; i < n; ++i)
    y[i] = truncatedResultCode<int8_t>(pForm, r[i], qo.scale, qo.zeroPoint);
}

void copyElements(const Tensor& pX, Tensor& pY, int pSize) {
  const int64_t n = mappedCount(pX, pY);
  if (n > 0)
    std::memmove(pY.data->bytes(), pX.data->bytes(), static_cast<size_t>(n) * pSize);
}

} // namespace

// ------------------------------------------------------------ Exp, Sqrt

template <>
void computeExp<float>(const Tensor& pX, Tensor& pY) {
  floatMap(pX, pY, [](float x) { return std::exp(x); });
}
template <>
void computeExp<float16>(const Tensor& pX, Tensor& pY) {
  halfThroughFloat(pX, pY, [](const Tensor& x, Tensor& y) { computeExp<float>(x, y); });
}
template <>
void computeExp<int8_t>(const Tensor& pX, Tensor& pY) {
  int8ThroughFloat(pX, pY, truncatedResult("Exp"), [](const Tensor& x, Tensor& y) { computeExp<float>(x, y); });
}

template <>
void computeSqrt<float>(const Tensor& pX, Tensor& pY) {
  floatMap(pX, pY, [](float x) { return std::sqrt(x); });
}
template <>
void computeSqrt<float16>(const Tensor& pX, Tensor& pY) {
  halfThroughFloat(pX, pY, [](const Tensor& x, Tensor& y) { computeSqrt<float>(x, y); });
}
template <>
void computeSqrt<int8_t>(const Tensor& pX, Tensor& pY) {
  int8ThroughFloat(pX, pY, truncatedResult("Sqrt"), [](const Tensor& x, Tensor& y) { computeSqrt<float>(x, y); });
}

// ------------------------------------------------------------ Cast

template <>
void computeCast<float, float>(const Tensor& pX, Tensor& pY) {
  copyElements(pX, pY, 4);
}

template <>
void computeCast<float16, float16>(const Tensor& pX, Tensor& pY) {
  copyElements(pX, pY, 2);
}

template <>
void computeCast<int8_t, int8_t>(const Tensor& pX, Tensor& pY) {
  const Quant qi = quantOf(pX), qo = quantOf(pY);
  if (qi.zeroPoint == qo.zeroPoint && sameScale(qi.scale, qo.scale)) {
    copyElements(pX, pY, 1);
    return;
  }
  const float ratio = qi.scale / qo.scale;
  const int8_t* x = elements<int8_t>(pX);
  int8_t* y = elements<int8_t>(pY);
  const int64_t n = mappedCount(pX, pY);
  for (int64_t i = 0; i < n; ++i)
    y[i] = saturate<int8_t>(
        npuMultiplyAdd(static_cast<int64_t>(x[i]) - qi.zeroPoint, qo.zeroPoint, ratio));
}

namespace {

/// Each element of pX converted as C++ converts From to To: an integer
/// widened keeps its value, one narrowed keeps its low bits (two's
/// complement), an integer made float rounds to the nearest float.
template <typename From, typename To> void castElements(const Tensor& pX, Tensor& pY) {
  const From* x = elements<From>(pX);
  To* y = elements<To>(pY);
  const int64_t n = mappedCount(pX, pY);
  for (int64_t i = 0; i < n; ++i)
    y[i] = static_cast<To>(x[i]);
}

/// Each element of pX (held as Held) converted to half precision.
template <typename Held> void castToHalf(const Tensor& pX, Tensor& pY) {
  const Held* x = elements<Held>(pX);
  uint16_t* y = elements<uint16_t>(pY);
  const int64_t n = mappedCount(pX, pY);
  for (int64_t i = 0; i < n; ++i) {
    const float f = static_cast<float>(x[i]);
    floatToHalfArray(&f, y + i, 1);
  }
}

} // namespace

template <>
void computeCast<bool, float16>(const Tensor& pX, Tensor& pY) {
  castToHalf<uint8_t>(pX, pY);
}

template <>
void computeCast<float, float16>(const Tensor& pX, Tensor& pY) {
  floatToHalfArray(elements<float>(pX), elements<uint16_t>(pY), mappedCount(pX, pY));
}

template <>
void computeCast<float16, float>(const Tensor& pX, Tensor& pY) {
  halfToFloatArray(elements<uint16_t>(pX), elements<float>(pY), mappedCount(pX, pY));
}

template <>
void computeCast<int64_t, float>(const Tensor& pX, Tensor& pY) {
  castElements<int64_t, float>(pX, pY);
}

template <>
void computeCast<int64_t, float16>(const Tensor& pX, Tensor& pY) {
  castToHalf<int64_t>(pX, pY);
}

template <>
void computeCast<int32_t, int64_t>(const Tensor& pX, Tensor& pY) {
  castElements<int32_t, int64_t>(pX, pY);
}

template <>
void computeCast<int64_t, int32_t>(const Tensor& pX, Tensor& pY) {
  castElements<int64_t, int32_t>(pX, pY);
}

template <>
void computeCast<int32_t, float>(const Tensor& pX, Tensor& pY) {
  castElements<int32_t, float>(pX, pY);
}

template <>
void computeCast<int32_t, float16>(const Tensor& pX, Tensor& pY) {
  castToHalf<int32_t>(pX, pY);
}

namespace {

/// Each int8 element of pX as the real value it stands for, (x - z) x s
/// (a plain integer where pX carries no parameters: scale 1, zero point
/// 0), into float pY.
void int8ToFloat(const Tensor& pX, float* pY, int64_t pCount) {
  const Quant q = quantOf(pX);
  const int8_t* x = elements<int8_t>(pX);
  for (int64_t i = 0; i < pCount; ++i)
    pY[i] = static_cast<float>(static_cast<int32_t>(x[i]) - q.zeroPoint) * q.scale;
}

/// Each float of pX (pCount of them) as the integer type To: truncated
/// toward zero, as C++ converts a float that the type holds; one it does
/// not hold saturates to the type's bound, NaN becomes 0 (C++ leaves both
/// undefined).
template <typename To> void floatsToInteger(const float* pX, Tensor& pY, int64_t pCount) {
  To* y = elements<To>(pY);
  const double lo = static_cast<double>(std::numeric_limits<To>::min());
  const double hi = static_cast<double>(std::numeric_limits<To>::max());
  for (int64_t i = 0; i < pCount; ++i) {
    const double v = std::trunc(static_cast<double>(pX[i]));
    y[i] = v != v ? To(0) : (v <= lo ? std::numeric_limits<To>::min()
                                     : (v >= hi ? std::numeric_limits<To>::max() : static_cast<To>(v)));
  }
}

template <typename To> void halfToInteger(const Tensor& pX, Tensor& pY) {
  const int64_t n = mappedCount(pX, pY);
  std::vector<float> f(static_cast<size_t>(n));
  halfToFloatArray(elements<uint16_t>(pX), f.data(), n);
  floatsToInteger<To>(f.data(), pY, n);
}

} // namespace

template <>
void computeCast<int8_t, float>(const Tensor& pX, Tensor& pY) {
  int8ToFloat(pX, elements<float>(pY), mappedCount(pX, pY));
}

template <>
void computeCast<int8_t, float16>(const Tensor& pX, Tensor& pY) {
  const int64_t n = mappedCount(pX, pY);
  std::vector<float> f(static_cast<size_t>(n));
  int8ToFloat(pX, f.data(), n);
  floatToHalfArray(f.data(), elements<uint16_t>(pY), n);
}

template <>
void computeCast<float, int32_t>(const Tensor& pX, Tensor& pY) {
  floatsToInteger<int32_t>(elements<float>(pX), pY, mappedCount(pX, pY));
}

template <>
void computeCast<float, int64_t>(const Tensor& pX, Tensor& pY) {
  floatsToInteger<int64_t>(elements<float>(pX), pY, mappedCount(pX, pY));
}

template <>
void computeCast<float, uint8_t>(const Tensor& pX, Tensor& pY) {
  floatsToInteger<uint8_t>(elements<float>(pX), pY, mappedCount(pX, pY));
}

template <>
void computeCast<float16, int32_t>(const Tensor& pX, Tensor& pY) {
  halfToInteger<int32_t>(pX, pY);
}

template <>
void computeCast<float16, int64_t>(const Tensor& pX, Tensor& pY) {
  halfToInteger<int64_t>(pX, pY);
}

template <>
void computeCast<float16, uint8_t>(const Tensor& pX, Tensor& pY) {
  halfToInteger<uint8_t>(pX, pY);
}

template <>
void computeCast<uint8_t, float>(const Tensor& pX, Tensor& pY) {
  castElements<uint8_t, float>(pX, pY);
}

template <>
void computeCast<uint8_t, float16>(const Tensor& pX, Tensor& pY) {
  castToHalf<uint8_t>(pX, pY);
}

namespace {

/// Each integer of pX put on the int8 grid of pY as a float is quantised:
/// round(float(x) / s) + z, ties to even, saturated (the integer is the
/// value itself). The quotient is taken in single precision, not through
/// the NPU's 16-bit fixed-point form of 1 / s, which puts a quotient near a
/// half on the other side of it (229 / 1.839397 = 124.4973 gave 125).
template <typename Held> void castToInt8(const Tensor& pX, Tensor& pY) {
  const Quant qo = quantOf(pY);
  const Held* x = elements<Held>(pX);
  int8_t* y = elements<int8_t>(pY);
  const int64_t n = mappedCount(pX, pY);
  const float zero = static_cast<float>(qo.zeroPoint);
  for (int64_t i = 0; i < n; ++i) {
    const float r = roundEven(static_cast<float>(x[i]) / qo.scale) + zero;
    y[i] = r != r ? 0 : (r < -128.0f ? -128 : (r > 127.0f ? 127 : static_cast<int8_t>(r)));
  }
}

} // namespace

template <>
void computeCast<int32_t, int8_t>(const Tensor& pX, Tensor& pY) {
  castToInt8<int32_t>(pX, pY);
}

template <>
void computeCast<uint8_t, int8_t>(const Tensor& pX, Tensor& pY) {
  castToInt8<uint8_t>(pX, pY);
}

template <>
void computeCast<int64_t, int8_t>(const Tensor& pX, Tensor& pY) {
  castToInt8<int64_t>(pX, pY);
}

// ------------------------------------------------------------ cxHardSwish

template <>
void computeCxHardSwish<float>(const Tensor& pX, Tensor& pY, float pAlpha, float pBeta) {
  const float* x = elements<float>(pX);
  float* y = elements<float>(pY);
  const int32_t n = static_cast<int32_t>(mappedCount(pX, pY));
  for (int32_t i = 0; i < n; ++i) {
    float u = x[i] * pAlpha + pBeta;
    u = u < 1.0f ? u : 1.0f;
    y[i] = u > 0.0f ? x[i] * u : 0.0f;
  }
}

template <>
void computeCxHardSwish<float16>(const Tensor& pX, Tensor& pY, float pAlpha, float pBeta) {
  halfThroughFloat(pX, pY, [pAlpha, pBeta](const Tensor& x, Tensor& y) {
    computeCxHardSwish<float>(x, y, pAlpha, pBeta);
  });
}

// ------------------------------------------------------------ cxPassThrough

template <typename T>
void computePassThrough(const Tensor& pX, Tensor& pY, int pBlockHeight, int pBlockWidth) {
  if (pX.dims.size() != 4 || pY.dims.size() != 4)
    fatal(1, "cxPassThrough: input %s and output %s must have four dims",
          dimsText(pX.dims).c_str(), dimsText(pY.dims).c_str());
  const int32_t N = static_cast<int32_t>(pY.dims[0]), Co = static_cast<int32_t>(pY.dims[1]);
  const int32_t Ho = static_cast<int32_t>(pY.dims[2]), Wo = static_cast<int32_t>(pY.dims[3]);
  const int32_t H = static_cast<int32_t>(pX.dims[2]), W = static_cast<int32_t>(pX.dims[3]);
  const int32_t blocks = pBlockHeight * pBlockWidth;
  if (pBlockHeight < 1 || pBlockWidth < 1 || blocks > Co || Co % blocks != 0)
    fatal(1, "cxPassThrough: blocks of %d x %d do not divide the %d output channels",
          pBlockHeight, pBlockWidth, Co);
  const int32_t C = Co / blocks;
  if (static_cast<int64_t>(N) * C * H * W > countOf(pX))
    fatal(1, "cxPassThrough: input %s is smaller than output %s needs",
          dimsText(pX.dims).c_str(), dimsText(pY.dims).c_str());
  if (N <= 0 || Co <= 0)
    return;
  const T* x = elements<T>(pX);
  T* y = elements<T>(pY);
  for (int32_t n = 0; n < N; ++n)
    for (int32_t j = 0; j < Co; ++j) {
      const int32_t c = j % C, m = j / C;
      const int32_t dy = m / pBlockWidth, dx = m % pBlockWidth;
      for (int32_t r = 0; r < Ho; ++r)
        for (int32_t col = 0; col < Wo; ++col) {
          const int32_t sy = r * pBlockHeight + dy, sx = col * pBlockWidth + dx;
          T& out = y[((static_cast<int64_t>(n) * Co + j) * Ho + r) * Wo + col];
          out = (sx < W && sy < H) ? x[((static_cast<int64_t>(n) * C + c) * H + sy) * W + sx]
                                   : T();
        }
    }
}
template void computePassThrough<float>(const Tensor&, Tensor&, int, int);
template void computePassThrough<float16>(const Tensor&, Tensor&, int, int);
template void computePassThrough<int8_t>(const Tensor&, Tensor&, int, int);

// ------------------------------------------------------------ cxAfterProc

template <typename T>
void computeAfterProc(const Tensor& pX, Tensor& pY) {
  copyElements(pX, pY, sizeof(T));
}
template void computeAfterProc<float>(const Tensor&, Tensor&);
template void computeAfterProc<float16>(const Tensor&, Tensor&);
template void computeAfterProc<int8_t>(const Tensor&, Tensor&);

} // namespace qelv
