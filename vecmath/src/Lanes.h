// Part-filled AVX2 registers: the lanes of the first values of a run, and
// the store of them.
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

}  // namespace vecmath
}  // namespace qelv
