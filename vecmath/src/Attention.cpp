// The arithmetic of attention layers as the quantisation simulator takes it:
// the product of two activations summed over the inner dimension in order,
// and the float16 soft-max.
//
// ordered_matmul(a, b): y[.., i, n] = the sum over t, ascending and from +0,
// of a[.., i, t] x b[.., t, n] in single precision, each product rounded
// before it is added: what the NumPy loop `y += a[..., :, t:t+1] * b[...,
// t:t+1, :]` over a zero y gives.
//
// float16_softmax(rows): per row e = float32(exp(float64(x - max))), their
// plain float32 sum s in order, e x (1 / s) rounded to float16 precision;
// None where a row holds a NaN. The NumPy steps are those of the simulator's
// fake_float16_softmax.
//
// Each routine has a plain loop and an AVX2 + FMA form of the same bits:
// - the products take their operands in NumPy's order (a x b, then sum +
//   product), written out in assembly, so that where both operands are NaN
//   the same NaN comes out;
// - the exponential of the vector form is a polynomial in double precision
//   whose error is far below a float's rounding step; a lane whose value
//   lies within 2^12 double steps of a float rounding boundary (one in
//   about 65,000), a result below float's normal range, or an input that is
//   not a finite value in [-110, 0] takes the plain loop's std::exp, so the
//   rounded result is the plain loop's in every case.
#include "Lanes.h"
#include "SimdForm.h"
#include "VecMath.h"

#include <immintrin.h>

