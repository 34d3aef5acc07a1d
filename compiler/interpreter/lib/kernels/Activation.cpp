//===- Activation.cpp - Relu, LeakyRelu, PRelu, ThresholdedRelu, Clip -----===//
//
// The float kernels hold the arithmetic; the float16 kernels run them on
// float copies; the integer kernels work on the stored integers and
// requantise to the output's scale and zero point in 16-bit fixed point.
//
//===----------------------------------------------------------------------===//
#include <qelv/interpreter/KernelSupport.h>
#include <qelv/interpreter/Kernels.h>
#include <qelv/interpreter/SimdForm.h>
#include <qelv/emit/IntegerRules.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace qelv {

using namespace interp;

namespace {

/// Integer kernels' requantisation of v to the output: a copy when the
/// scales agree, else the fixed-point multiply by sIn / sOut.
inline int64_t rescale(int64_t pValue, const Quant& pIn, const Quant& pOut) {
  if (pIn.scale == pOut.scale || std::isnan(pIn.scale) || std::isnan(pOut.scale))
    return pValue + pOut.zeroPoint;
  return npuMultiplyAdd(pValue, pOut.zeroPoint, pIn.scale / pOut.scale);
}

/// Runs pFloat on float copies of the float16 tensors X and Y. The float
/// kernels write the elements that X maps to Y (mappedCount), and only those
/// are narrowed into Y: the copy's others were never written, and Y keeps
/// them as the float kernel leaves them (an output declared larger than its
/// input would otherwise show whatever memory the copy was given).
template <typename Fn>
void throughFloat(const Tensor& pX, Tensor& pY, Fn pFloat) {
  onnc::Tensor fx(onnc::Value::kFloat), fy(onnc::Value::kFloat);
  stageFloat(fx, pX);
  stageFloat(fy, pY, false);
  pFloat(static_cast<const Tensor&>(fx), fy);
  floatToHalfArray(elements<float>(fy), elements<uint16_t>(pY), mappedCount(pX, pY));
}

/// The value of a bound or slope tensor's first element.
float scalarOf(const Tensor& pTensor) {
  const uint8_t* p = pTensor.data ? pTensor.data->bytes() : nullptr;
  if (!p)
    return 0.0f;
  switch (pTensor.kind()) {
  case onnc::Value::kFloat16: {
    float f;
    halfToFloatArray(reinterpret_cast<const uint16_t*>(p), &f, 1);
    return f;
  }
  case onnc::Value::kDouble: return static_cast<float>(*reinterpret_cast<const double*>(p));
  case onnc::Value::kInt8: return *reinterpret_cast<const int8_t*>(p);
  case onnc::Value::kUint8: return *p;
  case onnc::Value::kInt16: return *reinterpret_cast<const int16_t*>(p);
  case onnc::Value::kInt32: return static_cast<float>(*reinterpret_cast<const int32_t*>(p));
  case onnc::Value::kInt64: return static_cast<float>(*reinterpret_cast<const int64_t*>(p));
  default: {
    float f;
    std::memcpy(&f, p, 4);
    return f;
  }
  }
}

/// Whether the tensor holds one value (a tensor without dims is a scalar).
bool singleValue(const Tensor& pTensor) {
  int64_t n = 1;
  for (int64_t d : pTensor.dims)
    n *= d;
  return n == 1;
}

/// The slope element of each position of X: ONNX broadcasting when the
/// slope's dims broadcast to X's, else one slope value per consecutive
/// block of X (count(X) / count(slope) elements each).
class SlopeIndex {
public:
  SlopeIndex(const Tensor& pX, const Tensor& pSlope) {
    m_Count = countOf(pX);
    const int64_t k = countOf(pSlope);
    if (m_Broadcast.init(pX.dims, pSlope.dims, pX.dims, false))
      return;
    m_UseBroadcast = false;
    if (k <= 0 || m_Count % k != 0)
      fatal(1, "PRelu: a slope of dims %s does not cover an input of dims %s",
            dimsText(pSlope.dims).c_str(), dimsText(pX.dims).c_str());
    m_Block = m_Count / k;
  }
  /// Calls pFn(i, s) for the positions i below pLimit (the output's share
  /// of X: a graph input grown for a larger batch has more elements than
  /// the output after it).
  template <typename Fn>
  void forEach(int64_t pLimit, Fn pFn) const {
    if (m_UseBroadcast)
      m_Broadcast.forEach([&](int64_t i, int64_t, int64_t s) {
        if (i < pLimit)
          pFn(i, s);
      });
    else
      for (int64_t i = 0, n = m_Count < pLimit ? m_Count : pLimit; i < n; ++i)
        pFn(i, i / m_Block);
  }

private:
  Broadcast m_Broadcast;
  bool m_UseBroadcast = true;
  int64_t m_Count = 0;
  int64_t m_Block = 1;
};

} // namespace

