// Rounding of single-precision values to float16 precision (nearest, ties to
// even; overflow to infinity; infinities and NaNs as they are), read back as
// single precision: one value or sixteen in an AVX-512 register with the same
// integer steps and the same two float additions, or eight in an AVX2 one
// through F16C's conversions, which give the same bits.
#pragma once
#include "VecMath.h"

#include <immintrin.h>

namespace qelv {
namespace vecmath {

inline float toFp16(float x) {
  const std::uint32_t u = bitsOf(x);
  const std::uint32_t sign = u & 0x80000000u;
  std::uint32_t a = u & 0x7fffffffu;
  if (a >= 0x7f800000u)
    return x;
  float r;
  if (a >= 0x38800000u) {  // 2^-14 and above: normal float16 numbers
    a = (a + 0x0fffu + ((a >> 13) & 1u)) & ~0x1fffu;
    if (a >= 0x47800000u)  // rounded to 2^16: beyond 65504
      a = 0x7f800000u;
    r = floatOf(a);
  } else {  // subnormal float16 numbers: multiples of 2^-24
    const float f = floatOf(a);
    r = (f + 0.5f) - 0.5f;
  }
  return floatOf(bitsOf(r) | sign);
}

// Eight lanes through F16C's conversion to float16 and back, rounding to
// nearest, ties to even: toFp16's value of every number, subnormals,
// overflow to infinity and the signs of zeros included (a single-precision
// subnormal, flushed or not, gives a zero of its sign). A NaN comes back
// quieted and cut to float16's payload: those lanes take their input as it
// is, as toFp16 leaves them.
__attribute__((target("avx2,f16c"))) inline __m256 toFp16Avx2(__m256 v) {
  const __m256 r = _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  return _mm256_blendv_ps(r, v, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
}

__attribute__((target("avx512f"))) inline __m512 toFp16Avx512(__m512 v) {
  const __m512i u = _mm512_castps_si512(v);
  const __m512i magnitude = _mm512_set1_epi32(0x7fffffff);
  const __m512i a = _mm512_and_si512(u, magnitude);
  const __m512i sign = _mm512_andnot_si512(magnitude, u);
  // 2^-14 and above: the 13 low fraction bits rounded away, to infinity from
  // 2^16 up.
  __m512i rn = _mm512_and_si512(
      _mm512_add_epi32(_mm512_add_epi32(a, _mm512_set1_epi32(0x0fff)),
                       _mm512_and_si512(_mm512_srli_epi32(a, 13), _mm512_set1_epi32(1))),
      _mm512_set1_epi32(~0x1fff));
  rn = _mm512_mask_mov_epi32(rn, _mm512_cmpgt_epi32_mask(rn, _mm512_set1_epi32(0x47800000 - 1)),
                             _mm512_set1_epi32(0x7f800000));
  // below: multiples of 2^-24
  const __m512 half = _mm512_set1_ps(0.5f);
  const __m512i rs = _mm512_castps_si512(_mm512_sub_ps(_mm512_add_ps(_mm512_castsi512_ps(a), half), half));
  __m512i r = _mm512_mask_mov_epi32(rs, _mm512_cmpgt_epi32_mask(a, _mm512_set1_epi32(0x38800000 - 1)), rn);
  r = _mm512_or_si512(r, sign);
  // infinities and NaNs as they are
  r = _mm512_mask_mov_epi32(r, _mm512_cmpgt_epi32_mask(a, _mm512_set1_epi32(0x7f800000 - 1)), u);
  return _mm512_castsi512_ps(r);
}

}  // namespace vecmath
}  // namespace qelv