namespace qelv {
namespace vecmath {

namespace {

// The AVX2 form (with FMA) where QELV_SIMD allows it.
bool attentionAvx2() { return avx2Form(); }

// ------------------------------------------------------------ products

// pFirst x pSecond with the operands in this order: where both are NaN the
// first one's NaN is the result (the additions: Lanes.h).
inline float mulFirst(float pFirst, float pSecond) {
  asm("mulss %1, %0" : "+x"(pFirst) : "x"(pSecond));
  return pFirst;
}

__attribute__((target("avx2"), always_inline)) inline __m256 mulFirst8(__m256 pFirst, __m256 pSecond) {
  __m256 r;
  asm("vmulps %2, %1, %0" : "=x"(r) : "x"(pFirst), "x"(pSecond));
  return r;
}

// Rows [pRow0, pRow0 + pRows) of one block's product, the plain loop.
void productRowsPlain(const float* pA, const float* pB, float* pY, py::ssize_t pRows, py::ssize_t K,
                      py::ssize_t N) {
  for (py::ssize_t i = 0; i < pRows; ++i) {
    float* y = pY + i * N;
    std::fill(y, y + N, 0.0f);
    for (py::ssize_t t = 0; t < K; ++t) {
      const float a = pA[i * K + t];
      const float* b = pB + t * N;
      for (py::ssize_t n = 0; n < N; ++n)
        y[n] = addFirst(y[n], mulFirst(a, b[n]));
    }
  }
}

// kRows rows by kVectors x 8 columns of the product held in registers over
// the inner dimension (the last vector masked to pMask when kMasked).
template <int kRows, int kVectors, bool kMasked>
__attribute__((target("avx2"))) void productTile(const float* pA, const float* pB, float* pY, py::ssize_t K,
                                                 py::ssize_t N, __m256i pMask) {
  __m256 acc[kRows][kVectors];
#pragma GCC unroll 4
  for (int r = 0; r < kRows; ++r)
#pragma GCC unroll 3
    for (int v = 0; v < kVectors; ++v)
      acc[r][v] = _mm256_setzero_ps();
  for (py::ssize_t t = 0; t < K; ++t) {
    const float* b = pB + t * N;
    __m256 bv[kVectors];
#pragma GCC unroll 3
    for (int v = 0; v < kVectors; ++v)
      bv[v] = kMasked && v == kVectors - 1 ? _mm256_maskload_ps(b + 8 * v, pMask) : _mm256_loadu_ps(b + 8 * v);
#pragma GCC unroll 4
    for (int r = 0; r < kRows; ++r) {
      const __m256 a = _mm256_broadcast_ss(pA + r * K + t);
#pragma GCC unroll 3
      for (int v = 0; v < kVectors; ++v)
        acc[r][v] = addFirst8(acc[r][v], mulFirst8(a, bv[v]));
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < kRows; ++r)
#pragma GCC unroll 3
    for (int v = 0; v < kVectors; ++v) {
      float* y = pY + r * N + 8 * v;
      if (kMasked && v == kVectors - 1)
        _mm256_maskstore_ps(y, pMask, acc[r][v]);
      else
        _mm256_storeu_ps(y, acc[r][v]);
    }
}

template <int kRows>
__attribute__((target("avx2"))) void productRowsTiled(const float* pA, const float* pB, float* pY, py::ssize_t K,
                                                      py::ssize_t N) {
  py::ssize_t n = 0;
  const __m256i all = _mm256_set1_epi32(-1);
  for (; n + 24 <= N; n += 24)
    productTile<kRows, 3, false>(pA, pB + n, pY + n, K, N, all);
  if (n + 16 <= N) {
    productTile<kRows, 2, false>(pA, pB + n, pY + n, K, N, all);
    n += 16;
  }
  if (n + 8 <= N) {
    productTile<kRows, 1, false>(pA, pB + n, pY + n, K, N, all);
    n += 8;
  }
  if (n < N) {
    const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(N - n)),
                                             _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    productTile<kRows, 1, true>(pA, pB + n, pY + n, K, N, lanes);
  }
}

__attribute__((target("avx2"))) void productRowsAvx2(const float* pA, const float* pB, float* pY, py::ssize_t pRows,
                                                     py::ssize_t K, py::ssize_t N) {
  py::ssize_t i = 0;
  for (; i + 4 <= pRows; i += 4)
    productRowsTiled<4>(pA + i * K, pB, pY + i * N, K, N);
  switch (pRows - i) {
  case 3: productRowsTiled<3>(pA + i * K, pB, pY + i * N, K, N); break;
  case 2: productRowsTiled<2>(pA + i * K, pB, pY + i * N, K, N); break;
  case 1: productRowsTiled<1>(pA + i * K, pB, pY + i * N, K, N); break;
  default: break;
  }
}

py::array orderedMatmul(const py::object& pA, const py::object& pB) {
  FloatArray a(asArray(pA)), b(asArray(pB));
  if (a.ndim() != 3 || b.ndim() != 3 || a.shape(0) != b.shape(0) || a.shape(2) != b.shape(1))
    throw py::value_error("libvecmath.ordered_matmul: a [B, M, K] and b [B, K, N] expected");
  const py::ssize_t B = a.shape(0), M = a.shape(1), K = a.shape(2), N = b.shape(2);
  FloatArray y({B, M, N});
  const float* pa = a.data();
  const float* pb = b.data();
  float* py_ = y.mutable_data();
  const bool avx2 = attentionAvx2();
  py::gil_scoped_release nogil;
  // Parts of whole groups of four rows of one block; the sums do not depend
  // on where a part begins.
  const py::ssize_t groups = (M + 3) / 4;
  forParts(B * groups, std::max<py::ssize_t>(1, (1 << 16) / std::max<py::ssize_t>(1, K * N)),
           [&](py::ssize_t pBegin, py::ssize_t pEnd) {
             for (py::ssize_t g = pBegin; g < pEnd; ++g) {
               const py::ssize_t block = g / groups, i = (g % groups) * 4;
               const py::ssize_t rows = std::min<py::ssize_t>(4, M - i);
               const float* x = pa + (block * M + i) * K;
               const float* w = pb + block * K * N;
               float* out = py_ + (block * M + i) * N;
               if (avx2 && N > 0)
                 productRowsAvx2(x, w, out, rows, K, N);
               else
                 productRowsPlain(x, w, out, rows, K, N);
             }
           });
  return std::move(y);
}

// ------------------------------------------------------------ soft-max

inline float expPlain(float pX) { return static_cast<float>(std::exp(static_cast<double>(pX))); }

// exp of four doubles of [-110, 0] by a polynomial, and the lanes whose
// rounding to float cannot be told from std::exp's: results below float's
// normal range, or within 2^12 double steps of a float rounding boundary.
__attribute__((target("avx2,fma"))) inline __m256d expNear(__m256d pX, __m256d& pUnsure) {
  const __m256d k = _mm256_round_pd(_mm256_mul_pd(pX, _mm256_set1_pd(1.4426950408889634)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256d r = _mm256_fnmadd_pd(k, _mm256_set1_pd(6.93147180369123816490e-01), pX);
  r = _mm256_fnmadd_pd(k, _mm256_set1_pd(1.90821492927058770002e-10), r);
  // Taylor terms to r^13 / 13! (|r| <= 0.35: the remainder is below 2^-57).
  static const double kTerms[] = {1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0,
                                  1.0 / 362880.0,     1.0 / 40320.0,     1.0 / 5040.0,      1.0 / 720.0,
                                  1.0 / 120.0,        1.0 / 24.0,        1.0 / 6.0,         0.5,
                                  1.0,                1.0};
  __m256d p = _mm256_set1_pd(kTerms[0]);
  for (int j = 1; j < 14; ++j)
    p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(kTerms[j]));
  const __m128i ki = _mm256_cvtpd_epi32(k);
  const __m256i scale = _mm256_slli_epi64(_mm256_add_epi64(_mm256_cvtepi32_epi64(ki), _mm256_set1_epi64x(1023)), 52);
  const __m256d y = _mm256_mul_pd(p, _mm256_castsi256_pd(scale));
  const __m256i low = _mm256_and_si256(_mm256_castpd_si256(y), _mm256_set1_epi64x(0x1fffffff));
  const __m256i off = _mm256_sub_epi64(low, _mm256_set1_epi64x(0x10000000));
  const __m256i dist = _mm256_max_epi32(off, _mm256_sub_epi64(_mm256_setzero_si256(), off));
  // |off| < 2^29 fits the low 32 bits of each lane; the high ones are 0 or
  // all ones, compared through the 64-bit lanes below.
  const __m256i near = _mm256_cmpgt_epi64(_mm256_set1_epi64x(1 << 12),
                                          _mm256_and_si256(dist, _mm256_set1_epi64x(0xffffffff)));
  const __m256d small = _mm256_cmp_pd(y, _mm256_set1_pd(1.1754943508222875e-38), _CMP_LT_OQ);
  pUnsure = _mm256_or_pd(_mm256_castsi256_pd(near), small);
  return y;
}

// pE[k] = expPlain(pX[k] - pMax) for pCount values.
__attribute__((target("avx2,fma"))) void expRowAvx2(const float* pX, float pMax, float* pE, py::ssize_t pCount) {
  const __m256 m = _mm256_set1_ps(pMax);
  py::ssize_t k = 0;
  for (; k + 8 <= pCount; k += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(pX + k), m);
    const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(d));
    const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(d, 1));
    __m256d unsureLo, unsureHi;
    const __m256d ylo = expNear(lo, unsureLo), yhi = expNear(hi, unsureHi);
    __m256 e = _mm256_set_m128(_mm256_cvtpd_ps(yhi), _mm256_cvtpd_ps(ylo));
    // Inputs below -110 give 0 (exp < 2^-158); others outside [-110, 0] and
    // NaNs go to the plain loop.
    const __m256 zero = _mm256_cmp_ps(d, _mm256_set1_ps(-110.0f), _CMP_LT_OQ);
    const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(d, _mm256_set1_ps(-110.0f), _CMP_GE_OQ),
                                        _mm256_cmp_ps(d, _mm256_setzero_ps(), _CMP_LE_OQ));
    e = _mm256_andnot_ps(zero, e);
    const int unsure = _mm256_movemask_pd(unsureLo) | (_mm256_movemask_pd(unsureHi) << 4);
    const int in = _mm256_movemask_ps(inside), out = ~(in | _mm256_movemask_ps(zero)) & 0xff;
    const int redo = (unsure & in) | out;
    _mm256_storeu_ps(pE + k, e);
    if (redo)
      for (int j = 0; j < 8; ++j)
        if (redo & (1 << j))
          pE[k + j] = expPlain(pX[k + j] - pMax);
  }
  for (; k < pCount; ++k)
    pE[k] = expPlain(pX[k] - pMax);
}

