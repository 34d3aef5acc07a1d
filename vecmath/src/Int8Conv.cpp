// The integer convolutions of the quantisation simulator: the codes of a
// layer's input, the integer sums of a convolution over them, and the
// requantisation of a pointwise convolution's sums, each the value of the
// NumPy form it stands in for (simulator.compiled_sums, fake_requantised).
// Sums of integers are formed in int32/int64, exact in any order.
#include "VecMath.h"
#include "Half.h"
#include "Lanes.h"
#include "SimdForm.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <immintrin.h>
#include <vector>

namespace qelv {
namespace vecmath {

namespace {

// clip(rint(x / sx) + zx, -128, 127) in single precision, as NumPy computes
// it from a float32 x and a float32 sx.
inline float codeOf(float x, float sx, float zx) {
  float c = std::nearbyint(x / sx) + zx;
  c = c < -128.0f ? -128.0f : c;
  return c > 127.0f ? 127.0f : c;
}

// One row's codes and their sums into s, eight at a time with AVX2 (the
// same IEEE operations); the elements done.
__attribute__((target("avx2"))) py::ssize_t codeRowAvx2(const float* xr, float* cr, double* s, py::ssize_t inner,
                                                        float sx, float zf) {
  constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  const __m256 vsx = _mm256_set1_ps(sx), vzf = _mm256_set1_ps(zf);
  const __m256 vlo = _mm256_set1_ps(-128.0f), vhi = _mm256_set1_ps(127.0f);
  py::ssize_t e = 0;
  for (; e + 8 <= inner; e += 8) {
    __m256 v = _mm256_add_ps(_mm256_round_ps(_mm256_div_ps(_mm256_loadu_ps(xr + e), vsx), kRound), vzf);
    // c < lo ? lo : c, then c > hi ? hi : c (a NaN stays).
    v = _mm256_min_ps(vhi, _mm256_max_ps(vlo, v));
    _mm256_storeu_ps(cr + e, v);
    _mm256_storeu_pd(s + e, _mm256_add_pd(_mm256_loadu_pd(s + e), _mm256_cvtps_pd(_mm256_castps256_ps128(v))));
    _mm256_storeu_pd(s + e + 4, _mm256_add_pd(_mm256_loadu_pd(s + e + 4), _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1))));
  }
  return e;
}

// The codes of N x C x L values and their sums over C; true where a sum is
// NaN.
bool codesRows(const float* xp, float* cp, double* sp, py::ssize_t outer, py::ssize_t channels, py::ssize_t inner,
               float sx, float zf) {
  const bool avx2 = avx2Form();
  std::fill(sp, sp + outer * inner, 0.0);
  bool nan = false;
  for (py::ssize_t o = 0; o < outer; ++o) {
    double* s = sp + o * inner;
    for (py::ssize_t c = 0; c < channels; ++c) {
      const float* xr = xp + (o * channels + c) * inner;
      float* cr = cp + (o * channels + c) * inner;
      for (py::ssize_t e = avx2 ? codeRowAvx2(xr, cr, s, inner, sx, zf) : 0; e < inner; ++e) {
        const float v = codeOf(xr[e], sx, zf);
        cr[e] = v;
        s[e] += static_cast<double>(v);
      }
    }
    for (py::ssize_t e = 0; e < inner; ++e)
      nan = nan || std::isnan(s[e]);
  }
  return nan;
}

struct Requantisation {
  const double* zw;
  const double* constant;
  const double* factor;  // nullptr: none
  bool fixed;
  double k, zy, lo, hi;
  float zyf, scale, shift;
  // Per channel zw in single precision where P holds the sums of x (w -
  // zw): P + zw f32(Q) first (single precision); nullptr: P as given.
  const float* zwAdd;
};

// One element of a pointwise convolution's requantisation: P (single
// precision), Q in single precision at the bias scale, the channel's zero
// point, constant and factor.
inline float pointwiseOne(float p, float q, double zc, double cc, double fc, const Requantisation& r) {
  const float pv = r.shift != 1.0f ? std::nearbyint(p * r.shift) : p;
  double h = static_cast<double>(pv);
  h -= static_cast<double>(q) * zc;
  h += cc;
  if (r.factor)
    h = std::nearbyint(h * fc);
  h = r.fixed ? std::nearbyint(h * r.k + r.zy) : r.zy;
  h = h < r.lo ? r.lo : h;
  h = h > r.hi ? r.hi : h;
  return (static_cast<float>(h) - r.zyf) * r.scale;
}

// Q of each position in single precision (`raw`), and brought to the bias
// scale (`qf`).
inline void sumsAtBiasScale(const double* qp, py::ssize_t inner, float shift, float* qf, float* raw) {
  for (py::ssize_t e = 0; e < inner; ++e) {
    const float v = static_cast<float>(qp[e]);
    raw[e] = v;
    qf[e] = shift != 1.0f ? std::nearbyint(v * shift) : v;
  }
}

void pointwiseRows(const float* pp, const double* qp, float* op, py::ssize_t outer, py::ssize_t channels,
                   py::ssize_t inner, const Requantisation& r, float* qf, float* raw) {
  for (py::ssize_t o = 0; o < outer; ++o) {
    sumsAtBiasScale(qp + o * inner, inner, r.shift, qf, raw);
    for (py::ssize_t c = 0; c < channels; ++c) {
      const float* pr = pp + (o * channels + c) * inner;
      float* orow = op + (o * channels + c) * inner;
      const double fc = r.factor ? r.factor[c] : 1.0;
      for (py::ssize_t e = 0; e < inner; ++e)
        orow[e] = pointwiseOne(r.zwAdd ? pr[e] + r.zwAdd[c] * raw[e] : pr[e], qf[e], r.zw[c], r.constant[c], fc, r);
    }
  }
}

__attribute__((target("avx2"))) void pointwiseAvx2(const float* pp, const double* qp, float* op, py::ssize_t outer,
                                                   py::ssize_t channels, py::ssize_t inner, const Requantisation& r,
                                                   float* qf, float* raw) {
  constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  const float shift = r.shift;
  const __m128 vshift = _mm_set1_ps(shift), vzyf = _mm_set1_ps(r.zyf), vscale = _mm_set1_ps(r.scale);
  const __m256d vk = _mm256_set1_pd(r.k), vzy = _mm256_set1_pd(r.zy), vlo = _mm256_set1_pd(r.lo),
                vhi = _mm256_set1_pd(r.hi);
  for (py::ssize_t o = 0; o < outer; ++o) {
    sumsAtBiasScale(qp + o * inner, inner, shift, qf, raw);
    for (py::ssize_t c = 0; c < channels; ++c) {
      const float* pr = pp + (o * channels + c) * inner;
      float* orow = op + (o * channels + c) * inner;
      const double zc = r.zw[c], cc = r.constant[c], fc = r.factor ? r.factor[c] : 1.0;
      const __m256d vzc = _mm256_set1_pd(zc), vcc = _mm256_set1_pd(cc), vfc = _mm256_set1_pd(fc);
      const float za = r.zwAdd ? r.zwAdd[c] : 0.0f;
      const __m128 vza = _mm_set1_ps(za);
      py::ssize_t e = 0;
      for (; e + 4 <= inner; e += 4) {
        __m128 pv = _mm_loadu_ps(pr + e);
        if (r.zwAdd)
          pv = _mm_add_ps(pv, _mm_mul_ps(vza, _mm_loadu_ps(raw + e)));
        if (shift != 1.0f)
          pv = _mm_round_ps(_mm_mul_ps(pv, vshift), kRound);
        __m256d h = _mm256_cvtps_pd(pv);
        h = _mm256_sub_pd(h, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(qf + e)), vzc));
        h = _mm256_add_pd(h, vcc);
        if (r.factor)
          h = _mm256_round_pd(_mm256_mul_pd(h, vfc), kRound);
        h = r.fixed ? _mm256_round_pd(_mm256_add_pd(_mm256_mul_pd(h, vk), vzy), kRound) : vzy;
        h = _mm256_min_pd(vhi, _mm256_max_pd(vlo, h));
        _mm_storeu_ps(orow + e, _mm_mul_ps(_mm_sub_ps(_mm256_cvtpd_ps(h), vzyf), vscale));
      }
      for (; e < inner; ++e)
        orow[e] = pointwiseOne(r.zwAdd ? pr[e] + za * raw[e] : pr[e], qf[e], zc, cc, fc, r);
    }
  }
}

}  // namespace

