//===- MaxSum.cpp - Element-wise maximum, minimum and sum of inputs -------===//
//
// The float kernels do the work; the float16 and int8 kernels run them on
// float copies of every input (int8, int16 and int32 dequantised with each
// input's own scale and zero point) and convert the result back (int8 rounded half to even and
// saturated). Inputs of the output's shape are read element by element;
// others broadcast to it as ONNX broadcasts.
//
//===----------------------------------------------------------------------===//
#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/SimdForm.h>
#include <qelv/interpreter/Kernels.h>

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <memory>

namespace qelv {

using namespace interp;

namespace {

/// y = in[0], then y = pFold(y, in[k]) for every later input, over Y's
/// elements.
template <typename Fold>
void foldInputs(const char* pOp, const std::vector<const Tensor*>& pInputs, Tensor& pY,
                Fold pFold) {
  if (pInputs.empty())
    return;
  const Tensor& first = *pInputs[0];
  bool sameShape = true;
  for (const Tensor* t : pInputs)
    sameShape = sameShape && t->dims == first.dims;
  float* y = elements<float>(pY);
  if (sameShape) {
    const int64_t n = mappedCount(first, pY);
    const float* a = elements<float>(first);
    for (int64_t i = 0; i < n; ++i)
      y[i] = a[i];
    for (size_t k = 1; k < pInputs.size(); ++k) {
      const float* b = elements<float>(*pInputs[k]);
      for (int64_t i = 0; i < n; ++i)
        y[i] = pFold(y[i], b[i]);
    }
    return;
  }
  if (countOf(pY) <= 0)
    return;
  for (size_t k = 0; k < pInputs.size(); ++k) {
    Broadcast plan;
    if (!plan.init(pInputs[k]->dims, pInputs[k]->dims, pY.dims, false))
      fatal(1, "%s only support input dims are equal: input %zu has dims %s for an output of %s",
            pOp, k, dimsText(pInputs[k]->dims).c_str(), dimsText(pY.dims).c_str());
    const float* b = elements<float>(*pInputs[k]);
    if (k == 0)
      plan.forEach([&](int64_t i, int64_t ib, int64_t) { y[i] = b[ib]; });
    else
      plan.forEach([&](int64_t i, int64_t ib, int64_t) { y[i] = pFold(y[i], b[ib]); });
  }
}

enum Fold { kSum, kMax, kMin };

template <Fold F>
inline float fold(float pM, float pV) {
  return F == kSum ? pM + pV : F == kMax ? (pM > pV ? pM : pV) : (pM < pV ? pM : pV);
}

/// The int8 (or T) code of a float result r: zero point + r / scale, to
/// nearest even, saturated to T (NaN to 0).
template <typename T = int8_t>
inline T codeOf(float pR, float pScale, float pZeroPoint) {
  float x = pZeroPoint + pR / pScale;
  if (std::fabs(x) < 8388608.0f)
    x = roundEven(x);
  const float lo = static_cast<float>(std::numeric_limits<T>::min());
  const float hi = static_cast<float>(std::numeric_limits<T>::max());
  const float limited = x < lo ? lo : (x > hi ? hi : x);
  return static_cast<T>(std::isnan(x) ? 0 : static_cast<int32_t>(limited));
}

/// The inputs' codes, their scales and zero points, for a fold in one pass.
struct Int8Operands {
  std::vector<const int8_t*> codes;
  std::vector<float> scales;
  std::vector<int32_t> zeroPoints;
};

/// Elements [pFrom, pTo) of an int8 fold of inputs of Y's shape, element by
/// element: each code dequantised, folded in input order, the result
/// converted, as throughFloat computes each element.
template <Fold F>
void foldInt8Plain(const Int8Operands& pIn, int8_t* pY, int64_t pFrom, int64_t pTo,
                   float pScale, float pZeroPoint) {
  const size_t k = pIn.codes.size();
  for (int64_t i = pFrom; i < pTo; ++i) {
    float m = static_cast<float>(pIn.codes[0][i] - pIn.zeroPoints[0]) * pIn.scales[0];
    for (size_t j = 1; j < k; ++j)
      m = fold<F>(m, static_cast<float>(pIn.codes[j][i] - pIn.zeroPoints[j]) * pIn.scales[j]);
    pY[i] = codeOf(m, pScale, pZeroPoint);
  }
}

/// Elements i to i + 15 of input j dequantised: (code - zero point) x scale.
__attribute__((target("avx512f"), always_inline)) inline __m512
dequantised16(const Int8Operands& pIn, size_t pJ, int64_t pI) {
  const __m512i c =
      _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pIn.codes[pJ] + pI)));
  return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(c, _mm512_set1_epi32(pIn.zeroPoints[pJ]))),
                       _mm512_set1_ps(pIn.scales[pJ]));
}

