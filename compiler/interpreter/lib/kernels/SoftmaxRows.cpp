//===- SoftmaxRows.cpp - The float soft-max of rows -------------------------===//
//
// See SoftmaxRows.h. The plain loops are the soft-max's definition; the
// AVX2 form only takes the same steps faster.
//
//===----------------------------------------------------------------------===//
#include <qelv/interpreter/SimdForm.h>
#include <qelv/interpreter/SoftmaxRows.h>

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qelv {

using namespace interp;

namespace {

/// exp of four doubles of [-110, 0] by a polynomial, and in pUnsure the lanes
/// whose rounding to float cannot be told from std::exp's: results below
/// float's normal range, or within 2^20 double steps (2^-32 of the value) of
/// a float rounding boundary.
__attribute__((target("avx2,fma"))) inline __m256d expNear(__m256d pX, __m256d& pUnsure) {
  const __m256d k = _mm256_round_pd(_mm256_mul_pd(pX, _mm256_set1_pd(1.4426950408889634)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256d r = _mm256_fnmadd_pd(k, _mm256_set1_pd(6.93147180369123816490e-01), pX);
  r = _mm256_fnmadd_pd(k, _mm256_set1_pd(1.90821492927058770002e-10), r);
  // Taylor terms to r^13 / 13! (|r| <= 0.35: the remainder is below 2^-57).
  static const double kTerms[] = {1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0,
                                  1.0 / 3628800.0,    1.0 / 362880.0,    1.0 / 40320.0,
                                  1.0 / 5040.0,       1.0 / 720.0,       1.0 / 120.0,
                                  1.0 / 24.0,         1.0 / 6.0,         0.5,
                                  1.0,                1.0};
  __m256d p = _mm256_set1_pd(kTerms[0]);
  for (int j = 1; j < 14; ++j)
    p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(kTerms[j]));
  const __m256i scale = _mm256_slli_epi64(
      _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(k)), _mm256_set1_epi64x(1023)), 52);
  const __m256d y = _mm256_mul_pd(p, _mm256_castsi256_pd(scale));
  // The 29 fraction bits that float rounding drops, against their midpoint.
  const __m256i low = _mm256_and_si256(_mm256_castpd_si256(y), _mm256_set1_epi64x(0x1fffffff));
  const __m256i off = _mm256_sub_epi64(low, _mm256_set1_epi64x(0x10000000));
  const __m256i window = _mm256_set1_epi64x(1 << 20);
  const __m256i near = _mm256_and_si256(_mm256_cmpgt_epi64(window, off),
                                        _mm256_cmpgt_epi64(off, _mm256_sub_epi64(_mm256_setzero_si256(), window)));
  const __m256d small = _mm256_cmp_pd(y, _mm256_set1_pd(1.1754943508222875e-38), _CMP_LT_OQ);
  pUnsure = _mm256_or_pd(_mm256_castsi256_pd(near), small);
  return y;
}

__attribute__((target("avx2,fma"))) void softmaxExpAvx2(const float* pX, float pMax, float* pE,
                                                        int64_t pCount) {
  const __m256 m = _mm256_set1_ps(pMax);
  int64_t k = 0;
  for (; k + 8 <= pCount; k += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(pX + k), m);
    __m256d unsureLo, unsureHi;
    const __m256d lo = expNear(_mm256_cvtps_pd(_mm256_castps256_ps128(d)), unsureLo);
    const __m256d hi = expNear(_mm256_cvtps_pd(_mm256_extractf128_ps(d, 1)), unsureHi);
    const __m256 zero = _mm256_cmp_ps(d, _mm256_set1_ps(-110.0f), _CMP_LT_OQ);
    const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(d, _mm256_set1_ps(-110.0f), _CMP_GE_OQ),
                                        _mm256_cmp_ps(d, _mm256_setzero_ps(), _CMP_LE_OQ));
    // below -110 the exponential is under 2^-158: 0
    const __m256 e = _mm256_andnot_ps(zero, _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo)));
    const int unsure = _mm256_movemask_pd(unsureLo) | (_mm256_movemask_pd(unsureHi) << 4);
    const int in = _mm256_movemask_ps(inside);
    const int redo = (unsure & in) | (~(in | _mm256_movemask_ps(zero)) & 0xff);
    if (redo) {
      // read before the store: pE may be pX
      alignas(32) float lanes[8];
      _mm256_store_ps(lanes, e);
      for (int j = 0; j < 8; ++j)
        if (redo & (1 << j))
          lanes[j] = std::exp(pX[k + j] - pMax);
      _mm256_storeu_ps(pE + k, _mm256_load_ps(lanes));
    } else {
      _mm256_storeu_ps(pE + k, e);
    }
  }
  for (; k < pCount; ++k)
    pE[k] = std::exp(pX[k] - pMax);
}