py::object int8Codes(const py::array& x, float sx, int zx) {
  if (x.ndim() != 3 || !py::isinstance<py::array_t<float>>(x))
    throw py::type_error("libvecmath.int8_codes: a float32 array of N x C x L values");
  auto xs = FloatArray::ensure(x);
  const py::ssize_t outer = x.shape(0), channels = x.shape(1), inner = x.shape(2);
  py::array_t<float> codes({outer, channels, inner});
  py::array_t<double> sums({outer, py::ssize_t(1), inner});
  const float* xp = xs.data();
  float* cp = codes.mutable_data();
  double* sp = sums.mutable_data();
  bool nan;
  {
    py::gil_scoped_release release;
    nan = codesRows(xp, cp, sp, outer, channels, inner, sx, static_cast<float>(zx));
  }
  if (nan)
    return py::none();
  return py::make_tuple(codes, sums);
}

py::array int8PointwiseRequantise(const py::array& p, const py::array& q, const py::array& zw,
                                  const py::array& constant, float shift, const py::object& factor,
                                  const py::object& k, int zero_point, double lo, double hi, float scale,
                                  const py::object& zw_add) {
  if (p.ndim() != 3 || q.ndim() != 3 || !py::isinstance<py::array_t<float>>(p))
    throw py::type_error("libvecmath.int8_pointwise_requantise: float32 sums P of N x C x L, Q of N x 1 x L");
  auto ps = FloatArray::ensure(p);
  auto qs = DoubleArray::ensure(q);
  auto zs = DoubleArray::ensure(zw);
  auto cs = DoubleArray::ensure(constant);
  const py::ssize_t outer = p.shape(0), channels = p.shape(1), inner = p.shape(2);
  if (q.shape(0) != outer || q.shape(1) != 1 || q.shape(2) != inner || zs.size() != channels ||
      cs.size() != channels)
    throw py::value_error("libvecmath.int8_pointwise_requantise: Q, zw or the constant do not fit P");
  DoubleArray fs;
  if (!factor.is_none()) {
    fs = DoubleArray::ensure(factor);
    if (fs.size() != channels)
      throw py::value_error("libvecmath.int8_pointwise_requantise: the factor does not fit P");
  }
  const double* f = factor.is_none() ? nullptr : fs.data();
  FloatArray za;
  if (!zw_add.is_none()) {
    za = FloatArray::ensure(zw_add);
    if (za.size() != channels)
      throw py::value_error("libvecmath.int8_pointwise_requantise: zw_add does not fit P");
  }
  const bool fixed = !k.is_none();
  const double kv = fixed ? k.cast<double>() : 0.0;
  py::array_t<float> out({outer, channels, inner});
  const float* pp = ps.data();
  const double* qp = qs.data();
  const double* z = zs.data();
  const double* cst = cs.data();
  float* op = out.mutable_data();
  {
    py::gil_scoped_release release;
    const Requantisation r{z, cst, f, fixed, kv, static_cast<double>(zero_point), lo, hi,
                           static_cast<float>(zero_point), scale, shift, zw_add.is_none() ? nullptr : za.data()};
    std::vector<float> qf(static_cast<size_t>(inner)), raw(static_cast<size_t>(inner));
    if (avx2Form())
      pointwiseAvx2(pp, qp, op, outer, channels, inner, r, qf.data(), raw.data());
    else
      pointwiseRows(pp, qp, op, outer, channels, inner, r, qf.data(), raw.data());
  }
  return std::move(out);
}

}  // namespace vecmath
}  // namespace qelv

namespace qelv {
namespace vecmath {

namespace {

// Four output channels' weights at one input (a tap where any of them is
// not zero): a row of the T x 5 taps array as it stands, the input channel
// first as a float (checked to be a whole channel before any is read).
struct QuadTap {
  float k;
  float w[4];
};
static_assert(sizeof(QuadTap) == 5 * sizeof(float), "a tap is a row of five floats");

// Whether no value is an infinity or a NaN: the exponent bits of none are
// all ones.
bool allFinitePlain(const float* v, py::ssize_t n, py::ssize_t i = 0) {
  uint32_t bad = 0;
  for (; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, v + i, sizeof bits);
    bad |= static_cast<uint32_t>((bits & 0x7F800000u) == 0x7F800000u);
  }
  return bad == 0;
}

__attribute__((target("avx2"))) bool allFiniteAvx2(const float* v, py::ssize_t n) {
  const __m256i exponent = _mm256_set1_epi32(0x7F800000);
  __m256i high = _mm256_setzero_si256();
  py::ssize_t i = 0;
  for (; i + 8 <= n; i += 8)
    high = _mm256_max_epu32(high, _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i)), exponent));
  return !_mm256_movemask_epi8(_mm256_cmpeq_epi32(high, exponent)) && allFinitePlain(v, n, i);
}

__attribute__((target("avx512f"))) bool allFiniteAvx512(const float* v, py::ssize_t n) {
  const __m512i exponent = _mm512_set1_epi32(0x7F800000);
  __m512i high = _mm512_setzero_si512();
  py::ssize_t i = 0;
  for (; i + 16 <= n; i += 16)
    high = _mm512_max_epu32(high, _mm512_and_si512(_mm512_loadu_si512(v + i), exponent));
  return !_mm512_cmpeq_epi32_mask(high, exponent) && allFinitePlain(v, n, i);
}



