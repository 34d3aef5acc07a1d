// Fake quantisation and the reduced float formats.
#include "VecMath.h"
#include "Half.h"
#include "SimdForm.h"

#include <qelv/emit/IntegerRules.h>

#include <cmath>
#include <immintrin.h>
#include <limits>
#include <optional>
#include <vector>

namespace qelv {
namespace vecmath {

namespace {

// Element strides of an operand of `op`'s shape broadcast against `full`
// (0 along broadcast axes). The result may not grow beyond the tensor.
std::vector<py::ssize_t> broadcastStrides(const std::vector<py::ssize_t>& full, const py::array& op,
                                          const char* what) {
  const auto n = static_cast<py::ssize_t>(full.size());
  const py::ssize_t k = op.ndim();
  std::vector<py::ssize_t> own(k);
  py::ssize_t acc = 1;
  for (py::ssize_t j = k - 1; j >= 0; --j) {
    own[j] = acc;
    acc *= op.shape(j);
  }
  auto fail = [&]() {
    std::string s = "libvecmath.fake: the shape of ";
    s += what;
    s += " does not broadcast to the tensor's shape (";
    for (py::ssize_t j = 0; j < k; ++j)
      s += (j ? ", " : "") + std::to_string(op.shape(j));
    s += ") against (";
    for (py::ssize_t i = 0; i < n; ++i)
      s += (i ? ", " : "") + std::to_string(full[i]);
    s += ")";
    throw py::value_error(s);
  };
  for (py::ssize_t j = 0; j < k - n; ++j)
    if (op.shape(j) != 1)
      fail();
  std::vector<py::ssize_t> st(n, 0);
  for (py::ssize_t i = 0; i < n; ++i) {
    const py::ssize_t j = i - (n - k);
    if (j < 0)
      continue;
    const py::ssize_t d = op.shape(j);
    if (d == full[i])
      st[i] = d == 1 ? 0 : own[j];
    else if (d != 1)
      fail();
  }
  return st;
}

// Below this many elements a call keeps the interpreter lock: the work is a
// few microseconds, and a Python thread that lets the lock go for it waits to
// get it back from the other Python threads (each layer run of the advisor's
// sample threads does several such calls: on four threads a float16 rounding
// of 12,288 values took 21 us instead of 5 us). Above it the work may be
// split over the cores (kFakeGrain) and other threads run meanwhile.
constexpr py::ssize_t kKeepLockBelow = 1 << 17;

// Lets the interpreter lock go for the scope where `n` values are more than
// a few microseconds of work.
class ReleaseFor {
 public:
  explicit ReleaseFor(py::ssize_t n) {
    if (n >= kKeepLockBelow)
      release_.emplace();
  }