/// The same, 16 elements at a time on an AVX-512 processor; each lane takes
/// the plain loop's operations in its order (max and min as the comparisons
/// m > v ? m : v and m < v ? m : v), so the bits are the same. Returns where
/// it stopped.
template <Fold F>
__attribute__((target("avx512f"))) int64_t foldInt8Avx512(const Int8Operands& pIn, int8_t* pY,
                                                          int64_t pCount, float pScale,
                                                          float pZeroPoint) {
  const size_t k = pIn.codes.size();
  const __m512 scale = _mm512_set1_ps(pScale), zero = _mm512_set1_ps(pZeroPoint);
  const __m512 low = _mm512_set1_ps(-128.0f), high = _mm512_set1_ps(127.0f);
  int64_t i = 0;
  for (; i + 16 <= pCount; i += 16) {
    __m512 m = dequantised16(pIn, 0, i);
    for (size_t j = 1; j < k; ++j) {
      const __m512 v = dequantised16(pIn, j, i);
      m = F == kSum ? _mm512_add_ps(m, v) : F == kMax ? _mm512_max_ps(m, v) : _mm512_min_ps(m, v);
    }
    const __m512 x = _mm512_add_ps(zero, _mm512_div_ps(m, scale));
    const __m512 r = _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 limited = _mm512_min_ps(_mm512_max_ps(r, low), high);
    limited = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), limited, _mm512_setzero_ps());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pY + i),
                     _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(limited)));
  }
  return i;
}

/// Elements i to i + 7 of input j dequantised, with AVX2.
__attribute__((target("avx2"), always_inline)) inline __m256
dequantised8(const Int8Operands& pIn, size_t pJ, int64_t pI) {
  const __m256i c = _mm256_cvtepi8_epi32(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pIn.codes[pJ] + pI)));
  return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(c, _mm256_set1_epi32(pIn.zeroPoints[pJ]))),
                       _mm256_set1_ps(pIn.scales[pJ]));
}

/// foldInt8Avx512 eight elements at a time with AVX2, the same operations
/// in each lane (max_ps and min_ps are the comparisons of the plain loop).
template <Fold F>
__attribute__((target("avx2"))) int64_t foldInt8Avx2(const Int8Operands& pIn, int8_t* pY,
                                                     int64_t pCount, float pScale,
                                                     float pZeroPoint) {
  const size_t k = pIn.codes.size();
  const __m256 scale = _mm256_set1_ps(pScale), zero = _mm256_set1_ps(pZeroPoint);
  const __m256 low = _mm256_set1_ps(-128.0f), high = _mm256_set1_ps(127.0f);
  int64_t i = 0;
  for (; i + 8 <= pCount; i += 8) {
    __m256 m = dequantised8(pIn, 0, i);
    for (size_t j = 1; j < k; ++j) {
      const __m256 v = dequantised8(pIn, j, i);
      m = F == kSum ? _mm256_add_ps(m, v) : F == kMax ? _mm256_max_ps(m, v) : _mm256_min_ps(m, v);
    }
    const __m256 x = _mm256_add_ps(zero, _mm256_div_ps(m, scale));
    const __m256 r = _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 limited = _mm256_min_ps(_mm256_max_ps(r, low), high);
    limited = _mm256_blendv_ps(limited, _mm256_setzero_ps(), _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
    const __m256i w = _mm256_cvttps_epi32(limited);
    const __m128i w16 = _mm_packs_epi32(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pY + i), _mm_packs_epi16(w16, w16));
  }
  return i;
}

bool avx512Folds() { return simdAllows(kSimdAvx512); }

