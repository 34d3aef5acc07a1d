//===- ConvInteger.cpp - The integer convolutions -------------------------===//
//
// The integer instances reproduce the NPU: exact sums corrected for the zero
// points, a power-of-two shift to the bias scale, the bias, and a
// requantisation through a 16-bit fixed-point multiplier. The int8 sums and
// the requantisation of a row come in AVX-512 (with VNNI where the processor
// has it), AVX2 and plain forms that give the same bits; QELV_SIMD chooses
// among them (SimdForm.h).
//
//===----------------------------------------------------------------------===//
#include "ConvCommon.h"
#include "ConvKernels.h"

#include <qelv/ConvLimits.h>
#include <qelv/QELVTargetType.h>
#include <qelv/interpreter/ConvEpilogue.h>
#include <qelv/interpreter/SimdForm.h>
#include <qelv/interpreter/Dispatch.h>
#include <qelv/interpreter/WeightPacks.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <tuple>
#include <type_traits>

namespace qelv {

using namespace interp;

namespace {

//===----------------------------------------------------------------------===//
// Integers
//===----------------------------------------------------------------------===//

/// The sum of pCount int8 weights: in 32 bits by runs of 2^16 (below 2^23
/// each), added in 64.
QELV_FORM_BODY int64_t weightSumBody(const int8_t* pW, int64_t pCount) {
  int64_t sum = 0;
  for (int64_t k0 = 0; k0 < pCount; k0 += int64_t(1) << 16) {
    const int64_t k1 = std::min(pCount, k0 + (int64_t(1) << 16));
    int32_t run = 0;
    for (int64_t k = k0; k < k1; ++k)
      run += pW[k];
    sum += run;
  }
  return sum;
}

int64_t weightSum(const int8_t* pW, int64_t pCount) { return runInForm<weightSumBody>(pW, pCount); }

/// The sum of pCount weights of a wider type.
template <typename W>
int64_t weightSum(const W* pW, int64_t pCount) {
  int64_t sum = 0;
  for (int64_t k = 0; k < pCount; ++k)
    sum += pW[k];
  return sum;
}

/// The per-channel requantisation and correction shared by the direct and
/// the windowed integer convolutions.
struct IntegerConv {
  Quant qx, qy;
  WeightQuant qw;
  int32_t e = 0;               ///< the bias shift
  int32_t qcoeff = 0;
  std::vector<int64_t> corr;   ///< input-independent zero-point terms
  std::vector<int64_t> bias;   ///< corr + B (saturated to 32 bits for int8)
  float ws = 1.0f;             ///< the weight scale of the requantisation

  /// The bias code pCode of output channel pOc on the scale of the sums
  /// (the first channel's bias shift pFirstShift, less pUp): a channel of a
  /// bias by channel whose own scale gives another shift takes its value
  /// (the code times its own scale) on that scale, rounded; the others are
  /// their codes times 2^pUp. Held within 2^46 (every output saturates
  /// past it), where the requantisation's products by the channel factors
  /// stay within 64 bits.
  int64_t biasOn(const Tensor& pB, int32_t pCode, int64_t pOc, int64_t pChannels, int32_t pFirstShift,
                 int32_t pUp) const {
    if (pCode == 0)
      return 0;
    const double limit = std::ldexp(1.0, 46);
    double v = std::ldexp(static_cast<double>(pCode), pUp);
    if (qw.perChannel && pOc > 0 && static_cast<int64_t>(pB.scale.size()) == pChannels) {
      const float sb = pB.scale[static_cast<size_t>(pOc)];
      if (biasShift(sb, qw.scale(pOc), qx.scale) != pFirstShift) {
        const float product = qw.scale(pOc) * qx.scale;
        v = std::nearbyint(static_cast<double>(pCode) * static_cast<double>(sb) /
                           std::ldexp(static_cast<double>(product), pFirstShift - pUp));
      }
    }
    return static_cast<int64_t>(std::max(-limit, std::min(limit, v)));
  }

  /// pCheckShift: a negative bias shift ends the run; pNeedScales: the
  /// weight must carry its scales.
  template <typename W>
  void prepare(const char* pOp, const Tensor& pX, const Tensor& pW, const Tensor* pB,
               const Tensor& pY, const ConvShape& s, float pWeightScale, bool pCheckShift,
               bool pNeedScales = true, WeightPacks* pPacks = nullptr) {
    qx = quantOf(pX);
    qy = quantOf(pY);
    qw = weightQuant(pOp, pW, s.Cout);
    qcoeff = pW.qcoeff;
    if (qcoeff == 2 && static_cast<int64_t>(pW.scale.size()) < s.Cout + 1)
      fatal(1, "%s: fixed-point weight '%s' has no shift after its %lld multipliers", pOp,
            pW.getName().c_str(), static_cast<long long>(s.Cout));
    if (pNeedScales && qcoeff != 2 && pWeightScale == 0.0f && pW.scale.empty())
      fatal(1, "%s: weight '%s' has no quantisation scale", pOp, pW.getName().c_str());
    e = 0;
    ws = pWeightScale != 0.0f ? pWeightScale : qw.largestScale;
    // A bias shift past the output's requantisation shift is one that no
    // NPU takes (its layer is refused, or left to the CPU): its truncation
    // would drop every bit of the sums below the bias scale. Such a layer
    // keeps its sums whole, the bias brought up to their scale exactly.
    int32_t biasUp = 0, firstShift = 0;
    if (pB && qcoeff != 2) {
      e = firstShift = biasShift(quantOf(*pB).scale, qw.scale(0), qx.scale);
      if (pCheckShift && e < 0)
        fatal(1, "%s: %s", runningLayer(pOp, pY).c_str(), kNegativeBiasShift);
      const NpuFactor out((ws * qx.scale) / qy.scale);
      const int32_t resolved = std::max(0, (qw.perChannel ? kChannelFactorBits : 0) + out.shift);
      if (!out.zero && e > resolved) {
        biasUp = e;
        e = 0;
      }
    }

    const int64_t n = s.weightsPerChannel();
    const float down = 1.0f / std::ldexp(1.0f, e);
    const W* w = elements<W>(pW);
    const int32_t* b = pB ? elements<int32_t>(*pB) : nullptr;
    corr.assign(static_cast<size_t>(s.Cout), 0);
    bias.assign(static_cast<size_t>(s.Cout), 0);
    auto sumsOf = [&](std::vector<int64_t>& pOut) {
      pOut.resize(static_cast<size_t>(s.Cout));
      for (int64_t oc = 0; oc < s.Cout; ++oc)
        pOut[static_cast<size_t>(oc)] = weightSum(w + oc * n, n);
    };
    // A kept module keeps the weight's sums (its buffer may have gone to
    // its 16-bit blocks).
    std::vector<int64_t> own;
    const std::vector<int64_t>* sums = &own;
    if (pPacks && pW.data)
      sums = &pPacks->sums(pW.data, w, {-5, s.Cout, n}, sumsOf);
    else
      sumsOf(own);
    for (int64_t oc = 0; oc < s.Cout; ++oc) {
      const int64_t sum = (*sums)[static_cast<size_t>(oc)];
      const int64_t zw = qw.zeroPoint(oc);
      const int64_t raw = -sum * qx.zeroPoint + zw * qx.zeroPoint * n;
      // An int16 layer's correction is up to 2^16 times an int8 one's (an
      // input zero point of -32768 against weight sums of 16 bits): it is
      // kept in 64 bits, exactly, where 32 would wrap.
      const int64_t bq = b ? biasOn(*pB, b[oc], oc, s.Cout, firstShift, biasUp) : 0;
      if (sizeof(W) == 1) {
        corr[oc] = static_cast<int32_t>(roundEven(static_cast<float>(raw) * down));
        bias[oc] = saturate<int32_t>(corr[oc] + bq);
      } else {
        corr[oc] = static_cast<int64_t>(roundEven(static_cast<double>(raw) * down));
        bias[oc] = corr[oc] + bq;
      }
    }
  }

  /// The requantisation of one output channel, its constants made once for
  /// the channel's values.
  struct Row {
    int kind = 0; ///< 2: fixed-point weights, 1: per-channel scales, 0: one scale
    int16_t m = 0;
    double divisor = 1.0;
    double power = 1.0; ///< 2^exponent: products by it are the exact ldexp
    int32_t exponent = 0;
    int32_t zeroPoint = 0;
    NpuFactor factor;
    /// The int8 rows' form for sums within a known bound (see boundedRows;
    /// none: requantiseRow) and its constants: m 2^exponent or m / divisor,
    /// and the factor's mantissa x 2^-shift.
    using Bounded = void (*)(const int32_t*, const int32_t*, int64_t, int64_t, int64_t, int64_t,
                             float, int64_t, const Row&, int8_t*, int64_t);
    Bounded bounded = nullptr;
    double boundedScale = 1.0, boundedMantissa = 0.0;

    /// The requantised value of accumulator pH (after the bias was added).
    int64_t operator()(int64_t pH) const {
      if (kind == 2)
        return static_cast<int64_t>(std::nearbyint(static_cast<double>(pH * m) / divisor));
      if (kind == 1) {
        // pH * m has at most 48 bits: its product by a power of two of a
        // small exponent is exact, the value ldexp gives.
        const double h2 = std::nearbyint(static_cast<double>(pH * m) * power);
        return npuMultiplyAdd(static_cast<int64_t>(h2), zeroPoint, factor);
      }
      return npuMultiplyAdd(pH, zeroPoint, factor);
    }
  };

  /// pFirst: a row of another channel of the same weight, whose factor
  /// (the same for every channel) is taken.
  Row row(int64_t pOc, int64_t pChannels, const Tensor& pW, int32_t pShiftIntoMultiplier,
          const Row* pFirst = nullptr) const {
    Row r;
    r.zeroPoint = qy.zeroPoint;
    if (qcoeff == 2) {
      r.kind = 2;
      r.m = static_cast<int16_t>(static_cast<int32_t>(pW.scale[qw.perChannel ? pOc : 0]));
      const int32_t c = static_cast<int32_t>(pW.scale[pChannels]);
      r.divisor = std::ldexp(1.0, c & 31);
    } else if (qw.perChannel) {
      r.kind = 1;
      r.m = channelFactor(qw.scale(pOc), ws);
      r.exponent = pShiftIntoMultiplier - 14;
      r.power = std::ldexp(1.0, r.exponent);
      r.factor = pFirst ? pFirst->factor : NpuFactor((ws * qx.scale) / qy.scale);
    } else {
      r.factor = pFirst ? pFirst->factor
                        : NpuFactor((std::ldexp(1.0f, pShiftIntoMultiplier) * qx.scale * ws) /
                                    qy.scale);
    }
    return r;
  }

  /// The requantised value of accumulator pH of output channel pOc (after
  /// the bias was added).
  int64_t requantise(int64_t pH, int64_t pOc, int64_t pChannels, const Tensor& pW,
                     int32_t pShiftIntoMultiplier) const {
    return row(pOc, pChannels, pW, pShiftIntoMultiplier)(pH);
  }
};

template <typename Y>
inline Y storeInteger(int64_t pValue) {
  return saturate<Y>(pValue);
}
template <>
inline int32_t storeInteger<int32_t>(int64_t pValue) {
  return static_cast<int32_t>(pValue);
}

// The int8 convolution as products of the weights with tiles of the
// input's columns, as the float one: column k = (i, ky, kx) of output
// position p holds the input element that tap k of p reads (the input's
// zero point where it reads padding, which the NPU counts as such an input).
// The sums are exact in 32 bits (|x w| <= 2^14, at most 2^17 terms), so any
// order of the terms gives the sums of the element-by-element loop, and so
// the same requantised values; the requantisation's constants are made once
// per output channel.

constexpr int64_t kIntTile = 64;     ///< output positions of a tile
constexpr int64_t kIntChannels = 4;  ///< output channels of a register block
constexpr int64_t kIntGroup = 16;    ///< positions of one pass of a block

// The columns of a tile are kept in pairs of columns (k = 2j, 2j + 1),
// position by position: value (k, p) at pCols[(j * kIntTile + p) * 2 + k % 2],
// and the weights of a channel as pairs of the same columns, so that one
// multiply-add of 16-bit pairs (vpmaddwd) takes two columns at once; an odd
// last column is paired with a zero weight.

/// Sums of kIntChannels output channels over the pPairs column pairs of a
/// tile: pW holds each channel's pairs (pStride pairs apart); pAcc
/// (kIntChannels x kIntTile) receives the sums. The plain form.
void intBlockPlain(const int16_t* pCols, int64_t pPairs, const int16_t* pW, int64_t pStride,
                   int32_t* pAcc) {
  for (int64_t c = 0; c < kIntChannels; ++c) {
    int32_t* a = pAcc + c * kIntTile;
    for (int64_t p = 0; p < kIntTile; ++p)
      a[p] = 0;
    const int16_t* w = pW + c * pStride * 2;
    for (int64_t j = 0; j < pPairs; ++j) {
      const int32_t w0 = w[2 * j], w1 = w[2 * j + 1];
      const int16_t* col = pCols + j * kIntTile * 2;
      for (int64_t p = 0; p < kIntTile; ++p)
        a[p] += col[2 * p] * w0 + col[2 * p + 1] * w1;
    }
  }
}

/// The same with AVX2: per pass, 16 positions of the four channels in
/// eight registers.
__attribute__((target("avx2"))) void intBlockAvx2(const int16_t* pCols, int64_t pPairs,
                                                  const int16_t* pW, int64_t pStride,
                                                  int32_t* pAcc) {
  const int32_t* w0 = reinterpret_cast<const int32_t*>(pW);
  const int32_t* w1 = w0 + pStride;
  const int32_t* w2 = w0 + 2 * pStride;
  const int32_t* w3 = w0 + 3 * pStride;
  for (int64_t q = 0; q < kIntTile; q += kIntGroup) {
    __m256i a00 = _mm256_setzero_si256(), a01 = a00, a10 = a00, a11 = a00, a20 = a00,
            a21 = a00, a30 = a00, a31 = a00;
    const int16_t* col = pCols + q * 2;
    for (int64_t j = 0; j < pPairs; ++j, col += kIntTile * 2) {
      const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(col));
      const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(col + 16));
      __m256i v = _mm256_set1_epi32(w0[j]);
      a00 = _mm256_add_epi32(a00, _mm256_madd_epi16(c0, v));
      a01 = _mm256_add_epi32(a01, _mm256_madd_epi16(c1, v));
      v = _mm256_set1_epi32(w1[j]);
      a10 = _mm256_add_epi32(a10, _mm256_madd_epi16(c0, v));
      a11 = _mm256_add_epi32(a11, _mm256_madd_epi16(c1, v));
      v = _mm256_set1_epi32(w2[j]);
      a20 = _mm256_add_epi32(a20, _mm256_madd_epi16(c0, v));
      a21 = _mm256_add_epi32(a21, _mm256_madd_epi16(c1, v));
      v = _mm256_set1_epi32(w3[j]);
      a30 = _mm256_add_epi32(a30, _mm256_madd_epi16(c0, v));
      a31 = _mm256_add_epi32(a31, _mm256_madd_epi16(c1, v));
    }
    __m256i* a = reinterpret_cast<__m256i*>(pAcc + q);
    constexpr int64_t row = kIntTile / 8; // vectors from one channel's sums to the next
    _mm256_storeu_si256(a, a00);
    _mm256_storeu_si256(a + 1, a01);
    _mm256_storeu_si256(a + row, a10);
    _mm256_storeu_si256(a + row + 1, a11);
    _mm256_storeu_si256(a + 2 * row, a20);
    _mm256_storeu_si256(a + 2 * row + 1, a21);
    _mm256_storeu_si256(a + 3 * row, a30);
    _mm256_storeu_si256(a + 3 * row + 1, a31);
  }
}