 private:
  std::optional<py::gil_scoped_release> release_;
};

// Iteration plan over a row-major tensor with two broadcast operands: axes of
// length 1 dropped, neighbouring axes merged wherever every operand steps
// through them as through one axis.
struct Plan {
  std::vector<py::ssize_t> shape, s, z;
};

Plan makePlan(const std::vector<py::ssize_t>& full, std::vector<py::ssize_t> s,
              std::vector<py::ssize_t> z) {
  Plan p;
  for (size_t i = 0; i < full.size(); ++i) {
    if (full[i] == 1)
      continue;
    if (!p.shape.empty()) {
      const py::ssize_t len = full[i];
      if (p.s.back() == s[i] * len && p.z.back() == z[i] * len) {
        p.shape.back() *= len;
        p.s.back() = s[i];
        p.z.back() = z[i];
        continue;
      }
    }
    p.shape.push_back(full[i]);
    p.s.push_back(s[i]);
    p.z.push_back(z[i]);
  }
  if (p.shape.empty()) {
    p.shape.push_back(1);
    p.s.push_back(0);
    p.z.push_back(0);
  }
  return p;
}

// Single precision throughout, as NumPy computes a float32 tensor with float32
// parameters. NaN passes the clipping unchanged, as with numpy.clip.
struct FakeSingle {
  float lo, hi;
  float operator()(float x, float s, float z) const {
    float q = roundEven(x / s) + z;
    q = q < lo ? lo : q;
    q = q > hi ? hi : q;
    return (q - z) * s;
  }
};

// FakeSingle of the elements [e0, e1) of one row of one scale and zero
// point, eight at a time with AVX2: the same single-precision division,
// rounding (to nearest, ties to even, the sign of a zero kept, as
// roundEven), addition, clipping and dequantisation; returns where it
// stopped. max(lo, q) is lo > q ? lo : q and min(hi, q) is hi < q ? hi : q,
// the scalar selects, so a NaN stays as it is.
__attribute__((target("avx2"))) py::ssize_t fakeRowAvx2(const float* xp, float* op, py::ssize_t e0, py::ssize_t e1,
                                                        float s, float z, float lo, float hi) {
  constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  const __m256 vs = _mm256_set1_ps(s), vz = _mm256_set1_ps(z);
  const __m256 vlo = _mm256_set1_ps(lo), vhi = _mm256_set1_ps(hi);
  py::ssize_t e = e0;
  for (; e + 8 <= e1; e += 8) {
    __m256 q = _mm256_add_ps(_mm256_round_ps(_mm256_div_ps(_mm256_loadu_ps(xp + e), vs), kRound), vz);
    q = _mm256_min_ps(vhi, _mm256_max_ps(vlo, q));
    _mm256_storeu_ps(op + e, _mm256_mul_ps(_mm256_sub_ps(q, vz), vs));
  }
  return e;
}

template <class T, class Kernel>
py::ssize_t uniformRow(const T*, float*, py::ssize_t e0, py::ssize_t, float, float, const Kernel&) {
  return e0;
}

py::ssize_t uniformRow(const float* xp, float* op, py::ssize_t e0, py::ssize_t e1, float s, float z,
                       const FakeSingle& k) {
  const bool avx2 = avx2Form();
  return avx2 ? fakeRowAvx2(xp, op, e0, e1, s, z, k.lo, k.hi) : e0;
}

// Rows [o0, o1) of the plan (a row: the innermost axis), elements [e0, e1)
// of each.
template <class T, class Kernel>
void runRows(const T* x, float* out, const float* s, const float* z, const Plan& p, Kernel k, py::ssize_t o0,
             py::ssize_t o1, py::ssize_t e0, py::ssize_t e1) {
  const size_t m = p.shape.size();
  const py::ssize_t inner = p.shape[m - 1];
  const py::ssize_t ss = p.s[m - 1], zs = p.z[m - 1];
  std::vector<py::ssize_t> idx(m, 0);
  py::ssize_t so = 0, zo = 0;
  for (py::ssize_t d = static_cast<py::ssize_t>(m) - 2, rest = o0; d >= 0; --d) {
    idx[d] = rest % p.shape[d];
    rest /= p.shape[d];
    so += idx[d] * p.s[d];
    zo += idx[d] * p.z[d];
  }
  for (py::ssize_t o = o0; o < o1; ++o) {
    const T* xp = x + o * inner;
    float* op = out + o * inner;
    const float* sp = s + so;
    const float* zp = z + zo;
    if (ss == 0 && zs == 0) {
      const float sv = *sp, zv = *zp;
      for (py::ssize_t e = uniformRow(xp, op, e0, e1, sv, zv, k); e < e1; ++e)
        op[e] = k(xp[e], sv, zv);
    } else if (ss == 1 && zs == 1) {
      for (py::ssize_t e = e0; e < e1; ++e)
        op[e] = k(xp[e], sp[e], zp[e]);
    } else {
      for (py::ssize_t e = e0; e < e1; ++e)
        op[e] = k(xp[e], sp[e * ss], zp[e * zs]);
    }
    for (py::ssize_t d = static_cast<py::ssize_t>(m) - 2; d >= 0; --d) {
      so += p.s[d];
      zo += p.z[d];
      if (++idx[d] < p.shape[d])
        break;
      so -= p.s[d] * p.shape[d];
      zo -= p.z[d] * p.shape[d];
      idx[d] = 0;
    }
  }
}

// Large tensors are split over the usable cores (each element's value is
// computed on its own, so the result does not depend on the split): by rows
// where there are several, else within the one row.
constexpr py::ssize_t kFakeGrain = 1 << 17;

template <class T, class Kernel>
void runPlan(const T* x, float* out, const float* s, const float* z, const Plan& p, Kernel k) {
  const size_t m = p.shape.size();
  const py::ssize_t inner = p.shape[m - 1];
  py::ssize_t outer = 1;
  for (size_t d = 0; d + 1 < m; ++d)
    outer *= p.shape[d];
  if (outer == 1) {
    forParts(inner, kFakeGrain,
             [&](py::ssize_t e0, py::ssize_t e1) { runRows(x, out, s, z, p, k, 0, 1, e0, e1); });
    return;
  }
  const py::ssize_t rows = std::max<py::ssize_t>(1, kFakeGrain / std::max<py::ssize_t>(inner, 1));
  forParts(outer, rows, [&](py::ssize_t o0, py::ssize_t o1) { runRows(x, out, s, z, p, k, o0, o1, 0, inner); });
}

// A tensor that NumPy divides in double precision: quotient, rounding and
// clipping in double, the clipped value converted to float32, dequantised in
// single precision.
struct FakeDouble {
  double lo, hi;
  float operator()(double x, float s, float z) const {
    double q = roundEven(x / static_cast<double>(s)) + static_cast<double>(z);
    q = q < lo ? lo : q;
    q = q > hi ? hi : q;
    const float qf = static_cast<float>(q);
    return (qf - z) * s;
  }
};

py::array_t<float> emptyLike(const std::vector<py::ssize_t>& shape) {
  return py::array_t<float>(shape);
}

// --- reduced float formats, single-precision input (bit operations) -------

// toFp16 of n values, eight at a time with AVX2 (toFp16Avx2), the last
// values by toFp16 itself.
__attribute__((target("avx2,f16c"))) void halfRunAvx2(const float* p, float* o, py::ssize_t n) {
  py::ssize_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(o + i, toFp16Avx2(_mm256_loadu_ps(p + i)));
  for (; i < n; ++i)
    o[i] = toFp16(p[i]);
}

// Rounds away the `drop` low fraction bits of a float32 (ties to even); the
// exponent range stays that of float32, so overflow gives infinity. NaN stays
// a (quiet) NaN of the narrower format.
template <int drop>
inline float dropBits(float x) {
  const std::uint32_t u = bitsOf(x);
  constexpr std::uint32_t mask = (1u << drop) - 1u;
  if ((u & 0x7fffffffu) > 0x7f800000u)
    return floatOf((u | 0x00400000u) & ~mask);
  return floatOf((u + (mask >> 1) + ((u >> drop) & 1u)) & ~mask);
}

// --- reduced float formats, double-precision input -------------------------

// Nearest value with `fraction` fraction bits, smallest normal exponent `emin`
// (subnormals below it), rounding to infinity from `overflow` upwards.
inline double roundToFormat(double x, int fraction, int emin, double overflow) {
  if (!std::isfinite(x))
    return x;
  const double a = std::fabs(x);
  if (a >= overflow)
    return std::copysign(std::numeric_limits<double>::infinity(), x);
  int e;
  std::frexp(a, &e);  // a = m * 2^e, 0.5 <= m < 1
  int q = e - 1 - fraction;  // exponent of the last kept bit
  if (e - 1 < emin)
    q = emin - fraction;
  const double r = std::ldexp(std::nearbyint(std::ldexp(a, -q)), q);
  return std::copysign(r, x);
}

template <class F, class D>
py::array roundArray(const py::object& obj, F single, D dbl) {
  const py::array x = asArray(obj);
  const auto shape = shapeOf(x);
  auto out = emptyLike(shape);
  float* o = out.mutable_data();
  if (computesInDouble(x)) {
    DoubleArray in(x);
    const double* p = in.data();
    const py::ssize_t n = in.size();
    ReleaseFor nogil(n);
    for (py::ssize_t i = 0; i < n; ++i)
      o[i] = static_cast<float>(dbl(p[i]));
  } else {
    FloatArray in(x);
    const float* p = in.data();
    const py::ssize_t n = in.size();
    ReleaseFor nogil(n);
    for (py::ssize_t i = 0; i < n; ++i)
      o[i] = single(p[i]);
  }
  return std::move(out);
}

}  // namespace

// The array `given` as the result of a tensor of `shape`: float32, C-contiguous,
// writable, of that shape.
static py::array_t<float> givenOut(const py::object& given, const std::vector<py::ssize_t>& shape) {
  if (!py::isinstance<py::array_t<float>>(given))
    throw py::type_error("libvecmath.fake: out must be a float32 array");
  auto out = py::reinterpret_borrow<py::array_t<float>>(given);
  if (!(out.flags() & py::array::c_style) || !out.writeable())
    throw py::value_error("libvecmath.fake: out must be C-contiguous and writable");
  if (shapeOf(out) != shape)
    throw py::value_error("libvecmath.fake: out must have the tensor's shape");
  return out;
}

py::array fake(const py::object& tensor_obj, const py::object& scale, const py::object& zp, double d_min,
               double d_max, const py::object& given) {
  const py::array tensor = asArray(tensor_obj);
  const auto shape = shapeOf(tensor);
  FloatArray s(scale), z(zp);
  const Plan plan = makePlan(shape, broadcastStrides(shape, s, "scale"), broadcastStrides(shape, z, "zp"));
  auto out = given.is_none() ? emptyLike(shape) : givenOut(given, shape);
  if (out.size() == 0)
    return std::move(out);
  if (s.size() == 0 || z.size() == 0)
    throw py::value_error("libvecmath.fake: scale and zp must not be empty");
  float* o = out.mutable_data();
  if (computesInDouble(tensor)) {
    DoubleArray t(tensor);
    ReleaseFor nogil(t.size());
    runPlan(t.data(), o, s.data(), z.data(), plan, FakeDouble{d_min, d_max});
  } else {
    FloatArray t(tensor);
    ReleaseFor nogil(t.size());
    runPlan(t.data(), o, s.data(), z.data(), plan,
            FakeSingle{static_cast<float>(d_min), static_cast<float>(d_max)});
  }
  return std::move(out);
}

py::array fakeFp16(const py::object& x) {
  const bool avx2 = avx2Form();
  const py::array a = asArray(x);
  if (!avx2 || computesInDouble(a))
    return roundArray(a, toFp16, [](double v) { return roundToFormat(v, 10, -14, 65520.0); });
  auto out = emptyLike(shapeOf(a));
  FloatArray in(a);
  float* o = out.mutable_data();
  const float* p = in.data();
  const py::ssize_t n = in.size();
  ReleaseFor nogil(n);
  halfRunAvx2(p, o, n);
  return std::move(out);
}

void roundToHalfInPlace(float* p, py::ssize_t n) {
  const bool avx2 = avx2Form();
  if (avx2) {
    halfRunAvx2(p, p, n);
    return;
  }
  for (py::ssize_t i = 0; i < n; ++i)
    p[i] = toFp16(p[i]);
}

py::array fakeBf16(const py::object& x) {
  // Largest bfloat16 (2 - 2^-7) * 2^127; halfway to the next power: (2 - 2^-8) * 2^127.
  return roundArray(x, dropBits<16>,
                    [](double v) { return roundToFormat(v, 7, -126, std::ldexp(2.0 - std::ldexp(1.0, -8), 127)); });
}

py::array fakeTfp32(const py::object& x) {
  return roundArray(x, dropBits<13>,
                    [](double v) { return roundToFormat(v, 10, -126, std::ldexp(2.0 - std::ldexp(1.0, -11), 127)); });
}

}  // namespace vecmath
}  // namespace qelv