/// An int8 fold of int8 inputs of Y's dims in one pass, without float
/// copies; false (nothing written) for any other operands.
template <Fold F>
bool foldInt8(const std::vector<const Tensor*>& pInputs, Tensor& pY) {
  if (pInputs.empty() || pY.kind() != onnc::Value::kInt8 || pY.dims.empty())
    return false;
  Int8Operands in;
  for (const Tensor* t : pInputs) {
    if (t->kind() != onnc::Value::kInt8 || t->dims != pY.dims)
      return false;
    const Quant q = quantOf(*t);
    in.codes.push_back(elements<int8_t>(*t));
    in.scales.push_back(q.scale);
    in.zeroPoints.push_back(q.zeroPoint);
  }
  const int64_t n = countOf(pY);
  if (n <= 0 || !pY.data->bytes())
    return true;
  const Quant qo = quantOf(pY);
  int8_t* y = elements<int8_t>(pY);
  const float zero = static_cast<float>(qo.zeroPoint);
  const int64_t done = avx512Folds()               ? foldInt8Avx512<F>(in, y, n, qo.scale, zero)
                       : simdAllows(kSimdAvx2) ? foldInt8Avx2<F>(in, y, n, qo.scale, zero)
                                               : 0;
  foldInt8Plain<F>(in, y, done, n, qo.scale, zero);
  return true;
}

/// The float kernel on float copies of the inputs (float16 widened, int8
/// dequantised); the result in Y's type. Only the elements the float kernel
/// wrote are converted into Y: inputs of one shape fold the elements they
/// map to Y (mappedCount), and an output declared larger keeps the others
/// as the float run leaves them, not the copy's unwritten memory.
template <typename Kernel>
void throughFloat(const std::vector<const Tensor*>& pInputs, Tensor& pY, Kernel pKernel) {
  std::vector<std::unique_ptr<onnc::Tensor>> staged;
  std::vector<const Tensor*> floats;
  for (const Tensor* t : pInputs) {
    // A 0-d input (a scalar constant) holds one element: it is read as [1].
    onnc::Tensor scalar(t->kind());
    if (t->dims.empty()) {
      scalar.dims = {1};
      scalar.data = t->data;
      scalar.scale = t->scale;
      scalar.zeroPoint = t->zeroPoint;
      t = &scalar;
    }
    staged.emplace_back(new onnc::Tensor(onnc::Value::kFloat));
    if (t->kind() == onnc::Value::kInt8 || t->kind() == onnc::Value::kInt16 || t->kind() == onnc::Value::kInt32)
      stageDequantised(*staged.back(), *t);
    else
      stageFloat(*staged.back(), *t);
    floats.push_back(staged.back().get());
  }
  onnc::Tensor fy(onnc::Value::kFloat);
  stageFloat(fy, pY, false);
  pKernel(floats, fy);
  bool sameShape = true;
  for (const Tensor* t : floats)
    sameShape = sameShape && t->dims == floats.front()->dims;
  const int64_t n = floats.empty() ? 0 : sameShape ? mappedCount(*floats.front(), fy) : countOf(fy);
  if (pY.kind() == onnc::Value::kFloat16) {
    floatToHalfArray(elements<float>(fy), elements<uint16_t>(pY), n);
    return;
  }
  // int8 and int16: zero point + t / scale, to nearest even, saturated.
  const Quant qo = quantOf(pY);
  const float* r = elements<float>(fy);
  if (pY.kind() == onnc::Value::kInt16) {
    int16_t* y = elements<int16_t>(pY);
    for (int64_t i = 0; i < n; ++i)
      y[i] = codeOf<int16_t>(r[i], qo.scale, static_cast<float>(qo.zeroPoint));
    return;
  }
  int8_t* y = elements<int8_t>(pY);
  for (int64_t i = 0; i < n; ++i)
    y[i] = codeOf(r[i], qo.scale, static_cast<float>(qo.zeroPoint));
}

bool halvesWide() { return simdAllows(kSimdAvx512); }

/// The sums of pCount (at most 16) elements of the float16 inputs pIn into
/// pY by the block steps of foldHalves: each input widened by
/// halfToFloatArray, added in input order, the sums narrowed by
/// floatToHalfArray.
/// Kept out of line, so that every form runs this one copy on NaNs (a copy
/// inlined into a form's function may take the operands of a sum of two
/// NaNs in the other order).
__attribute__((noinline)) void sumHalvesPlain(const std::vector<const uint16_t*>& pIn, int64_t pAt,
                                              uint16_t* pY, int64_t pCount) {
  float acc[16], v[16];
  halfToFloatArray(pIn[0] + pAt, acc, pCount);
  for (size_t k = 1; k < pIn.size(); ++k) {
    halfToFloatArray(pIn[k] + pAt, v, pCount);
    for (int64_t i = 0; i < pCount; ++i)
      acc[i] = fold<kSum>(acc[i], v[i]);
  }
  floatToHalfArray(acc, pY + pAt, pCount);
}

