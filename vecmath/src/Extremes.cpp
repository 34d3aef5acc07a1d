// Minimum and maximum of a float32 array in one pass over its memory.
#include "VecMath.h"
#include "SimdForm.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <mutex>

namespace qelv {
namespace vecmath {

namespace {

// What one part of the array holds: its least and greatest value (of the
// elements that are no NaN), and whether it holds a NaN, a +0 and a -0.
struct Seen {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  bool nan = false, plusZero = false, minusZero = false;

  void add(const Seen& o) {
    lo = std::min(lo, o.lo);
    hi = std::max(hi, o.hi);
    nan |= o.nan;
    plusZero |= o.plusZero;
    minusZero |= o.minusZero;
  }
};

// Elements [i, n) one by one, into s.
inline void scanRest(Seen& s, const float* v, py::ssize_t i, py::ssize_t n) {
  for (; i < n; ++i) {
    const float x = v[i];
    if (x != x) {
      s.nan = true;
      continue;
    }
    if (x < s.lo)
      s.lo = x;
    if (x > s.hi)
      s.hi = x;
    if (x == 0.0f) {
      if (std::signbit(x))
        s.minusZero = true;
      else
        s.plusZero = true;
    }
  }
}

#if defined(__x86_64__) || defined(__i386__)
#define QELV_EXTREMES_AVX2 1

// The loop of scan on eight lanes, two vectors a step.
__attribute__((target("avx2"))) Seen scanAvx2(const float* v, py::ssize_t n) {
  Seen s;
  py::ssize_t i = 0;
  if (n >= 16) {
    __m256 lo0 = _mm256_loadu_ps(v), lo1 = _mm256_loadu_ps(v + 8);
    __m256 hi0 = lo0, hi1 = lo1;
    __m256 nan = _mm256_setzero_ps();
    __m256i plus = _mm256_setzero_si256(), minus = _mm256_setzero_si256();
    const __m256i zero = _mm256_setzero_si256();
    const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    for (; i + 16 <= n; i += 16) {
      const __m256 a = _mm256_loadu_ps(v + i), b = _mm256_loadu_ps(v + i + 8);
      lo0 = _mm256_min_ps(lo0, a);
      lo1 = _mm256_min_ps(lo1, b);
      hi0 = _mm256_max_ps(hi0, a);
      hi1 = _mm256_max_ps(hi1, b);
      nan = _mm256_or_ps(nan, _mm256_or_ps(_mm256_cmp_ps(a, a, _CMP_UNORD_Q), _mm256_cmp_ps(b, b, _CMP_UNORD_Q)));
      const __m256i ai = _mm256_castps_si256(a), bi = _mm256_castps_si256(b);
      plus = _mm256_or_si256(plus, _mm256_or_si256(_mm256_cmpeq_epi32(ai, zero), _mm256_cmpeq_epi32(bi, zero)));
      minus = _mm256_or_si256(minus, _mm256_or_si256(_mm256_cmpeq_epi32(ai, sign), _mm256_cmpeq_epi32(bi, sign)));
    }
    alignas(32) float l[16], h[16];
    _mm256_store_ps(l, lo0);
    _mm256_store_ps(l + 8, lo1);
    _mm256_store_ps(h, hi0);
    _mm256_store_ps(h + 8, hi1);
    for (int k = 0; k < 16; ++k) {
      s.lo = std::min(s.lo, l[k]);
      s.hi = std::max(s.hi, h[k]);
    }
    s.nan = _mm256_movemask_ps(nan) != 0;
    s.plusZero = _mm256_movemask_epi8(plus) != 0;
    s.minusZero = _mm256_movemask_epi8(minus) != 0;
  }
  scanRest(s, v, i, n);
  return s;
}
#endif

Seen scan(const float* v, py::ssize_t n) {
#if defined(QELV_EXTREMES_AVX2)
  const bool avx2 = avx2Form();
  if (avx2)
    return scanAvx2(v, n);
#endif
  Seen s;
  py::ssize_t i = 0;
#if defined(__SSE2__)
  if (n >= 8) {
    // minps/maxps give their second operand where either is a NaN: a NaN
    // is noted apart and the extremes are then NumPy's to give.
    __m128 lo0 = _mm_loadu_ps(v), lo1 = _mm_loadu_ps(v + 4);
    __m128 hi0 = lo0, hi1 = lo1;
    __m128 nan = _mm_setzero_ps();
    __m128i plus = _mm_setzero_si128(), minus = _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128();
    const __m128i sign = _mm_set1_epi32(static_cast<int>(0x80000000u));
    for (; i + 8 <= n; i += 8) {
      const __m128 a = _mm_loadu_ps(v + i), b = _mm_loadu_ps(v + i + 4);
      lo0 = _mm_min_ps(lo0, a);
      lo1 = _mm_min_ps(lo1, b);
      hi0 = _mm_max_ps(hi0, a);
      hi1 = _mm_max_ps(hi1, b);
      nan = _mm_or_ps(nan, _mm_or_ps(_mm_cmpunord_ps(a, a), _mm_cmpunord_ps(b, b)));
      const __m128i ai = _mm_castps_si128(a), bi = _mm_castps_si128(b);
      plus = _mm_or_si128(plus, _mm_or_si128(_mm_cmpeq_epi32(ai, zero), _mm_cmpeq_epi32(bi, zero)));
      minus = _mm_or_si128(minus, _mm_or_si128(_mm_cmpeq_epi32(ai, sign), _mm_cmpeq_epi32(bi, sign)));
    }
    alignas(16) float l[8], h[8];
    _mm_store_ps(l, lo0);
    _mm_store_ps(l + 4, lo1);
    _mm_store_ps(h, hi0);
    _mm_store_ps(h + 4, hi1);
    for (int k = 0; k < 8; ++k) {
      s.lo = std::min(s.lo, l[k]);
      s.hi = std::max(s.hi, h[k]);
    }
    s.nan = _mm_movemask_ps(nan) != 0;
    s.plusZero = _mm_movemask_epi8(plus) != 0;
    s.minusZero = _mm_movemask_epi8(minus) != 0;
  }
#endif
  scanRest(s, v, i, n);
  return s;
}

}  // namespace

py::object extremes(const py::object& xo) {
  if (!py::isinstance<py::array>(xo))
    return py::none();
  const py::array a = py::reinterpret_borrow<py::array>(xo);
  if (!a.dtype().is(py::dtype::of<float>()) || !(a.flags() & py::array::c_style) || a.size() == 0)
    return py::none();
  const float* v = static_cast<const float*>(a.data());
  const py::ssize_t n = a.size();
  Seen all;
  {
    py::gil_scoped_release nogil;
    // The parts' extremes are values of the array: they combine to the same
    // result wherever the parts begin.
    std::mutex joining;
    forParts(n, py::ssize_t(1) << 20, [&](py::ssize_t begin, py::ssize_t end) {
      const Seen s = scan(v + begin, end - begin);
      std::lock_guard<std::mutex> lock(joining);
      all.add(s);
    });
  }
  if (all.nan)
    return py::none();
  // Two zeros of other signs compare equal: which one is the extreme is
  // NumPy's order of reduction.
  const bool bothZeros = all.plusZero && all.minusZero;
  if (bothZeros && (all.lo == 0.0f || all.hi == 0.0f))
    return py::none();
  return py::make_tuple(static_cast<double>(all.lo), static_cast<double>(all.hi));
}

}  // namespace vecmath
}  // namespace qelv