// ------------------------------------------------------------ Relu

template <>
void computeRelu<float>(const Tensor& pX, Tensor& pY) {
  const float* x = elements<float>(pX);
  float* y = elements<float>(pY);
  const int64_t n = mappedCount(pX, pY);
  for (int64_t i = 0; i < n; ++i)
    y[i] = 0.0f > x[i] ? 0.0f : x[i];
}

namespace {
/// Relu on the stored halves, with the bits of the float kernel on a float
/// copy narrowed back: a value below zero (-0 is not) becomes +0, a NaN the
/// narrowing's 0x7E00 with its sign, every other half comes back as it was
/// (widening and narrowing a half that is not a NaN are exact). Integer
/// operations only: every width of vector gives the same bits.
QELV_FORM_BODY void
reluHalves(const uint16_t* pX, uint16_t* pY, int64_t pCount) {
  for (int64_t i = 0; i < pCount; ++i) {
    const uint16_t h = pX[i];
    const uint16_t a = h & 0x7FFFu, sign = h & 0x8000u;
    const uint16_t kept = sign != 0 && a != 0 ? uint16_t(0) : h;
    pY[i] = a > 0x7C00u ? static_cast<uint16_t>(0x7E00u | sign) : kept;
  }
}
} // namespace

template <>
void computeRelu<float16>(const Tensor& pX, Tensor& pY) {
  runInForm<reluHalves>(elements<uint16_t>(pX), elements<uint16_t>(pY), mappedCount(pX, pY));
}

template <typename T>
void computeRelu(const Tensor& pX, Tensor& pY) {
  const Quant qi = quantOf(pX), qo = quantOf(pY);
  const T* x = elements<T>(pX);
  T* y = elements<T>(pY);
  const int64_t n = mappedCount(pX, pY);
  const bool same = qi.scale == qo.scale || std::isnan(qi.scale) || std::isnan(qo.scale);
  const NpuFactor factor(same ? 0.0f : qi.scale / qo.scale);
  // rescale's value, its factor's fixed-point form made once.
  auto code = [&](T pCode) {
    int64_t v = static_cast<int64_t>(pCode) - qi.zeroPoint;
    if (v < 0)
      v = 0;
    return saturate<T>(same ? v + qo.zeroPoint : npuMultiplyAdd(v, qo.zeroPoint, factor));
  };
  if constexpr (sizeof(T) == 1) {
    mapInt8Codes(x, y, n, code);
  } else {
    for (int64_t i = 0; i < n; ++i)
      y[i] = code(x[i]);
  }
}
template void computeRelu<int8_t>(const Tensor&, Tensor&);
template void computeRelu<int16_t>(const Tensor&, Tensor&);

// ------------------------------------------------------------ LeakyRelu

template <>
void computeLeakyRelu<float>(const Tensor& pX, Tensor& pY, float pAlpha) {
  const float* x = elements<float>(pX);
  float* y = elements<float>(pY);
  const int64_t n = mappedCount(pX, pY);
  for (int64_t i = 0; i < n; ++i)
    y[i] = x[i] >= 0.0f ? x[i] : x[i] * pAlpha;
}

template <>
void computeLeakyRelu<float16>(const Tensor& pX, Tensor& pY, float pAlpha) {
  const float alpha = toHalfPrecision(pAlpha);
  throughFloat(pX, pY, [alpha](const Tensor& x, Tensor& y) { computeLeakyRelu<float>(x, y, alpha); });
}