// The outputs of channels oc..oc+lanes-1 at pixels [p, p + count) of one
// image: per channel, the fused multiply-adds of each block's taps in
// turn from +0, the first block's sum as it stands and the later ones
// added to it in turn, then the bias. A tap of weight 0 adds a zero to a
// sum that is never -0 (it starts at +0, and an exact cancellation gives
// +0), so the taps where a channel's weight is 0 change none of its bits,
// nor do blocks without taps; only a sum of -0 (products that underflow)
// may be one that the runtime's zero products would have made +0, as in
// quadAvx512. With `half`, each output is rounded to float16 precision, and
// the result tells whether one is a NaN (false without `half`).
bool quadPlain(const QuadTap* taps, const py::ssize_t* ends, py::ssize_t blocks, const float* x, py::ssize_t plane,
               py::ssize_t p, py::ssize_t count, const float* bias, int lanes, float* out, py::ssize_t oplane,
               bool half) {
  bool nan = false;
  for (py::ssize_t q = p; q < p + count; ++q) {
    for (int r = 0; r < lanes; ++r) {
      float res = 0.0f;
      bool started = false;
      py::ssize_t t = 0;
      for (py::ssize_t b = 0; b < blocks; ++b) {
        if (t == ends[b])
          continue;
        float acc = 0.0f;
        for (; t < ends[b]; ++t)
          acc = std::fma(taps[t].w[r], x[static_cast<py::ssize_t>(taps[t].k) * plane + q], acc);
        res = started ? addFirst(res, acc) : acc;
        started = true;
      }
      const float v = bias ? addFirst(res, bias[r]) : res;
      out[r * oplane + q] = half ? toFp16(v) : v;
      nan |= half && std::isnan(v);
    }
  }
  return nan;
}

// quadPlain's outputs at up to 16 V pixels from p, V vectors of 16 at a
// time.
template <int V>
__attribute__((target("avx512f,fma"))) bool quadAvx512(const QuadTap* taps, const py::ssize_t* ends,
                                                        py::ssize_t blocks, const float* x, py::ssize_t plane,
                                                        py::ssize_t p, py::ssize_t count, const float* bias,
                                                        int lanes, float* out, py::ssize_t oplane, bool half) {
  __mmask16 m[V];
  for (int v = 0; v < V; ++v) {
    const py::ssize_t n = std::max<py::ssize_t>(0, std::min<py::ssize_t>(16, count - 16 * v));
    m[v] = static_cast<__mmask16>(n >= 16 ? 0xFFFF : ((1u << n) - 1));
  }
  // The sums of the blocks so far, kept in memory: the registers hold the
  // block's sums and the inputs.
  alignas(64) float res[4][16 * V];
  bool started = false;
  py::ssize_t t = 0;
  for (py::ssize_t b = 0; b < blocks; ++b) {
    if (t == ends[b])
      continue;
    __m512 acc[4][V];
    for (int r = 0; r < 4; ++r)
      for (int v = 0; v < V; ++v)
        acc[r][v] = _mm512_setzero_ps();
    for (; t < ends[b]; ++t) {
      const float* row = x + static_cast<py::ssize_t>(taps[t].k) * plane + p;
      __m512 xv[V];
      for (int v = 0; v < V; ++v)
        xv[v] = _mm512_maskz_loadu_ps(m[v], row + 16 * v);
      for (int r = 0; r < 4; ++r) {
        const __m512 w = _mm512_set1_ps(taps[t].w[r]);
        for (int v = 0; v < V; ++v)
          acc[r][v] = _mm512_fmadd_ps(w, xv[v], acc[r][v]);
      }
    }
    // +0 + acc is acc (never -0): the first block's sums stand as they are.
    for (int r = 0; r < 4; ++r)
      for (int v = 0; v < V; ++v)
        _mm512_store_ps(res[r] + 16 * v,
                        started ? addFirst16(_mm512_load_ps(res[r] + 16 * v), acc[r][v]) : acc[r][v]);
    started = true;
  }
  __mmask16 nan = 0;
  for (int r = 0; r < lanes; ++r) {
    for (int v = 0; v < V; ++v) {
      __m512 o = started ? _mm512_load_ps(res[r] + 16 * v) : _mm512_setzero_ps();
      if (bias)
        o = addFirst16(o, _mm512_set1_ps(bias[r]));
      if (half) {
        nan |= _mm512_mask_cmp_ps_mask(m[v], o, o, _CMP_UNORD_Q);
        o = toFp16Avx512(o);
      }
      _mm512_mask_storeu_ps(out + r * oplane + p + 16 * v, m[v], o);
    }
  }
  return nan != 0;
}

// quadPlain's outputs at `count` (up to 8 V) pixels, V vectors of 8 at a
// time with AVX2 and FMA: quadAvx512's steps in narrower registers (the
// twelve sums of V = 3 and the inputs fill the sixteen). The inputs of the
// pixels are packed, input channel k's at packed + 8 V k (aligned, zero past
// count), and `ks` holds each tap's input channel; `out` is the first
// channel's first pixel.
template <int V>
__attribute__((target("avx2,fma,f16c"))) bool quadAvx2(const QuadTap* taps, const int32_t* ks,
                                                        const py::ssize_t* ends, py::ssize_t blocks,
                                                        const float* packed, py::ssize_t count, const float* bias,
                                                        int lanes, float* out, py::ssize_t oplane, bool half) {
  alignas(32) float res[4][8 * V];
  bool started = false;
  py::ssize_t t = 0;
  for (py::ssize_t b = 0; b < blocks; ++b) {
    if (t == ends[b])
      continue;
    __m256 acc[4][V];
    for (int r = 0; r < 4; ++r)
      for (int v = 0; v < V; ++v)
        acc[r][v] = _mm256_setzero_ps();
    for (; t < ends[b]; ++t) {
      const float* row = packed + static_cast<py::ssize_t>(ks[t]) * (8 * V);
      __m256 xv[V];
      for (int v = 0; v < V; ++v)
        xv[v] = _mm256_load_ps(row + 8 * v);
      for (int r = 0; r < 4; ++r) {
        const __m256 w = _mm256_broadcast_ss(taps[t].w + r);
        for (int v = 0; v < V; ++v)
          acc[r][v] = _mm256_fmadd_ps(w, xv[v], acc[r][v]);
      }
    }
    // +0 + acc is acc (never -0): the first block's sums stand as they are.
    for (int r = 0; r < 4; ++r)
      for (int v = 0; v < V; ++v)
        _mm256_store_ps(res[r] + 8 * v, started ? addFirst8(_mm256_load_ps(res[r] + 8 * v), acc[r][v]) : acc[r][v]);
    started = true;
  }
  __m256 nan = _mm256_setzero_ps();
  for (int r = 0; r < lanes; ++r) {
    for (int v = 0; v < V; ++v) {
      __m256 o = started ? _mm256_load_ps(res[r] + 8 * v) : _mm256_setzero_ps();
      if (bias)
        o = addFirst8(o, _mm256_set1_ps(bias[r]));
      if (half) {
        nan = _mm256_or_ps(nan, _mm256_and_ps(_mm256_cmp_ps(o, o, _CMP_UNORD_Q),
                                              _mm256_castsi256_ps(firstLanes(count - 8 * v))));
        o = toFp16Avx2(o);
      }
      storeFirst(out + r * oplane + 8 * v, o, count - 8 * v);
    }
  }
  return _mm256_movemask_ps(nan) != 0;
}

