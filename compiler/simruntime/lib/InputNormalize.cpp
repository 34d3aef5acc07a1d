//===- InputNormalize.cpp - Bringing inputs into the graph input tensors --===//
#include <qelv/simruntime/InputPrep.h>

#include <qelv/Float16.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVTargetOptions.h>
#include <qelv/QELVTensor.h>
#include <qelv/Support/StringUtils.h>
#include <qelv/emit/IntegerRules.h>
#include <qelv/simruntime/DtypeConvert.h>
#include <qelv/common/TensorHelpers.h>
#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/SimdForm.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>

namespace qelv {

namespace {

typedef std::shared_ptr<QELVTensor> Ptr;

template <typename T> float asFloat(T pValue) { return static_cast<float>(pValue); }
template <> float asFloat<float16>(float16 pValue) { return pValue.toFloat(); }

/// Four working entries (a shorter list repeats its first entry; an empty
/// one takes pDefault).
std::vector<float> four(const std::vector<float>& pValues, float pDefault) {
  std::vector<float> out = pValues;
  if (out.empty())
    out.push_back(pDefault);
  out.resize(std::max<size_t>(out.size(), 4), out[0]);
  return out;
}

/// The value functions of the destination types that do not quantise.
template <typename Dst> Dst fromNormalised(float pValue) {
  if constexpr (std::is_same<Dst, float>::value)
    return pValue;
  else if constexpr (std::is_same<Dst, float16>::value)
    return float16(pValue);
  else if constexpr (std::is_same<Dst, int64_t>::value)
    return std::isfinite(pValue) && std::fabs(pValue) < 9.2e18f ? static_cast<int64_t>(pValue)
                                                                 : INT64_MIN;
  else if constexpr (std::is_same<Dst, int32_t>::value)
    return pValue >= -2147483648.0f && pValue <= 2147483520.0f ? static_cast<int32_t>(pValue) : INT32_MIN;
  else if constexpr (std::is_same<Dst, uint8_t>::value)
    // Truncated toward zero and saturated to 0..255 (NaN: 0), not wrapped.
    return std::isnan(pValue) ? uint8_t(0)
                              : static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, std::trunc(pValue))));
  else
    return pValue < 0.0f || pValue > 0.0f;
}

template <typename Dst> constexpr bool isQuantised() {
  return std::is_same<Dst, int8_t>::value || std::is_same<Dst, int16_t>::value;
}
template <typename Dst> constexpr int32_t lowOf() { return sizeof(Dst) == 1 ? -128 : -32768; }
template <typename Dst> constexpr int32_t highOf() { return sizeof(Dst) == 1 ? 127 : 32767; }

/// Per-channel parameters of the layout path.
template <typename Dst> struct Channels {
  std::vector<float> m, s, configured;
  // The fixed-point form (int8 and int16 inputs of at most four channels).
  bool fixed = false;
  int32_t M[4] = {0, 0, 0, 0}, S[4] = {0, 0, 0, 0}, Z[4] = {0, 0, 0, 0};

  Channels(const QELVNormalize& pN, const QELVTensor& pDst, int32_t pC) {
    m = four(pN.means, 0.0f);
    s = four(pN.stds, 1.0f);
    configured = m;
    if (!isQuantised<Dst>())
      return;
    const float scale = firstScaleOf(pDst);
    const int32_t zp = firstZeroPointOf(pDst);
    // The floating-point form: the scale and zero point folded into the
    // channels' stds and means.
    auto floatForm = [&] {
      for (int k = 0; k < 4; ++k) {
        s[k] = s[k] * scale;
        m[k] = m[k] - s[k] * static_cast<float>(zp);
      }
    };
    if (pC > 4) {
      floatForm();
      return;
    }
    fixed = true;
    for (int k = 0; k < pC; ++k) {
      // A factor the 16-bit pair cannot hold (2^15 and above, or too small)
      // takes the floating-point form below instead of a wrong multiplier.
      const InputConversion c = inputConversion(s[k], m[k], scale, zp);
      Z[k] = c.offset32();
      M[k] = c.mantissa;
      S[k] = c.shift;
      fixed = fixed && c.fixed;
    }
    if (!fixed)
      floatForm();
  }

  /// Z x 2^S of the fixed-point form as a 32-bit integer (two's complement
  /// wrap).
  int32_t zeroTerm(int pD) const {
    return static_cast<int32_t>(static_cast<uint32_t>(
        static_cast<uint64_t>(static_cast<int64_t>(Z[pD]) * (int64_t(1) << S[pD]))));
  }

  /// The value of source value pX for destination channel pD (parameters
  /// index pP: pD for the first four source channels, else 0).
  Dst value(float pX, int pD, int pP) const {
    if constexpr (isQuantised<Dst>()) {
      float y;
      if (fixed) {
        const float t = pX * static_cast<float>(M[pD]) + static_cast<float>(zeroTerm(pD));
        y = static_cast<float>(std::nearbyint(static_cast<double>(t) /
                                              static_cast<double>(int64_t(1) << S[pD])));
      } else {
        y = (pX - m[pP]) / s[pP];
      }
      return static_cast<Dst>(roundSaturate(y, lowOf<Dst>(), highOf<Dst>()));
    } else {
      (void)pD;
      return fromNormalised<Dst>((pX - m[pP]) / s[pP]);
    }
  }
};

