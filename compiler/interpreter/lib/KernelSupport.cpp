//===- KernelSupport.cpp - What every interpreter kernel uses -------------===//
#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/SimdForm.h>

#include <qelv/emit/LayerName.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <sstream>

namespace qelv {

namespace {

inline uint32_t bitsOf(float pX) {
  uint32_t b;
  std::memcpy(&b, &pX, 4);
  return b;
}

inline float floatOf(uint32_t pBits) {
  float f;
  std::memcpy(&f, &pBits, 4);
  return f;
}

} // namespace

namespace {

void halfToFloatPlain(const uint16_t* pSource, float* pDestination, int64_t pCount) {
  for (int64_t i = 0; i < pCount; ++i) {
    const uint32_t h = pSource[i];
    const uint32_t sign = (h & 0x8000u) << 16;
    const uint32_t body = (h & 0x7FFFu) << 13;
    const uint32_t exponent = h & 0x7C00u;
    uint32_t bits;
    if (exponent == 0x7C00u)
      bits = body + 0x70000000u; // infinity or NaN, payload kept
    else if (exponent != 0)
      bits = body + 0x38000000u; // normal: exponent rebiased by 112
    else
      bits = bitsOf(floatOf(body + 0x38800000u) - 6.103515625e-05f); // zero or subnormal
    pDestination[i] = floatOf(sign | bits);
  }
}

void floatToHalfPlain(const float* pSource, uint16_t* pDestination, int64_t pCount) {
  for (int64_t i = 0; i < pCount; ++i) {
    const uint32_t x = bitsOf(pSource[i]);
    const uint32_t a = x & 0x7FFFFFFFu;
    uint32_t r;
    if (a > 0x477FFFFFu)
      r = a <= 0x7F800000u ? 0x7C00u : 0x7E00u;
    else if (a > 0x387FFFFFu)
      r = (a + ((a >> 13) & 1u) - 0x37FFF001u) >> 13;
    else
      r = bitsOf(floatOf(a) + 0.5f) & 0xFFFFu;
    pDestination[i] = static_cast<uint16_t>(r | ((x >> 16) & 0x8000u));
  }
}

// The F16C forms convert eight values at a time as the plain loops do, but
// for NaNs: the processor sets the quiet bit of a signalling NaN it widens
// and keeps part of the payload of a NaN it narrows, where the plain loops
// keep the payload whole and narrow every NaN to 0x7E00 with its sign. A
// block holding a NaN goes through the plain loop.

__attribute__((target("avx2,f16c"))) void halfToFloatF16c(const uint16_t* pSource,
                                                         float* pDestination, int64_t pCount) {
  const __m128i magnitude = _mm_set1_epi16(0x7FFF), infinity = _mm_set1_epi16(0x7C00);
  int64_t i = 0;
  for (; i + 8 <= pCount; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSource + i));
    if (_mm_movemask_epi8(_mm_cmpgt_epi16(_mm_and_si128(h, magnitude), infinity)))
      halfToFloatPlain(pSource + i, pDestination + i, 8);
    else
      _mm256_storeu_ps(pDestination + i, _mm256_cvtph_ps(h));
  }
  halfToFloatPlain(pSource + i, pDestination + i, pCount - i);
}

__attribute__((target("avx2,f16c"))) void floatToHalfF16c(const float* pSource,
                                                         uint16_t* pDestination, int64_t pCount) {
  const __m256i magnitude = _mm256_set1_epi32(0x7FFFFFFF), infinity = _mm256_set1_epi32(0x7F800000);
  int64_t i = 0;
  for (; i + 8 <= pCount; i += 8) {
    const __m256 x = _mm256_loadu_ps(pSource + i);
    const __m256i a = _mm256_and_si256(_mm256_castps_si256(x), magnitude);
    if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(a, infinity))))
      floatToHalfPlain(pSource + i, pDestination + i, 8);
    else
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pDestination + i),
                       _mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT));
  }
  floatToHalfPlain(pSource + i, pDestination + i, pCount - i);
}