using QuadKernelAvx2 = bool (*)(const QuadTap*, const int32_t*, const py::ssize_t*, py::ssize_t, const float*,
                                py::ssize_t, const float*, int, float*, py::ssize_t, bool);

// The `count` (up to 8 V) pixels of one image from p, of its c input
// channels of `plane` pixels each, packed for quadAvx2 (zeros past count).
__attribute__((target("avx2"))) void packPixels(const float* x, py::ssize_t c, py::ssize_t plane, py::ssize_t p,
                                                py::ssize_t count, int vectors, float* packed) {
  const py::ssize_t wide = 8 * vectors;
  for (py::ssize_t k = 0; k < c; ++k) {
    const float* src = x + k * plane + p;
    float* dst = packed + k * wide;
    py::ssize_t i = 0;
    for (; i + 8 <= count; i += 8)
      _mm256_store_ps(dst + i, _mm256_loadu_ps(src + i));
    for (; i < count; ++i)
      dst[i] = src[i];
    for (; i < wide; ++i)
      dst[i] = 0.0f;
  }
}

using QuadKernel = bool (*)(const QuadTap*, const py::ssize_t*, py::ssize_t, const float*, py::ssize_t, py::ssize_t,
                            py::ssize_t, const float*, int, float*, py::ssize_t, bool);

// The vectors of a pass over the pixels from vector `done` of `vectors`:
// four (sixteen sums in registers), or five where five are left, so that a
// plane of 13 vectors (14 x 14 pixels) takes passes of 4, 4 and 5 rather
// than a fourth of one vector. Every output is summed alike in any pass.
inline int passVectors(py::ssize_t vectors, py::ssize_t done) {
  const py::ssize_t left = vectors - done;
  return static_cast<int>(left == 5 ? 5 : std::min<py::ssize_t>(left, 4));
}

QuadKernel quadKernel(int vectors) {
  static const QuadKernel kernels[] = {quadAvx512<1>, quadAvx512<2>, quadAvx512<3>, quadAvx512<4>, quadAvx512<5>};
  return kernels[vectors - 1];
}

// The AVX2 passes: at most three vectors of eight (twelve sums in
// registers), the fewest passes.
inline int passVectorsAvx2(py::ssize_t vectors, py::ssize_t done) {
  // The passes left share the vectors left evenly: 3, 2, 2 rather than 3,
  // 3, 1 (a pass of one vector costs half one of three).
  const py::ssize_t left = vectors - done, passes = (left + 2) / 3;
  return static_cast<int>((left + passes - 1) / passes);
}

QuadKernelAvx2 quadKernelAvx2(int vectors) {
  static const QuadKernelAvx2 kernels[] = {quadAvx2<1>, quadAvx2<2>, quadAvx2<3>};
  return kernels[vectors - 1];
}

// One output row of a 3 x 3 depthwise convolution: rows[t] is where tap t
// (row-major over the window) reads the output's first element, the taps
// of later outputs following one element apart. Each product is rounded,
// then summed as the runtime's depthwise kernel sums them: taps 0-3 in turn
// and taps 4-7 in turn, the two sums added, then tap 8, then the bias.
// kZero where a result is zero, kNotFinite where one is not finite (the
// others' rows are rounded to float16 precision after the row where asked;
// depthwisePlaneAvx512 rounds as it stores).
constexpr int kZero = 1, kNotFinite = 2;

int depthwiseRowPlain(const float* const* rows, const float* w, const float* bias, float* out, py::ssize_t count) {
  int found = 0;
  for (py::ssize_t j = 0; j < count; ++j) {
    float p[9];
    for (int t = 0; t < 9; ++t)
      p[t] = rows[t][j] * w[t];
    const float a = ((p[0] + p[1]) + p[2]) + p[3];
    const float b = ((p[4] + p[5]) + p[6]) + p[7];
    const float y = (a + b) + p[8];
    out[j] = bias ? y + *bias : y;
    found |= (out[j] == 0.0f ? kZero : 0) |
             (!(std::fabs(out[j]) < std::numeric_limits<float>::infinity()) ? kNotFinite : 0);
  }
  return found;
}

// depthwiseRowPlain's rows 0 to ho - 1 of a plane whose padded phases
// start at ph (`rows` rows of `cols` each, `s` of them; see depthwise3x3),
// the weights and bias taken into registers once; each result stored
// rounded to float16 precision with `half`, after the checks.
__attribute__((target("avx512f"))) int depthwisePlaneAvx512(const float* ph, py::ssize_t rows, py::ssize_t cols,
                                                            py::ssize_t s, py::ssize_t ho, py::ssize_t wo,
                                                            const float* w, const float* bias, float* out,
                                                            bool half) {
  __mmask16 zero = 0, notFinite = 0;
  const __m512 inf = _mm512_set1_ps(std::numeric_limits<float>::infinity());
  __m512 wv[9];
  for (int t = 0; t < 9; ++t)
    wv[t] = _mm512_set1_ps(w[t]);
  const __m512 bv = _mm512_set1_ps(bias ? *bias : 0.0f);
  for (py::ssize_t i = 0; i < ho; ++i) {
    const float* taps[9];
    for (int dr = 0; dr < 3; ++dr)
      for (int dc = 0; dc < 3; ++dc)
        taps[dr * 3 + dc] = ph + ((dc % s) * rows + i * s + dr) * cols + dc / s;
    float* row = out + i * wo;
    for (py::ssize_t j = 0; j < wo; j += 16) {
      const py::ssize_t n = std::min<py::ssize_t>(16, wo - j);
      const __mmask16 m = static_cast<__mmask16>(n >= 16 ? 0xFFFF : ((1u << n) - 1));
      __m512 p[9];
      for (int t = 0; t < 9; ++t)
        p[t] = _mm512_mul_ps(_mm512_maskz_loadu_ps(m, taps[t] + j), wv[t]);
      const __m512 a = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(p[0], p[1]), p[2]), p[3]);
      const __m512 b = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(p[4], p[5]), p[6]), p[7]);
      __m512 y = _mm512_add_ps(_mm512_add_ps(a, b), p[8]);
      if (bias)
        y = _mm512_add_ps(y, bv);
      zero |= _mm512_mask_cmp_ps_mask(m, y, _mm512_setzero_ps(), _CMP_EQ_OQ);
      notFinite |= _mm512_mask_cmp_ps_mask(m, _mm512_abs_ps(y), inf, _CMP_NLT_UQ);
      _mm512_mask_storeu_ps(row + j, m, half ? toFp16Avx512(y) : y);
    }
  }
  return (zero ? kZero : 0) | (notFinite ? kNotFinite : 0);
}