/// Channels<Dst>::value of the pCount values pX of destination channel pD
/// (parameters index pP) into pOut, eight at a time with AVX2 in the same
/// steps and precisions: the fixed-point form's float product and sum, and
/// its scaling (exact: by a power of two) and rounding in doubles, narrowed
/// to float; the floating-point form's float difference and quotient; then
/// roundSaturate's rounding and clamp (minps gives its second operand, the
/// highest code, for NaN, as roundSaturate does).
template <typename Dst>
__attribute__((target("avx2"))) void quantisedRowAvx2(const Channels<Dst>& pCh, const float* pX,
                                                      int64_t pCount, int pD, int pP, Dst* pOut) {
  constexpr int kRound = _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC;
  const __m256 high = _mm256_set1_ps(static_cast<float>(highOf<Dst>()));
  const __m256 low = _mm256_set1_ps(static_cast<float>(lowOf<Dst>()));
  // The fixed-point constants exist for the first four channels alone: the
  // floating-point form reads none.
  const __m256 M = _mm256_set1_ps(pCh.fixed ? static_cast<float>(pCh.M[pD]) : 0.0f);
  const __m256 Z = _mm256_set1_ps(pCh.fixed ? static_cast<float>(pCh.zeroTerm(pD)) : 0.0f);
  const __m256d unscale =
      _mm256_set1_pd(1.0 / static_cast<double>(int64_t(1) << (pCh.fixed ? pCh.S[pD] : 0)));
  const __m256 mean = _mm256_set1_ps(pCh.m[pP]), std = _mm256_set1_ps(pCh.s[pP]);
  int64_t i = 0;
  for (; i + 8 <= pCount; i += 8) {
    const __m256 x = _mm256_loadu_ps(pX + i);
    __m256 y;
    if (pCh.fixed) {
      const __m256 t = _mm256_add_ps(_mm256_mul_ps(x, M), Z);
      const __m256d lo = _mm256_round_pd(
          _mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(t)), unscale), kRound);
      const __m256d hi = _mm256_round_pd(
          _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(t, 1)), unscale), kRound);
      y = _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
    } else {
      y = _mm256_div_ps(_mm256_sub_ps(x, mean), std);
    }
    const __m256 v = _mm256_max_ps(_mm256_min_ps(_mm256_round_ps(y, kRound), high), low);
    const __m256i w = _mm256_cvttps_epi32(v);
    const __m128i n16 = _mm_packs_epi32(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
    if constexpr (sizeof(Dst) == 1) {
      const int64_t bytes = _mm_cvtsi128_si64(_mm_packs_epi16(n16, n16));
      std::memcpy(pOut + i, &bytes, 8);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + i), n16);
    }
  }
  for (; i < pCount; ++i)
    pOut[i] = pCh.value(pX[i], pD, pP);
}

/// The geometry of the layout path.
struct Geometry {
  int32_t n, h, w, c, c1, c2, ct, ws, wd, ps, pd;
  Geometry(const QELVTensor& pSrc, const QELVTensor& pDst) {
    n = pSrc.dims[0];
    h = pSrc.dims[1];
    w = pSrc.dims[2];
    c = pSrc.dims[3];
    c1 = pDst.dims.size() > 1 ? pDst.dims[1] : 1;
    c2 = pDst.dims.size() >= 5 ? pDst.dims[4] : 1;
    ct = c1 * c2;
    ws = roundUpTo(w, pSrc.widthAlign);
    wd = roundUpTo(w, pDst.widthAlign);
    ps = roundUpTo(h * ws, pSrc.planeAlign);
    pd = roundUpTo(h * wd, pDst.planeAlign);
  }
  int64_t dstAt(int64_t pN, int64_t pD, int64_t pI) const {
    return pN * ct * pd + ((pD / c2) * pd + pI) * c2 + pD % c2;
  }
};

