// Steps of the quantisation simulator that NumPy took in several passes over
// a tensor, each taken here in one pass with the same single-precision
// operations in the same order (the compiler may vectorise the loops; it
// keeps every operation's rounding):
//
// fake_grid(x, scale, zero_point, lo, hi, truncate, half_input, quotient,
//           nan_top): a float tensor converted to an integer grid and read
//   back, as fake_float_conversion (truncate false: v = x x (1 / s) + z
//   rounded half to even, a NaN at hi, clipped to [lo, hi]; x first rounded
//   to float16 where half_input) and fake_truncated (truncate true: v = x x
//   (1 / s) + z, or x / s + z where quotient; hi above hi, v truncated
//   toward zero above lo, lo at and below it, a NaN at hi where nan_top)
//   compute it; then (q - z) x s. The plain loops take the code from the
//   rules every run converts by (roundedCode, truncatedCode of
//   qelv/emit/IntegerRules.h); a code holds no sign, so a value rounded or
//   truncated to the zero point reads back as +0, never -0.
//
// float16_layer_norm(rows, eps, scale, bias): per row the float32 running
//   sums of the values and of their squares from the first value on (NumPy's
//   cumsum), mean = S1 x (1 / G), var = S2 x (1 / G) - mean^2, (x - mean) x
//   (1 / sqrt(var + eps)), times scale and plus bias where given, rounded to
//   float16: fake_layer_norm's steps.
#include "SimdForm.h"
#include "VecMath.h"

#include <qelv/emit/IntegerRules.h>

#include <immintrin.h>