/// The float16 Sum of foldHalves over pCount elements, sixteen at a time in
/// registers (the last ones masked): every input's halves widened (exact
/// for a half that is no NaN), added in input order (the same IEEE sums)
/// and narrowed to nearest even, as floatToHalfArray narrows a value that
/// is no NaN: the bits of the block steps. Sixteen that hold a NaN among
/// the inputs or the sums take those steps (sumHalvesPlain), which keep and
/// narrow NaNs as they do elsewhere. Each input's sixteen are read before
/// Y's are written.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void
sumHalvesWide(const std::vector<const uint16_t*>& pIn, uint16_t* pY, int64_t pCount) {
  const __m256i magnitude = _mm256_set1_epi16(0x7FFF), infinity = _mm256_set1_epi16(0x7C00);
  for (int64_t j = 0; j < pCount; j += 16) {
    const int64_t left = pCount - j;
    const __mmask16 live = left >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << left) - 1);
    __m256i h = _mm256_maskz_loadu_epi16(live, pIn[0] + j);
    __mmask16 nan = _mm256_mask_cmpgt_epi16_mask(live, _mm256_and_si256(h, magnitude), infinity);
    __m512 acc = _mm512_maskz_cvtph_ps(0xFFFF, h);
    for (size_t k = 1; k < pIn.size(); ++k) {
      h = _mm256_maskz_loadu_epi16(live, pIn[k] + j);
      nan |= _mm256_mask_cmpgt_epi16_mask(live, _mm256_and_si256(h, magnitude), infinity);
      acc = _mm512_add_ps(acc, _mm512_maskz_cvtph_ps(0xFFFF, h));
    }
    if (nan | _mm512_mask_cmp_ps_mask(live, acc, acc, _CMP_UNORD_Q)) {
      sumHalvesPlain(pIn, j, pY, std::min<int64_t>(16, left));
      continue;
    }
    __m256i r = _mm512_maskz_cvtps_ph(0xFFFF, acc, _MM_FROUND_TO_NEAREST_INT);
    // Narrowed in a register, then stored: the form that narrows into
    // memory takes several times as long on some processors.
    __asm__("" : "+v"(r));
    _mm256_mask_storeu_epi16(pY + j, live, r);
  }
}

/// sumHalvesWide with AVX2 and F16C, eight elements at a time: the same
/// steps (eight that hold a NaN among the inputs or the sums, and the last
/// elements, by sumHalvesPlain). Each input's eight are read before Y's are
/// written.
__attribute__((target("avx2,f16c"))) void
sumHalvesAvx2(const std::vector<const uint16_t*>& pIn, uint16_t* pY, int64_t pCount) {
  const __m128i magnitude = _mm_set1_epi16(0x7FFF), infinity = _mm_set1_epi16(0x7C00);
  int64_t j = 0;
  for (; j + 8 <= pCount; j += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pIn[0] + j));
    __m128i nan = _mm_cmpgt_epi16(_mm_and_si128(h, magnitude), infinity);
    __m256 acc = _mm256_cvtph_ps(h);
    for (size_t k = 1; k < pIn.size(); ++k) {
      h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pIn[k] + j));
      nan = _mm_or_si128(nan, _mm_cmpgt_epi16(_mm_and_si128(h, magnitude), infinity));
      acc = _mm256_add_ps(acc, _mm256_cvtph_ps(h));
    }
    if (_mm_movemask_epi8(nan) | _mm256_movemask_ps(_mm256_cmp_ps(acc, acc, _CMP_UNORD_Q))) {
      sumHalvesPlain(pIn, j, pY, 8);
      continue;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pY + j), _mm256_cvtps_ph(acc, _MM_FROUND_TO_NEAREST_INT));
  }
  if (j < pCount)
    sumHalvesPlain(pIn, j, pY, pCount - j);
}