bool checkLayouts(const QELVTensor& pSrc, const QELVTensor& pDst) {
  if (pSrc.layout != 1) {
    QELV_LOG_E("Meet unsupported src layout for normalize: %d", pSrc.layout);
    return false;
  }
  if (pDst.layout != 2 && pDst.layout != 64) {
    QELV_LOG_E("Meet unsupported dst layout for normalize: %d", pDst.layout);
    return false;
  }
  return true;
}

bool hasFourDims(const QELVTensor& pSrc, const QELVTensor& pDst) {
  if (pSrc.dims.size() == 4 && pDst.dims.size() >= 2)
    return true;
  QELV_LOG_E("cannot normalize input %s: the source needs four NHWC dims, it has %d",
             qelv::quoted(pDst.name).c_str(), static_cast<int>(pSrc.dims.size()));
  return false;
}

/// The preconditions of the layout path that the buffers, the channel
/// count and the order entries must meet; an error line when they do not.
template <typename Dst, typename Src>
bool checkGeometry(const QELVTensor& pSrc, const QELVTensor& pDst, const Geometry& g,
                   const QELVNormalize& pN) {
  if (g.n < 0 || g.h < 0 || g.w < 0 || g.c < 0 || g.c > g.ct) {
    QELV_LOG_E("cannot normalize input %s: %d source channels for %d input channels",
               qelv::quoted(pDst.name).c_str(), g.c, g.ct);
    return false;
  }
  const uint64_t srcNeed = static_cast<uint64_t>(g.n) * g.c * g.ps * sizeof(Src);
  const uint64_t dstNeed = static_cast<uint64_t>(g.n) * g.ct * g.pd * sizeof(Dst);
  if (pSrc.size < srcNeed || pDst.size < dstNeed || (srcNeed && !pSrc.bytes()) ||
      (dstNeed && !pDst.bytes())) {
    QELV_LOG_E("cannot normalize input %s: the source holds %llu of %llu bytes, the input %llu "
               "of %llu",
               qelv::quoted(pDst.name).c_str(), static_cast<unsigned long long>(pSrc.size),
               static_cast<unsigned long long>(srcNeed), static_cast<unsigned long long>(pDst.size),
               static_cast<unsigned long long>(dstNeed));
    return false;
  }
  const int used = std::min(g.c, 4);
  for (int j = 0; j < used; ++j) {
    const int32_t order = j < static_cast<int>(pN.orders.size()) ? pN.orders[j] : j;
    if (order < 0 || order >= used) {
      QELV_LOG_E("cannot normalize input %s: channel order %d of channel %d is outside 0..%d",
                 qelv::quoted(pDst.name).c_str(), order, j, used - 1);
      return false;
    }
  }
  return true;
}

int32_t orderOf(const QELVNormalize& pN, int pJ) {
  return pJ < 4 ? (pJ < static_cast<int>(pN.orders.size()) ? pN.orders[pJ] : pJ) : pJ;
}

/// The per-tensor conversion (a destination without layout of another type).
template <typename Dst, typename Src>
int perTensor(const QELVTensor& pSrc, QELVTensor& pDst, const QELVNormalize& pN) {
  const int64_t count = getShapeProduct(pDst.preLayoutDims, 0, -1);
  if (count <= 0)
    return 0;
  if (pSrc.size < static_cast<uint64_t>(count) * sizeof(Src) ||
      pDst.size < static_cast<uint64_t>(count) * sizeof(Dst) || !pSrc.bytes() || !pDst.bytes()) {
    QELV_LOG_E("cannot normalize input %s: the source holds %llu bytes for %lld elements",
               qelv::quoted(pDst.name).c_str(), static_cast<unsigned long long>(pSrc.size),
               static_cast<long long>(count));
    return -1;
  }
  const float m0 = pN.means.empty() ? 0.0f : pN.means[0];
  const float s0 = pN.stds.empty() ? 1.0f : pN.stds[0];
  const Src* in = reinterpret_cast<const Src*>(pSrc.bytes());
  Dst* out = reinterpret_cast<Dst*>(pDst.bytes());
  if constexpr (isQuantised<Dst>()) {
    const float scale = firstScaleOf(pDst);
    const float zp = static_cast<float>(firstZeroPointOf(pDst));
    const float off = m0 - zp * (scale * s0);
    const float r = 1.0f / (scale * s0);
    for (int64_t k = 0; k < count; ++k)
      out[k] = static_cast<Dst>(
          roundSaturate((asFloat(in[k]) - off) * r, lowOf<Dst>(), highOf<Dst>()));
  } else {
    if constexpr (std::is_same<Dst, int64_t>::value && std::is_integral<Src>::value) {
      // Whole numbers without a mean or std to apply (token ids, indices)
      // widen as they are: through float an int32 beyond 2^24 would change.
      if (m0 == 0.0f && s0 == 1.0f) {
        for (int64_t k = 0; k < count; ++k)
          out[k] = static_cast<int64_t>(in[k]);
        return 0;
      }
    }
    const float r = 1.0f / s0;
    for (int64_t k = 0; k < count; ++k)
      out[k] = fromNormalised<Dst>((asFloat(in[k]) - m0) * r);
  }
  return 0;
}