/// The sum of pA[k] pB[k] over pCount 16-bit values (for convolutions of
/// few output positions, the products of a fully connected layer).
int32_t intDotPlain(const int16_t* pA, const int16_t* pB, int64_t pCount) {
  int32_t sum = 0;
  for (int64_t k = 0; k < pCount; ++k)
    sum += int32_t(pA[k]) * pB[k];
  return sum;
}

__attribute__((target("avx2"))) int32_t intDotAvx2(const int16_t* pA, const int16_t* pB,
                                                   int64_t pCount) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0;
  int64_t k = 0;
  for (; k + 32 <= pCount; k += 32) {
    a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pA + k)),
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pB + k))));
    a1 = _mm256_add_epi32(
        a1, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pA + k + 16)),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pB + k + 16))));
  }
  alignas(32) int32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi32(a0, a1));
  int32_t sum = 0;
  for (int32_t v : lanes)
    sum += v;
  for (; k < pCount; ++k)
    sum += int32_t(pA[k]) * pB[k];
  return sum;
}

// On processors with AVX-512 VNNI the columns of a tile are kept as bytes
// in quads of columns (k = 4j .. 4j + 3, in the order given below),
// position by position: value (k, p) at pCols[(j * kIntTile + p) * 4 + k %
// 4], offset by 128 to the unsigned code x + 128, and the weights of a
// channel as quads of the same columns (zero weights for the columns that
// fill a quad, whose values are the code of 0). One multiply-add of unsigned by signed bytes (vpdpbusd) then takes
// four columns at once, summing their products into 32 bits with no
// intermediate saturation. A channel's sums start at -128 times the sum of
// its weights, which takes the offset away: sum (x + 128) w - 128 sum w is
// sum x w, exact (the 32-bit sums wrap at most in between, and the result
// fits them).

/// Sums of kIntChannels output channels over the pQuads column quads of a
/// tile: pW holds each channel's quads (pStride quads apart), pBase the
/// channels' starting values; pAcc (kIntChannels x kIntTile) receives the
/// sums.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void
intBlockVnni(const uint8_t* pCols, int64_t pQuads, const int8_t* pW, int64_t pStride,
             const int32_t* pBase, int32_t* pAcc) {
  const int32_t* w0 = reinterpret_cast<const int32_t*>(pW);
  const int32_t* w1 = w0 + pStride;
  const int32_t* w2 = w0 + 2 * pStride;
  const int32_t* w3 = w0 + 3 * pStride;
  static_assert(kIntTile == 64, "a tile is four vectors of sixteen positions");
  __m512i a00 = _mm512_set1_epi32(pBase[0]), a01 = a00, a02 = a00, a03 = a00;
  __m512i a10 = _mm512_set1_epi32(pBase[1]), a11 = a10, a12 = a10, a13 = a10;
  __m512i a20 = _mm512_set1_epi32(pBase[2]), a21 = a20, a22 = a20, a23 = a20;
  __m512i a30 = _mm512_set1_epi32(pBase[3]), a31 = a30, a32 = a30, a33 = a30;
  const uint8_t* col = pCols;
  for (int64_t j = 0; j < pQuads; ++j, col += kIntTile * 4) {
    const __m512i c0 = _mm512_loadu_si512(col);
    const __m512i c1 = _mm512_loadu_si512(col + 64);
    const __m512i c2 = _mm512_loadu_si512(col + 128);
    const __m512i c3 = _mm512_loadu_si512(col + 192);
    __m512i v = _mm512_set1_epi32(w0[j]);
    a00 = _mm512_dpbusd_epi32(a00, c0, v);
    a01 = _mm512_dpbusd_epi32(a01, c1, v);
    a02 = _mm512_dpbusd_epi32(a02, c2, v);
    a03 = _mm512_dpbusd_epi32(a03, c3, v);
    v = _mm512_set1_epi32(w1[j]);
    a10 = _mm512_dpbusd_epi32(a10, c0, v);
    a11 = _mm512_dpbusd_epi32(a11, c1, v);
    a12 = _mm512_dpbusd_epi32(a12, c2, v);
    a13 = _mm512_dpbusd_epi32(a13, c3, v);
    v = _mm512_set1_epi32(w2[j]);
    a20 = _mm512_dpbusd_epi32(a20, c0, v);
    a21 = _mm512_dpbusd_epi32(a21, c1, v);
    a22 = _mm512_dpbusd_epi32(a22, c2, v);
    a23 = _mm512_dpbusd_epi32(a23, c3, v);
    v = _mm512_set1_epi32(w3[j]);
    a30 = _mm512_dpbusd_epi32(a30, c0, v);
    a31 = _mm512_dpbusd_epi32(a31, c1, v);
    a32 = _mm512_dpbusd_epi32(a32, c2, v);
    a33 = _mm512_dpbusd_epi32(a33, c3, v);
  }
  int32_t* a = pAcc;
  _mm512_storeu_si512(a, a00);
  _mm512_storeu_si512(a + 16, a01);
  _mm512_storeu_si512(a + 32, a02);
  _mm512_storeu_si512(a + 48, a03);
  a += kIntTile;
  _mm512_storeu_si512(a, a10);
  _mm512_storeu_si512(a + 16, a11);
  _mm512_storeu_si512(a + 32, a12);
  _mm512_storeu_si512(a + 48, a13);
  a += kIntTile;
  _mm512_storeu_si512(a, a20);
  _mm512_storeu_si512(a + 16, a21);
  _mm512_storeu_si512(a + 32, a22);
  _mm512_storeu_si512(a + 48, a23);
  a += kIntTile;
  _mm512_storeu_si512(a, a30);
  _mm512_storeu_si512(a + 16, a31);
  _mm512_storeu_si512(a + 32, a32);
  _mm512_storeu_si512(a + 48, a33);
}

/// The input sums of a tile's positions from its column quads: pQ[p] = the
/// sum of the columns' values x (codes less 128) at position p.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void
intInputSumsVnni(const uint8_t* pCols, int64_t pQuads, int32_t* pQ) {
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i a0 = _mm512_set1_epi32(static_cast<int32_t>(-512 * pQuads)), a1 = a0, a2 = a0,
          a3 = a0;
  const uint8_t* col = pCols;
  for (int64_t j = 0; j < pQuads; ++j, col += kIntTile * 4) {
    a0 = _mm512_dpbusd_epi32(a0, _mm512_loadu_si512(col), ones);
    a1 = _mm512_dpbusd_epi32(a1, _mm512_loadu_si512(col + 64), ones);
    a2 = _mm512_dpbusd_epi32(a2, _mm512_loadu_si512(col + 128), ones);
    a3 = _mm512_dpbusd_epi32(a3, _mm512_loadu_si512(col + 192), ones);
  }
  _mm512_storeu_si512(pQ, a0);
  _mm512_storeu_si512(pQ + 16, a1);
  _mm512_storeu_si512(pQ + 32, a2);
  _mm512_storeu_si512(pQ + 48, a3);
}

/// pQ[p] = the sum of the columns [2 pFirst, 2 pLast) of a tile's 16-bit
/// pairs at position p (kIntTile positions).
void intPairSumsPlain(const int16_t* pCols, int64_t pFirst, int64_t pLast, int32_t* pQ) {
  for (int64_t p = 0; p < kIntTile; ++p)
    pQ[p] = 0;
  for (int64_t j = pFirst; j < pLast; ++j)
    for (int64_t p = 0; p < kIntTile; ++p)
      pQ[p] += pCols[(j * kIntTile + p) * 2] + pCols[(j * kIntTile + p) * 2 + 1];
}

/// The same with AVX2: each position's pair summed by one multiply-add by
/// ones, eight positions a vector.
__attribute__((target("avx2"))) void intPairSumsAvx2(const int16_t* pCols, int64_t pFirst,
                                                     int64_t pLast, int32_t* pQ) {
  static_assert(kIntTile == 64, "a tile is eight vectors of eight positions");
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i q0 = _mm256_setzero_si256(), q1 = q0, q2 = q0, q3 = q0, q4 = q0, q5 = q0, q6 = q0,
          q7 = q0;
  for (int64_t j = pFirst; j < pLast; ++j) {
    const __m256i* c = reinterpret_cast<const __m256i*>(pCols + j * kIntTile * 2);
    q0 = _mm256_add_epi32(q0, _mm256_madd_epi16(_mm256_loadu_si256(c), ones));
    q1 = _mm256_add_epi32(q1, _mm256_madd_epi16(_mm256_loadu_si256(c + 1), ones));
    q2 = _mm256_add_epi32(q2, _mm256_madd_epi16(_mm256_loadu_si256(c + 2), ones));
    q3 = _mm256_add_epi32(q3, _mm256_madd_epi16(_mm256_loadu_si256(c + 3), ones));
    q4 = _mm256_add_epi32(q4, _mm256_madd_epi16(_mm256_loadu_si256(c + 4), ones));
    q5 = _mm256_add_epi32(q5, _mm256_madd_epi16(_mm256_loadu_si256(c + 5), ones));
    q6 = _mm256_add_epi32(q6, _mm256_madd_epi16(_mm256_loadu_si256(c + 6), ones));
    q7 = _mm256_add_epi32(q7, _mm256_madd_epi16(_mm256_loadu_si256(c + 7), ones));
  }
  __m256i* q = reinterpret_cast<__m256i*>(pQ);
  _mm256_storeu_si256(q, q0);
  _mm256_storeu_si256(q + 1, q1);
  _mm256_storeu_si256(q + 2, q2);
  _mm256_storeu_si256(q + 3, q3);
  _mm256_storeu_si256(q + 4, q4);
  _mm256_storeu_si256(q + 5, q5);
  _mm256_storeu_si256(q + 6, q6);
  _mm256_storeu_si256(q + 7, q7);
}

bool useAvx2();

void intPairSums(const int16_t* pCols, int64_t pFirst, int64_t pLast, int32_t* pQ) {
  if (useAvx2())
    intPairSumsAvx2(pCols, pFirst, pLast, pQ);
  else
    intPairSumsPlain(pCols, pFirst, pLast, pQ);
}

using IntBlock = void (*)(const int16_t*, int64_t, const int16_t*, int64_t, int32_t*);
using IntDot = int32_t (*)(const int16_t*, const int16_t*, int64_t);

std::atomic<int> s_Int8Kernel{kInt8Tiled};

bool useAvx2() {
  const int kernel = s_Int8Kernel.load(std::memory_order_relaxed);
  return simdAllows(kSimdAvx2) && (kernel == kInt8Tiled || kernel == kInt8TiledAvx2);
}

/// Whether the int8 kernels take their forms for processors with AVX-512
/// (VNNI, BW and VL): the tiled convolution its byte blocks, the rows'
/// requantisation eight positions at a time. QELV_SIMD below avx512 keeps
/// such a processor on the AVX2 forms, as kInt8TiledAvx2 does; they give the
/// same bits.
bool useAvx512() {
  static const bool s_Vnni = __builtin_cpu_supports("avx512vnni");
  return s_Vnni && simdAllows(kSimdAvx512) &&
         s_Int8Kernel.load(std::memory_order_relaxed) == kInt8Tiled;
}

IntDot intDot() { return useAvx2() ? &intDotAvx2 : &intDotPlain; }

IntBlock intBlock() { return useAvx2() ? &intBlockAvx2 : &intBlockPlain; }

/// One tap of a depthwise row: pP[ow] += pRow[ow * pStride] pW for ow in
/// [pLo, pHi), and pQ[ow] += pRow[ow * pStride] when pQ is given (the input
/// sums, which only a weight zero point reads). Integer sums: any order gives
/// the same values. The plain form, and one compiled for AVX2.
template <bool kWithQ>
inline void depthwiseTapBody(int32_t* __restrict pP, int32_t* __restrict pQ,
                             const int8_t* __restrict pRow, int64_t pLo, int64_t pHi,
                             int64_t pStride, int32_t pW) {
  if (pStride == 1) {
    for (int64_t ow = pLo; ow < pHi; ++ow) {
      const int32_t v = pRow[ow];
      pP[ow] += v * pW;
      if (kWithQ)
        pQ[ow] += v;
    }
    return;
  }
  for (int64_t ow = pLo; ow < pHi; ++ow) {
    const int32_t v = pRow[ow * pStride];
    pP[ow] += v * pW;
    if (kWithQ)
      pQ[ow] += v;
  }
}

void depthwiseTapPlain(int32_t* pP, int32_t* pQ, const int8_t* pRow, int64_t pLo, int64_t pHi,
                       int64_t pStride, int32_t pW) {
  if (pQ)
    depthwiseTapBody<true>(pP, pQ, pRow, pLo, pHi, pStride, pW);
  else
    depthwiseTapBody<false>(pP, pQ, pRow, pLo, pHi, pStride, pW);
}

__attribute__((target("avx2"))) void depthwiseTapAvx2(int32_t* pP, int32_t* pQ,
                                                      const int8_t* pRow, int64_t pLo,
                                                      int64_t pHi, int64_t pStride, int32_t pW) {
  if (pQ)
    depthwiseTapBody<true>(pP, pQ, pRow, pLo, pHi, pStride, pW);
  else
    depthwiseTapBody<false>(pP, pQ, pRow, pLo, pHi, pStride, pW);
}

