// The requantisation of an integer convolution's results to its output's
// codes, read back as floats (the quantisation simulator's
// fake_requantised): each step the IEEE double operation of the NumPy form.
#include "VecMath.h"
#include "SimdForm.h"

#include <cmath>
#include <cstdlib>
#include <immintrin.h>
#include <type_traits>
#include <vector>

namespace qelv {
namespace vecmath {

namespace {

const double* channelValues(const py::object& obj, DoubleArray& keep, py::ssize_t channels, const char* what) {
  if (obj.is_none())
    return nullptr;
  keep = DoubleArray::ensure(obj);
  if (!keep)
    throw py::error_already_set();
  if (keep.size() != channels)
    throw py::value_error(std::string("libvecmath.requantise: ") + what + " holds " +
                          std::to_string(keep.size()) + " values for " + std::to_string(channels) +
                          " channels");
  return keep.data();
}

// One channel's elements, four at a time with AVX2 (the same IEEE double
// operations; the rounding is to nearest, ties to even, as rint's); false
// when a NaN reaches the fixed-point step. `done` gets the elements handled.
// With `relu` each value is first x < 0 ? +0 : x, max(0, x) (0 > x ? 0 : x:
// -0 and NaN stay).
__attribute__((target("avx2"))) bool channelAvx2(const float* xp, float* op, py::ssize_t inner, const double* step,
                                                 double st, const double* factor, double f, double k, double zy,
                                                 double lo, double hi, float zyf, float scale, bool relu,
                                                 py::ssize_t& done) {
  constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  const __m256d vst = _mm256_set1_pd(st), vf = _mm256_set1_pd(f), vk = _mm256_set1_pd(k), vzy = _mm256_set1_pd(zy);
  const __m256d vlo = _mm256_set1_pd(lo), vhi = _mm256_set1_pd(hi);
  const __m128 vzyf = _mm_set1_ps(zyf), vscale = _mm_set1_ps(scale);
  py::ssize_t e = 0;
  for (; e + 4 <= inner; e += 4) {
    __m128 x = _mm_loadu_ps(xp + e);
    if (relu)
      x = _mm_max_ps(_mm_setzero_ps(), x);
    __m256d h = _mm256_cvtps_pd(x);
    if (step)
      h = _mm256_round_pd(_mm256_div_pd(h, vst), kRound);
    if (factor)
      h = _mm256_round_pd(_mm256_mul_pd(h, vf), kRound);
    if (_mm256_movemask_pd(_mm256_cmp_pd(h, h, _CMP_UNORD_Q)))
      return false;
    h = _mm256_round_pd(_mm256_add_pd(_mm256_mul_pd(h, vk), vzy), kRound);
    // h < lo ? lo : h, then h > hi ? hi : h, as the scalar steps and NumPy's
    // clip: the bound is taken only where it compares beyond h, so a NaN (of
    // an infinity times a k of 0) and a -0 at a bound of 0 stay.
    h = _mm256_min_pd(vhi, _mm256_max_pd(vlo, h));
    _mm_storeu_ps(op + e, _mm_mul_ps(_mm_sub_ps(_mm256_cvtpd_ps(h), vzyf), vscale));
  }
  done = e;
  return true;
}

// channelAvx2's steps eight at a time with AVX-512 (the same IEEE double
// operations), the elements past the last eight left to it.
__attribute__((target("avx512f"))) bool channelAvx512(const float* xp, float* op, py::ssize_t inner,
                                                     const double* step, double st, const double* factor,
                                                     double f, double k, double zy, double lo, double hi,
                                                     float zyf, float scale, bool relu, py::ssize_t& done) {
  constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  const __m512d vst = _mm512_set1_pd(st), vf = _mm512_set1_pd(f), vk = _mm512_set1_pd(k), vzy = _mm512_set1_pd(zy);
  const __m512d vlo = _mm512_set1_pd(lo), vhi = _mm512_set1_pd(hi);
  const __m256 vzyf = _mm256_set1_ps(zyf), vscale = _mm256_set1_ps(scale);
  py::ssize_t e = 0;
  for (; e + 8 <= inner; e += 8) {
    __m256 x = _mm256_loadu_ps(xp + e);
    if (relu)
      x = _mm256_max_ps(_mm256_setzero_ps(), x);
    __m512d h = _mm512_cvtps_pd(x);
    if (step)
      h = _mm512_roundscale_pd(_mm512_div_pd(h, vst), kRound);
    if (factor)
      h = _mm512_roundscale_pd(_mm512_mul_pd(h, vf), kRound);
    if (_mm512_cmp_pd_mask(h, h, _CMP_UNORD_Q))
      return false;
    h = _mm512_roundscale_pd(_mm512_add_pd(_mm512_mul_pd(h, vk), vzy), kRound);
    // As channelAvx2's: the bound only where it compares beyond h.
    h = _mm512_min_pd(vhi, _mm512_max_pd(vlo, h));
    _mm256_storeu_ps(op + e, _mm256_mul_ps(_mm256_sub_ps(_mm512_cvtpd_ps(h), vzyf), vscale));
  }
  done = e;
  return true;
}

// Elements [0, n) of `x` in channels of `inner` elements each; false when a
// NaN reaches the fixed-point step (the caller then takes the NumPy form,
// whose NaN-by-NaN products keep one operand or the other by position).
// `relu` (float32 results only): each result x < 0 ? +0 : x first.
template <class T>
bool requantiseAll(const T* x, float* out, py::ssize_t outer, py::ssize_t channels, py::ssize_t inner,
                   const double* step, const double* factor, bool fixed, double k, double zy, double lo,
                   double hi, float zyf, float scale, bool relu) {
  for (py::ssize_t o = 0; o < outer; ++o) {
    for (py::ssize_t c = 0; c < channels; ++c) {
      const T* xp = x + (o * channels + c) * inner;
      float* op = out + (o * channels + c) * inner;
      const double st = step ? step[c] : 1.0;
      const double f = factor ? factor[c] : 1.0;
      py::ssize_t e = 0;
      if constexpr (std::is_same_v<T, float>) {
        const bool avx2 = avx2Form(), avx512 = avx512Form();
        if (avx512 && fixed && !channelAvx512(xp, op, inner, step, st, factor, f, k, zy, lo, hi, zyf, scale, relu, e))
          return false;
        py::ssize_t rest = 0;
        if (avx2 && fixed &&
            !channelAvx2(xp + e, op + e, inner - e, step, st, factor, f, k, zy, lo, hi, zyf, scale, relu, rest))
          return false;
        e += rest;
      }
      for (; e < inner; ++e) {
        T xv = xp[e];
        if (relu)
          xv = xv < T(0) ? T(0) : xv;
        double h = static_cast<double>(xv);
        if (step)
          h = std::nearbyint(h / st);
        if (factor)
          h = std::nearbyint(h * f);
        if (fixed) {
          if (std::isnan(h))
            return false;
          h = std::nearbyint(h * k + zy);
        } else {
          h = zy;
        }
        h = h < lo ? lo : h;
        h = h > hi ? hi : h;
        op[e] = (static_cast<float>(h) - zyf) * scale;
      }
    }
  }
  return true;
}

}  // namespace

bool requantiseChannel(const float* x, float* out, py::ssize_t n, const double* step, const double* factor,
                       bool fixed, double k, int zero_point, double lo, double hi, float scale) {
  return requantiseAll(x, out, 1, 1, n, step, factor, fixed, k, static_cast<double>(zero_point), lo, hi,
                       static_cast<float>(zero_point), scale, false);
}

py::object requantise(const py::array& values, const py::object& step, const py::object& factor,
                      const py::object& k, int zero_point, double lo, double hi, float scale, bool relu) {
  if (values.ndim() < 2)
    throw py::value_error("libvecmath.requantise: the values need a channel axis (axis 1)");
  const bool sums = step.is_none();
  if (sums ? !py::isinstance<py::array_t<double>>(values) : !py::isinstance<py::array_t<float>>(values))
    throw py::type_error("libvecmath.requantise: float32 results with their steps, or float64 sums without");
  if (sums && relu)
    throw py::value_error("libvecmath.requantise: relu applies to float32 results, not to sums");
  const py::ssize_t outer = values.shape(0), channels = values.shape(1);
  py::ssize_t inner = 1;
  for (py::ssize_t d = 2; d < values.ndim(); ++d)
    inner *= values.shape(d);
  DoubleArray stepKeep, factorKeep;
  const double* st = channelValues(step, stepKeep, channels, "the step");
  const double* f = channelValues(factor, factorKeep, channels, "the factor");
  const bool fixed = !k.is_none();
  const double kv = fixed ? k.cast<double>() : 0.0;
  std::vector<py::ssize_t> shape(values.shape(), values.shape() + values.ndim());
  py::array_t<float> out(shape);
  bool done;
  if (sums) {
    auto x = DoubleArray::ensure(values);
    py::gil_scoped_release release;
    done = requantiseAll(x.data(), out.mutable_data(), outer, channels, inner, st, f, fixed, kv,
                         static_cast<double>(zero_point), lo, hi, static_cast<float>(zero_point), scale, relu);
  } else {
    auto x = FloatArray::ensure(values);
    py::gil_scoped_release release;
    done = requantiseAll(x.data(), out.mutable_data(), outer, channels, inner, st, f, fixed, kv,
                         static_cast<double>(zero_point), lo, hi, static_cast<float>(zero_point), scale, relu);
  }
  if (!done)
    return py::none();
  return std::move(out);
}

}  // namespace vecmath
}  // namespace qelv