bool f16c() { return interp::simdAllows(interp::kSimdAvx2); }

} // namespace

void halfToFloatArray(const uint16_t* pSource, float* pDestination, int64_t pCount) {
  if (f16c())
    halfToFloatF16c(pSource, pDestination, pCount);
  else
    halfToFloatPlain(pSource, pDestination, pCount);
}

void floatToHalfArray(const float* pSource, uint16_t* pDestination, int64_t pCount) {
  if (f16c())
    floatToHalfF16c(pSource, pDestination, pCount);
  else
    floatToHalfPlain(pSource, pDestination, pCount);
}

namespace interp {

namespace {

QELV_FORM_BODY void quietNaNsBody(float* pValues, int64_t pCount) {
  for (int64_t i = 0; i < pCount; ++i) {
    uint32_t bits;
    std::memcpy(&bits, pValues + i, 4);
    bits = (bits & 0x7FFFFFFFu) > 0x7F800000u ? kQuietNaNBits : bits;
    std::memcpy(pValues + i, &bits, 4);
  }
}

QELV_FORM_BODY void quietHalfNaNsBody(uint16_t* pBits, int64_t pCount) {
  for (int64_t i = 0; i < pCount; ++i)
    pBits[i] = (pBits[i] & 0x7FFFu) > 0x7C00u ? kQuietHalfNaNBits : pBits[i];
}

} // namespace

void quietNaNs(float* pValues, int64_t pCount) {
  runInForm<quietNaNsBody>(pValues, pCount);
}

void quietHalfNaNs(uint16_t* pValues, int64_t pCount) { runInForm<quietHalfNaNsBody>(pValues, pCount); }

} // namespace interp

namespace interp {

namespace {

void lookupPlain(const int8_t* pX, int8_t* pY, int64_t pCount, const int8_t* pTable) {
  for (int64_t i = 0; i < pCount; ++i)
    pY[i] = pTable[static_cast<int>(pX[i]) + 128];
}

/// 64 codes at a time: the code with its sign bit flipped is its index;
/// its low 7 bits pick one of 128 entries from each half of the table, the
/// high bit the half.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void
lookupVbmi(const int8_t* pX, int8_t* pY, int64_t pCount, const int8_t* pTable) {
  const __m512i t0 = _mm512_loadu_si512(pTable), t1 = _mm512_loadu_si512(pTable + 64);
  const __m512i t2 = _mm512_loadu_si512(pTable + 128), t3 = _mm512_loadu_si512(pTable + 192);
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  for (int64_t i = 0; i < pCount; i += 64) {
    const __mmask64 live = pCount - i >= 64 ? ~__mmask64(0) : (__mmask64(1) << (pCount - i)) - 1;
    const __m512i u = _mm512_xor_si512(_mm512_maskz_loadu_epi8(live, pX + i), flip);
    const __m512i low = _mm512_permutex2var_epi8(t0, u, t1);
    const __m512i high = _mm512_permutex2var_epi8(t2, u, t3);
    _mm512_mask_storeu_epi8(pY + i, live, _mm512_mask_blend_epi8(_mm512_movepi8_mask(u), low, high));
  }
}

/// 32 codes at a time with AVX2: the code with its sign bit flipped is its
/// index; for each sixteen-entry row r of the table, the indices less 16 r,
/// saturated up by 0x70, pick their entry where they fall in the row (the
/// low nibble, bit 7 clear) and zero elsewhere (bit 7 set), and the rows'
/// picks are or-ed together. The last codes by the plain loop.
__attribute__((target("avx2"))) void lookupAvx2(const int8_t* pX, int8_t* pY, int64_t pCount,
                                               const int8_t* pTable) {
  __m256i rows[16];
  for (int r = 0; r < 16; ++r)
    rows[r] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(pTable + 16 * r)));
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i sixteen = _mm256_set1_epi8(16), up = _mm256_set1_epi8(0x70);
  int64_t i = 0;
  for (; i + 32 <= pCount; i += 32) {
    __m256i index = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pX + i)), flip);
    __m256i y = _mm256_setzero_si256();
    for (int r = 0; r < 16; ++r) {
      y = _mm256_or_si256(y, _mm256_shuffle_epi8(rows[r], _mm256_adds_epu8(index, up)));
      index = _mm256_sub_epi8(index, sixteen);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pY + i), y);
  }
  lookupPlain(pX + i, pY + i, pCount - i, pTable);
}