using DepthwiseTap = void (*)(int32_t*, int32_t*, const int8_t*, int64_t, int64_t, int64_t,
                              int32_t);

/// The sums of a depthwise grid, kGridLanes positions at a time over every
/// tap: pP[i] = the sum over taps t of pFrom[pOffsets[t] + i] pW[t], and
/// pQ[i] the sum of the values (when pQ is given), for i in [0, pCount)
/// rounded up to whole runs of kGridLanes (pFrom is read that far).
/// Integer sums: any order gives the same values.
constexpr int64_t kGridLanes = 16;

template <bool kWithQ>
inline void depthwiseGridBody(const int8_t* __restrict pFrom, const int64_t* pOffsets,
                              const int32_t* pW, int64_t pTaps, int64_t pCount,
                              int32_t* __restrict pP, int32_t* __restrict pQ) {
  for (int64_t i0 = 0; i0 < pCount; i0 += kGridLanes) {
    int32_t p[kGridLanes] = {}, q[kGridLanes] = {};
    for (int64_t t = 0; t < pTaps; ++t) {
      const int8_t* from = pFrom + pOffsets[t] + i0;
      const int32_t wt = pW[t];
      for (int64_t l = 0; l < kGridLanes; ++l) {
        p[l] += from[l] * wt;
        if (kWithQ)
          q[l] += from[l];
      }
    }
    for (int64_t l = 0; l < kGridLanes; ++l) {
      pP[i0 + l] = p[l];
      if (kWithQ)
        pQ[i0 + l] = q[l];
    }
  }
}

void depthwiseGridPlain(const int8_t* pFrom, const int64_t* pOffsets, const int32_t* pW,
                        int64_t pTaps, int64_t pCount, int32_t* pP, int32_t* pQ) {
  if (pQ)
    depthwiseGridBody<true>(pFrom, pOffsets, pW, pTaps, pCount, pP, pQ);
  else
    depthwiseGridBody<false>(pFrom, pOffsets, pW, pTaps, pCount, pP, pQ);
}

/// The same with AVX2: 16 positions of a tap as 16-bit products (|x w| is at
/// most 2^14), widened into the 32-bit sums.
template <bool kWithQ>
__attribute__((target("avx2"))) inline void
depthwiseGridAvx2As(const int8_t* pFrom, const int64_t* pOffsets, const int32_t* pW,
                    int64_t pTaps, int64_t pCount, int32_t* pP, int32_t* pQ) {
  for (int64_t i0 = 0; i0 < pCount; i0 += kGridLanes) {
    __m256i p0 = _mm256_setzero_si256(), p1 = p0, q0 = p0, q1 = p0;
    for (int64_t t = 0; t < pTaps; ++t) {
      const __m256i v = _mm256_cvtepi8_epi16(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(pFrom + pOffsets[t] + i0)));
      const __m256i m = _mm256_mullo_epi16(v, _mm256_set1_epi16(static_cast<int16_t>(pW[t])));
      p0 = _mm256_add_epi32(p0, _mm256_cvtepi16_epi32(_mm256_castsi256_si128(m)));
      p1 = _mm256_add_epi32(p1, _mm256_cvtepi16_epi32(_mm256_extracti128_si256(m, 1)));
      if (kWithQ) {
        q0 = _mm256_add_epi32(q0, _mm256_cvtepi16_epi32(_mm256_castsi256_si128(v)));
        q1 = _mm256_add_epi32(q1, _mm256_cvtepi16_epi32(_mm256_extracti128_si256(v, 1)));
      }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pP + i0), p0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pP + i0 + 8), p1);
    if (kWithQ) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pQ + i0), q0);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pQ + i0 + 8), q1);
    }
  }
}

__attribute__((target("avx2"))) void depthwiseGridAvx2(const int8_t* pFrom,
                                                       const int64_t* pOffsets, const int32_t* pW,
                                                       int64_t pTaps, int64_t pCount, int32_t* pP,
                                                       int32_t* pQ) {
  if (pQ)
    depthwiseGridAvx2As<true>(pFrom, pOffsets, pW, pTaps, pCount, pP, pQ);
  else
    depthwiseGridAvx2As<false>(pFrom, pOffsets, pW, pTaps, pCount, pP, pQ);
}

/// Whether the int8 convolution's sums fit 32 bits in any order: fewer than
/// 2^17 products of at most 2^14 each (2^17 products of -128 x -128 make
/// 2^31).
bool intSumsFit(const ConvShape& s, int64_t pZeroPoint) {
  return s_Int8Kernel.load(std::memory_order_relaxed) != kInt8ElementLoop && pZeroPoint >= -128 &&
         pZeroPoint <= 127 && s.CinG * s.kH * s.kW < (int64_t(1) << 17);
}

// The requantisation of a tile's sums, one output channel's row of them at
// a time: the element-by-element arithmetic with the choices that depend on
// the channel alone (its weight zero point, the kind of its factor) made
// once for the row, and the roundings as instructions, not library calls
// (the same round to nearest in the current mode that nearbyint is).

__attribute__((target("sse4.1"))) inline float roundRowFloat(float pX) {
  return _mm_cvtss_f32(
      _mm_round_ss(_mm_setzero_ps(), _mm_set_ss(pX), _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC));
}

__attribute__((target("sse4.1"))) inline double roundRowDouble(double pX) {
  return _mm_cvtsd_f64(
      _mm_round_sd(_mm_setzero_pd(), _mm_set_sd(pX), _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC));
}

/// The accumulators of pCount positions (pP; pQ their input sums, read when
/// pZw is not 0) requantised into pOut: h = the sum shifted to the bias
/// scale (corrected for pZw, with one rounding or two), plus pBias, through
/// pRow, saturated to Y.
template <typename Y, int Kind, int Zero>
__attribute__((target("sse4.1"))) void requantiseRowAs(const int32_t* pP, const int32_t* pQ,
                                                       int64_t pCount, int64_t pZw, float pDown,
                                                       int64_t pBias,
                                                       const IntegerConv::Row& pRow, Y* pOut) {
  // Values of up to 36 bits: |m h| < 2^51 and, with shifts of up to 40 and
  // zero points of 15 bits, |z 2^s| < 2^55, so every step is exact in 64
  // bits, as in npuMultiplyAddWide's 128.
  const bool wideFactor = pRow.factor.zero || pRow.factor.shift < 0 || pRow.factor.shift > 40 ||
                          pRow.zeroPoint >= (1 << 15) || pRow.zeroPoint <= -(1 << 15);
  constexpr int64_t kLimit = int64_t(1) << 36;
  const int32_t shift = wideFactor ? 0 : pRow.factor.shift;
  const int64_t mantissa = pRow.factor.mantissa;
  const int64_t zeroTerm = int64_t(pRow.zeroPoint) * (int64_t(1) << shift);
  // A shift of 0 leaves nothing to round.
  const int64_t halfLess = shift > 0 ? (int64_t(1) << (shift - 1)) - 1 : 0;
  const int64_t oddBit = shift > 0 ? 1 : 0;
  for (int64_t p = 0; p < pCount; ++p) {
    const int64_t P = pP[p];
    int64_t h;
    if constexpr (Zero == 0)
      h = static_cast<int64_t>(roundRowFloat(static_cast<float>(P) * pDown));
    else if constexpr (Zero == 1)
      h = static_cast<int64_t>(roundRowFloat(static_cast<float>(P - pZw * pQ[p]) * pDown));
    else
      h = static_cast<int64_t>(roundRowFloat(static_cast<float>(P) * pDown)) -
          static_cast<int64_t>(roundRowFloat(static_cast<float>(pQ[p]) * pDown)) * pZw;
    h += pBias;
    int64_t v;
    if constexpr (Kind == 2) {
      v = static_cast<int64_t>(roundRowDouble(static_cast<double>(h * pRow.m) / pRow.divisor));
    } else {
      if constexpr (Kind == 1)
        h = static_cast<int64_t>(roundRowDouble(static_cast<double>(h * pRow.m) * pRow.power));
      if (wideFactor || h >= kLimit || h <= -kLimit) {
        v = npuMultiplyAddWide(h, pRow.zeroPoint, pRow.factor);
      } else {
        // npuMultiplyAdd's 64-bit form without its branches: adding
        // half - 1, and one more when the truncated quotient is odd, rounds
        // the magnitude to nearest with ties to even.
        const int64_t a = mantissa * h + zeroTerm;
        const int64_t mag = a < 0 ? -a : a;
        const int64_t r = (mag + halfLess + ((mag >> shift) & oddBit)) >> shift;
        const int64_t t = a < 0 ? -r : r;
        v = t > INT32_MAX ? INT32_MAX : t < INT32_MIN ? INT32_MIN : t;
      }
    }
    pOut[p] = storeInteger<Y>(v);
  }
}

/// requantiseRowAs for int8 results, four positions at a time with AVX2, in
/// doubles where every step is exact: the sums and their float roundings
/// as there (float(P - z Q) as float of the exact double, one rounding
/// either way), h below 2^36 (the products by m stay below 2^53), and the
/// fixed-point multiply a = m h + z 2^s below 2^52 for shifts of up to 36
/// and zero points of 15 bits, so that a x 2^-s rounded to nearest even is
/// npuMultiplyAdd's quotient. A block with a larger value, and the last
/// positions, take requantiseRowAs.
/// Whether a lane of pV is at least pLimit in magnitude (pMagnitude: the
/// mask of all bits but the sign).
__attribute__((target("avx2"))) inline bool anyAtLeast(__m256d pV, __m256d pMagnitude,
                                                       __m256d pLimit) {
  return _mm256_movemask_pd(_mm256_cmp_pd(_mm256_and_pd(pV, pMagnitude), pLimit, _CMP_GE_OQ)) != 0;
}

template <int Kind, int Zero>
__attribute__((target("avx2"))) void requantiseRowAvx2(const int32_t* pP, const int32_t* pQ,
                                                       int64_t pCount, int64_t pZw, float pDown,
                                                       int64_t pBias,
                                                       const IntegerConv::Row& pRow,
                                                       int8_t* pOut) {
  constexpr int kRound = _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC;
  const __m128 down = _mm_set1_ps(pDown);
  const __m256d zw = _mm256_set1_pd(static_cast<double>(pZw));
  const __m256d bias = _mm256_set1_pd(static_cast<double>(pBias));
  const __m256d m = _mm256_set1_pd(static_cast<double>(pRow.m));
  const __m256d power = _mm256_set1_pd(pRow.power);
  const __m256d divisor = _mm256_set1_pd(pRow.divisor);
  const int32_t shift = pRow.factor.shift;
  const __m256d mantissa = _mm256_set1_pd(static_cast<double>(pRow.factor.mantissa));
  const __m256d zeroTerm = _mm256_set1_pd(std::ldexp(static_cast<double>(pRow.zeroPoint), shift));
  const __m256d unshift = _mm256_set1_pd(std::ldexp(1.0, -shift));
  const __m256d limit = _mm256_set1_pd(std::ldexp(1.0, 36));
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX));
  const __m256d low = _mm256_set1_pd(-128.0), high = _mm256_set1_pd(127.0);
  int64_t p = 0;
  for (; p + 4 <= pCount; p += 4) {
    const __m128i P = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pP + p));
    __m256d h;
    if constexpr (Zero == 0) {
      h = _mm256_cvtps_pd(_mm_round_ps(_mm_mul_ps(_mm_cvtepi32_ps(P), down), kRound));
    } else {
      const __m128i Q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pQ + p));
      if constexpr (Zero == 1) {
        const __m256d d = _mm256_sub_pd(_mm256_cvtepi32_pd(P), _mm256_mul_pd(zw, _mm256_cvtepi32_pd(Q)));
        h = _mm256_cvtps_pd(_mm_round_ps(_mm_mul_ps(_mm256_cvtpd_ps(d), down), kRound));
      } else {
        const __m256d hp =
            _mm256_cvtps_pd(_mm_round_ps(_mm_mul_ps(_mm_cvtepi32_ps(P), down), kRound));
        const __m256d hq =
            _mm256_cvtps_pd(_mm_round_ps(_mm_mul_ps(_mm_cvtepi32_ps(Q), down), kRound));
        h = _mm256_sub_pd(hp, _mm256_mul_pd(hq, zw));
      }
    }
    h = _mm256_add_pd(h, bias);
    if (anyAtLeast(h, magnitude, limit)) {
      requantiseRowAs<int8_t, Kind, Zero>(pP + p, pQ + p, 4, pZw, pDown, pBias, pRow, pOut + p);
      continue;
    }
    __m256d v;
    if constexpr (Kind == 2) {
      v = _mm256_round_pd(_mm256_div_pd(_mm256_mul_pd(h, m), divisor), kRound);
    } else {
      if constexpr (Kind == 1) {
        h = _mm256_round_pd(_mm256_mul_pd(_mm256_mul_pd(h, m), power), kRound);
        if (anyAtLeast(h, magnitude, limit)) {
          requantiseRowAs<int8_t, Kind, Zero>(pP + p, pQ + p, 4, pZw, pDown, pBias, pRow,
                                              pOut + p);
          continue;
        }
      }
      const __m256d a = _mm256_add_pd(_mm256_mul_pd(mantissa, h), zeroTerm);
      v = _mm256_round_pd(_mm256_mul_pd(a, unshift), kRound);
    }
    v = _mm256_min_pd(_mm256_max_pd(v, low), high);
    const __m128i w = _mm256_cvtpd_epi32(v);
    const int32_t bytes = _mm_cvtsi128_si32(_mm_packs_epi16(_mm_packs_epi32(w, w), w));
    std::memcpy(pOut + p, &bytes, 4);
  }
  if (p < pCount)
    requantiseRowAs<int8_t, Kind, Zero>(pP + p, pQ + p, pCount - p, pZw, pDown, pBias, pRow,
                                        pOut + p);
}

