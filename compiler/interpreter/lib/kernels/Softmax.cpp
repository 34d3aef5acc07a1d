//===- Softmax.cpp - Softmax, LogSoftmax and cxSoftmax13 -------------------===//
//
// Softmax and LogSoftmax normalise rows that run from the axis to the last
// dimension (the axis rule before opset 13); cxSoftmax13 normalises along
// the one axis. Everything is computed in float: quantised inputs are
// dequantised where they are read, quantised outputs requantised by
// truncation toward zero.
//
//===----------------------------------------------------------------------===//
#include <qelv/interpreter/NormPoolKernels.h>
#include <qelv/interpreter/TruncatedResults.h>
#include <qelv/interpreter/SoftmaxRows.h>

#include "NormPoolSupport.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

namespace qelv {

// These kernels scale their results themselves and store them by the common
// saturation, a NaN at the largest code, as their entries say.
static_assert(interp::truncatedResult("Softmax").nanTop, "Softmax stores a NaN at the largest code");
static_assert(interp::truncatedResult("LogSoftmax").nanTop, "LogSoftmax stores a NaN at the largest code");
static_assert(interp::truncatedResult("cxSoftmax13").nanTop, "cxSoftmax13 stores a NaN at the largest code");

using namespace interp;

namespace {

/// The product of the input's dims [pFrom, pTo), refused where a dim is
/// negative or the product passes a 64-bit count.
int64_t extentOf(const Tensor& pX, int64_t pFrom, int64_t pTo, const char* pOperator) {
  int64_t n = 1;
  for (int64_t i = pFrom; i < pTo; ++i) {
    if (pX.dims[i] < 0)
      fatal(1, "%s: dim %ld of the input is %ld, below 0", pOperator, static_cast<long>(i),
            static_cast<long>(pX.dims[i]));
    if (__builtin_mul_overflow(n, pX.dims[i], &n))
      fatal(1, "%s: the input's dims hold more elements than a 64-bit count", pOperator);
  }
  return n;
}

/// Rows of the input of pOperator: outer rows of inner elements from pAxis
/// on.
void rowsOf(const Tensor& pX, int64_t pAxis, int64_t& pOuter, int64_t& pInner, int64_t& pA,
            const char* pOperator) {
  const int64_t rank = static_cast<int64_t>(pX.dims.size());
  pA = pAxis < 0 ? pAxis + rank : pAxis;
  if (pA < 0 || pA > rank)
    fatal(1, "%s: axis %ld is outside the input's %ld dims", pOperator, static_cast<long>(pAxis),
          static_cast<long>(rank));
  extentOf(pX, 0, rank, pOperator);
  pOuter = extentOf(pX, 0, pA, pOperator);
  pInner = extentOf(pX, pA, rank, pOperator);
}

/// Reads element i of X as float.
template <typename X>
struct Reader {
  const X* x;
  Quant q;
  explicit Reader(const Tensor& pX) : x(elements<X>(pX)), q(quantOf(pX)) {}
  float operator()(int64_t i) const {
    if constexpr (std::is_same<X, float>::value)
      return x[i];
    else
      return dequantise(x[i], q);
  }
  /// The maximum of n elements from i on, starting from the lowest float (a
  /// NaN is replaced by the next element).
  float rowMax(int64_t i, int64_t n) const {
    float m = std::numeric_limits<float>::lowest();
    for (int64_t k = 0; k < n; ++k) {
      const float v = (*this)(i + k);
      m = m > v ? m : v;
    }
    return m;
  }
};

/// Softmax rows of a float or integer input into float, or requantised
/// into int8 or int16 (Y integral).
template <typename X, typename Y>
void softmaxRows(const Tensor& pX, Tensor& pY, int64_t pAxis) {
  int64_t outer, inner;
  int64_t a;
  rowsOf(pX, pAxis, outer, inner, a, "Softmax");
  if (outer < 1 || inner < 1)
    return;
  if constexpr (std::is_same<X, float>::value && std::is_same<Y, float>::value) {
    // The steps below, in the form allowed (the same bits).
    softmaxFloatRows(elements<float>(pX), elements<float>(pY), outer, inner);
    return;
  }
  const Reader<X> in(pX);
  Y* y = elements<Y>(pY);
  std::vector<float> e(static_cast<size_t>(inner));
  Quant qo;
  if constexpr (std::is_integral<Y>::value) {
    requireQuant(pY, "Softmax");
    qo = quantOf(pY);
  }
  for (int64_t i = 0; i < outer; ++i) {
    const int64_t base = i * inner;
    const float m = in.rowMax(base, inner);
    float s = 0.0f;
    for (int64_t k = 0; k < inner; ++k) {
      e[k] = std::exp(in(base + k) - m);
      s += e[k];
    }
    if constexpr (std::is_integral<Y>::value) {
      const float r = 1.0f / (s * qo.scale);
      const float z = static_cast<float>(qo.zeroPoint);
      for (int64_t k = 0; k < inner; ++k) {
        const float v = e[k] * r + z;
        if constexpr (std::is_same<Y, int8_t>::value)
          y[base + k] = saturateTruncate(v);
        else
          y[base + k] = saturateTruncate16(v);
      }
    } else {
      const float r = 1.0f / s;
      for (int64_t k = 0; k < inner; ++k)
        y[base + k] = e[k] * r;
    }
  }
}

/// LogSoftmax rows into float, or requantised into int8.
template <typename X, typename Y>
void logSoftmaxRows(const Tensor& pX, Tensor& pY, int64_t pAxis) {
  int64_t outer, inner;
  int64_t a;
  rowsOf(pX, pAxis, outer, inner, a, "LogSoftmax");
  Quant qo;
  if constexpr (std::is_integral<Y>::value) {
    requireQuant(pY, "LogSoftmax");
    qo = quantOf(pY);
  }
  // A row of one element: its LogSoftmax is 0. The rows run from the axis
  // to the last dimension, so an axis of extent 1 alone is no such row.
  if (inner == 1 && outer >= 1) {
    Logging(1).printf("LogSoftmax check failed: dimesion(%d) is 1 along axis\n",
                      static_cast<int>(a));
    Y* y = elements<Y>(pY);
    const int64_t n = countOf(pY);
    for (int64_t i = 0; i < n; ++i)
      y[i] = static_cast<Y>(qo.zeroPoint);
    return;
  }
  if (outer < 1 || inner < 1)
    return;
  const Reader<X> in(pX);
  Y* y = elements<Y>(pY);
  const float r = 1.0f / qo.scale, z = static_cast<float>(qo.zeroPoint);
  for (int64_t i = 0; i < outer; ++i) {
    const int64_t base = i * inner;
    const float m = in.rowMax(base, inner);
    float s = 0.0f;
    for (int64_t k = 0; k < inner; ++k)
      s += std::exp(in(base + k) - m);
    const float l = std::log(s);
    for (int64_t k = 0; k < inner; ++k) {
      const float v = (in(base + k) - m) - l;
      if constexpr (std::is_integral<Y>::value)
        y[base + k] = saturateTruncate(v * r + z);
      else
        y[base + k] = v;
    }
  }
}

/// The single-axis soft-max of float X into float Y.
void softmaxAlongAxis(const Tensor& pX, Tensor& pY, int64_t pAxis) {
  const int64_t rank = static_cast<int64_t>(pX.dims.size());
  const int64_t a = pAxis < 0 ? pAxis + rank : pAxis;
  if (a < 0 || a >= rank)
    fatal(1, "cxSoftmax13: axis %ld is outside the input's %ld dims", static_cast<long>(pAxis),
          static_cast<long>(rank));
  extentOf(pX, 0, rank, "cxSoftmax13");
  const int64_t blocks = extentOf(pX, 0, a, "cxSoftmax13"), C = pX.dims[a],
                inner = extentOf(pX, a + 1, rank, "cxSoftmax13");
  if (blocks < 1 || C < 1 || inner < 1)
    return;
  const float* x = elements<float>(pX);
  float* y = elements<float>(pY);
  std::vector<float> m(static_cast<size_t>(inner)), s(static_cast<size_t>(inner));
  const int64_t block = static_cast<int64_t>(C) * inner;
  for (int64_t b = 0; b < blocks; ++b) {
    const float* in = x + b * block;
    float* out = y + b * block;
    for (int64_t k = 0; k < inner; ++k)
      m[k] = in[k];
    for (int64_t c = 1; c < C; ++c)
      for (int64_t k = 0; k < inner; ++k)
        if (in[c * inner + k] > m[k])
          m[k] = in[c * inner + k];
    std::fill(s.begin(), s.end(), 0.0f);
    for (int64_t c = 0; c < C; ++c)
      for (int64_t k = 0; k < inner; ++k) {
        const int64_t i = c * inner + k;
        out[i] = std::exp(in[i] - m[k]);
        s[k] += out[i];
      }
    for (int64_t c = 0; c < C; ++c)
      for (int64_t k = 0; k < inner; ++k)
        out[c * inner + k] /= s[k];
  }
}

} // namespace

// ------------------------------------------------------------ Softmax, LogSoftmax

namespace {

template <bool Log, typename X, typename Y>
void rows(const Tensor& pX, Tensor& pY, int64_t pAxis) {
  if constexpr (Log)
    logSoftmaxRows<X, Y>(pX, pY, pAxis);
  else
    softmaxRows<X, Y>(pX, pY, pAxis);
}

/// Softmax (or, with Log, LogSoftmax) rows of X into Y, through float copies
/// of float16 operands.
template <bool Log, typename X, typename Y>
void normaliseRows(const Tensor& pX, Tensor& pY, int64_t pAxis) {
  if constexpr (std::is_integral<X>::value)
    requireQuant(pX, Log ? "LogSoftmax" : "Softmax");
  if constexpr (!Log && std::is_same<X, float16>::value && std::is_same<Y, float16>::value) {
    // Rows a few at a time through a buffer kept by the thread: the values
    // of float copies of X and Y, without fresh pages for them in every run.
    int64_t outer, inner;
    int64_t a;
    rowsOf(pX, pAxis, outer, inner, a, "Softmax");
    if (outer < 1 || inner < 1)
      return;
    thread_local std::vector<float> buffer;
    const int64_t chunk = std::max<int64_t>(4, (int64_t(1) << 14) / inner / 4 * 4);
    const uint16_t* x = elements<uint16_t>(pX);
    uint16_t* y = elements<uint16_t>(pY);
    for (int64_t r = 0; r < outer; r += chunk) {
      const int64_t rows = std::min<int64_t>(chunk, outer - r);
      const int64_t n = rows * inner;
      buffer.resize(static_cast<size_t>(n));
      halfToFloatArray(x + r * inner, buffer.data(), n);
      softmaxFloatRows(buffer.data(), buffer.data(), rows, inner);
      floatToHalfArray(buffer.data(), y + r * inner, n);
    }
  } else if constexpr (std::is_same<Y, float16>::value) {
    throughFloat(pX, pY, [&](const Tensor& x, Tensor& y) { rows<Log, float, float>(x, y, pAxis); });
  } else if constexpr (std::is_same<X, float16>::value) {
    onnc::Tensor fx(onnc::Value::kFloat);
    stageFloat(fx, pX);
    rows<Log, float, Y>(fx, pY, pAxis);
  } else {
    rows<Log, X, Y>(pX, pY, pAxis);
  }
}

} // namespace

template <typename X, typename Y>
void computeSoftmax(const Tensor& pX, Tensor& pY, int64_t pAxis) {
  normaliseRows<false, X, Y>(pX, pY, pAxis);
}

template <typename X, typename Y>
void computeLogSoftmax(const Tensor& pX, Tensor& pY, int64_t pAxis) {
  normaliseRows<true, X, Y>(pX, pY, pAxis);
}

template void computeSoftmax<float, float>(const Tensor&, Tensor&, int64_t);
template void computeSoftmax<float16, float16>(const Tensor&, Tensor&, int64_t);
template void computeSoftmax<float16, float>(const Tensor&, Tensor&, int64_t);
template void computeSoftmax<int8_t, int8_t>(const Tensor&, Tensor&, int64_t);
template void computeSoftmax<int8_t, float16>(const Tensor&, Tensor&, int64_t);
template void computeSoftmax<int8_t, float>(const Tensor&, Tensor&, int64_t);
template void computeSoftmax<int16_t, int16_t>(const Tensor&, Tensor&, int64_t);
template void computeSoftmax<int16_t, float16>(const Tensor&, Tensor&, int64_t);
template void computeSoftmax<int16_t, float>(const Tensor&, Tensor&, int64_t);

template void computeLogSoftmax<float, float>(const Tensor&, Tensor&, int64_t);
template void computeLogSoftmax<float16, float16>(const Tensor&, Tensor&, int64_t);
template void computeLogSoftmax<float16, float>(const Tensor&, Tensor&, int64_t);
template void computeLogSoftmax<int8_t, int8_t>(const Tensor&, Tensor&, int64_t);
template void computeLogSoftmax<int8_t, float16>(const Tensor&, Tensor&, int64_t);
template void computeLogSoftmax<int8_t, float>(const Tensor&, Tensor&, int64_t);

// ------------------------------------------------------------ cxSoftmax13

template <typename X, typename Y>
void computeCxSoftmax13(const Tensor& pX, Tensor& pY, int64_t pAxis) {
  if constexpr (std::is_same<X, float>::value && std::is_same<Y, float>::value) {
    softmaxAlongAxis(pX, pY, pAxis);
  } else if constexpr (std::is_same<X, float16>::value && std::is_same<Y, float16>::value) {
    throughFloat(pX, pY, [&](const Tensor& x, Tensor& y) { softmaxAlongAxis(x, y, pAxis); });
  } else if constexpr (std::is_same<Y, float16>::value) {
    requireQuant(pX, "cxSoftmax13");
    throughFloat(pX, pY, [&](const Tensor& x, Tensor& y) { softmaxAlongAxis(x, y, pAxis); });
  } else if constexpr (std::is_same<Y, float>::value) {
    if constexpr (std::is_integral<X>::value)
      requireQuant(pX, "cxSoftmax13");
    onnc::Tensor fx(onnc::Value::kFloat);
    stageAny(fx, pX);
    softmaxAlongAxis(fx, pY, pAxis);
  } else {
    requireQuant(pX, "cxSoftmax13");
    requireQuant(pY, "cxSoftmax13");
    const Quant qo = quantOf(pY);
    const float r = 1.0f / qo.scale, z = static_cast<float>(qo.zeroPoint);
    throughDequantised(
        pX, pY, [&](const Tensor& x, Tensor& y) { softmaxAlongAxis(x, y, pAxis); },
        [&](float p) { return saturateTruncate(p * r + z); });
  }
}

template void computeCxSoftmax13<float, float>(const Tensor&, Tensor&, int64_t);
template void computeCxSoftmax13<float16, float16>(const Tensor&, Tensor&, int64_t);
template void computeCxSoftmax13<float16, float>(const Tensor&, Tensor&, int64_t);
template void computeCxSoftmax13<int8_t, int8_t>(const Tensor&, Tensor&, int64_t);
template void computeCxSoftmax13<int8_t, float16>(const Tensor&, Tensor&, int64_t);
template void computeCxSoftmax13<int8_t, float>(const Tensor&, Tensor&, int64_t);

} // namespace qelv
