//===- Lrn.cpp - LRN (across channels) and cxLRN (within a channel's plane) -===//
//
// y = x * (bias + scale * sum of squares over the window)^-beta, with
// scale = alpha / size (LRN) or alpha / size^2 (cxLRN). The int8 kernels
// sum the squares of the dequantised values and requantise by truncation.
//
//===----------------------------------------------------------------------===//
#include <qelv/interpreter/NormPoolKernels.h>
#include <qelv/interpreter/TruncatedResults.h>

#include "NormPoolSupport.h"

#include <cmath>
#include <type_traits>
#include <vector>

namespace qelv {

// These kernels scale their results themselves and store them by the common
// saturation, a NaN at the largest code, as their entries say.
static_assert(interp::truncatedResult("LRN").nanTop, "LRN stores a NaN at the largest code");

using namespace interp;

namespace {

// Extents of an NCHW tensor. The element of batch entry n and channel c at plane position p lies
// at (n * C + c) * plane() + p, the layout that squareSums steps through.
struct Planes {
  int32_t N, C, H, W;
  // H is widened before the product, so a large plane does not overflow int32.
  int64_t plane() const { return static_cast<int64_t>(H) * W; }
};

// Fewer than four dims end the run, with pOperator naming the operator in the message.
Planes planesOf(const Tensor& pX, const char* pOperator) {
  if (pX.dims.size() < 4)
    fatal(1, "%s: the interpreter normalises NCHW tensors, not an input of dims %s", pOperator,
          dimsText(pX.dims).c_str());
  return Planes{static_cast<int32_t>(pX.dims[0]), static_cast<int32_t>(pX.dims[1]),
                static_cast<int32_t>(pX.dims[2]), static_cast<int32_t>(pX.dims[3])};
}

/// Element values of X as float: float as is, int8 dequantised.
template <typename T>
std::vector<float> valuesOf(const Tensor& pX, int64_t pCount) {
  std::vector<float> v(static_cast<size_t>(pCount));
  const T* x = elements<T>(pX);
  const Quant q = quantOf(pX);
  for (int64_t i = 0; i < pCount; ++i) {
    if constexpr (std::is_same<T, float>::value)
      v[i] = x[i];
    else
      v[i] = dequantise(x[i], q);
  }
  return v;
}

/// The window sums of squares: across channels (pAcross) or over the
/// (2 half + 1)^2 neighbourhood within the plane.
std::vector<float> squareSums(const std::vector<float>& pV, const Planes& pP, int64_t pSize,
                              bool pAcross) {
  // Starts at zero because the channel branch accumulates into it; with no batch entries or
  // channels it is returned as it is.
  std::vector<float> sq(pV.size(), 0.0f);
  const int64_t P = pP.plane();
  if (pP.N <= 0 || pP.C <= 0)
    return sq;
  if (pAcross) {
    // A size of 5 gives half = 2, so channel c sums channels c - 2 to c + 2.
    const int32_t half = static_cast<int32_t>(pSize / 2);
    for (int32_t n = 0; n < pP.N; ++n)
      for (int32_t c = 0; c < pP.C; ++c) {
        float* s = sq.data() + (static_cast<int64_t>(n) * pP.C + c) * P;
        for (int32_t k = c - half; k <= c + half; ++k) {
          // Channels outside the tensor count as zeros: with C = 4 and half = 2, channel 0 sums
          // only channels 0 to 2. The caller's scale still divides by the full size.
          if (k < 0 || k >= pP.C)
            continue;
          const float* v = pV.data() + (static_cast<int64_t>(n) * pP.C + k) * P;
          // Adds one whole neighbour plane at a time, so each position gathers its sum over the
          // passes of k.
          for (int64_t p = 0; p < P; ++p)
            s[p] = s[p] + v[p] * v[p];
        }
      }
    return sq;
  }
  const int32_t half = static_cast<int32_t>((pSize - 1) / 2);
  // Batch entries and channels are walked as one run of N * C planes, since this window never
  // leaves its plane.
  for (int64_t j = 0; j < static_cast<int64_t>(pP.N) * pP.C; ++j) {
    const float* v = pV.data() + j * P;
    float* s = sq.data() + j * P;
    for (int32_t y = 0; y < pP.H; ++y)
      for (int32_t x = 0; x < pP.W; ++x) {
        float sum = 0.0f;
        // The window is clipped at the borders: with half = 1 on a 3 x 3 plane the corner sums 4
        // squares and the centre 9.
        for (int32_t r = std::max(y - half, 0); r <= std::min(y + half, pP.H - 1); ++r)
          for (int32_t q = std::max(x - half, 0); q <= std::min(x + half, pP.W - 1); ++q) {
            const float e = v[static_cast<int64_t>(r) * pP.W + q];
            sum += e * e;
          }
        s[static_cast<int64_t>(y) * pP.W + x] = sum;
      }
  }
  return sq;
}

// Shared body of both operators; pAcross picks the window, the scale and the name in messages. Y
// must hold as many elements as X, since the loops write X's count.
template <typename T>
void lrn(const Tensor& pX, Tensor& pY, int64_t pSize, float pAlpha, float pBeta, float pBias,
         bool pAcross) {
  const char* op = pAcross ? "LRN" : "cxLRN";
  const Planes p = planesOf(pX, op);
  // Checked before the size becomes a divisor of alpha.
  if (pSize < 1)
    fatal(1, "%s: invalid size %ld", op, static_cast<long>(pSize));
  // float16 is computed by the float instantiation on float tensors supplied by throughFloat. The
  // constexpr branches keep the int8 and float code from being instantiated for float16.
  if constexpr (std::is_same<T, float16>::value) {
    throughFloat(pX, pY, [&](const Tensor& x, Tensor& y) {
      lrn<float>(x, y, pSize, pAlpha, pBeta, pBias, pAcross);
    });
    return;
  } else {
    if (p.N <= 0 || p.C <= 0)
      return;
    const int64_t count = static_cast<int64_t>(p.N) * p.C * p.plane();
    if constexpr (std::is_same<T, int8_t>::value) {
      requireQuant(pX, op);
      requireQuant(pY, op);
    }
    const std::vector<float> v = valuesOf<T>(pX, count);
    // All windows are summed from the float copy before the first write to Y, so no result can
    // feed a later window.
    const std::vector<float> sq = squareSums(v, p, pSize, pAcross);
    const float scale = pAcross ? pAlpha / static_cast<float>(pSize)
                                : pAlpha / static_cast<float>(pSize * pSize);
    T* y = elements<T>(pY);
    if constexpr (std::is_same<T, float>::value) {
      // With scale 1, bias 1, beta 0.5 and a window of three ones, the sum is 3 and the factor
      // 4^-0.5 = 0.5.
      for (int64_t i = 0; i < count; ++i)
        y[i] = std::pow(scale * sq[i] + pBias, -pBeta) * v[i];
    } else {
      const Quant qx = quantOf(pX), qy = quantOf(pY);
      // Takes the input's scale out and the output's in with one factor, so the loop below
      // multiplies plain code differences. The power itself uses sums of dequantised values.
      const float ratio = qx.scale / qy.scale;
      const int8_t* x = elements<int8_t>(pX);
      for (int64_t i = 0; i < count; ++i) {
        float r = std::pow(scale * sq[i] + pBias, -pBeta);
        r = r * static_cast<float>(x[i] - qx.zeroPoint);
        r = r * ratio;
        // The zero point is added before truncation, and the order shows in the result: -2.5 with
        // zero point 3 gives 0.5 and stores 0, while truncating first would give -2 + 3 = 1.
        r = r + static_cast<float>(qy.zeroPoint);
        y[i] = saturateTruncate(r);
      }
    }
  }
}

} // namespace

template <typename T>
void computeLRN(const Tensor& pX, Tensor& pY, int64_t pSize, float pAlpha, float pBeta,
                float pBias) {
  lrn<T>(pX, pY, pSize, pAlpha, pBeta, pBias, true);
}
template <typename T>
void computeCxLRN(const Tensor& pX, Tensor& pY, int64_t pSize, float pAlpha, float pBeta,
                  float pBias) {
  lrn<T>(pX, pY, pSize, pAlpha, pBeta, pBias, false);
}

// The template bodies live in this source file, so an element type used elsewhere needs its
// instantiation here.
template void computeLRN<float>(const Tensor&, Tensor&, int64_t, float, float, float);
template void computeLRN<float16>(const Tensor&, Tensor&, int64_t, float, float, float);
template void computeLRN<int8_t>(const Tensor&, Tensor&, int64_t, float, float, float);
template void computeCxLRN<float>(const Tensor&, Tensor&, int64_t, float, float, float);
template void computeCxLRN<float16>(const Tensor&, Tensor&, int64_t, float, float, float);
template void computeCxLRN<int8_t>(const Tensor&, Tensor&, int64_t, float, float, float);

} // namespace qelv
