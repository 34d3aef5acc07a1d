//===- Reduce.cpp - ReduceMean, ReduceSum, ReduceMax, ReduceMin, ArgMax, ---===//
//                  ArgMin
//
// The output's dims are set by shape inference; the kernels write the
// reduced elements in row-major order of the kept axes (the same bytes with
// or without keepdims). Everything is computed in float: int8 inputs are
// dequantised, and int8 results requantised (ReduceMean and ReduceSum by
// truncation, ReduceMax and ReduceMin to nearest with ties to even).
//
//===----------------------------------------------------------------------===//
#include <qelv/interpreter/NormPoolKernels.h>
#include <qelv/interpreter/TruncatedResults.h>

#include "NormPoolSupport.h"

#include <cmath>
#include <type_traits>
#include <vector>

namespace qelv {

using namespace interp;

namespace {

/// Normalised axis a of a tensor of pRank dims.
int32_t axisOf(int64_t pAxis, int32_t pRank, const char* pOperator) {
  const int64_t a = pAxis < 0 ? pAxis + pRank : pAxis;
  if (a < 0 || a >= pRank)
    fatal(1, "%s: axis %ld is outside the input's %d dims", pOperator, static_cast<long>(pAxis),
          pRank);
  return static_cast<int32_t>(a);
}

/// Sum (pMean: mean) over the flagged axes of float X into float Y. Adjacent
/// axes that are alike (extents of 1 joining their neighbour) are merged
/// into groups; each output element sums its group's elements in order.
void reduceSumFloat(const Tensor& pX, Tensor& pY, const Ints& pAxes, bool pMean,
                    const char* pOperator) {
  const int32_t rank = static_cast<int32_t>(pX.dims.size());
  std::vector<bool> flag(static_cast<size_t>(rank), pAxes.empty());
  for (int64_t a : pAxes)
    flag[axisOf(a, rank, pOperator)] = true;
  // Groups: extents and whether reduced.
  std::vector<int64_t> extent;
  std::vector<bool> reduced;
  int32_t i = 0;
  while (i < rank && pX.dims[i] == 1)
    ++i;
  if (i == rank) {
    extent.push_back(1);
    reduced.push_back(true);
  } else {
    extent.push_back(pX.dims[i]);
    reduced.push_back(flag[i]);
    for (++i; i < rank; ++i) {
      if (pX.dims[i] == 1)
        flag[i] = flag[i - 1];
      if (flag[i] == flag[i - 1])
        extent.back() *= pX.dims[i];
      else {
        extent.push_back(pX.dims[i]);
        reduced.push_back(flag[i]);
      }
    }
  }
  const float* x = elements<float>(pX);
  float* y = elements<float>(pY);
  const size_t g = extent.size();
  // Counts of the kept and reduced elements.
  int64_t kept = 1, count = 1;
  for (size_t k = 0; k < g; ++k)
    (reduced[k] ? count : kept) *= extent[k];
  if (count == 1 && !reduced[0] && g == 1) { // nothing reduced: a copy
    std::memcpy(y, x, static_cast<size_t>(kept) * 4);
    return;
  }
  if (countOf(pY) < kept)
    fatal(1, "%s: an output of dims %s cannot hold the %ld results", pOperator,
          dimsText(pY.dims).c_str(), static_cast<long>(kept));
  std::vector<float> sum(static_cast<size_t>(kept), 0.0f);
  // Walk X in order; the output position follows the kept groups' indices.
  std::vector<int64_t> idx(g, 0), stride(g, 0);
  int64_t s = 1;
  for (size_t k = g; k-- > 0;)
    if (!reduced[k]) {
      stride[k] = s;
      s *= extent[k];
    }
  const int64_t total = kept * count;
  const int64_t inner = extent[g - 1];
  const bool innerReduced = reduced[g - 1];
  for (int64_t base = 0; base < total; base += inner) {
    int64_t o = 0;
    for (size_t k = 0; k + 1 < g; ++k)
      o += idx[k] * stride[k];
    if (innerReduced) {
      float& acc = sum[o];
      for (int64_t j = 0; j < inner; ++j)
        acc += x[base + j];
    } else {
      for (int64_t j = 0; j < inner; ++j)
        sum[o + j] += x[base + j];
    }
    for (size_t k = g - 1; k-- > 0;) {
      if (++idx[k] < extent[k])
        break;
      idx[k] = 0;
    }
  }
  const bool single = g == 1 && reduced[0];
  const float n = static_cast<float>(static_cast<int32_t>(count));
  const float r = 1.0f / n;
  for (int64_t k = 0; k < kept; ++k)
    y[k] = !pMean ? sum[k] : (single ? sum[k] / n : sum[k] * r);
}

/// One axis of float pSource reduced into pDestination by the maximum
/// (pMax) or the minimum; a NaN replaces the running value and is replaced
/// by the next one.
void reduceAlongAxis(const Tensor& pSource, Tensor& pDestination, int32_t pAxis, bool pMax) {
  int64_t outer = 1, inner = 1;
  const int64_t n = pSource.dims[pAxis];
  for (int32_t i = 0; i < static_cast<int32_t>(pSource.dims.size()); ++i) {
    if (i < pAxis)
      outer *= pSource.dims[i];
    else if (i > pAxis)
      inner *= pSource.dims[i];
  }
  if (n < 1)
    fatal(1, "%s: no element along axis %d", pMax ? "ReduceMax" : "ReduceMin", pAxis);
  const float* src = elements<float>(pSource);
  float* dst = elements<float>(pDestination);
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t j = 0; j < inner; ++j) {
      float m = src[o * n * inner + j];
      for (int64_t k = 1; k < n; ++k) {
        const float v = src[(o * n + k) * inner + j];
        m = pMax ? (m > v ? m : v) : (m < v ? m : v);
      }
      dst[o * inner + j] = m;
    }
}

/// ReduceMax or ReduceMin of float X, one axis after the other in the
/// order of pAxes (no axes: every axis), into a float tensor.
void reduceExtreme(const Tensor& pX, onnc::Tensor& pResult, const Ints& pAxes, bool pMax) {
  const char* op = pMax ? "ReduceMax" : "ReduceMin";
  const int32_t rank = static_cast<int32_t>(pX.dims.size());
  Ints axes = pAxes;
  if (axes.empty())
    for (int32_t a = 0; a < rank; ++a)
      axes.push_back(a);
  onnc::Tensor source(onnc::Value::kFloat);
  source.resizeAs(pX);
  std::memcpy(source.data->bytes(), pX.data->bytes(), static_cast<size_t>(countOf(pX)) * 4);
  for (int64_t a : axes) {
    const int32_t axis = axisOf(a, rank, op);
    onnc::Tensor step(onnc::Value::kFloat);
    onnc::Tensor shape(onnc::Value::kFloat);
    shape.dims = source.dims;
    shape.dims[axis] = 1;
    step.resizeAs(shape);
    reduceAlongAxis(source, step, axis, pMax);
    source.dims = step.dims;
    source.data = step.data;
  }
  pResult.dims = source.dims;
  pResult.data = source.data;
}

template <typename T>
void reduceSumFamily(const Tensor& pX, Tensor& pY, const Ints& pAxes, bool pMean) {
  const char* op = pMean ? "ReduceMean" : "ReduceSum";
  // The result divided by the scale; a NaN goes to -128.
  const TruncatedResult& form = pMean ? truncatedResult("ReduceMean") : truncatedResult("ReduceSum");
  runAsFloat<T>(
      pX, pY, op, [&](const Tensor& x, Tensor& y) { reduceSumFloat(x, y, pAxes, pMean, op); },
      [&form](float v, const Quant& q) { return truncatedResultCode<int8_t>(form, v, q.scale, q.zeroPoint); });
}

template <typename T>
void reduceExtremeFamily(const Tensor& pX, Tensor& pY, const Ints& pAxes, bool pMax) {
  const char* op = pMax ? "ReduceMax" : "ReduceMin";
  onnc::Tensor fx(onnc::Value::kFloat), result(onnc::Value::kFloat);
  if constexpr (std::is_same<T, int8_t>::value)
    requireQuant(pX, op), requireQuant(pY, op);
  stageAny(fx, pX);
  reduceExtreme(fx, result, pAxes, pMax);
  const int64_t n = countOf(pY);
  if (countOf(result) < n)
    fatal(1, "%s: an output of dims %s is larger than the reduced %s", op,
          dimsText(pY.dims).c_str(), dimsText(result.dims).c_str());
  const float* r = elements<float>(result);
  if constexpr (std::is_same<T, float>::value)
    std::memcpy(pY.data->bytes(), r, static_cast<size_t>(n) * 4);
  else if constexpr (std::is_same<T, float16>::value)
    floatToHalfArray(r, elements<uint16_t>(pY), n);
  else {
    const Quant qo = quantOf(pY);
    int8_t* y = elements<int8_t>(pY);
    for (int64_t i = 0; i < n; ++i) {
      float v = r[i] / qo.scale + static_cast<float>(qo.zeroPoint);
      if (std::fabs(v) < 8388608.0f) // to nearest, ties to even
        v = std::copysign((std::fabs(v) + 8388608.0f) - 8388608.0f, v);
      y[i] = saturateTruncateLow(v);
    }
  }
}

} // namespace