namespace qelv {
namespace vecmath {

namespace {

// One plane of the input conversion, four values at a time with AVX2 (the
// same IEEE operations in the same precisions as the scalar steps); returns
// where it stopped.
__attribute__((target("avx2"))) py::ssize_t conversionPlaneAvx2(const float* xp, float* op, py::ssize_t n, double sd,
                                                                double md, double power, bool fixed, float a,
                                                                float b, float lo, float hi, float zp, float scale) {
  constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  const __m256d vsd = _mm256_set1_pd(sd), vmd = _mm256_set1_pd(md), vpow = _mm256_set1_pd(power);
  const __m256d vlod = _mm256_set1_pd(lo), vhid = _mm256_set1_pd(hi);
  const __m128 va = _mm_set1_ps(a), vb = _mm_set1_ps(b), vlo = _mm_set1_ps(lo), vhi = _mm_set1_ps(hi);
  const __m128 vzp = _mm_set1_ps(zp), vscale = _mm_set1_ps(scale);
  py::ssize_t e = 0;
  for (; e + 4 <= n; e += 4) {
    const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(xp + e));
    const __m128 r = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(x, vsd), vmd));
    __m128 q;
    if (fixed) {
      const __m256d t = _mm256_cvtps_pd(_mm_add_ps(_mm_mul_ps(r, va), vb));
      const __m256d qd = _mm256_round_pd(_mm256_div_pd(t, vpow), kRound);
      q = _mm256_cvtpd_ps(_mm256_min_pd(vhid, _mm256_max_pd(vlod, qd)));
    } else {
      q = _mm_round_ps(_mm_div_ps(_mm_sub_ps(r, va), vb), kRound);
      q = _mm_min_ps(vhi, _mm_max_ps(vlo, q));
    }
    // roundedCode's NaN (the largest code), and its code's sign: -0 + 0 is
    // +0, so a value rounded to the zero point reads back as +0.
    q = _mm_add_ps(_mm_blendv_ps(q, vhi, _mm_cmpunord_ps(q, q)), _mm_setzero_ps());
    _mm_storeu_ps(op + e, _mm_mul_ps(_mm_sub_ps(q, vzp), vscale));
  }
  return e;
}

}  // namespace

