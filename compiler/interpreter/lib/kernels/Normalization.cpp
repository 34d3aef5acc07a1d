//===- Normalization.cpp - BatchNormalization, InstanceNormalization, ------===//
//                         LpNormalization and cxLayerNorm
//
// BatchNormalization takes its parameters as the batch-norm preparation
// leaves them (scale / sqrt(var + eps) folded into the scale, mean 0, var
// 1), and computes x * f + (B - mean * f) with f = scale / sqrt(var + eps),
// which is exactly scale * x + B on folded parameters and the operator's
// definition on others. Its int8 form is the NPU's: an int16 scale, an int32
// bias and the 16-bit fixed-point requantisation.
//
// InstanceNormalization and cxLayerNorm compute in float for every element
// type (int8 dequantised, requantised by truncation). cxLayerNorm also takes
// the int16 input and output the CPU layer norm of an int8 build for the T3
// chips gets: dequantised, normalised as in float and requantised to the
// nearest int16 step of the output.
//
//===----------------------------------------------------------------------===//
#include <qelv/interpreter/NormPoolKernels.h>
#include <qelv/interpreter/SimdForm.h>
#include <qelv/interpreter/TruncatedResults.h>

#include "NormPoolSupport.h"

#include <qelv/interpreter/ConvEpilogue.h>

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <type_traits>
#include <vector>