int plainCopy(const QELVTensor& pSrc, QELVTensor& pDst) {
  if (pSrc.size > pDst.size || (pSrc.size && (!pSrc.bytes() || !pDst.bytes()))) {
    QELV_LOG_E("cannot copy input %s: %llu bytes given for a tensor of %llu", qelv::quoted(pDst.name).c_str(),
               static_cast<unsigned long long>(pSrc.size),
               static_cast<unsigned long long>(pDst.size));
    return -1;
  }
  if (pSrc.size)
    std::memcpy(pDst.bytes(), pSrc.bytes(), pSrc.size);
  return 0;
}

/// The repack of values of the input's own type (int8 codes; whole numbers
/// with nothing to normalise): moves the data, no arithmetic.
template <typename T>
int repackValues(const QELVTensor& pSrc, QELVTensor& pDst, const QELVNormalize& pN) {
  // Into an input without a layout the codes pass as they are, whatever the
  // source's rank, as the plain copy of the other types does (a model's
  // three-dim input reaches here as a four-dim source); the input's buffer
  // may be longer than the source (its memory rounded up).
  if (pDst.layout == 0 && pDst.size >= pSrc.size)
    return plainCopy(pSrc, pDst);
  if (!checkLayouts(pSrc, pDst) || !hasFourDims(pSrc, pDst))
    return -1;
  const Geometry g(pSrc, pDst);
  if (!checkGeometry<T, T>(pSrc, pDst, g, pN))
    return -1;
  if (g.c < g.ct)
    std::memset(pDst.bytes(), 0, pDst.size);
  const T* in = reinterpret_cast<const T*>(pSrc.bytes());
  T* out = reinterpret_cast<T*>(pDst.bytes());
  if (g.c2 == 16 && pDst.layout == 64) {
    // Blocks of 16 channels in the source's channel order. Position i of the
    // destination is column i % wd of row i / wd: the columns past the
    // width and the positions past the last row are padding, zero.
    for (int64_t b = 0; b < g.n; ++b)
      for (int64_t i = 0; i < g.pd; ++i) {
        const int64_t row = i / g.wd, col = i % g.wd;
        const bool valid = row < g.h && col < g.w;
        const T* pixel = in + b * g.c * g.ps + (row * g.ws + col) * g.c;
        for (int64_t j = 0; j < g.c; ++j)
          out[b * g.ct * g.pd + ((j / 16) * g.pd + i) * 16 + j % 16] = valid ? pixel[j] : 0;
      }
    return 0;
  }
  for (int64_t b = 0; b < g.n; ++b)
    for (int64_t i = 0; i < g.pd; ++i) {
      const bool valid = i < static_cast<int64_t>(g.h) * g.wd && i % g.wd < g.w;
      for (int j = 0; j < g.c; ++j) {
        const T v = valid ? in[b * g.c * g.ps + ((i / g.wd) * g.ws + i % g.wd) * g.c + j] : 0;
        out[g.dstAt(b, orderOf(pN, j), i)] = v;
      }
    }
  return 0;
}

} // namespace

/// Whether the parameters leave every value as it is (means 0, stds 1).
bool identityParameters(const QELVNormalize& pN) {
  return std::all_of(pN.means.begin(), pN.means.end(), [](float pM) { return pM == 0.0f; }) &&
         std::all_of(pN.stds.begin(), pN.stds.end(), [](float pS) { return pS == 1.0f; });
}