// The soft-max of pRows rows of pL values (no NaN among them) into pY.
void softmaxRows(const float* pX, float* pY, py::ssize_t pRows, py::ssize_t pL, bool pAvx2) {
  for (py::ssize_t i = 0; i < pRows; ++i) {
    const float* x = pX + i * pL;
    float* e = pY + i * pL;
    float m = x[0];
    for (py::ssize_t k = 1; k < pL; ++k)
      m = x[k] > m ? x[k] : m;
    if (pAvx2)
      expRowAvx2(x, m, e, pL);
    else
      for (py::ssize_t k = 0; k < pL; ++k)
        e[k] = expPlain(x[k] - m);
  }
  // The sums of four rows side by side, each in its own order.
  py::ssize_t i = 0;
  for (; i < pRows; i += 4) {
    const int rows = static_cast<int>(std::min<py::ssize_t>(4, pRows - i));
    float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const float* e = pY + i * pL;
    for (py::ssize_t k = 0; k < pL; ++k)
      for (int r = 0; r < rows; ++r)
        s[r] += e[r * pL + k];
    for (int r = 0; r < rows; ++r) {
      const float inv = 1.0f / s[r];
      float* y = pY + (i + r) * pL;
      for (py::ssize_t k = 0; k < pL; ++k)
        y[k] = y[k] * inv;
    }
  }
  roundToHalfInPlace(pY, pRows * pL);
}