namespace qelv {

using namespace interp;

namespace {

/// N, C and the spatial extent S of an N, C, spatial tensor.
void channelsOf(const Tensor& pX, const char* pOperator, int32_t& pN, int32_t& pC, int32_t& pS) {
  if (pX.dims.size() < 2)
    fatal(1, "%s: an input of dims %s has no channel axis", pOperator,
          dimsText(pX.dims).c_str());
  pN = static_cast<int32_t>(pX.dims[0]);
  pC = static_cast<int32_t>(pX.dims[1]);
  pS = 1;
  for (size_t i = 2; i < pX.dims.size(); ++i)
    pS *= static_cast<int32_t>(pX.dims[i]);
}

/// A per-channel operand as floats (float16 widened), at least pC values.
std::vector<float> channelValues(const Tensor& pT, int32_t pC, const char* pOperator,
                                 const char* pWhat) {
  const int64_t n = countOf(pT);
  if (n < pC)
    fatal(1, "%s: the %s holds %ld values for %d channels", pOperator, pWhat,
          static_cast<long>(n), pC);
  std::vector<float> v(static_cast<size_t>(n));
  if (pT.kind() == onnc::Value::kFloat16)
    halfToFloatArray(elements<uint16_t>(pT), v.data(), n);
  else if (pT.kind() == onnc::Value::kFloat)
    std::memcpy(v.data(), elements<float>(pT), static_cast<size_t>(n) * 4);
  else
    fatal(1, "%s: the %s is neither float nor float16", pOperator, pWhat);
  return v;
}

/// y[s] = x[s] * f + a for the pCount floats of one plane: the float
/// BatchNormalization's operations (pX and pY the same or disjoint).
inline void scaleShift(const float* pX, float* pY, int64_t pCount, float pF, float pA) {
  for (int64_t s = 0; s < pCount; ++s)
    pY[s] = pX[s] * pF + pA;
}

/// pBody(base, f, a) for every plane (n, c) of N x C planes of S values
/// (base: the plane's first element), with channel c's factor and offset.
template <typename Body>
void eachPlane(int32_t N, int32_t C, int32_t S, const std::vector<float>& pScale,
               const std::vector<float>& pB, const std::vector<float>& pMean,
               const std::vector<float>& pVar, double pEpsilon, Body&& pBody) {
  for (int32_t n = 0; n < N; ++n)
    for (int32_t c = 0; c < C; ++c) {
      float f, a;
      batchNormFactors(pScale[c], pB[c], pMean[c], pVar[c], pEpsilon, f, a);
      pBody((static_cast<int64_t>(n) * C + c) * S, f, a);
    }
}

/// The one NaN (quietNaNs) in the planes of the channels whose factor or
/// offset is a NaN: there every output is a NaN, and where X holds one too
/// which of the two x * f + a keeps rests on the operand order a form's
/// copy took. Every other channel's NaNs are the same in every order (X's
/// own, quietened, or the invalid operation's of 0 x infinity or of
/// infinities of opposite signs) and are kept, their signs with them.
/// pQuiet(base, count) makes a plane's NaNs the one NaN.
template <typename Quiet>
void quietNaNChannels(const Tensor& pX, const std::vector<float>& pScale,
                      const std::vector<float>& pB, const std::vector<float>& pMean,
                      const std::vector<float>& pVar, double pEpsilon, Quiet&& pQuiet) {
  int32_t N, C, S;
  channelsOf(pX, "BatchNormalization", N, C, S);
  if (N <= 0 || C <= 0)
    return;
  eachPlane(N, C, S, pScale, pB, pMean, pVar, pEpsilon, [&](int64_t pBase, float pF, float pA) {
    if (std::isnan(pF) || std::isnan(pA))
      pQuiet(pBase, S);
  });
}

void batchNormFloat(const Tensor& pX, const std::vector<float>& pScale,
                    const std::vector<float>& pB, const std::vector<float>& pMean,
                    const std::vector<float>& pVar, Tensor& pY, double pEpsilon) {
  int32_t N, C, S;
  channelsOf(pX, "BatchNormalization", N, C, S);
  if (N <= 0 || C <= 0)
    return;
  const float* x = elements<float>(pX);
  float* y = elements<float>(pY);
  eachPlane(N, C, S, pScale, pB, pMean, pVar, pEpsilon, [&](int64_t pBase, float pF, float pA) {
    scaleShift(x + pBase, y + pBase, S, pF, pA);
  });
}

/// Whether the float16 BatchNormalization works on the stored halves in
/// registers: AVX-512 with its word instructions and vector lengths, or
/// AVX2 with F16C. QELV_SIMD=scalar keeps the processor on the float copies
/// (the same bits).
bool normHalvesInRegisters() { return simdAllows(kSimdAvx2); }

/// The float16 Relu's steps on one half: below zero (-0 is not) +0, a NaN
/// 0x7E00 with its sign.
inline uint16_t reluHalf(uint16_t pH) {
  const uint16_t body = pH & 0x7FFF, sign = pH & 0x8000;
  if (body > 0x7C00)
    return static_cast<uint16_t>(sign | 0x7E00);
  return sign && body ? 0 : pH;
}

/// The float path's own steps on pCount halves: widened by
/// halfToFloatArray, scaleShift, narrowed by floatToHalfArray (then the
/// Relu's steps with pRelu).
void scaleShiftHalvesSteps(const uint16_t* pX, uint16_t* pY, int64_t pCount, float pF, float pA,
                           bool pRelu) {
  float values[16];
  uint16_t narrowed[16];
  halfToFloatArray(pX, values, pCount);
  scaleShift(values, values, pCount, pF, pA);
  floatToHalfArray(values, narrowed, pCount);
  for (int64_t i = 0; i < pCount; ++i)
    pY[i] = pRelu ? reluHalf(narrowed[i]) : narrowed[i];
}

/// scaleShiftHalves with AVX2 and F16C, eight halves at a time: the same
/// operations (the last halves, and eight that hold a NaN or give one, by
/// the float path's steps).
__attribute__((target("avx2,f16c"))) void scaleShiftHalvesAvx2(const uint16_t* pX, uint16_t* pY,
                                                               int64_t pCount, float pF,
                                                               float pA, bool pRelu) {
  if (std::isnan(pF) || std::isnan(pA)) {
    for (int64_t j = 0; j < pCount; j += 16)
      scaleShiftHalvesSteps(pX + j, pY + j, std::min<int64_t>(16, pCount - j), pF, pA, pRelu);
    return;
  }
  const __m256 f = _mm256_set1_ps(pF), a = _mm256_set1_ps(pA);
  const __m128i magnitude = _mm_set1_epi16(0x7FFF), infinity = _mm_set1_epi16(0x7C00);
  const __m128i zero = _mm_setzero_si128();
  int64_t j = 0;
  for (; j + 8 <= pCount; j += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pX + j));
    const __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtph_ps(h), f), a);
    if (_mm_movemask_epi8(_mm_cmpgt_epi16(_mm_and_si128(h, magnitude), infinity)) |
        _mm256_movemask_ps(_mm256_cmp_ps(v, v, _CMP_UNORD_Q))) {
      scaleShiftHalvesSteps(pX + j, pY + j, 8, pF, pA, pRelu);
      continue;
    }
    __m128i r = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT);
    if (pRelu) {
      // The results hold no NaN: a half below zero (its sign set, its body
      // not zero) becomes +0.
      const __m128i body = _mm_and_si128(r, magnitude);
      const __m128i below = _mm_andnot_si128(_mm_cmpeq_epi16(body, zero), _mm_cmplt_epi16(r, zero));
      r = _mm_andnot_si128(below, r);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pY + j), r);
  }
  if (j < pCount)
    scaleShiftHalvesSteps(pX + j, pY + j, pCount - j, pF, pA, pRelu);
}