template <typename T>
void computeReduceMean(const Tensor& pX, Tensor& pY, Ints pAxes, int64_t) {
  reduceSumFamily<T>(pX, pY, pAxes, true);
}
template <typename T>
void computeReduceSum(const Tensor& pX, Tensor& pY, Ints pAxes, int64_t) {
  reduceSumFamily<T>(pX, pY, pAxes, false);
}
template <typename T>
void computeReduceMax(const Tensor& pX, Tensor& pY, const Ints& pAxes, int) {
  reduceExtremeFamily<T>(pX, pY, pAxes, true);
}
template <typename T>
void computeReduceMin(const Tensor& pX, Tensor& pY, const Ints& pAxes, int) {
  reduceExtremeFamily<T>(pX, pY, pAxes, false);
}

#define QELV_REDUCTIONS(T)                                                                     \
  template void computeReduceMean<T>(const Tensor&, Tensor&, Ints, int64_t);                   \
  template void computeReduceSum<T>(const Tensor&, Tensor&, Ints, int64_t);                    \
  template void computeReduceMax<T>(const Tensor&, Tensor&, const Ints&, int);                 \
  template void computeReduceMin<T>(const Tensor&, Tensor&, const Ints&, int);
QELV_REDUCTIONS(float)
QELV_REDUCTIONS(float16)
QELV_REDUCTIONS(int8_t)
#undef QELV_REDUCTIONS