py::object float16Softmax(const py::object& pRows) {
  FloatArray x(asArray(pRows));
  if (x.ndim() != 2)
    throw py::value_error("libvecmath.float16_softmax: rows [R, L] expected");
  const py::ssize_t R = x.shape(0), L = x.shape(1);
  const float* px = x.data();
  for (py::ssize_t i = 0; i < R * L; ++i)
    if (std::isnan(px[i]))
      return py::none();
  FloatArray y({R, L});
  if (R == 0 || L == 0)
    return std::move(y);
  float* py_ = y.mutable_data();
  const bool avx2 = attentionAvx2();
  py::gil_scoped_release nogil;
  forParts((R + 3) / 4, std::max<py::ssize_t>(1, (1 << 16) / L), [&](py::ssize_t pBegin, py::ssize_t pEnd) {
    const py::ssize_t begin = pBegin * 4, end = std::min(R, pEnd * 4);
    softmaxRows(px + begin * L, py_ + begin * L, end - begin, L, avx2);
  });
  return std::move(y);
}

// expPlain of every value (the soft-max's exponential of x - max).
py::array float32Exp(const py::object& pX) {
  FloatArray x(asArray(pX));
  FloatArray y(std::vector<py::ssize_t>(x.shape(), x.shape() + x.ndim()));
  const float* px = x.data();
  float* py_ = y.mutable_data();
  const py::ssize_t n = x.size();
  const bool avx2 = attentionAvx2();
  py::gil_scoped_release nogil;
  forParts(n, 1 << 16, [&](py::ssize_t pBegin, py::ssize_t pEnd) {
    if (avx2)
      expRowAvx2(px + pBegin, 0.0f, py_ + pBegin, pEnd - pBegin);
    else
      for (py::ssize_t k = pBegin; k < pEnd; ++k)
        py_[k] = expPlain(px[k] - 0.0f);
  });
  return std::move(y);
}

}  // namespace

void defineAttention(py::module_& m) {
  m.def("ordered_matmul", &orderedMatmul, py::arg("a"), py::arg("b"),
        "y[b, i, n] = the sum over t, ascending and from +0, of a[b, i, t] x b[b, t, n] in float32, each\n"
        "product rounded before it is added (a [B, M, K], b [B, K, N]).");
  m.def("float16_softmax", &float16Softmax, py::arg("rows"),
        "Per row of rows [R, L]: e = float32(exp(float64(x - max))), their float32 sum s in order, e x (1 / s)\n"
        "rounded to float16 precision, as float32; None where a row holds a NaN.");
  m.def("float32_exp", &float32Exp, py::arg("x"),
        "float32(exp(float64(x - 0))) of float32 values: the soft-max's exponential.");
}

}  // namespace vecmath
}  // namespace qelv