/// requantiseRowAvx2 with AVX-512, eight positions at a time, the same
/// steps in the same precisions; the last positions by masked loads and
/// stores, and a block with a value past the limits by requantiseRowAs.
template <int Kind, int Zero>
__attribute__((target("avx512f,avx512vl,avx512bw"))) void
requantiseRowAvx512(const int32_t* pP, const int32_t* pQ, int64_t pCount, int64_t pZw,
                    float pDown, int64_t pBias, const IntegerConv::Row& pRow, int8_t* pOut) {
  constexpr int kRound = _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC;
  const __m256 down = _mm256_set1_ps(pDown);
  const __m512d zw = _mm512_set1_pd(static_cast<double>(pZw));
  const __m512d bias = _mm512_set1_pd(static_cast<double>(pBias));
  const __m512d m = _mm512_set1_pd(static_cast<double>(pRow.m));
  const __m512d power = _mm512_set1_pd(pRow.power);
  const __m512d divisor = _mm512_set1_pd(pRow.divisor);
  const int32_t shift = pRow.factor.shift;
  const __m512d mantissa = _mm512_set1_pd(static_cast<double>(pRow.factor.mantissa));
  // 2^shift exactly, for the shifts of 0 to 36 that the rows taken here have
  // (a fixed-point row reads neither).
  const double scale = Kind == 2 ? 1.0 : static_cast<double>(int64_t(1) << shift);
  const __m512d zeroTerm = _mm512_set1_pd(static_cast<double>(pRow.zeroPoint) * scale);
  const __m512d unshift = _mm512_set1_pd(1.0 / scale);
  const __m512d limit = _mm512_set1_pd(68719476736.0); // 2^36
  const __m512d low = _mm512_set1_pd(-128.0), high = _mm512_set1_pd(127.0);
  for (int64_t p = 0; p < pCount; p += 8) {
    const int64_t n = std::min<int64_t>(8, pCount - p);
    const __mmask8 lanes = static_cast<__mmask8>((1u << n) - 1);
    const __m256i P = _mm256_maskz_loadu_epi32(lanes, pP + p);
    __m512d h;
    if constexpr (Zero == 0) {
      h = _mm512_cvtps_pd(_mm256_round_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(P), down), kRound));
    } else {
      const __m256i Q = _mm256_maskz_loadu_epi32(lanes, pQ + p);
      if constexpr (Zero == 1) {
        const __m512d d =
            _mm512_sub_pd(_mm512_cvtepi32_pd(P), _mm512_mul_pd(zw, _mm512_cvtepi32_pd(Q)));
        h = _mm512_cvtps_pd(_mm256_round_ps(_mm256_mul_ps(_mm512_cvtpd_ps(d), down), kRound));
      } else {
        const __m512d hp =
            _mm512_cvtps_pd(_mm256_round_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(P), down), kRound));
        const __m512d hq =
            _mm512_cvtps_pd(_mm256_round_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(Q), down), kRound));
        h = _mm512_sub_pd(hp, _mm512_mul_pd(hq, zw));
      }
    }
    h = _mm512_add_pd(h, bias);
    if (_mm512_cmp_pd_mask(_mm512_abs_pd(h), limit, _CMP_GE_OQ)) {
      requantiseRowAs<int8_t, Kind, Zero>(pP + p, pQ + p, n, pZw, pDown, pBias, pRow, pOut + p);
      continue;
    }
    __m512d v;
    if constexpr (Kind == 2) {
      v = _mm512_roundscale_pd(_mm512_div_pd(_mm512_mul_pd(h, m), divisor), kRound);
    } else {
      if constexpr (Kind == 1) {
        h = _mm512_roundscale_pd(_mm512_mul_pd(_mm512_mul_pd(h, m), power), kRound);
        if (_mm512_cmp_pd_mask(_mm512_abs_pd(h), limit, _CMP_GE_OQ)) {
          requantiseRowAs<int8_t, Kind, Zero>(pP + p, pQ + p, n, pZw, pDown, pBias, pRow,
                                              pOut + p);
          continue;
        }
      }
      const __m512d a = _mm512_add_pd(_mm512_mul_pd(mantissa, h), zeroTerm);
      v = _mm512_roundscale_pd(_mm512_mul_pd(a, unshift), kRound);
    }
    v = _mm512_min_pd(_mm512_max_pd(v, low), high);
    _mm_mask_storeu_epi8(pOut + p, lanes, _mm256_cvtepi32_epi8(_mm512_cvtpd_epi32(v)));
  }
}

/// Eight values h of a bounded row (after the bias) through the row's
/// steps: the product by m 2^e, rounded, and the fixed-point multiply with
/// its scaling (or the fixed-point weights' m / 2^c), clamped and converted.
template <int Kind>
__attribute__((target("avx512f,avx512vl,avx512bw"))) inline __m256i
boundedRowValues(__m512d pH, __m512d pScale, __m512d pMantissa, __m512d pZeroPoint,
                 __m512d pLow, __m512d pHigh) {
  constexpr int kRound = _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC;
  __m512d v;
  if constexpr (Kind == 2) {
    v = _mm512_mul_pd(pH, pScale);
  } else {
    if constexpr (Kind == 1)
      pH = _mm512_roundscale_pd(_mm512_mul_pd(pH, pScale), kRound);
    v = _mm512_fmadd_pd(pMantissa, pH, pZeroPoint);
  }
  return _mm512_cvtpd_epi32(_mm512_min_pd(_mm512_max_pd(v, pLow), pHigh));
}

/// requantiseRowAvx512 over pRows rows of pWidth positions (row r's sums at
/// pP + r pStride, its results at pOut + r pOutStride) whose sums are known
/// to be small enough that none of its steps can leave the exact range
/// (boundedRows says when): the same values by fewer instructions.
///  - |P| and |Q| of at most 2^24 are floats as they stand, and their
///    products by the power of two pDown are exact in doubles, so the
///    float roundings of the sums are the rounded double products (none at
///    all where pDown is 1, Unit), and with one rounding P - z Q is exact
///    where it too is within 2^24.
///  - h (below 2^36, so neither limit of requantiseRowAvx512 is met) times
///    m and the power of two, in one product by their exact product; the
///    fixed-point multiply m h + z 2^s, exact below 2^52, scaled by 2^-s in
///    the same fused step (the exact value of a x 2^-s is a double).
///  - Clamping to [-128, 127] before the rounding, which the conversion to
///    integers does in the current mode, gives the clamped rounding.
/// Integer: where pDown is 1 and every h = P - z Q + bias lies within 32
/// bits (boundedFormOf says when), h is formed in 32-bit integers sixteen
/// positions at a time, the exact integer that the doubles held (with pDown
/// 1 the float roundings of the sums are the sums, and one rounding or two
/// the same h), and its halves take the same double steps.
template <int Kind, int Zero, bool Unit, bool Integer>
__attribute__((target("avx512f,avx512vl,avx512bw"))) void
requantiseRowsBounded(const int32_t* pP, const int32_t* pQ, int64_t pRows, int64_t pWidth,
                      int64_t pStride, int64_t pZw, float pDown, int64_t pBias,
                      const IntegerConv::Row& pRow, int8_t* pOut, int64_t pOutStride) {
  constexpr int kRound = _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC;
  const __m512d down = _mm512_set1_pd(static_cast<double>(pDown));
  const __m512d zw = _mm512_set1_pd(static_cast<double>(pZw));
  const __m512d bias = _mm512_set1_pd(static_cast<double>(pBias));
  const __m512d scale = _mm512_set1_pd(pRow.boundedScale);
  const __m512d mantissa = _mm512_set1_pd(pRow.boundedMantissa);
  const __m512d zeroPoint = _mm512_set1_pd(static_cast<double>(pRow.zeroPoint));
  const __m512d low = _mm512_set1_pd(-128.0), high = _mm512_set1_pd(127.0);
  const __m512i zw32 = _mm512_set1_epi32(static_cast<int32_t>(pZw));
  const __m512i bias32 = _mm512_set1_epi32(static_cast<int32_t>(pBias));
  for (int64_t r = 0; r < pRows; ++r) {
    const int32_t* P = pP + r * pStride;
    const int32_t* Q = pQ + r * pStride;
    int8_t* out = pOut + r * pOutStride;
    if constexpr (Integer) {
      for (int64_t p = 0; p < pWidth; p += 16) {
        const int64_t n = std::min<int64_t>(16, pWidth - p);
        const __mmask16 lanes = static_cast<__mmask16>((1u << n) - 1);
        __m512i h = _mm512_maskz_loadu_epi32(lanes, P + p);
        if constexpr (Zero != 0)
          h = _mm512_sub_epi32(h,
                               _mm512_mullo_epi32(zw32, _mm512_maskz_loadu_epi32(lanes, Q + p)));
        h = _mm512_add_epi32(h, bias32);
        const __m512d h0 = _mm512_cvtepi32_pd(_mm512_castsi512_si256(h));
        const __m512d h1 = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(h, 1));
        const __m256i a = boundedRowValues<Kind>(h0, scale, mantissa, zeroPoint, low, high);
        const __m256i b = boundedRowValues<Kind>(h1, scale, mantissa, zeroPoint, low, high);
        const __m512i v = _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1);
        _mm_mask_storeu_epi8(out + p, lanes, _mm512_cvtepi32_epi8(v));
      }
      continue;
    }
    for (int64_t p = 0; p < pWidth; p += 8) {
      const int64_t n = std::min<int64_t>(8, pWidth - p);
      const __mmask8 lanes = static_cast<__mmask8>((1u << n) - 1);
      __m512d h = _mm512_cvtepi32_pd(_mm256_maskz_loadu_epi32(lanes, P + p));
      if constexpr (Zero == 1)
        h = _mm512_fnmadd_pd(zw, _mm512_cvtepi32_pd(_mm256_maskz_loadu_epi32(lanes, Q + p)), h);
      if constexpr (!Unit)
        h = _mm512_roundscale_pd(_mm512_mul_pd(h, down), kRound);
      if constexpr (Zero == 2) {
        __m512d hq = _mm512_cvtepi32_pd(_mm256_maskz_loadu_epi32(lanes, Q + p));
        if constexpr (!Unit)
          hq = _mm512_roundscale_pd(_mm512_mul_pd(hq, down), kRound);
        h = _mm512_fnmadd_pd(hq, zw, h);
      }
      h = _mm512_add_pd(h, bias);
      _mm_mask_storeu_epi8(
          out + p, lanes,
          _mm256_cvtepi32_epi8(boundedRowValues<Kind>(h, scale, mantissa, zeroPoint, low, high)));
    }
  }
}

/// Whether requantiseRowAvx2 takes the row: int8 results, AVX2 (and the
/// kernels not held to their plain forms), and a factor whose multiply it
/// computes exactly.
template <typename Y, int Kind>
bool rowInAvx2(const IntegerConv::Row& pRow) {
  if (!std::is_same<Y, int8_t>::value || !useAvx2())
    return false;
  if (Kind == 2)
    return true;
  return !pRow.factor.zero && pRow.factor.shift >= 0 && pRow.factor.shift <= 36 &&
         pRow.zeroPoint < (1 << 15) && pRow.zeroPoint > -(1 << 15);
}

template <typename Y, int Kind>
void requantiseRowKind(const int32_t* pP, const int32_t* pQ, int64_t pCount, int64_t pZw,
                       bool pSingleRounding, float pDown, int64_t pBias,
                       const IntegerConv::Row& pRow, Y* pOut) {
  if constexpr (std::is_same<Y, int8_t>::value) {
    if (rowInAvx2<Y, Kind>(pRow) && useAvx512()) {
      if (pZw == 0)
        requantiseRowAvx512<Kind, 0>(pP, pQ, pCount, pZw, pDown, pBias, pRow, pOut);
      else if (pSingleRounding)
        requantiseRowAvx512<Kind, 1>(pP, pQ, pCount, pZw, pDown, pBias, pRow, pOut);
      else
        requantiseRowAvx512<Kind, 2>(pP, pQ, pCount, pZw, pDown, pBias, pRow, pOut);
      return;
    }
    if (rowInAvx2<Y, Kind>(pRow)) {
      if (pZw == 0)
        requantiseRowAvx2<Kind, 0>(pP, pQ, pCount, pZw, pDown, pBias, pRow, pOut);
      else if (pSingleRounding)
        requantiseRowAvx2<Kind, 1>(pP, pQ, pCount, pZw, pDown, pBias, pRow, pOut);
      else
        requantiseRowAvx2<Kind, 2>(pP, pQ, pCount, pZw, pDown, pBias, pRow, pOut);
      return;
    }
  }
  if (pZw == 0)
    requantiseRowAs<Y, Kind, 0>(pP, pQ, pCount, pZw, pDown, pBias, pRow, pOut);
  else if (pSingleRounding)
    requantiseRowAs<Y, Kind, 1>(pP, pQ, pCount, pZw, pDown, pBias, pRow, pOut);
  else
    requantiseRowAs<Y, Kind, 2>(pP, pQ, pCount, pZw, pDown, pBias, pRow, pOut);
}

/// requantiseRowAs for the row's kind; false where the processor lacks
/// SSE4.1 or QELV_SIMD is scalar (the caller then takes the element loop).
template <typename Y>
bool requantiseRow(const int32_t* pP, const int32_t* pQ, int64_t pCount, int64_t pZw,
                   bool pSingleRounding, float pDown, int64_t pBias, const IntegerConv::Row& pRow,
                   Y* pOut) {
  static const bool s_Sse41 = __builtin_cpu_supports("sse4.1");
  if (!s_Sse41 || !simdAllows(kSimdAvx2))
    return false;
  if (pRow.kind == 2)
    requantiseRowKind<Y, 2>(pP, pQ, pCount, pZw, pSingleRounding, pDown, pBias, pRow, pOut);
  else if (pRow.kind == 1)
    requantiseRowKind<Y, 1>(pP, pQ, pCount, pZw, pSingleRounding, pDown, pBias, pRow, pOut);
  else
    requantiseRowKind<Y, 0>(pP, pQ, pCount, pZw, pSingleRounding, pDown, pBias, pRow, pOut);
  return true;
}

/// boundedRowValues with AVX2 and FMA, four values at a time: the same
/// steps in the same precisions (the fused multiply-add rounds once, as
/// AVX-512's does), the four results as int32.
template <int Kind>
__attribute__((target("avx2,fma"))) inline __m128i
boundedRowValuesAvx2(__m256d pH, __m256d pScale, __m256d pMantissa, __m256d pZeroPoint,
                     __m256d pLow, __m256d pHigh) {
  constexpr int kRound = _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC;
  __m256d v;
  if constexpr (Kind == 2) {
    v = _mm256_mul_pd(pH, pScale);
  } else {
    if constexpr (Kind == 1)
      pH = _mm256_round_pd(_mm256_mul_pd(pH, pScale), kRound);
    v = _mm256_fmadd_pd(pMantissa, pH, pZeroPoint);
  }
  return _mm256_cvtpd_epi32(_mm256_min_pd(_mm256_max_pd(v, pLow), pHigh));
}