// VBMI is a feature of its own, beyond the AVX-512 form's.
const bool s_Vbmi = __builtin_cpu_supports("avx512vbmi");

} // namespace

void lookupInt8Codes(const int8_t* pX, int8_t* pY, int64_t pCount, const int8_t* pTable) {
  if (s_Vbmi && simdAllows(kSimdAvx512))
    lookupVbmi(pX, pY, pCount, pTable);
  else if (simdAllows(kSimdAvx2))
    lookupAvx2(pX, pY, pCount, pTable);
  else
    lookupPlain(pX, pY, pCount, pTable);
}

void stageFloat(onnc::Tensor& pStage, const onnc::Tensor& pLike, bool pFill) {
  pStage.resizeAs(pLike);
  if (!pFill || !pStage.data->bytes())
    return;
  const int64_t n = countOf(pStage);
  if (pLike.kind() == onnc::Value::kFloat16)
    halfToFloatArray(elements<uint16_t>(pLike), elements<float>(pStage), n);
  else if (pLike.kind() == onnc::Value::kFloat && n > 0)
    std::memcpy(elements<float>(pStage), elements<float>(pLike), static_cast<size_t>(n) * 4);
}

void stageHalf(onnc::Tensor& pStage, const onnc::Tensor& pLike) {
  stageFloat(pStage, pLike);
  if (pLike.kind() != onnc::Value::kFloat || !pStage.data->bytes())
    return;
  float* values = elements<float>(pStage);
  const int64_t n = countOf(pStage);
  // toHalfPrecision of each value, a block at a time.
  constexpr int64_t kBlock = 1024;
  uint16_t halves[kBlock];
  for (int64_t i = 0; i < n; i += kBlock) {
    const int64_t count = std::min(kBlock, n - i);
    floatToHalfArray(values + i, halves, count);
    halfToFloatArray(halves, values + i, count);
  }
}

void storeHalf(const onnc::Tensor& pFloat, onnc::Tensor& pHalf) {
  floatToHalfArray(elements<float>(pFloat), elements<uint16_t>(pHalf), countOf(pHalf));
}

void stageDequantised(onnc::Tensor& pStage, const onnc::Tensor& pLike, int pAxis) {
  pStage.resizeAs(pLike);
  if (!pStage.data->bytes())
    return;
  const Quant q = quantOf(pLike);
  const int64_t n = countOf(pStage);
  float* out = elements<float>(pStage);
  // Per channel: element i belongs to channel (i / inner) mod channels.
  const bool perChannel = pAxis >= 0 && static_cast<size_t>(pAxis) < pLike.dims.size() &&
                          pLike.scale.size() > 1 &&
                          static_cast<int64_t>(pLike.scale.size()) == pLike.dims[pAxis];
  int64_t inner = 1;
  if (perChannel)
    for (size_t k = static_cast<size_t>(pAxis) + 1; k < pLike.dims.size(); ++k)
      inner *= pLike.dims[k];
  const int64_t channels = perChannel ? pLike.dims[pAxis] : 1;
  for (int64_t i = 0; i < n; ++i) {
    const size_t c = perChannel ? static_cast<size_t>((i / inner) % channels) : 0;
    const float scale = perChannel ? pLike.scale[c] : q.scale;
    const int32_t zp = perChannel && c < pLike.zeroPoint.size() ? pLike.zeroPoint[c] : q.zeroPoint;
    const int64_t v = pLike.kind() == onnc::Value::kInt16   ? elements<int16_t>(pLike)[i]
                      : pLike.kind() == onnc::Value::kInt32 ? elements<int32_t>(pLike)[i]
                                                            : elements<int8_t>(pLike)[i];
    out[i] = static_cast<float>(v - zp) * scale;
  }
}