namespace qelv {
namespace vecmath {

namespace {

// The loops of fakeGrid eight values at a time (the tail in the plain
// loops): the same operations, rounded the same way (_mm256_round_ps to
// nearest or toward zero is nearbyint or trunc), and the same selections.
__attribute__((target("avx2"))) py::ssize_t gridAvx2(const float* pIn, float* pOut, py::ssize_t pBegin,
                                                     py::ssize_t pEnd, float pScale, float pR, float pZeroPoint,
                                                     float pLo, float pHi, bool pTruncate, bool pQuotient,
                                                     bool pNanTop) {
  const __m256 scale = _mm256_set1_ps(pScale), r = _mm256_set1_ps(pR), z = _mm256_set1_ps(pZeroPoint);
  const __m256 lo = _mm256_set1_ps(pLo), hi = _mm256_set1_ps(pHi), zero = _mm256_setzero_ps();
  py::ssize_t i = pBegin;
  for (; i + 8 <= pEnd; i += 8) {
    const __m256 x = _mm256_loadu_ps(pIn + i);
    __m256 q;
    if (!pTruncate) {
      q = _mm256_round_ps(_mm256_add_ps(_mm256_mul_ps(x, r), z), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      q = _mm256_blendv_ps(q, hi, _mm256_cmp_ps(q, q, _CMP_UNORD_Q));
      q = _mm256_blendv_ps(_mm256_blendv_ps(q, hi, _mm256_cmp_ps(q, hi, _CMP_GT_OQ)), lo,
                           _mm256_cmp_ps(q, lo, _CMP_LT_OQ));
    } else {
      const __m256 v = _mm256_add_ps(pQuotient ? _mm256_div_ps(x, scale) : _mm256_mul_ps(x, r), z);
      q = _mm256_blendv_ps(lo, _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC),
                           _mm256_cmp_ps(v, lo, _CMP_GT_OQ));
      q = _mm256_blendv_ps(q, hi, _mm256_cmp_ps(v, hi, _CMP_GT_OQ));
      if (pNanTop)
        q = _mm256_blendv_ps(q, hi, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    }
    // -0 + 0 is +0: the code of a value rounded or truncated to 0.
    q = _mm256_add_ps(q, zero);
    _mm256_storeu_ps(pOut + i, _mm256_mul_ps(_mm256_sub_ps(q, z), scale));
  }
  return i;
}

py::array fakeGrid(const py::object& pX, float pScale, float pZeroPoint, float pLo, float pHi, bool pTruncate,
                   bool pHalfInput, bool pQuotient, bool pNanTop) {
  FloatArray x(asArray(pX));
  FloatArray y(std::vector<py::ssize_t>(x.shape(), x.shape() + x.ndim()));
  const float* in = x.data();
  float* out = y.mutable_data();
  const py::ssize_t n = x.size();
  const float r = 1.0f / pScale;
  py::gil_scoped_release nogil;
  if (pHalfInput) {
    std::copy(in, in + n, out);
    roundToHalfInPlace(out, n);
    in = out;
  }
  const bool avx2 = avx2Form();
  const int32_t least = static_cast<int32_t>(pLo), largest = static_cast<int32_t>(pHi);
  forParts(n, 1 << 16, [&](py::ssize_t pBegin, py::ssize_t pEnd) {
    if (avx2)
      pBegin = gridAvx2(in, out, pBegin, pEnd, pScale, r, pZeroPoint, pLo, pHi, pTruncate, pQuotient, pNanTop);
    if (!pTruncate) {
      for (py::ssize_t i = pBegin; i < pEnd; ++i)
        out[i] = (static_cast<float>(roundedCode(in[i] * r + pZeroPoint, least, largest)) - pZeroPoint) * pScale;
      return;
    }
    for (py::ssize_t i = pBegin; i < pEnd; ++i) {
      const float v = (pQuotient ? in[i] / pScale : in[i] * r) + pZeroPoint;
      out[i] = (static_cast<float>(truncatedCode(v, least, largest, pNanTop)) - pZeroPoint) * pScale;
    }
  });
  return std::move(y);
}

py::array float16LayerNorm(const py::object& pRows, float pEps, const py::object& pScale,
                           const py::object& pBias) {
  FloatArray x(asArray(pRows));
  if (x.ndim() != 2)
    throw py::value_error("libvecmath.float16_layer_norm: rows [R, G] expected");
  const py::ssize_t R = x.shape(0), G = x.shape(1);
  const bool params = !pScale.is_none();
  FloatArray scale, bias;
  if (params) {
    scale = FloatArray(asArray(pScale));
    bias = FloatArray(asArray(pBias));
    if (scale.size() != G || bias.size() != G)
      throw py::value_error("libvecmath.float16_layer_norm: a scale and a bias of one value a column expected");
  }
  FloatArray y({R, G});
  const float* in = x.data();
  float* out = y.mutable_data();
  const float* s = params ? scale.data() : nullptr;
  const float* b = params ? bias.data() : nullptr;
  py::gil_scoped_release nogil;
  if (G == 0)
    return std::move(y);
  const float k = 1.0f / static_cast<float>(G);
  forParts(R, std::max<py::ssize_t>(1, (1 << 14) / G), [&](py::ssize_t pBegin, py::ssize_t pEnd) {
    for (py::ssize_t i = pBegin; i < pEnd; ++i) {
      const float* row = in + i * G;
      float* o = out + i * G;
      float s1 = row[0], s2 = row[0] * row[0];
      for (py::ssize_t j = 1; j < G; ++j) {
        s1 = s1 + row[j];
        s2 = s2 + row[j] * row[j];
      }
      const float mean = s1 * k;
      const float var = s2 * k - mean * mean;
      const float inv = 1.0f / std::sqrt(var + pEps);
      for (py::ssize_t j = 0; j < G; ++j) {
        float v = (row[j] - mean) * inv;
        if (params)
          v = v * s[j] + b[j];
        o[j] = v;
      }
    }
    roundToHalfInPlace(out + pBegin * G, (pEnd - pBegin) * G);
  });
  return std::move(y);
}

}  // namespace

void defineSteps(py::module_& m) {
  m.def("fake_grid", &fakeGrid, py::arg("x"), py::arg("scale"), py::arg("zero_point"), py::arg("lo"), py::arg("hi"),
        py::arg("truncate"), py::arg("half_input") = false, py::arg("quotient") = false, py::arg("nan_top") = false,
        "x converted to an integer grid as the compiled model converts it and read back: rounded half to even\n"
        "(a NaN at hi) or, with truncate, truncated toward zero (a NaN at lo, or at hi with nan_top); float32.");
  m.def("float16_layer_norm", &float16LayerNorm, py::arg("rows"), py::arg("eps"), py::arg("scale") = py::none(),
        py::arg("bias") = py::none(),
        "The layer norm of each row in float32 from the running sums of the values and of their squares, rounded\n"
        "to float16 precision, as float32.");
}

}  // namespace vecmath
}  // namespace qelv