#define QELV_NORM_HALVES_TARGET __attribute__((target("avx512f,avx512bw,avx512vl")))

/// The float16 Relu's integer steps on sixteen halves: a half below zero
/// (-0 is not) becomes +0, a NaN 0x7E00 with its sign.
QELV_NORM_HALVES_TARGET inline __m256i reluHalfLanes(__m256i pH) {
  const __m256i magnitude = _mm256_set1_epi16(0x7FFF);
  const __m256i body = _mm256_and_si256(pH, magnitude);
  const __m256i sign = _mm256_andnot_si256(magnitude, pH);
  const __mmask16 below = _mm256_test_epi16_mask(sign, sign) & _mm256_test_epi16_mask(body, body);
  const __m256i r = _mm256_mask_mov_epi16(pH, below, _mm256_setzero_si256());
  return _mm256_mask_mov_epi16(r, _mm256_cmpgt_epi16_mask(body, _mm256_set1_epi16(0x7C00)),
                               _mm256_or_si256(sign, _mm256_set1_epi16(0x7E00)));
}

/// scaleShiftHalves on pCount (at most 16) halves through the float path's
/// own steps: widened by halfToFloatArray, scaleShift, narrowed by
/// floatToHalfArray (then the Relu's steps with pRelu).
QELV_NORM_HALVES_TARGET __attribute__((noinline)) void
scaleShiftHalvesPlain(const uint16_t* pX, uint16_t* pY, int64_t pCount, float pF, float pA,
                      bool pRelu) {
  float values[16];
  alignas(32) uint16_t narrowed[16] = {};
  halfToFloatArray(pX, values, pCount);
  scaleShift(values, values, pCount, pF, pA);
  floatToHalfArray(values, narrowed, pCount);
  __m256i r = _mm256_load_si256(reinterpret_cast<const __m256i*>(narrowed));
  if (pRelu)
    r = reluHalfLanes(r);
  _mm256_mask_storeu_epi16(pY, static_cast<__mmask16>((1u << pCount) - 1), r);
}

/// The BatchNormalization of one float16 plane of pCount halves, x * f + a
/// in float and narrowed, sixteen halves at a time in registers (the last
/// ones masked), and with pRelu the float16 Relu then applied to the
/// narrowed halves. Widening a half that is no NaN is exact,
/// the product and the sum are the float path's IEEE operations in its
/// order, and the narrowing rounds to nearest even as floatToHalfArray
/// does: the bits of the float path. Sixteen halves that hold a NaN, and
/// sixteen results that hold one, take the float path's own steps
/// (halfToFloatArray, scaleShift, floatToHalfArray), which keep and narrow
/// NaNs as they do elsewhere; so does every block of a channel whose f or a
/// is a NaN (which of two NaN operands a sum keeps depends on their order).
/// pX and pY are the same plane or disjoint.
QELV_NORM_HALVES_TARGET void scaleShiftHalvesWide(const uint16_t* pX, uint16_t* pY, int64_t pCount,
                                                  float pF, float pA, bool pRelu) {
  if (std::isnan(pF) || std::isnan(pA)) {
    for (int64_t j = 0; j < pCount; j += 16)
      scaleShiftHalvesPlain(pX + j, pY + j, std::min<int64_t>(16, pCount - j), pF, pA, pRelu);
    return;
  }
  const __m512 f = _mm512_set1_ps(pF), a = _mm512_set1_ps(pA);
  const __m256i magnitude = _mm256_set1_epi16(0x7FFF), infinity = _mm256_set1_epi16(0x7C00);
  for (int64_t j = 0; j < pCount; j += 16) {
    const int64_t left = pCount - j;
    const __mmask16 live = left >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << left) - 1);
    const __m256i h = _mm256_maskz_loadu_epi16(live, pX + j);
    const __m512 v = _mm512_add_ps(_mm512_mul_ps(_mm512_maskz_cvtph_ps(0xFFFF, h), f), a);
    // A NaN among the halves, or among the results: the float path's steps.
    if (_mm256_mask_cmpgt_epi16_mask(live, _mm256_and_si256(h, magnitude), infinity) |
        _mm512_mask_cmp_ps_mask(live, v, v, _CMP_UNORD_Q)) {
      scaleShiftHalvesPlain(pX + j, pY + j, std::min<int64_t>(16, left), pF, pA, pRelu);
      continue;
    }
    __m256i r = _mm512_maskz_cvtps_ph(0xFFFF, v, _MM_FROUND_TO_NEAREST_INT);
    // Narrowed in a register, then stored: the form that narrows into
    // memory takes several times as long on some processors.
    __asm__("" : "+v"(r));
    if (pRelu)
      r = reluHalfLanes(r);
    _mm256_mask_storeu_epi16(pY + j, live, r);
  }
}