/// A float16 fold of float16 inputs of one shape (not 0-d), a block of
/// elements at a time: each block of every input widened, folded in input
/// order and narrowed into Y, by the conversions throughFloat makes of the
/// whole tensors (which convert each element alone, wherever a block
/// starts), so the bits are throughFloat's without its copies. Y is written
/// after every input's block is read, so Y may be one of the inputs; any
/// other overlap takes throughFloat. Returns whether it ran.
template <Fold F>
bool foldHalves(const std::vector<const Tensor*>& pInputs, Tensor& pY) {
  if (pInputs.empty() || pY.kind() != onnc::Value::kFloat16 || pInputs[0]->dims.empty())
    return false;
  const Tensor& first = *pInputs[0];
  const int64_t n = mappedCount(first, pY);
  uint16_t* y = elements<uint16_t>(pY);
  for (const Tensor* t : pInputs) {
    if (t->kind() != onnc::Value::kFloat16 || t->dims != first.dims)
      return false;
    const uint16_t* x = elements<uint16_t>(*t);
    if (n > 0 && (!x || !y || (x != y && x < y + n && y < x + n)))
      return false;
  }
  if (F == kSum && simdAllows(kSimdAvx2)) {
    std::vector<const uint16_t*> in;
    for (const Tensor* t : pInputs)
      in.push_back(elements<uint16_t>(*t));
    if (halvesWide())
      sumHalvesWide(in, y, n);
    else
      sumHalvesAvx2(in, y, n);
    return true;
  }
  constexpr int64_t kBlock = 1024;
  float acc[kBlock], v[kBlock];
  for (int64_t at = 0; at < n; at += kBlock) {
    const int64_t m = std::min(kBlock, n - at);
    halfToFloatArray(elements<uint16_t>(first) + at, acc, m);
    for (size_t k = 1; k < pInputs.size(); ++k) {
      halfToFloatArray(elements<uint16_t>(*pInputs[k]) + at, v, m);
      for (int64_t i = 0; i < m; ++i)
        acc[i] = fold<F>(acc[i], v[i]);
    }
    floatToHalfArray(acc, y + at, m);
  }
  return true;
}

} // namespace

template <>
void computeMax<float>(const std::vector<const Tensor*>& pInputs, Tensor& pY) {
  foldInputs("Max", pInputs, pY, [](float m, float v) { return m > v ? m : v; });
}

template <>
void computeMin<float>(const std::vector<const Tensor*>& pInputs, Tensor& pY) {
  foldInputs("Min", pInputs, pY, [](float m, float v) { return m < v ? m : v; });
}

template <>
void computeSum<float>(const std::vector<const Tensor*>& pInputs, Tensor& pY) {
  foldInputs("Sum", pInputs, pY, [](float s, float v) { return s + v; });
}

template <typename T>
void computeMax(const std::vector<const Tensor*>& pInputs, Tensor& pY) {
  if (!foldInt8<kMax>(pInputs, pY) && !foldHalves<kMax>(pInputs, pY))
    throughFloat(pInputs, pY, computeMax<float>);
}
template void computeMax<float16>(const std::vector<const Tensor*>&, Tensor&);
template void computeMax<int8_t>(const std::vector<const Tensor*>&, Tensor&);
template void computeMax<int16_t>(const std::vector<const Tensor*>&, Tensor&);

template <typename T>
void computeMin(const std::vector<const Tensor*>& pInputs, Tensor& pY) {
  if (!foldInt8<kMin>(pInputs, pY) && !foldHalves<kMin>(pInputs, pY))
    throughFloat(pInputs, pY, computeMin<float>);
}
template void computeMin<float16>(const std::vector<const Tensor*>&, Tensor&);
template void computeMin<int8_t>(const std::vector<const Tensor*>&, Tensor&);
template void computeMin<int16_t>(const std::vector<const Tensor*>&, Tensor&);

template <typename T>
void computeSum(const std::vector<const Tensor*>& pInputs, Tensor& pY) {
  if (!foldInt8<kSum>(pInputs, pY) && !foldHalves<kSum>(pInputs, pY))
    throughFloat(pInputs, pY, computeSum<float>);
}
template void computeSum<float16>(const std::vector<const Tensor*>&, Tensor&);

bool interp::sumHalvesOfOneShape(const Tensor& pA, const Tensor& pB, Tensor& pY) {
  return pA.dims == pY.dims && foldHalves<kSum>({&pA, &pB}, pY);
}
template void computeSum<int8_t>(const std::vector<const Tensor*>&, Tensor&);

} // namespace qelv