/// requantiseRowsBounded with AVX2 and FMA (boundedRows says when): the
/// same steps, eight positions a pass; the last positions of a row are
/// copied into a block of eight first (the lanes past the row read 0 and
/// are not stored).
template <int Kind, int Zero, bool Unit, bool Integer>
__attribute__((target("avx2,fma"))) void
requantiseRowsBoundedAvx2(const int32_t* pP, const int32_t* pQ, int64_t pRows, int64_t pWidth,
                          int64_t pStride, int64_t pZw, float pDown, int64_t pBias,
                          const IntegerConv::Row& pRow, int8_t* pOut, int64_t pOutStride) {
  constexpr int kRound = _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC;
  const __m256d down = _mm256_set1_pd(static_cast<double>(pDown));
  const __m256d zw = _mm256_set1_pd(static_cast<double>(pZw));
  const __m256d bias = _mm256_set1_pd(static_cast<double>(pBias));
  const __m256d scale = _mm256_set1_pd(pRow.boundedScale);
  const __m256d mantissa = _mm256_set1_pd(pRow.boundedMantissa);
  const __m256d zeroPoint = _mm256_set1_pd(static_cast<double>(pRow.zeroPoint));
  const __m256d low = _mm256_set1_pd(-128.0), high = _mm256_set1_pd(127.0);
  const __m256i zw32 = _mm256_set1_epi32(static_cast<int32_t>(pZw));
  const __m256i bias32 = _mm256_set1_epi32(static_cast<int32_t>(pBias));
  // Four h values (as doubles) of positions p .. p + 3.
  auto fourOf = [&](const int32_t* pAtP, const int32_t* pAtQ) __attribute__((target("avx2,fma"))) {
    __m256d h = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pAtP)));
    if constexpr (Zero == 1)
      h = _mm256_fnmadd_pd(
          zw, _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pAtQ))), h);
    if constexpr (!Unit)
      h = _mm256_round_pd(_mm256_mul_pd(h, down), kRound);
    if constexpr (Zero == 2) {
      __m256d hq = _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pAtQ)));
      if constexpr (!Unit)
        hq = _mm256_round_pd(_mm256_mul_pd(hq, down), kRound);
      h = _mm256_fnmadd_pd(hq, zw, h);
    }
    return _mm256_add_pd(h, bias);
  };
  // Eight values of positions p .. p + 7 into pTo.
  auto eight = [&](const int32_t* pAtP, const int32_t* pAtQ, int8_t* pTo)
                   __attribute__((target("avx2,fma"))) {
    __m128i a, b;
    if constexpr (Integer) {
      __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pAtP));
      if constexpr (Zero != 0)
        h = _mm256_sub_epi32(
            h, _mm256_mullo_epi32(zw32, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pAtQ))));
      h = _mm256_add_epi32(h, bias32);
      a = boundedRowValuesAvx2<Kind>(_mm256_cvtepi32_pd(_mm256_castsi256_si128(h)), scale,
                                     mantissa, zeroPoint, low, high);
      b = boundedRowValuesAvx2<Kind>(_mm256_cvtepi32_pd(_mm256_extracti128_si256(h, 1)), scale,
                                     mantissa, zeroPoint, low, high);
    } else {
      a = boundedRowValuesAvx2<Kind>(fourOf(pAtP, pAtQ), scale, mantissa, zeroPoint, low, high);
      b = boundedRowValuesAvx2<Kind>(fourOf(pAtP + 4, pAtQ + 4), scale, mantissa, zeroPoint, low,
                                     high);
    }
    const __m128i w16 = _mm_packs_epi32(a, b);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pTo), _mm_packs_epi16(w16, w16));
  };
  for (int64_t r = 0; r < pRows; ++r) {
    const int32_t* P = pP + r * pStride;
    const int32_t* Q = pQ + r * pStride;
    int8_t* out = pOut + r * pOutStride;
    int64_t p = 0;
    for (; p + 8 <= pWidth; p += 8)
      eight(P + p, Zero != 0 ? Q + p : nullptr, out + p);
    if (p < pWidth) {
      const int64_t n = pWidth - p;
      alignas(32) int32_t tailP[8] = {0}, tailQ[8] = {0};
      alignas(8) int8_t tailOut[8];
      std::memcpy(tailP, P + p, static_cast<size_t>(n) * 4);
      if (Zero != 0)
        std::memcpy(tailQ, Q + p, static_cast<size_t>(n) * 4);
      eight(tailP, tailQ, tailOut);
      std::memcpy(out + p, tailOut, static_cast<size_t>(n));
    }
  }
}

/// Whether requantiseRowsBounded gives row pRow's values for sums
/// (accumulators and input sums) of at most pBound in magnitude (0: not
/// known): int8 results, AVX2 (or AVX-512), and sums and h within the bounds it
/// takes, so that requantiseRowAvx512 would meet neither of its limits.
template <int Kind>
bool boundedRows(const IntegerConv::Row& pRow, int64_t pBound, int64_t pZw, bool pSingleRounding,
                 int64_t pBias) {
  constexpr int64_t kFloatExact = int64_t(1) << 24;
  constexpr double kLimit = 68719476736.0; // 2^36
  if (pBound <= 0 || pBound > kFloatExact || !rowInAvx2<int8_t, Kind>(pRow))
    return false;
  const int64_t zw = pZw < 0 ? -pZw : pZw;
  if (zw > (int64_t(1) << 16))
    return false;
  if (zw != 0 && pSingleRounding && (1 + zw) * pBound > kFloatExact)
    return false;
  // |h| <= |P| + |z Q| + |bias| (the rounded products by pDown <= 1 stay
  // within the sums).
  const double h = static_cast<double>((1 + zw) * pBound) + std::fabs(static_cast<double>(pBias));
  if (!(h < kLimit))
    return false;
  if (Kind == 1 && !(h * std::fabs(static_cast<double>(pRow.m)) * pRow.power + 1.0 < kLimit))
    return false;
  return true;
}

/// The bounded form of the processor's widest vectors (AVX-512, or AVX2
/// with FMA: the same bits).
template <int Kind, int Zero, bool Unit, bool Integer>
IntegerConv::Row::Bounded boundedOf() {
  return useAvx512() ? &requantiseRowsBounded<Kind, Zero, Unit, Integer>
                     : &requantiseRowsBoundedAvx2<Kind, Zero, Unit, Integer>;
}

template <int Kind, int Zero>
IntegerConv::Row::Bounded boundedForm(float pDown) {
  return pDown == 1.0f ? boundedOf<Kind, Zero, true, false>() : boundedOf<Kind, Zero, false, false>();
}

template <int Kind>
IntegerConv::Row::Bounded boundedFormOf(const IntegerConv::Row& pRow, int64_t pBound, int64_t pZw,
                                        bool pSingleRounding, float pDown, int64_t pBias) {
  if (!boundedRows<Kind>(pRow, pBound, pZw, pSingleRounding, pBias))
    return nullptr;
  // |h| <= |P| + |z Q| + |bias| within 32 bits: h in integers.
  const int64_t zw = pZw < 0 ? -pZw : pZw;
  if (pDown == 1.0f && (1 + zw) * pBound + (pBias < 0 ? -pBias : pBias) < (int64_t(1) << 31))
    return pZw == 0 ? boundedOf<Kind, 0, true, true>() : boundedOf<Kind, 1, true, true>();
  if (pZw == 0)
    return boundedForm<Kind, 0>(pDown);
  return pSingleRounding ? boundedForm<Kind, 1>(pDown) : boundedForm<Kind, 2>(pDown);
}

/// Gives int8 row pRow its bounded form (requantiseRowsBounded) where sums
/// of at most pBound in magnitude allow it, with its weight zero point pZw,
/// rounding, pDown and bias pBias (those of every call of requantiseRows
/// with the row).
void planBoundedRow(IntegerConv::Row& pRow, int64_t pBound, int64_t pZw, bool pSingleRounding,
                    float pDown, int64_t pBias) {
  pRow.bounded =
      pRow.kind == 2   ? boundedFormOf<2>(pRow, pBound, pZw, pSingleRounding, pDown, pBias)
      : pRow.kind == 1 ? boundedFormOf<1>(pRow, pBound, pZw, pSingleRounding, pDown, pBias)
                       : boundedFormOf<0>(pRow, pBound, pZw, pSingleRounding, pDown, pBias);
  if (!pRow.bounded)
    return;
  // Exact: m has 16 bits, and both factors are powers of two.
  pRow.boundedScale = pRow.kind == 2 ? static_cast<double>(pRow.m) / pRow.divisor
                                     : static_cast<double>(pRow.m) * pRow.power;
  pRow.boundedMantissa =
      pRow.kind == 2 ? 0.0 : std::ldexp(static_cast<double>(pRow.factor.mantissa), -pRow.factor.shift);
}

/// requantiseRow over pRows rows of pWidth positions (row r's sums at pP +
/// r pStride, its values to pOut + r pOutStride), by the row's bounded form
/// where planBoundedRow gave it one; false where the processor lacks SSE4.1.
template <typename Y>
bool requantiseRows(const int32_t* pP, const int32_t* pQ, int64_t pRows, int64_t pWidth,
                    int64_t pStride, int64_t pZw, bool pSingleRounding, float pDown,
                    int64_t pBias, const IntegerConv::Row& pRow, Y* pOut, int64_t pOutStride) {
  if constexpr (std::is_same<Y, int8_t>::value) {
    if (pRow.bounded) {
      pRow.bounded(pP, pQ, pRows, pWidth, pStride, pZw, pDown, pBias, pRow, pOut, pOutStride);
      return true;
    }
  }
  for (int64_t r = 0; r < pRows; ++r)
    if (!requantiseRow<Y>(pP + r * pStride, pQ + r * pStride, pWidth, pZw, pSingleRounding, pDown,
                          pBias, pRow, pOut + r * pOutStride))
      return false;
  return true;
}

/// The 16-bit pairs of the tile of positions [pP0, pP0 + pCount) of image
/// n and group g (see above): every value of the columns [0, pK) the tile
/// reads (the zero point pZx where it reads padding), and 0 for an odd last
/// column's partner.
void intColumns(const int8_t* pX, const ConvShape& s, int64_t n, int64_t g, int64_t pP0,
                int64_t pCount, int64_t pK, int32_t pZx, int16_t* pCols) {
  const int64_t pairs = (pK + 1) / 2;
  std::fill(pCols, pCols + pairs * 2 * kIntTile, static_cast<int16_t>(pZx));
  if (pK % 2)
    for (int64_t p = 0; p < kIntTile; ++p)
      pCols[((pairs - 1) * kIntTile + p) * 2 + 1] = 0;
  const int8_t* image = pX + (n * s.Cin + g * s.CinG) * s.Hin * s.Win;
  if (s.kH == 1 && s.kW == 1 && s.sH == 1 && s.sW == 1 && s.padTop == 0 && s.padLeft == 0 &&
      s.Hout == s.Hin && s.Wout == s.Win) {
    // A pointwise convolution: the tile's columns are the input's channels
    // at the tile's positions.
    for (int64_t i = 0; i < s.CinG; ++i) {
      const int8_t* from = image + i * s.Hin * s.Win + pP0;
      int16_t* c = pCols + (i / 2) * kIntTile * 2 + i % 2;
      for (int64_t p = 0; p < pCount; ++p)
        c[p * 2] = from[p];
    }
    return;
  }
  // Row segment by row segment of the output.
  for (int64_t p = pP0; p < pP0 + pCount;) {
    const int64_t oh = p / s.Wout, ow0 = p % s.Wout;
    const int64_t ow1 = std::min(s.Wout, ow0 + (pP0 + pCount - p));
    for (int64_t i = 0; i < s.CinG; ++i) {
      const int8_t* plane = image + i * s.Hin * s.Win;
      for (int64_t ky = 0; ky < s.kH; ++ky) {
        const int64_t ih = oh * s.sH - s.padTop + ky * s.dilation;
        if (ih < 0 || ih >= s.Hin)
          continue;
        const int8_t* row = plane + ih * s.Win;
        for (int64_t kx = 0; kx < s.kW; ++kx) {
          const int64_t offset = kx * s.dilation - s.padLeft;
          int64_t lo = 0, hi = 0;
          validColumns(offset, s.sW, s.Win, s.Wout, lo, hi);
          lo = std::max(lo, ow0);
          hi = std::min(hi, ow1);
          const int64_t k = (i * s.kH + ky) * s.kW + kx;
          int16_t* c = pCols + ((k / 2) * kIntTile + (p - pP0) - ow0) * 2 + k % 2;
          for (int64_t ow = lo; ow < hi; ++ow)
            c[2 * ow] = row[ow * s.sW + offset];
        }
      }
    }
    p += ow1 - ow0;
  }
}

// The byte quads take their columns in the order kernel tap, input channel
// (k = (ky kW + kx) C4 + i, C4 the group's input channels rounded up to
// four, the others of value 0 with zero weights), so that a quad holds four
// input channels at one tap: the sums are exact in any order.

/// The input channels of a group rounded up to whole quads.
int64_t quadChannels(const ConvShape& s) { return (s.CinG + 3) / 4 * 4; }

/// Four bytes of four rows at pAt, as codes (x + 128), one quad of a
/// position: pTo[4 q + c] = pRows[c][pAt + q * pStride] + 128 for q in
/// [0, pCount).
void quadRows(const int8_t* const (&pRows)[4], int64_t pAt, int64_t pStride, int64_t pCount,
              uint8_t* pTo) {
  int64_t q = 0;
  if (pStride == 1) {
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    for (; q + 16 <= pCount; q += 16) {
      const __m128i a = _mm_xor_si128(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(pRows[0] + pAt + q)), flip);
      const __m128i b = _mm_xor_si128(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(pRows[1] + pAt + q)), flip);
      const __m128i c = _mm_xor_si128(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(pRows[2] + pAt + q)), flip);
      const __m128i d = _mm_xor_si128(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(pRows[3] + pAt + q)), flip);
      const __m128i abLow = _mm_unpacklo_epi8(a, b), abHigh = _mm_unpackhi_epi8(a, b);
      const __m128i cdLow = _mm_unpacklo_epi8(c, d), cdHigh = _mm_unpackhi_epi8(c, d);
      __m128i* to = reinterpret_cast<__m128i*>(pTo + 4 * q);
      _mm_storeu_si128(to, _mm_unpacklo_epi16(abLow, cdLow));
      _mm_storeu_si128(to + 1, _mm_unpackhi_epi16(abLow, cdLow));
      _mm_storeu_si128(to + 2, _mm_unpacklo_epi16(abHigh, cdHigh));
      _mm_storeu_si128(to + 3, _mm_unpackhi_epi16(abHigh, cdHigh));
    }
  }
  for (; q < pCount; ++q) {
    const int64_t at = pAt + q * pStride;
    const uint32_t v = uint32_t(uint8_t(pRows[0][at])) | uint32_t(uint8_t(pRows[1][at])) << 8 |
                       uint32_t(uint8_t(pRows[2][at])) << 16 |
                       uint32_t(uint8_t(pRows[3][at])) << 24;
    const uint32_t code = v ^ 0x80808080u;
    std::memcpy(pTo + 4 * q, &code, 4);
  }
}