/// scaleShiftHalves of the processor's widest form.
void scaleShiftHalves(const uint16_t* pX, uint16_t* pY, int64_t pCount, float pF, float pA,
                      bool pRelu) {
  if (simdAllows(kSimdAvx512))
    scaleShiftHalvesWide(pX, pY, pCount, pF, pA, pRelu);
  else
    scaleShiftHalvesAvx2(pX, pY, pCount, pF, pA, pRelu);
}

/// Whether X and Y (float16) are fit for batchNormHalves: see
/// batchNormReluFits.
bool halvesFit(const Tensor& pX, const Tensor& pY) {
  if (pX.dims.size() < 2 || !normHalvesInRegisters() || !pX.data || !pY.data ||
      !pX.data->bytes() || !pY.data->bytes())
    return false;
  const int64_t n = countOf(pX);
  int64_t planes = 1;
  for (int64_t d : pX.dims)
    planes *= d;
  const uint16_t* x = elements<uint16_t>(pX);
  const uint16_t* y = elements<uint16_t>(pY);
  return n > 0 && n == planes && n == countOf(pY) && n <= INT32_MAX &&
         pX.data->size >= static_cast<uint64_t>(n) * 2 &&
         pY.data->size >= static_cast<uint64_t>(n) * 2 && (x == y || x >= y + n || y >= x + n);
}

/// The float16 BatchNormalization (with pRelu the float16 Relu after it)
/// of X into Y plane by plane through scaleShiftHalves, where halvesFit;
/// returns whether it ran.
bool batchNormHalves(const Tensor& pX, const std::vector<float>& pScale,
                     const std::vector<float>& pB, const std::vector<float>& pMean,
                     const std::vector<float>& pVar, Tensor& pY, double pEpsilon, bool pRelu) {
  if (!halvesFit(pX, pY))
    return false;
  int32_t N, C, S;
  channelsOf(pX, "BatchNormalization", N, C, S);
  const uint16_t* x = elements<uint16_t>(pX);
  uint16_t* y = elements<uint16_t>(pY);
  eachPlane(N, C, S, pScale, pB, pMean, pVar, pEpsilon, [&](int64_t pBase, float pF, float pA) {
    scaleShiftHalves(x + pBase, y + pBase, S, pF, pA, pRelu);
  });
  return true;
}

/// Per plane (n, c) of S elements: (x - mean) / sqrt(var + eps) * scale + B.
void instanceNormCore(const Tensor& pX, const std::vector<float>& pScale,
                      const std::vector<float>& pB, Tensor& pY, double pEpsilon) {
  int32_t N, C, S;
  channelsOf(pX, "InstanceNormalization", N, C, S);
  if (N <= 0 || C <= 0 || S <= 0)
    return;
  const float* x = elements<float>(pX);
  float* y = elements<float>(pY);
  const float k = 1.0f / static_cast<float>(S);
  for (int32_t j = 0; j < N * C; ++j) {
    const int32_t c = j % C;
    const float* in = x + static_cast<int64_t>(j) * S;
    float* out = y + static_cast<int64_t>(j) * S;
    float sum = 0.0f;
    for (int32_t s = 0; s < S; ++s)
      sum += in[s];
    const float mean = sum * k;
    float sq = 0.0f;
    for (int32_t s = 0; s < S; ++s)
      sq += (in[s] - mean) * (in[s] - mean);
    const float w = static_cast<float>(static_cast<double>(sq * k) + pEpsilon);
    const float r = 1.0f / std::sqrt(w);
    const float g = (pScale.empty() ? 1.0f : pScale[c]) * r;
    const float b = pB.empty() ? 0.0f : pB[c];
    for (int32_t s = 0; s < S; ++s)
      out[s] = (in[s] - mean) * g + b;
  }
}

} // namespace

// ------------------------------------------------------------ BatchNormalization