template <typename Dst, typename Src>
int normalizeCpu(const Ptr& pSource, const Ptr& pDestination,
                 const std::shared_ptr<QELVNormalize>& pNormalize) {
  const QELVNormalize defaults;
  const QELVNormalize& norm = pNormalize ? *pNormalize : defaults;
  const QELVTensor& src = *pSource;
  QELVTensor& dst = *pDestination;
  if constexpr (std::is_same<Dst, int8_t>::value && std::is_same<Src, int8_t>::value) {
    return repackValues<int8_t>(src, dst, norm);
  }
  if constexpr (std::is_same<Dst, Src>::value &&
                (std::is_same<Dst, int32_t>::value || std::is_same<Dst, int64_t>::value)) {
    // Whole numbers (ids, indices) with nothing to apply move as they are:
    // through float an id beyond 2^24 would change.
    if (dst.layout != 0 && identityParameters(norm))
      return repackValues<Dst>(src, dst, norm);
  }
  if (dst.layout == 0)
    return src.elemType == dst.elemType ? plainCopy(src, dst) : perTensor<Dst, Src>(src, dst, norm);
  if (!checkLayouts(src, dst) || !hasFourDims(src, dst))
    return -1;
  const Geometry g(src, dst);
  if (!checkGeometry<Dst, Src>(src, dst, g, norm))
    return -1;
  if (g.c < g.ct)
    std::memset(dst.bytes(), 0, dst.size);
  const Channels<Dst> ch(norm, dst, g.c);
  const Src* in = reinterpret_cast<const Src*>(src.bytes());
  Dst* out = reinterpret_cast<Dst*>(dst.bytes());
  // Per source channel: its destination channel, its parameters' index and
  // where its values start in a sample (dstAt of position 0); position i
  // then lies i * c2 further on. The positions run row by row of the
  // destination's width: position i is column i % wd of row i / wd.
  std::vector<int> channel(static_cast<size_t>(g.c)), parameter(static_cast<size_t>(g.c));
  std::vector<int64_t> start(static_cast<size_t>(g.c));
  for (int j = 0; j < g.c; ++j) {
    channel[j] = orderOf(norm, j);
    parameter[j] = j < 4 ? channel[j] : 0;
    start[j] = g.dstAt(0, channel[j], 0);
  }
  const int64_t sample = static_cast<int64_t>(g.ct) * g.pd;
  // pWork(values, count, p, channel, first) for each destination row of
  // each source channel: the row's count source values as floats (the
  // configured mean where the row lies past the source), the channel's
  // parameters index and destination channel, and where its first value
  // goes (the next ones g.c2 apart).
  auto eachChannelRow = [&](auto&& pWork) {
    std::vector<float> values(static_cast<size_t>(g.wd));
    for (int64_t b = 0; b < g.n; ++b) {
      const Src* plane = in + b * g.c * g.ps;
      Dst* to = out + b * sample;
      for (int64_t row = 0, i = 0; i < g.pd; ++row) {
        const int64_t count = std::min<int64_t>(g.pd, (row + 1) * g.wd) - i;
        for (int j = 0; j < g.c; ++j) {
          const int p = parameter[j];
          for (int64_t col = 0; col < count; ++col)
            values[col] = row < g.h && col < g.w ? asFloat(plane[(row * g.ws + col) * g.c + j])
                                                 : ch.configured[p];
          pWork(values.data(), count, p, channel[j], to + start[j] + i * g.c2);
        }
        i += count;
      }
    }
  };
  if constexpr (std::is_same<Dst, float16>::value) {
    // A row's values of one channel normalised, then narrowed together (the
    // conversion of float16(v), element by element the same).
    std::vector<uint16_t> halves(static_cast<size_t>(g.wd));
    eachChannelRow([&](float* pValues, int64_t pCount, int pP, int, Dst* pFirst) {
      for (int64_t col = 0; col < pCount; ++col)
        pValues[col] = (pValues[col] - ch.m[pP]) / ch.s[pP];
      floatToHalfArray(pValues, halves.data(), pCount);
      for (int64_t col = 0; col < pCount; ++col)
        pFirst[col * g.c2] = float16::fromBits(halves[col]);
    });
    return 0;
  }
  if constexpr (isQuantised<Dst>() && std::is_same<Src, float>::value) {
    if (interp::simdAllows(interp::kSimdAvx2)) {
      // A row's values of one channel quantised together (the same values
      // as Channels::value element by element).
      std::vector<Dst> codes(static_cast<size_t>(g.wd));
      eachChannelRow([&](float* pValues, int64_t pCount, int pP, int pD, Dst* pFirst) {
        quantisedRowAvx2<Dst>(ch, pValues, pCount, pD, pP, codes.data());
        for (int64_t col = 0; col < pCount; ++col)
          pFirst[col * g.c2] = codes[col];
      });
      return 0;
    }
  }
  for (int64_t b = 0; b < g.n; ++b) {
    const Src* plane = in + b * g.c * g.ps;
    Dst* to = out + b * sample;
    for (int64_t row = 0, i = 0; i < g.pd; ++row) {
      const int64_t end = std::min<int64_t>(g.pd, (row + 1) * g.wd);
      for (int64_t col = 0; i < end; ++i, ++col) {
        const bool valid = row < g.h && col < g.w;
        const Src* pixel = plane + (row * g.ws + col) * g.c;
        for (int j = 0; j < g.c; ++j) {
          const int p = parameter[j];
          const float x = valid ? asFloat(pixel[j]) : ch.configured[p];
          to[start[j] + i * g.c2] = ch.value(x, channel[j], p);
        }
      }
    }
  }
  return 0;
}