namespace {
/// LeakyRelu on the stored integers: positive values are taken as d x 2^14,
/// negative ones as d x alpha x 2^14 with alpha in 16-bit fixed point (its
/// mantissa shifted to 14 fractional bits; a shift below 14, |alpha| >= 2 or
/// 0, scales the mantissa up instead), then requantised to the output.
/// A slope of 2^15 or more in magnitude (or not finite), which no
/// activation stage holds and which leaves the layer to the CPU, takes the
/// negative values through a factor of its own, alpha x in scale / out
/// scale: its fixed-point form would overflow 64 bits.
template <typename T>
void leakyReluCodes(const Tensor& pX, Tensor& pY, float pAlpha) {
  const Quant qi = quantOf(pX), qo = quantOf(pY);
  const T* x = elements<T>(pX);
  T* y = elements<T>(pY);
  const int64_t n = mappedCount(pX, pY);
  const NpuFactor factor(qi.scale / (std::ldexp(1.0f, kSlopeBits) * qo.scale));
  if (!(std::fabs(pAlpha) < 32768.0f)) {
    const double ratio = static_cast<double>(pAlpha) * qi.scale / qo.scale;
    for (int64_t i = 0; i < n; ++i) {
      const int64_t d = static_cast<int64_t>(x[i]) - qi.zeroPoint;
      if (d >= 0) {
        y[i] = saturate<T>(npuMultiplyAdd(d * (int64_t(1) << kSlopeBits), qo.zeroPoint, factor));
        continue;
      }
      // Beyond +-2^40 every code saturates; NaN (an infinite slope of a
      // zero scale) gives the zero point.
      const double v = std::nearbyint(static_cast<double>(d) * ratio);
      const double bounded = std::isnan(v) ? 0.0 : std::fmax(-1099511627776.0, std::fmin(v, 1099511627776.0));
      y[i] = saturate<T>(static_cast<int64_t>(bounded) + qo.zeroPoint);
    }
    return;
  }
  const int64_t negative = leakySlope(pAlpha);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t d = static_cast<int64_t>(x[i]) - qi.zeroPoint;
    const int64_t v = d >= 0 ? d * (int64_t(1) << kSlopeBits) : d * negative;
    y[i] = saturate<T>(npuMultiplyAdd(v, qo.zeroPoint, factor));
  }
}
} // namespace

template <>
void computeLeakyRelu<int8_t>(const Tensor& pX, Tensor& pY, float pAlpha) {
  leakyReluCodes<int8_t>(pX, pY, pAlpha);
}

template <>
void computeLeakyRelu<int16_t>(const Tensor& pX, Tensor& pY, float pAlpha) {
  // The int16 stage takes the slope as a float16 value.
  leakyReluCodes<int16_t>(pX, pY, toHalfPrecision(pAlpha));
}

// ------------------------------------------------------------ PRelu

template <>
void computePRelu<float>(const Tensor& pX, const Tensor& pSlope, Tensor& pY) {
  if (singleValue(pSlope)) {
    computeLeakyRelu<float>(pX, pY, scalarOf(pSlope));
    return;
  }
  const float* x = elements<float>(pX);
  const float* slope = elements<float>(pSlope);
  float* y = elements<float>(pY);
  SlopeIndex(pX, pSlope).forEach(mappedCount(pX, pY), [&](int64_t i, int64_t s) {
    y[i] = x[i] >= 0.0f ? x[i] : slope[s] * x[i];
  });
}

template <>
void computePRelu<float16>(const Tensor& pX, const Tensor& pSlope, Tensor& pY) {
  if (singleValue(pSlope)) {
    computeLeakyRelu<float16>(pX, pY, scalarOf(pSlope));
    return;
  }
  onnc::Tensor fs(onnc::Value::kFloat);
  stageFloat(fs, pSlope);
  throughFloat(pX, pY, [&fs](const Tensor& x, Tensor& y) { computePRelu<float>(x, fs, y); });
}

template <>
void computePRelu<int8_t>(const Tensor& pX, const Tensor& pSlope, Tensor& pY) {
  if (singleValue(pSlope)) {
    // One slope value is a float32 factor; a quantised one is dequantised.
    float alpha = scalarOf(pSlope);
    if (pSlope.kind() != onnc::Value::kFloat && pSlope.kind() != onnc::Value::kFloat16) {
      const Quant q = quantOf(pSlope);
      alpha = (alpha - static_cast<float>(q.zeroPoint)) * q.scale;
    }
    computeLeakyRelu<int8_t>(pX, pY, alpha);
    return;
  }
  const Quant qi = quantOf(pX), qo = quantOf(pY);
  const int8_t* x = elements<int8_t>(pX);
  int8_t* y = elements<int8_t>(pY);
  if (pSlope.kind() == onnc::Value::kFloat || pSlope.kind() == onnc::Value::kFloat16) {
    // A PRelu that no stage takes (a slope over the positions) keeps its
    // float slope on the CPU: the input's values times the slope, rounded
    // to the output's grid.
    onnc::Tensor fs(onnc::Value::kFloat);
    stageFloat(fs, pSlope);
    const float* slope = elements<float>(fs);
    SlopeIndex(pX, pSlope).forEach(mappedCount(pX, pY), [&](int64_t i, int64_t s) {
      float v = static_cast<float>(static_cast<int32_t>(x[i]) - qi.zeroPoint) * qi.scale;
      if (v < 0.0f)
        v *= slope[s];
      y[i] = saturate<int8_t>(static_cast<int64_t>(roundEven(v / qo.scale)) + qo.zeroPoint);
    });
    return;
  }
  if (pSlope.kind() != onnc::Value::kInt16)
    fatal(1, "PRelu: an int8 input takes an int16 or float slope, not %s",
          onnc::Value::typeName(pSlope.kind()));
  const Quant qs = quantOf(pSlope);
  const float factor = (qs.scale * qi.scale) / qo.scale;
  const int16_t* slope = elements<int16_t>(pSlope);
  SlopeIndex(pX, pSlope).forEach(mappedCount(pX, pY), [&](int64_t i, int64_t s) {
    const int32_t d = static_cast<int32_t>(x[i]) - qi.zeroPoint;
    int64_t v = static_cast<int64_t>(roundEven(static_cast<float>(d) / qs.scale));
    if (v < 0)
      v = static_cast<int64_t>(d) * slope[s];
    y[i] = saturate<int8_t>(npuMultiplyAdd(v, qo.zeroPoint, factor));
  });
}