py::object inputConversion(const py::array& x, const py::array& stds, const py::array& means,
                           const py::object& powers, const py::array& a, const py::array& b, int zero_point,
                           double lo, double hi, float scale) {
  if (!py::isinstance<py::array_t<float>>(x) || x.ndim() != 4)
    throw py::type_error("libvecmath.input_conversion: a float32 N x C x H x W array");
  const py::ssize_t outer = x.shape(0), channels = x.shape(1), inner = x.shape(2) * x.shape(3);
  auto xs = FloatArray::ensure(x);
  auto sd = DoubleArray::ensure(stds), md = DoubleArray::ensure(means);
  auto av = FloatArray::ensure(a), bv = FloatArray::ensure(b);
  DoubleArray pw;
  const bool fixed = !powers.is_none();
  if (fixed)
    pw = DoubleArray::ensure(powers);
  if (sd.size() != channels || md.size() != channels || av.size() != channels || bv.size() != channels ||
      (fixed && pw.size() != channels))
    throw py::value_error("libvecmath.input_conversion: every constant needs one value per channel (" +
                          std::to_string(channels) + ")");
  const float* xp = xs.data();
  const py::ssize_t n = xs.size();
  {
    // A value that is not finite is left to the NumPy steps (which NaN a
    // product or a sum keeps is theirs to decide).
    std::uint32_t special = 0;
    for (py::ssize_t i = 0; i < n; ++i)
      special |= static_cast<std::uint32_t>((bitsOf(xp[i]) & 0x7f800000u) == 0x7f800000u);
    if (special)
      return py::none();
  }
  std::vector<py::ssize_t> shape(x.shape(), x.shape() + x.ndim());
  py::array_t<float> out(shape);
  float* o = out.mutable_data();
  const double* sp = sd.data();
  const double* mp = md.data();
  const double* pp = fixed ? pw.data() : nullptr;
  const float* ap = av.data();
  const float* bp = bv.data();
  const float flo = static_cast<float>(lo), fhi = static_cast<float>(hi), zpf = static_cast<float>(zero_point);
  const int32_t least = static_cast<int32_t>(lo), largest = static_cast<int32_t>(hi);
  const bool avx2 = avx2Form();
  py::gil_scoped_release release;
  for (py::ssize_t k = 0; k < outer * channels; ++k) {
    const py::ssize_t c = k % channels;
    const float* xr = xp + k * inner;
    float* orow = o + k * inner;
    const double power = fixed ? pp[c] : 1.0;
    py::ssize_t e = avx2 ? conversionPlaneAvx2(xr, orow, inner, sp[c], mp[c], power, fixed, ap[c], bp[c], flo, fhi,
                                               zpf, scale)
                         : 0;
    for (; e < inner; ++e) {
      const float r = static_cast<float>(static_cast<double>(xr[e]) * sp[c] + mp[c]);
      // The value on the code grid (the fixed-point form rounded in double),
      // then the code of every rounding conversion.
      const float y = fixed ? static_cast<float>(std::nearbyint(static_cast<double>(r * ap[c] + bp[c]) / power))
                            : (r - ap[c]) / bp[c];
      orow[e] = (static_cast<float>(roundedCode(y, least, largest)) - zpf) * scale;
    }
  }
  return std::move(out);
}

}  // namespace vecmath
}  // namespace qelv