/// The byte quads of the tile of positions [pP0, pP0 + pCount) of image n
/// and group g: the code of every value the tile reads (of the zero point
/// pZx where it reads padding), and the code of 0 for the channels past
/// the group's. pZeros: Win values 0.
void byteColumns(const int8_t* pX, const ConvShape& s, int64_t n, int64_t g, int64_t pP0,
                 int64_t pCount, int32_t pZx, const int8_t* pZeros, uint8_t* pCols) {
  const int64_t C4 = quadChannels(s), taps = s.kH * s.kW, quads = taps * C4 / 4;
  std::fill(pCols, pCols + quads * 4 * kIntTile, static_cast<uint8_t>(pZx + 128));
  if (C4 != s.CinG)
    for (int64_t t = 0; t < taps; ++t) {
      uint8_t* last = pCols + ((t + 1) * C4 / 4 - 1) * kIntTile * 4;
      for (int64_t p = 0; p < kIntTile; ++p)
        for (int64_t c = s.CinG % 4; c < 4; ++c)
          last[p * 4 + c] = 128;
    }
  const int64_t plane = s.Hin * s.Win;
  const int8_t* image = pX + (n * s.Cin + g * s.CinG) * plane;
  const int8_t* rows[4];
  if (s.kH == 1 && s.kW == 1 && s.sH == 1 && s.sW == 1 && s.padTop == 0 && s.padLeft == 0 &&
      s.Hout == s.Hin && s.Wout == s.Win) {
    // A pointwise convolution: the tile's columns are the input's channels
    // at the tile's positions.
    for (int64_t i0 = 0; i0 < s.CinG; i0 += 4) {
      uint8_t* to = pCols + (i0 / 4) * kIntTile * 4;
      if (i0 + 4 <= s.CinG) {
        for (int64_t c = 0; c < 4; ++c)
          rows[c] = image + (i0 + c) * plane;
        quadRows(rows, pP0, 1, pCount, to);
        continue;
      }
      for (int64_t p = 0; p < pCount; ++p)
        for (int64_t c = 0; c < s.CinG - i0; ++c)
          to[p * 4 + c] = static_cast<uint8_t>(image[(i0 + c) * plane + pP0 + p] + 128);
    }
    return;
  }
  // Row segment by row segment of the output.
  for (int64_t p = pP0; p < pP0 + pCount;) {
    const int64_t oh = p / s.Wout, ow0 = p % s.Wout;
    const int64_t ow1 = std::min(s.Wout, ow0 + (pP0 + pCount - p));
    for (int64_t ky = 0; ky < s.kH; ++ky) {
      const int64_t ih = oh * s.sH - s.padTop + ky * s.dilation;
      if (ih < 0 || ih >= s.Hin)
        continue;
      for (int64_t kx = 0; kx < s.kW; ++kx) {
        const int64_t offset = kx * s.dilation - s.padLeft;
        int64_t lo = 0, hi = 0;
        validColumns(offset, s.sW, s.Win, s.Wout, lo, hi);
        lo = std::max(lo, ow0);
        hi = std::min(hi, ow1);
        if (hi <= lo)
          continue;
        const int64_t t = ky * s.kW + kx;
        for (int64_t i0 = 0; i0 < s.CinG; i0 += 4) {
          for (int64_t c = 0; c < 4; ++c)
            rows[c] = i0 + c < s.CinG ? image + (i0 + c) * plane + ih * s.Win : pZeros;
          uint8_t* to = pCols + ((t * C4 + i0) / 4 * kIntTile + (p - pP0) - ow0 + lo) * 4;
          quadRows(rows, lo * s.sW + offset, s.sW, hi - lo, to);
        }
      }
    }
    p += ow1 - ow0;
  }
}

/// The spans of the byte blocks of a convolution whose weights are the
/// channels' zero points outside one run of input quads per block of
/// kIntChannels channels (a grouped convolution made dense, whose channels
/// read one group of the inputs): block b's sums are those over quads
/// [lo, hi) (from each channel's starting value over them, -128 times the
/// sum of its weights there) plus its zero point times the input sums
/// outside them. Integer sums, exact in 32 bits either way (each term is a
/// sum of fewer than 2^17 products of at most 2^14), so the same values.
/// In the pack after the starting values: each channel's starting value
/// over its span, each block's span (lo, hi), and whether the spans are
/// taken (they save at least a quarter of the products, counting the input
/// sums over a span that the block before did not share).
struct BlockSpans {
  const int32_t* base;   ///< the channels' starting values over their spans
  const int32_t* spans;  ///< (lo, hi) a block
  bool sparse;

  BlockSpans(const int32_t* pAt, int64_t pChannels, int64_t pBlocks)
      : base(pAt), spans(pAt + pChannels), sparse(spans[2 * pBlocks] != 0) {}
  const int32_t* span(int64_t pBlock) const { return spans + 2 * pBlock; }
};

/// Fills the spans' part of the pack at pAt (see BlockSpans) from the byte
/// quads pBytes (pQuads a channel, pC4 columns a tap) and the output
/// channels' weight zero points pZw: a block's span is the least run of
/// quads outside which each of its channels' weights equal its zero point
/// (the columns that only fill a quad, whose weights are 0 and values 0,
/// add nothing either way).
void planBlockSpans(const ConvShape& s, int64_t pQuads, int64_t pC4, int64_t pBlocks,
                    const int64_t* pZw, const int8_t* pBytes, int32_t* pAt) {
  const int64_t channels = s.group * pBlocks * kIntChannels;
  int32_t* base = pAt;
  int32_t* spans = pAt + channels;
  int64_t dense = 0, sparse = 0;
  for (int64_t g = 0; g < s.group; ++g) {
    int64_t lastLo = -1, lastHi = -1;
    for (int64_t b = 0; b < pBlocks; ++b) {
      int64_t lo = pQuads, hi = 0;
      for (int64_t k = 0; k < kIntChannels && b * kIntChannels + k < s.CoutG; ++k) {
        const int64_t c = (g * pBlocks + b) * kIntChannels + k;
        const int64_t zw = pZw[g * s.CoutG + b * kIntChannels + k];
        for (int64_t j = 0; j < pQuads; ++j)
          for (int64_t l = 0; l < 4; ++l) {
            const int64_t column = j * 4 + l;
            if (column % pC4 < s.CinG && pBytes[c * pQuads * 4 + column] != zw) {
              lo = std::min(lo, j);
              hi = std::max(hi, j + 1);
            }
          }
      }
      if (hi <= lo)
        lo = hi = 0;
      const int64_t block = g * pBlocks + b;
      spans[2 * block] = static_cast<int32_t>(lo);
      spans[2 * block + 1] = static_cast<int32_t>(hi);
      for (int64_t k = 0; k < kIntChannels; ++k) {
        const int64_t c = block * kIntChannels + k;
        int32_t sum = 0;
        for (int64_t j = lo * 4; j < hi * 4; ++j)
          sum += pBytes[c * pQuads * 4 + j];
        base[c] = -128 * sum;
      }
      dense += pQuads;
      if (lo == 0 && hi == pQuads) {
        sparse += pQuads;
      } else {
        sparse += hi - lo;
        if (lo != lastLo || hi != lastHi)
          sparse += hi - lo;
      }
      lastLo = lo;
      lastHi = hi;
    }
  }
  spans[2 * channels / kIntChannels] = 4 * sparse <= 3 * dense ? 1 : 0;
}

/// pAcc[p] += pZ pOutside[p] over a tile's positions, in 32 bits (the sums
/// it completes fit them; a step between may wrap).
__attribute__((target("avx512f"))) void addScaledVnni(int32_t* pAcc, const int32_t* pOutside,
                                                      int32_t pZ) {
  if (pZ == 0)
    return;
  const __m512i z = _mm512_set1_epi32(pZ);
  for (int64_t p = 0; p < kIntTile; p += 16) {
    const __m512i a = _mm512_loadu_si512(pAcc + p);
    const __m512i o = _mm512_loadu_si512(pOutside + p);
    _mm512_storeu_si512(pAcc + p, _mm512_add_epi32(a, _mm512_mullo_epi32(o, z)));
  }
}

/// The first values of row pFrom (pCount of them, pLeft columns into its
/// padded row) split by stride 2 into the phase rows at pTo (see
/// splitRow), sixteen at a time: the number of values done.
__attribute__((target("ssse3"))) int64_t splitRowBy2(const int8_t* pFrom, int64_t pCount,
                                                    int64_t pLeft, int8_t* pTo, int64_t pPhase) {
  const __m128i split = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  int64_t i = 0;
  for (; i + 16 <= pCount; i += 16) {
    // The values at even and odd places apart.
    const __m128i v =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pFrom + i)), split);
    const int64_t j = pLeft + i;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pTo + (j % 2) * pPhase + j / 2), v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pTo + ((j + 1) % 2) * pPhase + (j + 1) / 2),
                     _mm_unpackhi_epi64(v, v));
  }
  return i;
}

/// Row pFrom of pCount values, which begins pLeft columns into its padded
/// row, split by stride pStride into the phase rows at pTo (phase c's row
/// pPhase values after phase c - 1's): padded column j goes to phase j %
/// pStride, at j / pStride.
void splitRow(const int8_t* pFrom, int64_t pCount, int64_t pLeft, int64_t pStride, int8_t* pTo,
              int64_t pPhase) {
  if (pStride == 1) {
    std::memcpy(pTo + pLeft, pFrom, static_cast<size_t>(pCount));
    return;
  }
  static const bool s_Ssse3 = __builtin_cpu_supports("ssse3");
  int64_t i = 0;
  if (pStride == 2 && s_Ssse3 && useAvx2())
    i = splitRowBy2(pFrom, pCount, pLeft, pTo, pPhase);
  // Phase and place of padded column j, stepped (no division a value).
  int64_t phase = (pLeft + i) % pStride, at = (pLeft + i) / pStride;
  for (; i < pCount; ++i) {
    pTo[phase * pPhase + at] = pFrom[i];
    if (++phase == pStride) {
      phase = 0;
      ++at;
    }
  }
}

/// The int8 convolution of int8 codes whose sums fit the accumulators, in
/// the kernel that the shape and the processor take: a depthwise one
/// channel by channel, one of few positions column by column, the others
/// by tiles of positions (VNNI blocks where AVX-512 runs, pairs of codes
/// otherwise). Each step reads the plan that the constructor and planRows
/// make.
template <typename Y>
struct Int8Convolution {
  Int8Convolution(const Tensor& pX_, const Tensor& pW_, Tensor& pY_, const ConvShape& s_,
                  const IntegerConv& q_, uint32_t pTarget_, WeightPacks* pPacks_)
      : pX(pX_), pW(pW_), pY(pY_), s(s_), q(q_), pTarget(pTarget_), pPacks(pPacks_) {}

  void run() {
    planRows();
    if (s.CinG == 1 && s.CoutG == 1 &&
        s_Int8Kernel.load(std::memory_order_relaxed) != kInt8ElementLoop) {
      depthwise();
      return;
    }
    if (positions < kIntGroup) {
      fewPositions();
      return;
    }
    tiles();
  }

  const Tensor& pX;
  const Tensor& pW;
  Tensor& pY;
  const ConvShape& s;
  const IntegerConv& q;
  uint32_t pTarget;
  WeightPacks* pPacks;
  const bool singleRounding = s.depthwise && pTarget != kTargetLite && pTarget != kTargetV2;
  const float down = 1.0f / std::ldexp(1.0f, q.e);
  const int64_t K = s.CinG * s.kH * s.kW;
  const int64_t positions = s.Hout * s.Wout;
  const int8_t* x = elements<int8_t>(pX);
  const int8_t* w = elements<int8_t>(pW);
  Y* y = elements<Y>(pY);
  const int16_t zx = static_cast<int16_t>(q.qx.zeroPoint);
  // The weights of each group's channels as 16-bit values, padded with zero
  // channels to whole register blocks.
  const int64_t blocks = (s.CoutG + kIntChannels - 1) / kIntChannels;
  const int64_t pairs = (K + 1) / 2;
  std::vector<IntegerConv::Row> rows;
  std::vector<int64_t> zw = std::vector<int64_t>(static_cast<size_t>(s.Cout));
  bool anyZw = false;
  std::vector<int16_t> own;

  /// Each channel's requantisation and weight zero point.
  void planRows() {
  rows.reserve(static_cast<size_t>(s.Cout));
  // The largest accumulator and input sum: K products and codes of at most
  // 2^14 and 2^7 in magnitude.
  const int64_t bound = K << 14;
  for (int64_t oc = 0; oc < s.Cout; ++oc) {
    rows.push_back(q.row(oc, s.Cout, pW, q.e, oc > 0 ? &rows[0] : nullptr));
    zw[oc] = q.qw.zeroPoint(oc);
    anyZw = anyZw || zw[oc] != 0;
    if constexpr (std::is_same<Y, int8_t>::value)
      planBoundedRow(rows[oc], bound, zw[oc], singleRounding, down, q.bias[oc]);
  }
  }

  void widen(std::vector<int16_t>& pOut) const {
    pOut.assign(static_cast<size_t>(s.group * blocks * kIntChannels * pairs * 2), 0);
    for (int64_t g = 0; g < s.group; ++g)
      for (int64_t ocl = 0; ocl < s.CoutG; ++ocl)
        for (int64_t k = 0; k < K; ++k)
          pOut[static_cast<size_t>((g * blocks * kIntChannels + ocl) * pairs * 2 + k)] =
              w[(g * s.CoutG + ocl) * K + k];
  }