namespace {

/// X's scale times the scale's over Y's, of an integer BatchNormalization of
/// C channels whose input is pWhat ("an int8"): the run ends unless its
/// scale is int16 and its bias int32, X, the scale and Y carry parameters
/// and the scale and bias hold C values.
float integerBatchNormFactor(const Tensor& pX, const Tensor& pScale, const Tensor& pB,
                             const Tensor& pY, int32_t pC, const char* pWhat) {
  if (pScale.kind() != onnc::Value::kInt16 || pB.kind() != onnc::Value::kInt32)
    fatal(1, "BatchNormalization: %s input takes an int16 scale and an int32 bias", pWhat);
  requireQuant(pX, "BatchNormalization");
  requireQuant(pScale, "BatchNormalization");
  requireQuant(pY, "BatchNormalization");
  if (countOf(pScale) < pC || countOf(pB) < pC)
    fatal(1, "BatchNormalization: fewer scale or bias values than the %d channels", pC);
  return (pX.scale[0] * pScale.scale[0]) / pY.scale[0];
}

} // namespace

template <typename T>
void computeBatchNormalization(const Tensor& pX, const Tensor& pScale, const Tensor& pB,
                               const Tensor& pMean, const Tensor& pVar, Tensor& pY,
                               double pEpsilon) {
  int32_t N, C, S;
  channelsOf(pX, "BatchNormalization", N, C, S);
  if (N <= 0 || C <= 0)
    return;
  if constexpr (std::is_same<T, int16_t>::value) {
    // saturate(npuMultiplyAdd(bias + scale x, zero point, factor)) of each
    // int16 code x, the int8 form's requantisation on 64-bit sums.
    const NpuFactor factor(integerBatchNormFactor(pX, pScale, pB, pY, C, "an int16"));
    const int32_t zy = pY.zeroPoint[0];
    const int16_t* x = elements<int16_t>(pX);
    const int16_t* w = elements<int16_t>(pScale);
    const int32_t* b = elements<int32_t>(pB);
    int16_t* y = elements<int16_t>(pY);
    for (int32_t n = 0; n < N; ++n)
      for (int32_t c = 0; c < C; ++c) {
        const int64_t base = (static_cast<int64_t>(n) * C + c) * S;
        for (int64_t i = 0; i < S; ++i)
          y[base + i] = saturate<int16_t>(npuMultiplyAdd(
              int64_t(b[c]) + int64_t(w[c]) * x[base + i], zy, factor));
      }
  } else if constexpr (std::is_same<T, int8_t>::value) {
    const float factor = integerBatchNormFactor(pX, pScale, pB, pY, C, "an int8");
    const int32_t zy = pY.zeroPoint[0];
    const int8_t* x = elements<int8_t>(pX);
    const int16_t* w = elements<int16_t>(pScale);
    const int32_t* b = elements<int32_t>(pB);
    int8_t* y = elements<int8_t>(pY);
    // Each channel's value is a function of the code alone: a plane of more
    // than 256 elements maps through a table of its 256 codes, the codes
    // requantised as a row; a smaller plane is requantised as a row itself.
    int8_t codes[256], table[256];
    for (int k = 0; k < 256; ++k)
      codes[k] = static_cast<int8_t>(k - 128);
    for (int32_t n = 0; n < N; ++n)
      for (int32_t c = 0; c < C; ++c) {
        const int64_t base = (static_cast<int64_t>(n) * C + c) * S;
        if (S > 256) {
          scaleInt8Codes(codes, table, 256, w[c], b[c], zy, factor);
          lookupInt8Codes(x + base, y + base, S, table);
        } else {
          scaleInt8Codes(x + base, y + base, S, w[c], b[c], zy, factor);
        }
      }
  } else {
    const auto scale = channelValues(pScale, C, "BatchNormalization", "scale");
    const auto b = channelValues(pB, C, "BatchNormalization", "bias");
    const auto mean = channelValues(pMean, C, "BatchNormalization", "mean");
    const auto var = channelValues(pVar, C, "BatchNormalization", "variance");
    if constexpr (std::is_same<T, float>::value) {
      batchNormFloat(pX, scale, b, mean, var, pY, pEpsilon);
      float* y = elements<float>(pY);
      quietNaNChannels(pX, scale, b, mean, var, pEpsilon,
                       [&](int64_t pBase, int64_t pCount) { quietNaNs(y + pBase, pCount); });
    } else {
      if (!batchNormHalves(pX, scale, b, mean, var, pY, pEpsilon, false))
        throughFloat(pX, pY, [&](const Tensor& x, Tensor& y) {
          batchNormFloat(x, scale, b, mean, var, y, pEpsilon);
        });
      uint16_t* y = elements<uint16_t>(pY);
      quietNaNChannels(pX, scale, b, mean, var, pEpsilon,
                       [&](int64_t pBase, int64_t pCount) { quietHalfNaNs(y + pBase, pCount); });
    }
  }
}