int normalizeInput(const Ptr& pSource, const Ptr& pDestination,
                   const std::shared_ptr<QELVNormalize>& pNormalize) {
  QELV_LOG_D("normalize target: CPU");
  if (!pSource || !pDestination) {
    QELV_LOG_E("normalize: no %s tensor", pSource ? "destination" : "source");
    return -1;
  }
  const int s = pSource->elemType, d = pDestination->elemType;
  // An int32 or int64 input of the model's own type in a plain layout (token
  // ids, lengths, indices) reaches the model as it is: it has nothing to
  // normalise, and int32 has no member at all.
  if (s == d && (s == 6 || s == 7) && pDestination->layout == 0 && pDestination->size == pSource->size)
    return plainCopy(*pSource, *pDestination);
#define QELV_CASE(DCODE, SCODE, DT, ST)                                                            \
  if (d == DCODE && s == SCODE)                                                                    \
    return normalizeCpu<DT, ST>(pSource, pDestination, pNormalize);
  QELV_CASE(1, 2, float, uint8_t)
  QELV_CASE(1, 10, float, float16)
  QELV_CASE(1, 1, float, float)
  QELV_CASE(2, 1, uint8_t, float)
  QELV_CASE(2, 2, uint8_t, uint8_t) // a uint8 input of the model's own (pixels, codes)
  QELV_CASE(3, 2, int8_t, uint8_t)
  QELV_CASE(3, 10, int8_t, float16)
  QELV_CASE(3, 1, int8_t, float)
  QELV_CASE(3, 3, int8_t, int8_t)
  QELV_CASE(5, 2, int16_t, uint8_t)
  QELV_CASE(5, 5, int16_t, int16_t)
  QELV_CASE(5, 10, int16_t, float16)
  QELV_CASE(5, 1, int16_t, float)
  QELV_CASE(7, 2, int64_t, uint8_t)
  QELV_CASE(7, 5, int64_t, int16_t)
  QELV_CASE(7, 10, int64_t, float16)
  QELV_CASE(7, 1, int64_t, float)
  QELV_CASE(7, 7, int64_t, int64_t)
  QELV_CASE(7, 6, int64_t, int32_t)
  QELV_CASE(6, 6, int32_t, int32_t)
  QELV_CASE(9, 9, bool, uint8_t) // bytes read as bytes
  QELV_CASE(10, 2, float16, uint8_t)
  QELV_CASE(10, 10, float16, float16)
  QELV_CASE(10, 1, float16, float)
#undef QELV_CASE
  std::string tail;
  switch (d) {
  case 1: tail = "), dst type fbs::TensorType_FLOAT"; break;
  case 2: tail = "), dst type fbs::TensorType_UINT8"; break;
  case 3: tail = "), dst type fbs::TensorType_INT8"; break;
  case 5: tail = "), dst type fbs::TensorType_INT16"; break;
  case 7: tail = "), dst type fbs::TensorType_INT64"; break;
  case 9: tail = "), dst type fbs::TensorType_BOOL"; break;
  case 10: tail = "), dst type fbs::TensorType_FLOAT16"; break;
  default: tail = formatString("), dst type(%d)", d);
  }
  QELV_LOG_E("Normalize does not support for this data type. src type(%d%s", s, tail.c_str());
  return -1;
}

} // namespace qelv