  // The sums of one output element, the requantised value stored.
  void store(int64_t pN, int64_t pOc, int64_t pPosition, int64_t pP, int64_t pQ) const {
    const int64_t z = zw[pOc];
    int64_t h;
    if (z == 0)
      h = static_cast<int64_t>(roundEven(static_cast<float>(pP) * down));
    else if (singleRounding)
      h = static_cast<int64_t>(roundEven(static_cast<float>(pP - z * pQ) * down));
    else
      h = static_cast<int64_t>(roundEven(static_cast<float>(pP) * down)) -
          static_cast<int64_t>(roundEven(static_cast<float>(pQ) * down)) * z;
    y[(pN * s.Cout + pOc) * positions + pPosition] = storeInteger<Y>(rows[pOc](h + q.bias[pOc]));
  }

  /// The weights widened: a kept module keeps them for its later runs, as
  /// the float blocks; otherwise a copy of this run's own.
  const int16_t* widened() {
    if (pPacks && pPacks->hasValues(pW.data))
      return pPacks
          ->get16(pW.data, w, {-3, s.Cout, s.CinG, s.kH, s.kW, s.group, kIntChannels},
                  [this](std::vector<int16_t>& pOut) { widen(pOut); },
                  true)
          .data();
    widen(own);
    return own.data();
  }

  /// One input channel a group (a depthwise convolution).
  void depthwise() {
  // One input channel a group (a depthwise convolution): each channel's
  // sums straight from its plane, a row of output positions at a time,
  // the taps that read padding counting its zero point as the tiles do.
  // The input sums only where the channel's weight zero point reads them.
  const int64_t taps = s.kH * s.kW;
  const DepthwiseTap tap = useAvx2() ? &depthwiseTapAvx2 : &depthwiseTapPlain;
  const int64_t Wp = s.Win + s.padLeft + s.padRight, Hp = s.Hin + s.padTop + s.padBottom;
  if ((s.Wout - 1) * s.sW + (s.kW - 1) * s.dilation < Wp &&
      (s.Hout - 1) * s.sH + (s.kH - 1) * s.dilation < Hp) {
    // Where every tap of every output reads inside the padded plane: on
    // a copy of the plane with its padding written out as its zero
    // point, split by the strides into sH x sW phase planes (phase (r, c)
    // holds the padded plane's rows r, r + sH, ... and columns c, c + sW,
    // ...; at stride 1 the padded plane itself), so that tap (ky, kx) of
    // output (oh, ow) reads element (oh, ow) of its phase plane, moved by
    // ky d / sH rows and kx d / sW columns. The sums over the grid of
    // Hout rows of Wq positions (the columns past Wout are dropped),
    // kGridLanes positions at a time over every tap, the same terms as
    // the rows below.
    const int64_t Hq = (Hp + s.sH - 1) / s.sH, Wq = (Wp + s.sW - 1) / s.sW;
    const int64_t phase = Hq * Wq;
    const int64_t grid = s.Hout * Wq;
    const int64_t lanes = (grid + kGridLanes - 1) / kGridLanes * kGridLanes;
    std::vector<int64_t> offsets(static_cast<size_t>(taps));
    std::vector<int32_t> weights(static_cast<size_t>(taps));
    int64_t last = 0;
    for (int64_t ky = 0; ky < s.kH; ++ky)
      for (int64_t kx = 0; kx < s.kW; ++kx) {
        const int64_t dy = ky * s.dilation, dx = kx * s.dilation;
        const int64_t at =
            ((dy % s.sH) * s.sW + dx % s.sW) * phase + (dy / s.sH) * Wq + dx / s.sW;
        offsets[ky * s.kW + kx] = at;
        last = std::max(last, at);
      }
    // The last run of lanes reads up to kGridLanes values past the grid's
    // last tap.
    std::vector<int8_t> planes(
        static_cast<size_t>(std::max(s.sH * s.sW * phase, last + lanes) + kGridLanes),
        static_cast<int8_t>(zx));
    std::vector<int32_t> P(static_cast<size_t>(lanes)), Q(static_cast<size_t>(lanes));
    const auto sumGrid = useAvx2() ? &depthwiseGridAvx2 : &depthwiseGridPlain;
    for (int64_t n = 0; n < s.N; ++n)
      for (int64_t oc = 0; oc < s.Cout; ++oc) {
        const int8_t* plane = x + (n * s.Cin + oc) * s.Hin * s.Win;
        for (int64_t ih = 0; ih < s.Hin; ++ih) {
          const int64_t r = ih + s.padTop;
          splitRow(plane + ih * s.Win, s.Win, s.padLeft, s.sW,
                   planes.data() + (r % s.sH) * s.sW * phase + (r / s.sH) * Wq, phase);
        }
        for (int64_t t = 0; t < taps; ++t)
          weights[t] = w[oc * taps + t];
        sumGrid(planes.data(), offsets.data(), weights.data(), taps, grid, P.data(),
                zw[oc] != 0 ? Q.data() : nullptr);
        if (!requantiseRows<Y>(P.data(), Q.data(), s.Hout, s.Wout, Wq, zw[oc], singleRounding,
                               down, q.bias[oc], rows[oc], y + (n * s.Cout + oc) * positions,
                               s.Wout))
          for (int64_t oh = 0; oh < s.Hout; ++oh)
            for (int64_t ow = 0; ow < s.Wout; ++ow)
              store(n, oc, oh * s.Wout + ow, P[oh * Wq + ow], anyZw ? Q[oh * Wq + ow] : 0);
      }
    return;
  }
  std::vector<int32_t> P(static_cast<size_t>(s.Wout)), Q(static_cast<size_t>(s.Wout));
  // The output columns [lo, hi) that kernel column kx reads inside the
  // input (the same for every row).
  std::vector<int64_t> columns(static_cast<size_t>(2 * s.kW));
  for (int64_t kx = 0; kx < s.kW; ++kx) {
    int64_t lo = 0, hi = 0;
    validColumns(kx * s.dilation - s.padLeft, s.sW, s.Win, s.Wout, lo, hi);
    lo = std::min(lo, s.Wout);
    columns[2 * kx] = lo;
    columns[2 * kx + 1] = std::max(lo, std::min(hi, s.Wout));
  }
  for (int64_t n = 0; n < s.N; ++n)
    for (int64_t oc = 0; oc < s.Cout; ++oc) {
      const int8_t* plane = x + (n * s.Cin + oc) * s.Hin * s.Win;
      const int8_t* wc = w + oc * taps;
      int32_t* const sums = zw[oc] != 0 ? Q.data() : nullptr;
      for (int64_t oh = 0; oh < s.Hout; ++oh) {
        std::fill(P.begin(), P.end(), 0);
        std::fill(Q.begin(), Q.end(), 0);
        for (int64_t ky = 0; ky < s.kH; ++ky) {
          const int64_t ih = oh * s.sH - s.padTop + ky * s.dilation;
          const bool inside = ih >= 0 && ih < s.Hin;
          for (int64_t kx = 0; kx < s.kW; ++kx) {
            const int32_t wv = wc[ky * s.kW + kx];
            const int64_t offset = kx * s.dilation - s.padLeft;
            const int64_t lo = inside ? columns[2 * kx] : 0;
            const int64_t hi = inside ? columns[2 * kx + 1] : 0;
            for (int64_t ow = 0; ow < lo; ++ow) {
              P[ow] += zx * wv;
              Q[ow] += zx;
            }
            if (hi > lo)
              tap(P.data(), sums, plane + ih * s.Win + offset, lo, hi, s.sW, wv);
            for (int64_t ow = hi; ow < s.Wout; ++ow) {
              P[ow] += zx * wv;
              Q[ow] += zx;
            }
          }
        }
        const int64_t first = oh * s.Wout;
        if (!requantiseRows<Y>(P.data(), Q.data(), 1, s.Wout, 0, zw[oc], singleRounding, down,
                               q.bias[oc], rows[oc], y + (n * s.Cout + oc) * positions + first,
                               0))
          for (int64_t ow = 0; ow < s.Wout; ++ow)
            store(n, oc, first + ow, P[ow], anyZw ? Q[ow] : 0);
      }
    }
  }

  /// Few positions (a fully connected layer).
  void fewPositions() {
  const int16_t* weightData = widened();
  // Few positions (a fully connected layer): one column at a time, each
  // channel's sum as one product of two rows.
  const IntDot dot = intDot();
  std::vector<int16_t> col(static_cast<size_t>(K));
  for (int64_t n = 0; n < s.N; ++n)
    for (int64_t g = 0; g < s.group; ++g)
      for (int64_t p = 0; p < positions; ++p) {
        const int64_t oh = p / s.Wout, ow = p % s.Wout;
        int64_t Q = 0;
        for (int64_t i = 0; i < s.CinG; ++i)
          for (int64_t ky = 0; ky < s.kH; ++ky)
            for (int64_t kx = 0; kx < s.kW; ++kx) {
              const int64_t ih = oh * s.sH - s.padTop + ky * s.dilation;
              const int64_t iw = ow * s.sW - s.padLeft + kx * s.dilation;
              const int16_t v = ih >= 0 && ih < s.Hin && iw >= 0 && iw < s.Win
                                    ? x[((n * s.Cin + g * s.CinG + i) * s.Hin + ih) * s.Win + iw]
                                    : zx;
              col[(i * s.kH + ky) * s.kW + kx] = v;
              Q += v;
            }
        for (int64_t ocl = 0; ocl < s.CoutG; ++ocl)
          store(n, g * s.CoutG + ocl, p,
                dot(weightData + (g * blocks * kIntChannels + ocl) * pairs * 2, col.data(), K),
                Q);
      }
  }