bool batchNormReluFits(const Tensor& pX, const Tensor& pY) {
  return pX.kind() == onnc::Value::kFloat16 && pY.kind() == onnc::Value::kFloat16 &&
         halvesFit(pX, pY);
}

void computeBatchNormRelu(const Tensor& pX, const Tensor& pScale, const Tensor& pB,
                          const Tensor& pMean, const Tensor& pVar, Tensor& pY, double pEpsilon) {
  int32_t N, C, S;
  channelsOf(pX, "BatchNormalization", N, C, S);
  const auto scale = channelValues(pScale, C, "BatchNormalization", "scale");
  const auto b = channelValues(pB, C, "BatchNormalization", "bias");
  const auto mean = channelValues(pMean, C, "BatchNormalization", "mean");
  const auto var = channelValues(pVar, C, "BatchNormalization", "variance");
  if (!batchNormHalves(pX, scale, b, mean, var, pY, pEpsilon, true))
    fatal(1, "BatchNormalization: the float16 input '%s' cannot be run with its Relu",
          pX.getName().c_str());
  uint16_t* y = elements<uint16_t>(pY);
  quietNaNChannels(pX, scale, b, mean, var, pEpsilon,
                   [&](int64_t pBase, int64_t pCount) { quietHalfNaNs(y + pBase, pCount); });
}

template void computeBatchNormalization<float>(const Tensor&, const Tensor&, const Tensor&,
                                               const Tensor&, const Tensor&, Tensor&, double);
template void computeBatchNormalization<float16>(const Tensor&, const Tensor&, const Tensor&,
                                                 const Tensor&, const Tensor&, Tensor&, double);
template void computeBatchNormalization<int8_t>(const Tensor&, const Tensor&, const Tensor&,
                                                const Tensor&, const Tensor&, Tensor&, double);
template void computeBatchNormalization<int16_t>(const Tensor&, const Tensor&, const Tensor&,
                                                 const Tensor&, const Tensor&, Tensor&, double);

// ------------------------------------------------------------ InstanceNormalization

template <typename T>
void computeInstanceNormalization(const Tensor& pX, const Tensor& pScale, const Tensor& pB,
                                  Tensor& pY, double pEpsilon) {
  int32_t N, C, S;
  channelsOf(pX, "InstanceNormalization", N, C, S);
  // An operand without elements leaves its factor 1 or its offset 0.
  const auto values = [&](const Tensor& t, const char* what) {
    return countOf(t) > 0 ? channelValues(t, C, "InstanceNormalization", what)
                          : std::vector<float>();
  };
  const auto scale = values(pScale, "scale"), b = values(pB, "bias");
  runAsFloat<T>(
      pX, pY, "InstanceNormalization",
      [&](const Tensor& x, Tensor& y) { instanceNormCore(x, scale, b, y, pEpsilon); },
      [](float pValue, const Quant& pQuant) {
        return truncatedResultCode<int8_t>(truncatedResult("InstanceNormalization"), pValue, pQuant.scale,
                                           pQuant.zeroPoint);
      });
}

template void computeInstanceNormalization<float>(const Tensor&, const Tensor&, const Tensor&,
                                                  Tensor&, double);
template void computeInstanceNormalization<float16>(const Tensor&, const Tensor&,
                                                    const Tensor&, Tensor&, double);
template void computeInstanceNormalization<int8_t>(const Tensor&, const Tensor&, const Tensor&,
                                                   Tensor&, double);

// ------------------------------------------------------------ LpNormalization

std::string lpNormRefusal(const onnc::Tensor::Dimensions& pX, int64_t pAxis, int64_t pP) {
  const int64_t rank = static_cast<int64_t>(pX.size());
  const int64_t a = pAxis < 0 ? pAxis + rank : pAxis;
  if (a < 0 || a >= rank)
    return "LpNorm: axis " + std::to_string(pAxis) + " is outside the input's " +
           std::to_string(rank) + " dims";
  if (pX[a] > 0 && pP != 1 && pP != 2)
    return "LpNorm's p should be 1 or 2, current p is: " + std::to_string(pP) + "!";
  return std::string();
}

