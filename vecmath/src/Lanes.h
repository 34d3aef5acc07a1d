// Part-filled AVX2 registers: the lanes of the first values of a run, and
// the store of them; additions that keep their operands' order.
#pragma once
#include "VecMath.h"

#include <immintrin.h>

namespace qelv {
namespace vecmath {

// The lanes of the first n (at most eight) values, for AVX2's masked loads.
__attribute__((target("avx2"))) inline __m256i firstLanes(py::ssize_t n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(std::min<py::ssize_t>(n, 8))),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// The first n lanes of v stored at d (all eight where n >= 8; none where
// n <= 0). A masked store is slow on some processors: the last ones go
// through memory one by one.
__attribute__((target("avx2"))) inline void storeFirst(float* d, __m256 v, py::ssize_t n) {
  if (n >= 8) {
    _mm256_storeu_ps(d, v);
    return;
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, v);
  for (py::ssize_t i = 0; i < n; ++i)
    d[i] = lanes[i];
}

// pFirst + pSecond with the operands in this order: where both are NaN the
// first one's NaN is the result (the compiler may swap the operands of a
// plain addition, which only a NaN's payload tells).
inline float addFirst(float pFirst, float pSecond) {
  asm("addss %1, %0" : "+x"(pFirst) : "x"(pSecond));
  return pFirst;
}

__attribute__((target("avx2"), always_inline)) inline __m256 addFirst8(__m256 pFirst, __m256 pSecond) {
  __m256 r;
  asm("vaddps %2, %1, %0" : "=x"(r) : "x"(pFirst), "x"(pSecond));
  return r;
}

__attribute__((target("avx512f"), always_inline)) inline __m512 addFirst16(__m512 pFirst, __m512 pSecond) {
  __m512 r;
  asm("vaddps %2, %1, %0" : "=v"(r) : "v"(pFirst), "v"(pSecond));
  return r;
}

}  // namespace vecmath
}  // namespace qelv