// depthwisePlaneAvx512's loops eight results at a time with AVX2. Every
// load is whole (a row's last vector reads on into the next row, or past
// the phases into their eight spare values: lanes whose results are not
// kept), and so is every store that stays in the plane: one past a row's
// end puts values in the next row's first places, which that row then
// writes.
__attribute__((target("avx2,f16c"))) int depthwisePlaneAvx2(const float* ph, py::ssize_t rows, py::ssize_t cols,
                                                       py::ssize_t s, py::ssize_t ho, py::ssize_t wo,
                                                       const float* w, const float* bias, float* out, bool half) {
  __m256 zero = _mm256_setzero_ps(), notFinite = _mm256_setzero_ps();
  const __m256 sign = _mm256_set1_ps(-0.0f), inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  const __m256 bv = _mm256_set1_ps(bias ? *bias : 0.0f);
  __m256 wv[9];
  for (int t = 0; t < 9; ++t)
    wv[t] = _mm256_broadcast_ss(w + t);
  for (py::ssize_t i = 0; i < ho; ++i) {
    const float* taps[9];
    for (int dr = 0; dr < 3; ++dr)
      for (int dc = 0; dc < 3; ++dc)
        taps[dr * 3 + dc] = ph + ((dc % s) * rows + i * s + dr) * cols + dc / s;
    float* row = out + i * wo;
    for (py::ssize_t j = 0; j < wo; j += 8) {
      const __m256 mf = _mm256_castsi256_ps(firstLanes(wo - j));
      __m256 p[9];
      for (int t = 0; t < 9; ++t)
        p[t] = _mm256_mul_ps(_mm256_loadu_ps(taps[t] + j), wv[t]);
      const __m256 a = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(p[0], p[1]), p[2]), p[3]);
      const __m256 b = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(p[4], p[5]), p[6]), p[7]);
      __m256 y = _mm256_add_ps(_mm256_add_ps(a, b), p[8]);
      if (bias)
        y = _mm256_add_ps(y, bv);
      zero = _mm256_or_ps(zero, _mm256_and_ps(mf, _mm256_cmp_ps(y, _mm256_setzero_ps(), _CMP_EQ_OQ)));
      notFinite =
          _mm256_or_ps(notFinite, _mm256_and_ps(mf, _mm256_cmp_ps(_mm256_andnot_ps(sign, y), inf, _CMP_NLT_UQ)));
      if (half)
        y = toFp16Avx2(y);
      if (i * wo + j + 8 <= ho * wo)
        _mm256_storeu_ps(row + j, y);
      else
        storeFirst(row + j, y, wo - j);
    }
  }
  return (_mm256_movemask_ps(zero) ? kZero : 0) | (_mm256_movemask_ps(notFinite) ? kNotFinite : 0);
}

// copyRowsAvx512's copies with AVX2, the last values of a row one by one.
__attribute__((target("avx2"))) void copyRowsAvx2(const float* src, py::ssize_t h, py::ssize_t wd, float* dst,
                                                  py::ssize_t cols) {
  for (py::ssize_t r = 0; r < h; ++r) {
    const float* from = src + r * wd;
    float* to = dst + r * cols;
    py::ssize_t j = 0;
    for (; j + 8 <= wd; j += 8)
      _mm256_storeu_ps(to + j, _mm256_loadu_ps(from + j));
    for (; j < wd; ++j)
      to[j] = from[j];
  }
}

// splitRowsAvx512's phases with AVX2: sixteen values a step, the last ones
// one by one.
__attribute__((target("avx2"))) void splitRowsAvx2(const float* src, py::ssize_t h, py::ssize_t wd, float* ph,
                                                   py::ssize_t rows, py::ssize_t cols) {
  for (py::ssize_t r = 0; r < h; ++r) {
    const float* x = src + r * wd;
    float* even = ph + (rows + r + 1) * cols;
    float* odd = ph + (r + 1) * cols;
    py::ssize_t k = 0;
    for (; 2 * k + 16 <= wd; k += 8) {
      const __m256 lo = _mm256_loadu_ps(x + 2 * k), hi = _mm256_loadu_ps(x + 2 * k + 8);
      _mm256_storeu_ps(even + k, _mm256_castpd_ps(_mm256_permute4x64_pd(
                                     _mm256_castps_pd(_mm256_shuffle_ps(lo, hi, 0x88)), 0xD8)));
      _mm256_storeu_ps(odd + 1 + k, _mm256_castpd_ps(_mm256_permute4x64_pd(
                                        _mm256_castps_pd(_mm256_shuffle_ps(lo, hi, 0xDD)), 0xD8)));
    }
    for (py::ssize_t col = 2 * k; col < wd; ++col)
      (col % 2 ? odd + 1 : even)[col / 2] = x[col];
  }
}

// The h rows of `wd` values at src into the rows of `cols` values at dst.
__attribute__((target("avx512f"))) void copyRowsAvx512(const float* src, py::ssize_t h, py::ssize_t wd, float* dst,
                                                       py::ssize_t cols) {
  for (py::ssize_t r = 0; r < h; ++r)
    for (py::ssize_t j = 0; j < wd; j += 16) {
      const py::ssize_t n = std::min<py::ssize_t>(16, wd - j);
      const __mmask16 m = static_cast<__mmask16>(n >= 16 ? 0xFFFF : ((1u << n) - 1));
      _mm512_mask_storeu_ps(dst + r * cols + j, m, _mm512_maskz_loadu_ps(m, src + r * wd + j));
    }
}

// One row of `count` values split into the two column phases of a stride
// of 2 in the padded plane: value 2k to even[k], value 2k + 1 to odd[k + 1].
__attribute__((target("avx512f"))) void splitRowAvx512(const float* src, py::ssize_t count, float* even,
                                                       float* odd) {
  const __m512i pickEven = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i pickOdd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  for (py::ssize_t k = 0; 2 * k < count; k += 16) {
    const py::ssize_t n = std::min<py::ssize_t>(32, count - 2 * k);
    const auto mask = [](py::ssize_t v) {
      return static_cast<__mmask16>(v >= 16 ? 0xFFFF : v <= 0 ? 0 : ((1u << v) - 1));
    };
    const __m512 lo = _mm512_maskz_loadu_ps(mask(n), src + 2 * k);
    const __m512 hi = _mm512_maskz_loadu_ps(mask(n - 16), src + 2 * k + 16);
    _mm512_mask_storeu_ps(even + k, mask((n + 1) / 2), _mm512_permutex2var_ps(lo, pickEven, hi));
    _mm512_mask_storeu_ps(odd + 1 + k, mask(n / 2), _mm512_permutex2var_ps(lo, pickOdd, hi));
  }
}