// ------------------------------------------------------------ ThresholdedRelu

template <>
void computeThresholdedRelu<float>(const Tensor& pX, Tensor& pY, float pAlpha) {
  const float* x = elements<float>(pX);
  float* y = elements<float>(pY);
  const int64_t n = mappedCount(pX, pY);
  for (int64_t i = 0; i < n; ++i)
    y[i] = x[i] > pAlpha ? x[i] : 0.0f;
}

template <>
void computeThresholdedRelu<float16>(const Tensor& pX, Tensor& pY, float pAlpha) {
  throughFloat(pX, pY,
               [pAlpha](const Tensor& x, Tensor& y) { computeThresholdedRelu<float>(x, y, pAlpha); });
}

template <typename T>
void computeThresholdedRelu(const Tensor& pX, Tensor& pY, float pAlpha) {
  // Values above alpha pass (requantised to the output); the others become
  // the output's zero.
  const Quant qi = quantOf(pX), qo = quantOf(pY);
  const T* x = elements<T>(pX);
  T* y = elements<T>(pY);
  const int64_t n = mappedCount(pX, pY);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t d = static_cast<int64_t>(x[i]) - qi.zeroPoint;
    y[i] = static_cast<float>(d) * qi.scale > pAlpha ? saturate<T>(rescale(d, qi, qo))
                                                     : saturate<T>(qo.zeroPoint);
  }
}
template void computeThresholdedRelu<int8_t>(const Tensor&, Tensor&, float);
template void computeThresholdedRelu<int16_t>(const Tensor&, Tensor&, float);

// ------------------------------------------------------------ Clip

template <>
void computeClip<float>(const Tensor& pX, Tensor& pY, const Tensor* pMin, const Tensor* pMax) {
  const float lo = pMin ? scalarOf(*pMin) : -std::numeric_limits<float>::infinity();
  const float hi = pMax ? scalarOf(*pMax) : std::numeric_limits<float>::infinity();
  const float* x = elements<float>(pX);
  float* y = elements<float>(pY);
  const int64_t n = mappedCount(pX, pY);
  for (int64_t i = 0; i < n; ++i) {
    const float v = x[i] > lo ? x[i] : lo;
    y[i] = v < hi ? v : hi;
  }
}

template <>
void computeClip<float16>(const Tensor& pX, Tensor& pY, const Tensor* pMin, const Tensor* pMax) {
  throughFloat(pX, pY, [&](const Tensor& x, Tensor& y) { computeClip<float>(x, y, pMin, pMax); });
}

template <typename T>
void computeClip(const Tensor& pX, Tensor& pY, const Tensor* pMin, const Tensor* pMax) {
  const Quant qi = quantOf(pX), qo = quantOf(pY);
  const float inf = std::numeric_limits<float>::infinity();
  // Each value requantised, then held between the bounds' own output codes.
  const ClipCodes codes = clipOutputCodes(pMin ? scalarOf(*pMin) : -inf, pMax ? scalarOf(*pMax) : inf, qo.scale,
                                          qo.zeroPoint, std::is_same<T, int16_t>::value);
  const T* x = elements<T>(pX);
  T* y = elements<T>(pY);
  const int64_t n = mappedCount(pX, pY);
  for (int64_t i = 0; i < n; ++i) {
    const int32_t v = saturate<T>(rescale(static_cast<int64_t>(x[i]) - qi.zeroPoint, qi, qo));
    y[i] = static_cast<T>(std::min(std::max(v, codes.lower), codes.upper));
  }
}
template void computeClip<int8_t>(const Tensor&, Tensor&, const Tensor*, const Tensor*);
template void computeClip<int16_t>(const Tensor&, Tensor&, const Tensor*, const Tensor*);

} // namespace qelv