  /// Tiles of positions: VNNI blocks where AVX-512 runs, pairs of codes otherwise.
  void tiles() {
  // The plain blocks requantise their rows without AVX2, as a processor
  // without it does.
  const bool rowWise = s_Int8Kernel.load(std::memory_order_relaxed) != kInt8ElementLoop;
  std::vector<int32_t> acc(static_cast<size_t>(kIntChannels * kIntTile));
  alignas(64) int32_t Q[kIntTile]; // |Q| < 2^17 x 2^7
  // The requantised rows of block b's channels from acc.
  auto requantiseBlock = [&](int64_t n, int64_t g, int64_t b, int64_t p0, int64_t count,
                             const int32_t* pQ) {
    for (int64_t c = 0; c < kIntChannels; ++c) {
      const int64_t ocl = b * kIntChannels + c;
      if (ocl >= s.CoutG)
        break;
      const int64_t oc = g * s.CoutG + ocl;
      const int32_t* P = acc.data() + c * kIntTile;
      if (!rowWise ||
          !requantiseRows<Y>(P, pQ, 1, count, 0, zw[oc], singleRounding, down, q.bias[oc],
                             rows[oc], y + (n * s.Cout + oc) * positions + p0, 0))
        for (int64_t p = 0; p < count; ++p)
          store(n, oc, p0 + p, P[p], anyZw ? pQ[p] : 0);
    }
  };
  if (useAvx512()) {
    // Each channel's weights as quads of bytes (a block's channels
    // kIntChannels apart, zero channels past the group's last), and after
    // all of them every such channel's starting value, -128 times the sum of
    // its weights; then the block spans (below); kept by a kept module as
    // the 16-bit blocks are.
    const int64_t C4 = quadChannels(s), taps = s.kH * s.kW;
    const int64_t quads = taps * C4 / 4;
    const int64_t channels = s.group * blocks * kIntChannels;
    const int64_t spanCount = s.group * blocks;
    auto pack = [&](std::vector<int16_t>& pOut) {
      const int64_t bytesOf = channels * quads * 4 + channels * 8 + spanCount * 8 + 8;
      pOut.assign(static_cast<size_t>(bytesOf / 2), 0);
      int8_t* bytes = reinterpret_cast<int8_t*>(pOut.data());
      int32_t* base = reinterpret_cast<int32_t*>(bytes + channels * quads * 4);
      for (int64_t g = 0; g < s.group; ++g)
        for (int64_t ocl = 0; ocl < s.CoutG; ++ocl) {
          const int8_t* from = w + (g * s.CoutG + ocl) * K;
          const int64_t c = g * blocks * kIntChannels + ocl;
          int32_t sum = 0;
          for (int64_t i = 0; i < s.CinG; ++i)
            for (int64_t t = 0; t < taps; ++t) {
              bytes[c * quads * 4 + t * C4 + i] = from[i * taps + t];
              sum += from[i * taps + t];
            }
          base[c] = -128 * sum;
        }
      planBlockSpans(s, quads, C4, blocks, zw.data(), bytes, base + channels);
    };
    std::vector<int16_t> ownBytes;
    const int16_t* packed = nullptr;
    if (pPacks && pPacks->hasValues(pW.data)) {
      packed =
          pPacks->get16(pW.data, w, {-4, s.Cout, s.CinG, s.kH, s.kW, s.group, kIntChannels}, pack,
                      true)
              .data();
    } else {
      pack(ownBytes);
      packed = ownBytes.data();
    }
    const int8_t* bytes = reinterpret_cast<const int8_t*>(packed);
    const int32_t* base = reinterpret_cast<const int32_t*>(bytes + channels * quads * 4);
    const BlockSpans spans(base + channels, channels, spanCount);
    std::vector<uint8_t> cols(static_cast<size_t>(quads * 4 * kIntTile));
    const std::vector<int8_t> zeros(static_cast<size_t>(s.Win), 0);
    alignas(64) int32_t outside[kIntTile]; // the input sums outside a span
    for (int64_t n = 0; n < s.N; ++n)
      for (int64_t g = 0; g < s.group; ++g)
        for (int64_t p0 = 0; p0 < positions; p0 += kIntTile) {
          const int64_t count = std::min(kIntTile, positions - p0);
          byteColumns(x, s, n, g, p0, count, zx, zeros.data(), cols.data());
          if (anyZw)
            intInputSumsVnni(cols.data(), quads, Q);
          int64_t outsideOf = -1; // the span whose sums outside are in outside
          for (int64_t b = 0; b < blocks; ++b) {
            const int64_t c = (g * blocks + b) * kIntChannels;
            const int32_t* span = spans.span(g * blocks + b);
            if (!spans.sparse || (span[0] == 0 && span[1] == quads)) {
              intBlockVnni(cols.data(), quads, bytes + c * quads * 4, quads, base + c, acc.data());
            } else {
              // Outside its span every weight of the block's channels is the
              // channel's zero point: the sums over the span, and that zero
              // point times the input sums outside it.
              intBlockVnni(cols.data() + span[0] * kIntTile * 4, span[1] - span[0],
                           bytes + c * quads * 4 + span[0] * 4, quads, spans.base + c, acc.data());
              if (anyZw) {
                if (outsideOf < 0 || spans.span(outsideOf)[0] != span[0] ||
                    spans.span(outsideOf)[1] != span[1]) {
                  intInputSumsVnni(cols.data() + span[0] * kIntTile * 4, span[1] - span[0],
                                   outside);
                  for (int64_t p = 0; p < kIntTile; ++p)
                    outside[p] = Q[p] - outside[p];
                  outsideOf = g * blocks + b;
                }
                for (int64_t k = 0; k < kIntChannels && b * kIntChannels + k < s.CoutG; ++k)
                  addScaledVnni(acc.data() + k * kIntTile, outside,
                                static_cast<int32_t>(zw[g * s.CoutG + b * kIntChannels + k]));
              }
            }
            requantiseBlock(n, g, b, p0, count, Q);
          }
        }
    return;
  }
  const int16_t* weightData = widened();
  std::vector<int16_t> cols(static_cast<size_t>(pairs * 2 * kIntTile));
  const IntBlock block = intBlock();
  // Each block's span of column pairs whose weights are not "nothing" (a
  // group convolution laid out as a dense one, with zero weights outside
  // its groups, reads its own columns only). A weight code of 0 adds
  // nothing to the sums. So does a code equal to the channel's weight zero
  // point z once the block's input sums are taken over the span as well,
  // where the requantisation reads P - z Q alone: one rounding of it, or no
  // rounding (a bias shift of 0) of sums that floats hold exactly. An empty
  // span sums to zero.
  const bool spanByZero = K <= 1024 && (down == 1.0f || singleRounding);
  struct Span {
    int64_t first = 0, last = 0;
    bool ownSums = false; ///< the block's input sums over the span
  };
  std::vector<Span> spans(static_cast<size_t>(s.group * blocks));
  for (int64_t g = 0; g < s.group; ++g)
    for (int64_t b = 0; b < blocks; ++b) {
      const int16_t* base = weightData + (g * blocks + b) * kIntChannels * pairs * 2;
      int64_t first = pairs, last = 0;
      bool byZero = false;
      for (int64_t c = 0; c < kIntChannels && b * kIntChannels + c < s.CoutG; ++c) {
        const int64_t z = spanByZero ? zw[g * s.CoutG + b * kIntChannels + c] : 0;
        byZero = byZero || z != 0;
        const int16_t* row = base + c * pairs * 2;
        auto nothing = [&](int64_t pJ) {
          // The partner of an odd last column reads 0, whatever its weight.
          return row[2 * pJ] == z && (2 * pJ + 1 >= K || row[2 * pJ + 1] == z);
        };
        // Whole pairs of pairs compared at once (four weights, 64 bits),
        // then one pair at a time.
        const uint64_t four = 0x0001000100010001ull * static_cast<uint16_t>(z);
        const int64_t whole = K / 2; // pairs whose partner is a weight
        auto fourNothing = [&](int64_t pJ) {
          uint64_t v;
          std::memcpy(&v, row + 2 * pJ, 8);
          return v == four;
        };
        int64_t lo = 0, hi = pairs;
        while (lo + 2 <= std::min(first, whole) && fourNothing(lo))
          lo += 2;
        while (lo < first && nothing(lo))
          ++lo;
        while (hi > std::max(last, lo) && hi > whole && nothing(hi - 1))
          --hi;
        while (hi - 2 >= std::max(last, lo) && fourNothing(hi - 2))
          hi -= 2;
        while (hi > std::max(last, lo) && nothing(hi - 1))
          --hi;
        if (lo < hi) {
          first = std::min(first, lo);
          last = std::max(last, hi);
        }
      }
      Span& span = spans[static_cast<size_t>(g * blocks + b)];
      if (first < last) {
        span.first = first;
        span.last = last;
      }
      span.ownSums = byZero && (span.first != 0 || span.last != pairs);
    }
  alignas(64) int32_t spanQ[kIntTile];
  bool needWholeSums = false;
  for (const Span& span : spans)
    needWholeSums = needWholeSums || !span.ownSums;
  for (int64_t n = 0; n < s.N; ++n)
    for (int64_t g = 0; g < s.group; ++g)
      for (int64_t p0 = 0; p0 < positions; p0 += kIntTile) {
        const int64_t count = std::min(kIntTile, positions - p0);
        intColumns(x, s, n, g, p0, count, K, zx, cols.data());
        // The tile's input sums, for the blocks that read every column.
        if (anyZw && needWholeSums)
          intPairSums(cols.data(), 0, pairs, Q);
        int64_t sumsFirst = -1, sumsLast = -1; // the span of spanQ
        for (int64_t b = 0; b < blocks; ++b) {
          const Span& span = spans[static_cast<size_t>(g * blocks + b)];
          block(cols.data() + span.first * kIntTile * 2, span.last - span.first,
                weightData + (g * blocks + b) * kIntChannels * pairs * 2 + span.first * 2, pairs,
                acc.data());
          if (span.ownSums && (span.first != sumsFirst || span.last != sumsLast)) {
            // The blocks of one group share their span: its sums are made once.
            intPairSums(cols.data(), span.first, span.last, spanQ);
            sumsFirst = span.first;
            sumsLast = span.last;
          }
          requantiseBlock(n, g, b, p0, count, span.ownSums ? spanQ : Q);
        }
      }
  }
};

template <typename Y>
void convInt8(const Tensor& pX, const Tensor& pW, Tensor& pY, const ConvShape& s,
              const IntegerConv& q, uint32_t pTarget, WeightPacks* pPacks) {
  Int8Convolution<Y>(pX, pW, pY, s, q, pTarget, pPacks).run();
}

} // namespace

void interp::scaleInt8Codes(const int8_t* pX, int8_t* pY, int64_t pCount, int16_t pWeight,
                            int32_t pBias, int32_t pZeroPoint, float pFactor) {
  // pWeight x has at most 23 bits: its float is exact, so the row's sum
  // shifted by 2^0 and rounded is pWeight x itself, and h = pBias + pWeight x.
  IntegerConv::Row row;
  row.zeroPoint = pZeroPoint;
  row.factor = NpuFactor(pFactor);
  planBoundedRow(row, std::abs(int64_t(pWeight)) * 128, 0, false, 1.0f, pBias);
  constexpr int64_t kChunk = 256;
  int32_t P[kChunk];
  for (int64_t i0 = 0; i0 < pCount; i0 += kChunk) {
    const int64_t n = std::min(kChunk, pCount - i0);
    for (int64_t i = 0; i < n; ++i)
      P[i] = pWeight * static_cast<int32_t>(pX[i0 + i]);
    if (!requantiseRows<int8_t>(P, nullptr, 1, n, 0, 0, false, 1.0f, pBias, row, pY + i0, 0))
      for (int64_t i = 0; i < n; ++i)
        pY[i0 + i] = saturate<int8_t>(npuMultiplyAdd(int64_t(pBias) + P[i], pZeroPoint, row.factor));
  }
}

template <typename X, typename Y>
void conv::convInteger(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY,
                       const ConvShape& s, float pWeightScale, uint32_t pTarget,
                       WeightPacks* pPacks) {
  IntegerConv q;
  q.prepare<X>("Conv", pX, pW, pB, pY, s, pWeightScale, true, true, pPacks);
  if constexpr (std::is_same<X, int8_t>::value) {
    if (intSumsFit(s, q.qx.zeroPoint)) {
      convInt8<Y>(pX, pW, pY, s, q, pTarget, pPacks);
      return;
    }
  }
  const bool singleRounding =
      s.depthwise && pTarget != kTargetLite && pTarget != kTargetV2;
  const float down = 1.0f / std::ldexp(1.0f, q.e);
  const int64_t perChannel = s.weightsPerChannel();
  const X* x = elements<X>(pX);
  const X* w = elements<X>(pW);
  Y* y = elements<Y>(pY);
  const int64_t zx = q.qx.zeroPoint;
  std::vector<int64_t> P(static_cast<size_t>(s.Wout)), Q(static_cast<size_t>(s.Wout));
  for (int64_t n = 0; n < s.N; ++n)
    for (int64_t g = 0; g < s.group; ++g)
      for (int64_t ocl = 0; ocl < s.CoutG; ++ocl) {
        const int64_t oc = g * s.CoutG + ocl;
        const X* wc = w + oc * perChannel;
        const int64_t zw = q.qw.zeroPoint(oc);
        for (int64_t oh = 0; oh < s.Hout; ++oh) {
          std::fill(P.begin(), P.end(), 0);
          std::fill(Q.begin(), Q.end(), 0);
          for (int64_t ky = 0; ky < s.kH; ++ky) {
            const int64_t ih = oh * s.sH - s.padTop + ky * s.dilation;
            const bool rowInside = ih >= 0 && ih < s.Hin;
            for (int64_t kx = 0; kx < s.kW; ++kx) {
              const int64_t offset = kx * s.dilation - s.padLeft;
              int64_t lo = 0, hi = 0;
              if (rowInside)
                validColumns(offset, s.sW, s.Win, s.Wout, lo, hi);
              // Positions outside the input count as inputs of value zx.
              int64_t tapSum = 0;
              for (int64_t i = 0; i < s.CinG; ++i) {
                const int64_t wv = wc[(i * s.kH + ky) * s.kW + kx];
                tapSum += wv;
                if (hi > lo) {
                  const X* row = x + ((n * s.Cin + g * s.CinG + i) * s.Hin + ih) * s.Win + offset;
                  for (int64_t ow = lo; ow < hi; ++ow) {
                    const int64_t xv = row[ow * s.sW];
                    P[ow] += xv * wv;
                    Q[ow] += xv;
                  }
                }
              }
              if (zx != 0)
                for (int64_t ow = 0; ow < s.Wout; ++ow)
                  if (ow < lo || ow >= hi) {
                    P[ow] += zx * tapSum;
                    Q[ow] += zx * s.CinG;
                  }
            }
          }
          Y* out = y + ((n * s.Cout + oc) * s.Hout + oh) * s.Wout;
          for (int64_t ow = 0; ow < s.Wout; ++ow) {
            int64_t h;
            if (singleRounding)
              h = static_cast<int64_t>(roundEven(static_cast<float>(P[ow] - zw * Q[ow]) * down));
            else
              h = static_cast<int64_t>(roundEven(static_cast<float>(P[ow]) * down)) -
                  static_cast<int64_t>(roundEven(static_cast<float>(Q[ow]) * down)) * zw;
            h += q.bias[oc];
            out[ow] = storeInteger<Y>(q.requantise(h, oc, s.Cout, pW, q.e));
          }
        }
      }
}


void interp::setInt8ConvKernel(Int8ConvKernel pKernel) {
  // A kept module whose int8 weights went to the blocks of this kernel
  // could not make another kernel's blocks, nor run the element loop.
  if (s_Int8Kernel.load() != pKernel && WeightPacks::anyHandedOver())
    fatal(1, "The int8 convolution kernel cannot change while a kept module holds weights as "
             "its blocks; release the session first");
  s_Int8Kernel.store(pKernel);
}

template <typename X, typename W, typename Y>
void conv::windowedInteger(const Tensor& pX, const Tensor& pW, const Tensor* pB, Tensor& pY,
                           const ConvShape& s, const Phase& p) {
  constexpr bool kRaw = std::is_same<W, int32_t>::value;
  IntegerConv q;
  q.prepare<W>("Conv", pX, pW, pB, pY, s, 0.0f, false, !kRaw);
  const X* x = elements<X>(pX);
  const W* w = elements<W>(pW);
  Y* y = elements<Y>(pY);
  const int64_t zx = q.qx.zeroPoint;
  forEachWindow(s, p, countOf(pX), countOf(pY), [&](int64_t, int64_t oc, int64_t pos, auto taps) {
    const int64_t zw = q.qw.zeroPoint(oc);
    int64_t z = 0;
    taps([&](int64_t, int64_t wi, int64_t xi) {
      const int64_t xv = xi >= 0 ? static_cast<int64_t>(x[xi]) : (xi == -1 ? zx : 0);
      z += static_cast<int32_t>(xv * w[wi]) - static_cast<int32_t>(xv * zw);
    });
    z += q.bias[oc];
    if constexpr (kRaw) {
      y[pos] = static_cast<int32_t>(z);
    } else {
      int64_t v;
      if (q.qcoeff == 2) {
        v = q.requantise(z, oc, s.Cout, pW, 0);
      } else if (q.qw.perChannel) {
        const int16_t m = channelFactor(q.qw.scale(oc), q.ws);
        const int64_t zm = static_cast<int64_t>(std::nearbyint(std::ldexp(double(z * m), -14)));
        v = npuMultiplyAdd(zm, q.qy.zeroPoint, (q.ws * q.qx.scale) / q.qy.scale);
      } else {
        v = npuMultiplyAdd(z, q.qy.zeroPoint, (q.ws * q.qx.scale) / q.qy.scale);
      }
      y[pos] = saturate<Y>(v);
    }
  });
}

template void conv::convInteger<int8_t, int8_t>(const Tensor&, const Tensor&, const Tensor*, Tensor&,
                                               const ConvShape&, float, uint32_t, WeightPacks*);
template void conv::convInteger<int16_t, int16_t>(const Tensor&, const Tensor&, const Tensor*, Tensor&,
                                                 const ConvShape&, float, uint32_t, WeightPacks*);
template void conv::convInteger<int8_t, int32_t>(const Tensor&, const Tensor&, const Tensor*, Tensor&,
                                                const ConvShape&, float, uint32_t, WeightPacks*);
template void conv::convInteger<int16_t, int32_t>(const Tensor&, const Tensor&, const Tensor*, Tensor&,
                                                 const ConvShape&, float, uint32_t, WeightPacks*);

#define QELV_WINDOWED_INTEGER(X, W, Y)                                                          \
  template void conv::windowedInteger<X, W, Y>(const Tensor&, const Tensor&, const Tensor*, Tensor&, \
                                               const ConvShape&, const Phase&);
QELV_WINDOWED_INTEGER(int8_t, int8_t, int8_t)
QELV_WINDOWED_INTEGER(int16_t, int16_t, int16_t)
QELV_WINDOWED_INTEGER(int8_t, int32_t, int32_t)
QELV_WINDOWED_INTEGER(int16_t, int32_t, int32_t)
#undef QELV_WINDOWED_INTEGER

} // namespace qelv