// splitRowAvx512 of the h rows of `wd` values at src into the phases of
// `rows` rows of `cols` at ph, below their top row of padding.
__attribute__((target("avx512f"))) void splitRowsAvx512(const float* src, py::ssize_t h, py::ssize_t wd, float* ph,
                                                        py::ssize_t rows, py::ssize_t cols) {
  for (py::ssize_t r = 0; r < h; ++r)
    splitRowAvx512(src + r * wd, wd, ph + (rows + r + 1) * cols, ph + (r + 1) * cols);
}

}  // namespace

bool allFinite(const float* v, py::ssize_t n) {
  return avx512Form() ? allFiniteAvx512(v, n) : avx2Form() ? allFiniteAvx2(v, n) : allFinitePlain(v, n);
}

py::object depthwise3x3(const py::array& x, const py::array& w, const py::object& bias, int stride,
                        const py::object& requantisation, bool half) {
  if (x.ndim() != 4 || !py::isinstance<py::array_t<float>>(x) || w.ndim() != 4 ||
      !py::isinstance<py::array_t<float>>(w))
    throw py::type_error("libvecmath.depthwise3x3: float32 N x C x H x W values and C x 1 x 3 x 3 weights");
  const py::ssize_t n = x.shape(0), c = x.shape(1), h = x.shape(2), wd = x.shape(3);
  if (w.shape(0) != c || w.shape(1) != 1 || w.shape(2) != 3 || w.shape(3) != 3)
    throw py::value_error("libvecmath.depthwise3x3: the weights do not fit the channels");
  if (stride < 1)
    throw py::value_error("libvecmath.depthwise3x3: the stride must be positive");
  if (h < 1 || wd < 1)
    throw py::value_error("libvecmath.depthwise3x3: an empty plane");
  auto xs = FloatArray::ensure(x);
  auto ws = FloatArray::ensure(w);
  FloatArray bs;
  if (!bias.is_none()) {
    bs = FloatArray::ensure(bias);
    if (bs.size() != c)
      throw py::value_error("libvecmath.depthwise3x3: the bias does not fit the channels");
  }
  const float* bp = bias.is_none() ? nullptr : bs.data();
  // The requantisation of the results, per channel.
  const bool requantised = !requantisation.is_none();
  DoubleArray steps, factors;
  bool fixed = false, perChannel = false;
  double k = 0.0, lo = 0.0, hi = 0.0;
  int zeroPoint = 0;
  float scale = 0.0f;
  if (requantised) {
    const auto r = requantisation.cast<py::tuple>();
    if (r.size() != 7)
      throw py::value_error("libvecmath.depthwise3x3: the requantisation is (step, factor, k, zero_point, lo, hi, "
                            "scale)");
    steps = DoubleArray::ensure(r[0]);
    if (!steps || steps.size() != c)
      throw py::value_error("libvecmath.depthwise3x3: the requantisation's steps do not fit the channels");
    perChannel = !r[1].is_none();
    if (perChannel) {
      factors = DoubleArray::ensure(r[1]);
      if (!factors || factors.size() != c)
        throw py::value_error("libvecmath.depthwise3x3: the requantisation's factors do not fit the channels");
    }
    fixed = !r[2].is_none();
    k = fixed ? r[2].cast<double>() : 0.0;
    zeroPoint = r[3].cast<int>();
    lo = r[4].cast<double>();
    hi = r[5].cast<double>();
    scale = r[6].cast<float>();
  }
  const double* stp = requantised ? steps.data() : nullptr;
  // (Codes are whole numbers: only results that stay float are rounded.)
  const bool rounded = half && !requantised;
  const double* fp = perChannel ? factors.data() : nullptr;
  // A value that is not finite among the inputs a result reads makes that
  // result not finite (the weights being finite): the results are checked.
  if (!allFinite(ws.data(), ws.size()) || (bp && !allFinite(bp, c)))
    return py::none();
  const py::ssize_t s = stride, ho = (h - 1) / s + 1, wo = (wd - 1) / s + 1;
  py::array_t<float> out({n, c, ho, wo});
  const float* xp = xs.data();
  const float* wp = ws.data();
  float* op = out.mutable_data();
  int found = 0;
  bool nan = false;
  {
    py::gil_scoped_release release;
    const bool avx512 = avx512Form(), avx2 = avx2Form();
    // The plane padded by one zero on every side, split by column into its
    // `s` phases: phase q holds the padded columns q, q + s, ..., so that
    // every tap reads its outputs' elements one apart. Every plane writes
    // the same elements: the padding stays zero.
    const py::ssize_t rows = h + 2, cols = wo + 2 / s + 1;
    // (Eight more: the AVX2 loops read whole vectors, the last of the last
    // row past its end.)
    std::vector<float> phases(static_cast<size_t>(s * rows * cols + 8), 0.0f);
    float* ph = phases.data();
    for (py::ssize_t plane = 0; plane < n * c; ++plane) {
      const float* xc = xp + plane * h * wd;
      if (s == 1 && avx512)
        copyRowsAvx512(xc, h, wd, ph + cols + 1, cols);
      else if (s == 2 && avx512)
        splitRowsAvx512(xc, h, wd, ph, rows, cols);
      else if (s == 1 && avx2)
        copyRowsAvx2(xc, h, wd, ph + cols + 1, cols);
      else if (s == 2 && avx2)
        splitRowsAvx2(xc, h, wd, ph, rows, cols);
      for (py::ssize_t r = 0; r < h && !(avx2 && s <= 2); ++r) {
        const float* src = xc + r * wd;
        if (s == 1) {
          std::memcpy(ph + (r + 1) * cols + 1, src, static_cast<size_t>(wd) * sizeof(float));
          continue;
        }
        // Padded column col + 1 is column (col + 1) / s of phase (col + 1) % s.
        for (py::ssize_t q = 0; q < s; ++q) {
          float* dst = ph + (q * rows + r + 1) * cols;
          py::ssize_t jj = q == 0 ? 1 : 0;
          for (py::ssize_t col = jj * s + q - 1; col < wd; col += s, ++jj)
            dst[jj] = src[col];
        }
      }
      const float* wc = wp + (plane % c) * 9;
      const float* bc = bp ? bp + plane % c : nullptr;
      float* oc = op + plane * ho * wo;
      if (avx512)
        found |= depthwisePlaneAvx512(ph, rows, cols, s, ho, wo, wc, bc, oc, rounded);
      else if (avx2)
        found |= depthwisePlaneAvx2(ph, rows, cols, s, ho, wo, wc, bc, oc, rounded);
      for (py::ssize_t i = 0; i < ho && !avx2; ++i) {
        const float* taps[9];
        for (int dr = 0; dr < 3; ++dr)
          for (int dc = 0; dc < 3; ++dc)
            taps[dr * 3 + dc] = ph + ((dc % s) * rows + i * s + dr) * cols + dc / s;
        found |= depthwiseRowPlain(taps, wc, bc, oc + i * wo, wo);
        if (rounded)
          roundToHalfInPlace(oc + i * wo, wo);
      }
      // The plane requantised while it is at hand (its results finite: a
      // result that is not sends the whole call back).
      if (requantised && !(found & kNotFinite))
        nan |= !requantiseChannel(oc, oc, ho * wo, stp + plane % c, fp ? fp + plane % c : nullptr, fixed, k,
                                  zeroPoint, lo, hi, scale);
    }
  }
  // The runtime's zero products at the padding and the sign of its first
  // sums are not followed: a sum of zero may differ in its sign, which
  // only the requantisation's codes do not keep (rint(-0 / step) is -0,
  // and -0 k + z is z, as +0 k + z). Nor are the payloads of NaNs.
  if ((found & kNotFinite) || nan || ((found & kZero) && !requantised))
    return py::none();
  return std::move(out);
}