bool Broadcast::init(const Dims& pA, const Dims& pB, const Dims& pO, bool pCyclic) {
  const size_t r = pO.size();
  if (pA.size() > r || pB.size() > r)
    return false;
  m_Out = pO;
  m_A.assign(r - pA.size(), 1);
  m_A.insert(m_A.end(), pA.begin(), pA.end());
  m_B.assign(r - pB.size(), 1);
  m_B.insert(m_B.end(), pB.begin(), pB.end());
  m_Count = 1;
  for (size_t k = 0; k < r; ++k) {
    const int64_t o = pO[k];
    for (int64_t e : {m_A[k], m_B[k]}) {
      if (e == o || e == 1)
        continue;
      if (pCyclic && e > 0 && o % e == 0)
        continue;
      return false;
    }
    m_Count *= o;
  }
  m_Elementwise = m_A == m_Out && m_B == m_Out;
  coalesce();
  const size_t c = m_Out.size();
  m_StrideA.assign(c, 1);
  m_StrideB.assign(c, 1);
  for (size_t k = c; k-- > 1;) {
    m_StrideA[k - 1] = m_StrideA[k] * m_A[k];
    m_StrideB[k - 1] = m_StrideB[k] * m_B[k];
  }
  return true;
}

void Broadcast::coalesce() {
  // Extents of 1 in the output are dropped, and neighbouring dims merged
  // where each operand either follows both or repeats over both: the
  // positions of every output element stay the same, and the inner rows get
  // longer. A cyclic extent (one that only divides the output's) keeps the
  // dims as they are.
  for (size_t k = 0; k < m_Out.size(); ++k)
    for (int64_t e : {m_A[k], m_B[k]})
      if (e != 1 && e != m_Out[k])
        return;
  Dims out, a, b;
  for (size_t k = 0; k < m_Out.size(); ++k) {
    if (m_Out[k] == 1)
      continue;
    const bool fa = m_A[k] != 1, fb = m_B[k] != 1;
    if (!out.empty() && (a.back() != 1) == fa && (b.back() != 1) == fb) {
      out.back() *= m_Out[k];
      a.back() *= m_A[k];
      b.back() *= m_B[k];
      continue;
    }
    out.push_back(m_Out[k]);
    a.push_back(m_A[k]);
    b.push_back(m_B[k]);
  }
  if (out.empty()) {
    out.assign(1, 1);
    a.assign(1, 1);
    b.assign(1, 1);
  }
  m_Out.swap(out);
  m_A.swap(a);
  m_B.swap(b);
}

std::string dimsText(const Dims& pDims) {
  std::ostringstream os;
  os << '[';
  for (size_t i = 0; i < pDims.size(); ++i)
    os << (i ? ", " : "") << pDims[i];
  os << ']';
  return os.str();
}

} // namespace interp
namespace interp {

namespace {
thread_local const onnc::ComputeOperator* t_Running = nullptr;
} // namespace

std::string runningLayer(const char* pKind, const onnc::Tensor& pOutput) {
  if (!t_Running)
    return std::string(pKind) + " '" + pOutput.getName() + "'";
  // The lowering names an operator "<kind>:<node>" after the model's node.
  const std::string& instance = t_Running->getInstanceName();
  const size_t colon = instance.find(':');
  const std::string kind = colon != std::string::npos && colon > 0 ? instance.substr(0, colon) : pKind;
  return kind + " '" + modelLayerName(*t_Running) + "'";
}

RunningLayer::RunningLayer(const onnc::ComputeOperator& pOp) : m_Before(t_Running) { t_Running = &pOp; }

RunningLayer::~RunningLayer() { t_Running = m_Before; }

} // namespace interp

} // namespace qelv