namespace {

void lpNormFloat(const Tensor& pX, Tensor& pY, int32_t pAxis, int32_t pP) {
  const std::string why = lpNormRefusal(pX.dims, pAxis, pP);
  if (!why.empty())
    fatal(1, "%s", why.c_str());
  const int32_t rank = static_cast<int32_t>(pX.dims.size());
  const int32_t a = pAxis < 0 ? pAxis + rank : pAxis;
  int32_t O = 1, I = 1;
  const int32_t K = static_cast<int32_t>(pX.dims[a]);
  for (int32_t i = 0; i < rank; ++i) {
    if (i < a)
      O *= static_cast<int32_t>(pX.dims[i]);
    else if (i > a)
      I *= static_cast<int32_t>(pX.dims[i]);
  }
  const float* x = elements<float>(pX);
  float* y = elements<float>(pY);
  for (int32_t o = 0; o < O; ++o)
    for (int32_t i = 0; i < I; ++i) {
      const int64_t base = static_cast<int64_t>(o) * K * I + i;
      float norm = 0.0f;
      if (pP == 1) {
        for (int32_t k = 0; k < K; ++k)
          norm += std::fabs(x[base + static_cast<int64_t>(k) * I]);
      } else {
        float acc = 0.0f;
        for (int32_t k = 0; k < K; ++k) {
          const double v = x[base + static_cast<int64_t>(k) * I];
          acc = static_cast<float>(v * v + static_cast<double>(acc));
        }
        norm = std::sqrt(acc);
      }
      // A vector of zeros stays zeros (0 x 1/0 would make it NaN), as ONNX
      // Runtime and the onnx package's reference give it.
      const float t = norm == 0.0f ? 0.0f : 1.0f / norm;
      for (int32_t k = 0; k < K; ++k)
        y[base + static_cast<int64_t>(k) * I] = x[base + static_cast<int64_t>(k) * I] * t;
    }
}

} // namespace

template <typename T>
void computeLpNormalization(const Tensor& pX, Tensor& pY, int64_t pAxis, int64_t pP) {
  const int32_t axis = static_cast<int32_t>(pAxis), p = static_cast<int32_t>(pP);
  // The result divided by the scale; a NaN goes to -128.
  runAsFloat<T>(
      pX, pY, "LpNorm", [&](const Tensor& x, Tensor& y) { lpNormFloat(x, y, axis, p); },
      [](float v, const Quant& q) {
        return truncatedResultCode<int8_t>(truncatedResult("LpNormalization"), v, q.scale, q.zeroPoint);
      });
}

template void computeLpNormalization<float>(const Tensor&, Tensor&, int64_t, int64_t);
template void computeLpNormalization<float16>(const Tensor&, Tensor&, int64_t, int64_t);
template void computeLpNormalization<int8_t>(const Tensor&, Tensor&, int64_t, int64_t);

// ------------------------------------------------------------ cxLayerNorm