py::object gemmOrderPointwise(const py::array& x, const py::array& taps, const py::array& ends, py::ssize_t m,
                              const py::object& bias, bool check, bool half) {
  if (x.ndim() != 4 || !py::isinstance<py::array_t<float>>(x) || taps.ndim() != 2 || taps.shape(1) != 5 ||
      !py::isinstance<py::array_t<float>>(taps) || ends.ndim() != 2 || !py::isinstance<py::array_t<int64_t>>(ends))
    throw py::type_error("libvecmath.gemm_order_pointwise: float32 N x C x H x W values, float32 T x 5 taps and "
                         "int64 ends");
  auto xs = FloatArray::ensure(x);
  auto ts = FloatArray::ensure(taps);
  auto es = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(ends);
  const py::ssize_t n = x.shape(0), c = x.shape(1), plane = x.shape(2) * x.shape(3);
  const py::ssize_t quads = es.shape(0), blocks = es.shape(1) - 1;
  if (quads != (m + 3) / 4 || blocks < 1)
    throw py::value_error("libvecmath.gemm_order_pointwise: the ends do not fit the channels");
  const float* tp = ts.data();
  const int64_t* ep = es.data();
  // Each quad's taps lie inside the list: its start at 0 or later, its
  // block ends in order and at most the count of taps.
  for (py::ssize_t g = 0; g < quads; ++g) {
    if (ep[g * (blocks + 1)] < 0)
      throw py::value_error("libvecmath.gemm_order_pointwise: the ends are not in order");
    for (py::ssize_t b = 0; b < blocks; ++b)
      if (ep[g * (blocks + 1) + b] > ep[g * (blocks + 1) + b + 1] || ep[g * (blocks + 1) + b + 1] > ts.shape(0))
        throw py::value_error("libvecmath.gemm_order_pointwise: the ends are not in order");
  }
  bool inside = true;
  for (py::ssize_t t = 0; t < ts.shape(0); ++t) {
    const float k = tp[t * 5];
    inside &= k >= 0.0f && k < static_cast<float>(c) && k == std::floor(k);
  }
  if (!inside)
    throw py::value_error("libvecmath.gemm_order_pointwise: a tap reads past the input's channels");
  const QuadTap* list = reinterpret_cast<const QuadTap*>(tp);
  FloatArray bs;
  if (!bias.is_none()) {
    bs = FloatArray::ensure(bias);
    if (bs.size() != m)
      throw py::value_error("libvecmath.gemm_order_pointwise: the bias does not fit the weights");
  }
  if (check && !allFinite(xs.data(), xs.size()))
    return py::none();
  py::array_t<float> out({n, m, x.shape(2), x.shape(3)});
  const float* xp = xs.data();
  const float* bp = bias.is_none() ? nullptr : bs.data();
  float* op = out.mutable_data();
  bool nan = false;
  {
    py::gil_scoped_release release;
    // Each quad's block ends, counted from its first tap.
    std::vector<py::ssize_t> rel(static_cast<size_t>(quads * blocks));
    for (py::ssize_t g = 0; g < quads; ++g)
      for (py::ssize_t b = 0; b < blocks; ++b)
        rel[g * blocks + b] = ep[g * (blocks + 1) + b + 1] - ep[g * (blocks + 1)];
    // Every output is summed alike whichever pass holds it: the passes are
    // those of the vector form's registers.
    const bool avx512 = avx512Form(), avx2 = avx2Form() && !avx512;
    if (avx2) {
      // Each pass's pixels packed once for all the quads.
      const py::ssize_t vectors = (plane + 7) / 8;
      std::vector<int32_t> ks(static_cast<size_t>(ts.shape(0)));
      for (py::ssize_t t = 0; t < ts.shape(0); ++t)
        ks[t] = static_cast<int32_t>(list[t].k);
      std::vector<float> space(static_cast<size_t>(c * 24 + 8));
      float* packed = space.data() + (8 - (reinterpret_cast<std::uintptr_t>(space.data()) / sizeof(float)) % 8) % 8;
      for (py::ssize_t b = 0; b < n; ++b) {
        for (py::ssize_t p = 0, count = 0; p < plane; p += count) {
          const int passed = passVectorsAvx2(vectors, p / 8);
          count = std::min<py::ssize_t>(8 * passed, plane - p);
          packPixels(xp + b * c * plane, c, plane, p, count, passed, packed);
          const QuadKernelAvx2 kernel = quadKernelAvx2(passed);
          for (py::ssize_t g = 0; g < quads; ++g) {
            const int lanes = static_cast<int>(std::min<py::ssize_t>(4, m - 4 * g));
            const py::ssize_t first = ep[g * (blocks + 1)];
            nan |= kernel(list + first, ks.data() + first, rel.data() + g * blocks, blocks, packed, count,
                          bp ? bp + 4 * g : nullptr, lanes, op + (b * m + 4 * g) * plane + p, plane, half);
          }
        }
      }
    }
    const py::ssize_t width = 16;
    const py::ssize_t vectors = (plane + width - 1) / width;
    for (py::ssize_t b = 0; b < n && !avx2; ++b) {
      const float* xb = xp + b * c * plane;
      for (py::ssize_t p = 0, count = 0; p < plane; p += count) {
        const int passed = passVectors(vectors, p / width);
        count = std::min<py::ssize_t>(width * passed, plane - p);
        const QuadKernel kernel = avx512 ? quadKernel(passed) : quadPlain;
        for (py::ssize_t g = 0; g < quads; ++g) {
          const int lanes = static_cast<int>(std::min<py::ssize_t>(4, m - 4 * g));
          const QuadTap* first = list + ep[g * (blocks + 1)];
          float* o = op + (b * m + 4 * g) * plane;
          const float* bg = bp ? bp + 4 * g : nullptr;
          nan |= kernel(first, rel.data() + g * blocks, blocks, xb, plane, p, count, bg, lanes, o, plane, half);
        }
      }
    }
  }
  // (Sums of finite inputs that overflow may meet as infinities of both
  // signs.)
  if (nan)
    return py::none();
  return std::move(out);
}