// ------------------------------------------------------------ ArgMax, ArgMin

namespace {

/// The index along the axis of the largest (pMax) or smallest element.
void argExtreme(const Tensor& pX, Tensor& pY, int64_t pAxis, int64_t pLast, bool pMax) {
  const int32_t rank = static_cast<int32_t>(pX.dims.size());
  const int32_t a = axisOf(static_cast<int32_t>(pAxis), rank, pMax ? "ArgMax" : "ArgMin");
  int32_t outer = 1, inner = 1;
  const int32_t n = static_cast<int32_t>(pX.dims[a]);
  for (int32_t i = 0; i < rank; ++i) {
    if (i < a)
      outer *= static_cast<int32_t>(pX.dims[i]);
    else if (i > a)
      inner *= static_cast<int32_t>(pX.dims[i]);
  }
  if (outer <= 0 || inner <= 0)
    return;
  const float* x = elements<float>(pX);
  int64_t* y = elements<int64_t>(pY);
  const bool last = static_cast<int32_t>(pLast) != 0;
  for (int32_t o = 0; o < outer; ++o)
    for (int32_t j = 0; j < inner; ++j) {
      int32_t index = 0;
      if (n > 1) {
        const float* v = x + static_cast<int64_t>(o) * n * inner + j;
        float best = v[0];
        for (int32_t k = 1; k < n; ++k) {
          const float cand = v[static_cast<int64_t>(k) * inner];
          bool move;
          if (pMax) {
            move = last ? cand >= best : !(best >= cand);
            best = best > cand ? best : cand;
          } else {
            move = last ? cand <= best : !(best <= cand);
            best = best < cand ? best : cand;
          }
          if (move)
            index = k;
        }
      }
      y[static_cast<int64_t>(o) * inner + j] = index;
    }
}

template <typename T>
void argFamily(const Tensor& pX, Tensor& pY, int64_t pAxis, int64_t pLast, bool pMax) {
  if constexpr (std::is_same<T, float>::value)
    argExtreme(pX, pY, pAxis, pLast, pMax);
  else {
    if constexpr (std::is_same<T, int8_t>::value)
      requireQuant(pX, pMax ? "ArgMax" : "ArgMin");
    onnc::Tensor fx(onnc::Value::kFloat), index(onnc::Value::kInt64);
    stageAny(fx, pX);
    index.resizeAs(pY);
    argExtreme(fx, index, pAxis, pLast, pMax);
    copyIndices(index, pY);
  }
}

} // namespace

template <typename T>
void computeArgMax(const Tensor& pX, Tensor& pY, int64_t pAxis, int64_t, int64_t pLast) {
  argFamily<T>(pX, pY, pAxis, pLast, true);
}
template <typename T>
void computeArgMin(const Tensor& pX, Tensor& pY, int64_t pAxis, int64_t, int64_t pLast) {
  argFamily<T>(pX, pY, pAxis, pLast, false);
}

template void computeArgMax<float>(const Tensor&, Tensor&, int64_t, int64_t, int64_t);
template void computeArgMax<float16>(const Tensor&, Tensor&, int64_t, int64_t, int64_t);
template void computeArgMax<int8_t>(const Tensor&, Tensor&, int64_t, int64_t, int64_t);
template void computeArgMin<float>(const Tensor&, Tensor&, int64_t, int64_t, int64_t);
template void computeArgMin<float16>(const Tensor&, Tensor&, int64_t, int64_t, int64_t);
template void computeArgMin<int8_t>(const Tensor&, Tensor&, int64_t, int64_t, int64_t);

} // namespace qelv