namespace {

/// Group g of G elements: (x - mean) / sqrt(var + eps), then times
/// scale[i mod Ks] and plus bias[i mod Kb] when both are given.
void layerNormCore(const Tensor& pX, Tensor& pY, int64_t pGroups, const std::vector<float>& pScale,
                   const std::vector<float>& pBias, double pEps) {
  const int64_t count = countOf(pX);
  if (pGroups <= 0 || count <= 0)
    return;
  const uint32_t G = static_cast<uint32_t>(static_cast<uint64_t>(count) / pGroups);
  if (G == 0)
    return;
  const float eps = static_cast<float>(pEps);
  const float* x = elements<float>(pX);
  float* y = elements<float>(pY);
  const float k = 1.0f / static_cast<float>(G);
  for (int64_t g = 0; g < pGroups; ++g) {
    const float* in = x + g * G;
    float* out = y + g * G;
    float s1 = 0.0f, s2 = 0.0f;
    for (uint32_t i = 0; i < G; ++i) {
      s1 += in[i];
      s2 += in[i] * in[i];
    }
    const float mean = s1 * k;
    const float var = s2 * k - mean * mean;
    const float inv = 1.0f / std::sqrt(var + eps);
    for (uint32_t i = 0; i < G; ++i) {
      float v = (in[i] - mean) * inv;
      if (!pScale.empty())
        v = v * pScale[i % pScale.size()];
      if (!pBias.empty())
        v = v + pBias[i % pBias.size()];
      out[i] = v;
    }
  }
}

/// A plain-layout parameter as floats: float16 widened; an int8, int16 or
/// int32 one (the scale and bias of an int16 layer norm) dequantised with
/// its own scale and zero point (one per tensor or one per element).
std::vector<float> plainValues(const Tensor& pT) {
  const int64_t n = countOf(pT);
  std::vector<float> v(static_cast<size_t>(n > 0 ? n : 0));
  if (n <= 0)
    return v;
  const auto kind = pT.kind();
  if (kind == onnc::Value::kFloat16) {
    halfToFloatArray(elements<uint16_t>(pT), v.data(), n);
  } else if (kind == onnc::Value::kFloat) {
    std::memcpy(v.data(), elements<float>(pT), static_cast<size_t>(n) * 4);
  } else if (kind == onnc::Value::kInt8 || kind == onnc::Value::kInt16 ||
             kind == onnc::Value::kInt32) {
    requireQuant(pT, "cxLayerNorm");
    Tensor staged(onnc::Value::kFloat);
    stageDequantised(staged, pT, 0);
    std::memcpy(v.data(), elements<float>(staged), static_cast<size_t>(n) * 4);
  } else {
    fatal(1, "cxLayerNorm: a scale or bias of kind %d is neither float, float16 nor a quantised "
             "integer", static_cast<int>(kind));
  }
  return v;
}

/// A float16 scale or float bias in the NPU's channel-blocked order (N, C1,
/// H, W, C2 of X's target layout) unpacked into plain c * HW + k order.
std::vector<float> blockedValues(const Tensor& pT, const Tensor& pX) {
  const std::vector<int32_t>& native = pX.layoutExtents;
  const int64_t C2 = native[4], Cp = static_cast<int64_t>(native[1]) * native[4];
  const int64_t HWn = static_cast<int64_t>(native[2]) * native[3];
  const int64_t n = HWn == 1 ? 1 : (HWn + 3) / 4 * 4;
  const int64_t C = pX.dims[1], HW = pX.dims[2] * pX.dims[3];
  const int64_t own = countOf(pT);
  std::vector<float> out(static_cast<size_t>(own > Cp * n ? own : Cp * n), 0.0f);
  const std::vector<float> blocked = plainValues(pT);
  for (int64_t c = 0; c < Cp && c < C; ++c)
    for (int64_t k = 0; k < n && k < HW; ++k) {
      const int64_t from = ((c / C2) * n + k) * C2 + (c % C2);
      if (from < static_cast<int64_t>(blocked.size()) && c * HW + k < static_cast<int64_t>(out.size()))
        out[c * HW + k] = blocked[from];
    }
  return out;
}

} // namespace

template <typename T>
void computeCxLayerNorm(const Tensor& pX, const Tensor* pScale, const Tensor* pBias, Tensor& pY,
                        int64_t, Ints pNormalizedShape, double pEps, bool pOnNpu) {
  // The groups: the product of the dims (the target layout's extents when
  // the layer was laid out for the NPU) before the normalised ones.
  const int64_t r = static_cast<int64_t>(pX.dims.size()) -
                    static_cast<int64_t>(pNormalizedShape.size());
  const bool blocked = pOnNpu && pScale && pBias && pScale->kind() == onnc::Value::kFloat16 &&
                       pBias->kind() == onnc::Value::kFloat;
  if (blocked && (pX.layoutExtents.size() < 5 || pX.dims.size() < 4))
    fatal(1, "cxLayerNorm: the channel-blocked parameters need the input's five target extents");
  int64_t groups = 1;
  for (int64_t i = 0; i < r; ++i)
    groups *= pOnNpu && static_cast<int64_t>(pX.layoutExtents.size()) > i ? pX.layoutExtents[i]
                                                                         : pX.dims[i];
  std::vector<float> scale, bias;
  if (pScale && pBias) {
    scale = blocked ? blockedValues(*pScale, pX) : plainValues(*pScale);
    bias = blocked ? blockedValues(*pBias, pX) : plainValues(*pBias);
  }
  const auto core = [&](const Tensor& x, Tensor& y) {
    layerNormCore(x, y, groups, scale, bias, pEps);
  };
  if constexpr (std::is_same<T, int16_t>::value)
    runAsFloat<T>(pX, pY, "cxLayerNorm", core, requantiseRound16);
  else
    runAsFloat<T>(pX, pY, "cxLayerNorm", core, requantiseTruncate);
}

template void computeCxLayerNorm<float>(const Tensor&, const Tensor*, const Tensor*, Tensor&,
                                        int64_t, Ints, double, bool);
template void computeCxLayerNorm<float16>(const Tensor&, const Tensor*, const Tensor*, Tensor&,
                                          int64_t, Ints, double, bool);
template void computeCxLayerNorm<int8_t>(const Tensor&, const Tensor*, const Tensor*, Tensor&,
                                         int64_t, Ints, double, bool);
template void computeCxLayerNorm<int16_t>(const Tensor&, const Tensor*, const Tensor*, Tensor&,
                                          int64_t, Ints, double, bool);

} // namespace qelv