py::array relu(const py::array& x) {
  if (!py::isinstance<py::array_t<float>>(x))
    throw py::type_error("libvecmath.relu: a float32 array");
  auto xs = FloatArray::ensure(x);
  std::vector<py::ssize_t> shape(x.shape(), x.shape() + x.ndim());
  py::array_t<float> out(shape);
  const float* xp = xs.data();
  float* op = out.mutable_data();
  const py::ssize_t n = xs.size();
  py::gil_scoped_release release;
  for (py::ssize_t i = 0; i < n; ++i)
    op[i] = xp[i] < 0.0f ? 0.0f : xp[i];
  return std::move(out);
}

namespace {

// relu's value of each lane: x < 0 ? +0 : x (-0 and NaN as they stand).
__attribute__((target("avx512f"))) inline __m512 reluAvx512(__m512 v) {
  return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_LT_OQ), v, _mm512_setzero_ps());
}

inline float reluOf(float x) { return x < 0.0f ? 0.0f : x; }

// n values of `src` into `dst` through relu; true where one is a NaN.
__attribute__((target("avx512f"))) bool reluRunAvx512(const float* src, float* dst, py::ssize_t n) {
  __mmask16 nan = 0;
  for (py::ssize_t i = 0; i < n; i += 16) {
    const __mmask16 m = static_cast<__mmask16>(n - i >= 16 ? 0xFFFF : ((1u << (n - i)) - 1));
    const __m512 v = _mm512_maskz_loadu_ps(m, src + i);
    nan |= _mm512_mask_cmp_ps_mask(m, v, v, _CMP_UNORD_Q);
    _mm512_mask_storeu_ps(dst + i, m, reluAvx512(v));
  }
  return nan != 0;
}

bool reluRunPlain(const float* src, float* dst, py::ssize_t n) {
  bool nan = false;
  for (py::ssize_t i = 0; i < n; ++i) {
    nan |= std::isnan(src[i]);
    dst[i] = reluOf(src[i]);
  }
  return nan;
}

// relu(rounded(a + b)) of n values, rounded to float16 precision; true where
// one is a NaN.
__attribute__((target("avx512f"))) bool sumReluAvx512(const float* a, const float* b, float* dst, py::ssize_t n) {
  __mmask16 nan = 0;
  for (py::ssize_t i = 0; i < n; i += 16) {
    const __mmask16 m = static_cast<__mmask16>(n - i >= 16 ? 0xFFFF : ((1u << (n - i)) - 1));
    const __m512 v = toFp16Avx512(_mm512_add_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i)));
    nan |= _mm512_mask_cmp_ps_mask(m, v, v, _CMP_UNORD_Q);
    _mm512_mask_storeu_ps(dst + i, m, reluAvx512(v));
  }
  return nan != 0;
}

// reluRunAvx512's and sumReluAvx512's loops eight at a time with AVX2.
__attribute__((target("avx2"))) inline __m256 reluAvx2(__m256 v) {
  return _mm256_blendv_ps(v, _mm256_setzero_ps(), _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ));
}

__attribute__((target("avx2"))) bool reluRunAvx2(const float* src, float* dst, py::ssize_t n) {
  __m256 nan = _mm256_setzero_ps();
  py::ssize_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(src + i);
    nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    _mm256_storeu_ps(dst + i, reluAvx2(v));
  }
  if (i < n) {
    const __m256 v = _mm256_maskload_ps(src + i, firstLanes(n - i));
    nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    storeFirst(dst + i, reluAvx2(v), n - i);
  }
  return _mm256_movemask_ps(nan) != 0;
}

__attribute__((target("avx2,f16c"))) bool sumReluAvx2(const float* a, const float* b, float* dst, py::ssize_t n) {
  __m256 nan = _mm256_setzero_ps();
  py::ssize_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = toFp16Avx2(_mm256_add_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    _mm256_storeu_ps(dst + i, reluAvx2(v));
  }
  if (i < n) {
    const __m256i m = firstLanes(n - i);
    const __m256 v = toFp16Avx2(_mm256_add_ps(_mm256_maskload_ps(a + i, m), _mm256_maskload_ps(b + i, m)));
    nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    storeFirst(dst + i, reluAvx2(v), n - i);
  }
  return _mm256_movemask_ps(nan) != 0;
}

bool sumReluPlain(const float* a, const float* b, float* dst, py::ssize_t n) {
  bool nan = false;
  for (py::ssize_t i = 0; i < n; ++i) {
    const float v = toFp16(a[i] + b[i]);
    nan |= std::isnan(v);
    dst[i] = reluOf(v);
  }
  return nan;
}

}  // namespace

py::tuple reluShuffle(const py::array& x, py::ssize_t groups) {
  if (x.ndim() != 4 || !py::isinstance<py::array_t<float>>(x))
    throw py::type_error("libvecmath.relu_shuffle: float32 N x C x H x W values");
  const py::ssize_t n = x.shape(0), c = x.shape(1), plane = x.shape(2) * x.shape(3);
  if (groups < 1 || c % groups)
    throw py::value_error("libvecmath.relu_shuffle: the groups do not divide the channels");
  auto xs = FloatArray::ensure(x);
  py::array_t<float> out({x.shape(0), x.shape(1), x.shape(2), x.shape(3)});
  const float* xp = xs.data();
  float* op = out.mutable_data();
  const py::ssize_t per = c / groups;
  bool nan = false;
  {
    py::gil_scoped_release release;
    const auto run = avx512Form() ? reluRunAvx512 : avx2Form() ? reluRunAvx2 : reluRunPlain;
    for (py::ssize_t b = 0; b < n; ++b)
      for (py::ssize_t i = 0; i < groups; ++i)
        for (py::ssize_t j = 0; j < per; ++j) {
          const float* src = xp + (b * c + i * per + j) * plane;
          float* dst = op + (b * c + j * groups + i) * plane;
          nan |= run(src, dst, plane);
        }
  }
  return py::make_tuple(std::move(out), nan);
}

py::tuple sumRelu(const py::array& a, const py::array& b) {
  if (!py::isinstance<py::array_t<float>>(a) || !py::isinstance<py::array_t<float>>(b))
    throw py::type_error("libvecmath.sum_relu: float32 arrays");
  if (a.ndim() != b.ndim() || !std::equal(a.shape(), a.shape() + a.ndim(), b.shape()))
    throw py::value_error("libvecmath.sum_relu: the arrays differ in shape");
  auto as = FloatArray::ensure(a);
  auto bs = FloatArray::ensure(b);
  std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
  py::array_t<float> out(shape);
  const py::ssize_t n = as.size();
  bool nan = false;
  {
    py::gil_scoped_release release;
    const auto run = avx512Form() ? sumReluAvx512 : avx2Form() ? sumReluAvx2 : sumReluPlain;
    nan = run(as.data(), bs.data(), out.mutable_data(), n);
  }
  return py::make_tuple(std::move(out), nan);
}

}  // namespace vecmath
}  // namespace qelv