float rowMax(const float* pX, int64_t pCount) {
  float m = std::numeric_limits<float>::lowest();
  for (int64_t k = 0; k < pCount; ++k)
    m = m > pX[k] ? m : pX[k];
  return m;
}

/// The plain loop's maximum of a row without NaNs (false where it holds
/// one), eight lanes at a time: the maximum is the same value; a zero
/// maximum's sign may differ, which no x - m of the row tells.
__attribute__((target("avx2"))) bool rowMaxAvx2(const float* pX, int64_t pCount, float& pMax) {
  __m256 m = _mm256_set1_ps(std::numeric_limits<float>::lowest());
  __m256 nan = _mm256_setzero_ps();
  int64_t k = 0;
  for (; k + 8 <= pCount; k += 8) {
    const __m256 v = _mm256_loadu_ps(pX + k);
    nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    m = _mm256_max_ps(m, v);
  }
  if (_mm256_movemask_ps(nan))
    return false;
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, m);
  float r = lanes[0];
  for (int j = 1; j < 8; ++j)
    r = r > lanes[j] ? r : lanes[j];
  for (; k < pCount; ++k) {
    if (std::isnan(pX[k]))
      return false;
    r = r > pX[k] ? r : pX[k];
  }
  pMax = r;
  return true;
}

} // namespace

void interp::softmaxExp(const float* pX, float pMax, float* pE, int64_t pCount) {
  if (simdAllows(kSimdAvx2)) {
    softmaxExpAvx2(pX, pMax, pE, pCount);
    return;
  }
  for (int64_t k = 0; k < pCount; ++k)
    pE[k] = std::exp(pX[k] - pMax);
}

void interp::softmaxFloatRows(const float* pX, float* pY, int64_t pRows, int64_t pCount) {
  const bool avx2 = simdAllows(kSimdAvx2);
  for (int64_t i = 0; i < pRows; i += 4) {
    const int rows = static_cast<int>(std::min<int64_t>(4, pRows - i));
    for (int r = 0; r < rows; ++r) {
      const float* x = pX + (i + r) * pCount;
      float* e = pY + (i + r) * pCount;
      float m;
      if (avx2 && rowMaxAvx2(x, pCount, m)) {
        softmaxExpAvx2(x, m, e, pCount);
      } else {
        m = rowMax(x, pCount);
        for (int64_t k = 0; k < pCount; ++k)
          e[k] = std::exp(x[k] - m);
      }
    }
    // The sums of up to four rows side by side, each in its own order.
    float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const float* e = pY + i * pCount;
    for (int64_t k = 0; k < pCount; ++k)
      for (int r = 0; r < rows; ++r)
        s[r] += e[r * pCount + k];
    for (int r = 0; r < rows; ++r) {
      const float inv = 1.0f / s[r];
      float* y = pY + (i + r) * pCount;
      for (int64_t k = 0; k < pCount; ++k)
        y[k] = y[k] * inv;
    }
  }
}

} // namespace qelv
