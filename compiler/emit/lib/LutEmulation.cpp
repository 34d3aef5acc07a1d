//===- LutEmulation.cpp - Activations on the host, exact and as the NPU ---===//
#include <qelv/emit/LutEmulation.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Float16.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/OperandConstants.h>
#include <qelv/emit/QELVLut.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace qelv {

namespace {

float f16r(float pValue) { return halfBitsToFloat(floatToHalfBits(pValue)); }

int64_t count(const onnc::Tensor& pTensor) {
  return pTensor.dims.empty() ? 0 : elementCount(pTensor);
}

template <typename T>
const T* in(const onnc::Tensor& pTensor) {
  return reinterpret_cast<const T*>(pTensor.data->bytes());
}
template <typename T>
T* out(onnc::Tensor& pTensor) {
  return reinterpret_cast<T*>(pTensor.data->bytes());
}

float firstScale(const onnc::Tensor& pTensor) {
  return pTensor.scale.empty() ? 1.0f : pTensor.scale[0];
}
int32_t firstZeroPoint(const onnc::Tensor& pTensor) {
  return pTensor.zeroPoint.empty() ? 0 : pTensor.zeroPoint[0];
}

/// The table's 16-bit result u at index h.
int32_t lookUp(const QELVLut& pTable, float pIndex) {
  int16_t mR, mL;
  int32_t kR, kL;
  floatToFixed16(mR, kR, pTable.rightSlopeFixed);
  floatToFixed16(mL, kL, pTable.leftSlopeFixed);
  const float h = pIndex;
  const double fs = pTable.fractionScale;
  int p;
  double t = 0.0;
  if (h <= static_cast<float>(pTable.lowerEndIndex)) {
    const float s = (h - static_cast<float>(pTable.lowerOrigin)) * pTable.lowerDensity;
    p = std::max(0, static_cast<int>(std::floor(s)));
    if (h >= static_cast<float>(pTable.minIndex)) {
      const double f = std::round((static_cast<double>(s) - p) * fs);
      if (p < pTable.halfTableSize - 1)
        t = f * static_cast<double>(pTable.lowerDeltas[p]);
    } else {
      p = 0;
      t = static_cast<float>((h - static_cast<float>(pTable.minIndex)) * mL) *
          std::ldexp(1.0f, 16 - kL);
    }
  } else {
    const float s = (h - static_cast<float>(pTable.upperOrigin)) * pTable.upperDensity;
    const double top = pTable.tableSize - 1;
    p = static_cast<int>(std::min(top, std::floor(static_cast<double>(s)) + pTable.halfTableSize - 1));
    if (h <= static_cast<float>(pTable.maxIndex)) {
      const double f =
          std::round((static_cast<double>(s + static_cast<float>(pTable.halfTableSize - 1)) - p) * fs);
      if (p < pTable.tableSize - 1)
        t = f * static_cast<double>(pTable.upperDeltas[p - (pTable.halfTableSize - 1)]);
    } else {
      p = pTable.tableSize - 1;
      t = static_cast<float>((h - static_cast<float>(pTable.maxIndex)) * mR) *
          std::ldexp(1.0f, 16 - kR);
    }
  }
  const double base = static_cast<double>(pTable.fractionScale * pTable.table[p]);
  const float sum = static_cast<float>(base + t);
  return static_cast<int32_t>(std::floor(static_cast<double>(sum) / fs));
}

/// The 16-bit result scaled back to the function's values, as float16.
/// A saturating table (output scale 1) scales by 2^-15 in two float16
/// factors; the others by 1 / (32767 x output scale), so that the result is
/// the function's value (a power of two 2^-G alone leaves it up to a factor
/// of 1.4 off: hard swish would give 4 at 3).
float toFloat16Output(const QELVLut& pTable, int32_t pU) {
  if (pTable.saturating) {
    const float r = std::nearbyintf(std::log2(1.0f / pTable.outputScale));
    const int32_t g = static_cast<int32_t>(15.0f - r);
    const int32_t k = g / 2;
    const float a = f16r(static_cast<float>(pU));
    const float b = f16r(static_cast<float>(1.0 / static_cast<double>(int64_t(1) << (g - k))));
    const float c = f16r(static_cast<float>(1.0 / static_cast<double>(int64_t(1) << k)));
    return a * b * c;
  }
  const float c = static_cast<float>(1.0 / (32767.0 * pTable.outputScale));
  return static_cast<float>(pU) * c;
}

/// pFunction of the dequantised input code pCode, requantised (rounded half
/// to even, saturated to [pLow, pHigh]; NaN gives the zero point).
template <typename F>
double onCode(int64_t pCode, float pInScale, int32_t pInZero, float pOutScale, int32_t pOutZero, double pLow,
              double pHigh, F pFunction) {
  const double v = std::nearbyint(
      static_cast<double>(pFunction(static_cast<float>(pCode - pInZero) * pInScale)) / pOutScale) + pOutZero;
  return std::isnan(v) ? pOutZero : std::fmin(pHigh, std::fmax(pLow, v));
}

/// Whether the table tells the input's codes apart: each code has a table
/// index of its own (the mapping fitFixedScale set gives one index or more
/// a code). Where codes share indices (an int8 input of scale 2.4e-5 into an
/// Elu: steps of 13 codes; of 1.3e-4 into a Tanh: a code apart in the input
/// gives two or three in the output) it does not.
bool codesResolved(const QELVLut& pTable) {
  return std::fabs(static_cast<double>(pTable.inputMultiplier)) >= std::ldexp(1.0, pTable.inputShift);
}

/// The function itself between the codes: pFunction of the dequantised
/// input, requantised (rounded half to even, saturated). A table whose
/// entries the table unit's 16-bit data word does not hold, or that does not
/// tell an int8 input's codes apart, keeps its layer on the CPU, where the
/// kernel computes it so.
template <typename T, typename F>
void computeOnCodes(const onnc::Tensor& pInput, onnc::Tensor& pOutput, F pFunction) {
  const float si = firstScale(pInput), so = firstScale(pOutput);
  const int32_t zi = firstZeroPoint(pInput), zo = firstZeroPoint(pOutput);
  const double low = std::numeric_limits<T>::min(), high = std::numeric_limits<T>::max();
  const T* x = in<T>(pInput);
  T* y = out<T>(pOutput);
  for (int64_t i = 0, n = count(pInput); i < n; ++i)
    y[i] = static_cast<T>(onCode(x[i], si, zi, so, zo, low, high, pFunction));
}

/// Through the table; an int8 input whose codes the table does not tell
/// apart (codesResolved) gets pFunction on the codes, as the CPU runs the
/// layer. An int16 input's codes are finer than the table's 1025 entries
/// by design and always take the table.
template <typename T>
void applyLutInteger(const onnc::Tensor& pInput, onnc::Tensor& pOutput, QELVLut& pTable,
                     const std::function<float(float)>& pFunction) {
  // The table stage of a task of its own: the mapping its 32-bit operand holds.
  pTable.fitFixedScale(firstZeroPoint(pInput), firstScale(pInput));
  if (sizeof(T) == 1 && !codesResolved(pTable))
    return computeOnCodes<T>(pInput, pOutput, pFunction);
  const int64_t low = std::numeric_limits<T>::min(), high = std::numeric_limits<T>::max();
  const double m = pTable.inputMultiplier;
  const double k = std::ldexp(1.0, pTable.inputShift);
  const double offset = static_cast<double>(pTable.inputOffset);
  const float c = static_cast<float>(1.0 / (32767.0 * pTable.outputScale));
  const float factor = c / firstScale(pOutput);
  const int32_t zp = firstZeroPoint(pOutput);
  const T* x = in<T>(pInput);
  T* y = out<T>(pOutput);
  for (int64_t i = 0, n = count(pInput); i < n; ++i) {
    const float h = static_cast<float>(std::nearbyint((static_cast<double>(x[i]) * m - offset) / k));
    const int32_t v = npuMultiplyAdd(lookUp(pTable, h), zp, factor);
    y[i] = static_cast<T>(std::min<int64_t>(high, std::max<int64_t>(low, v)));
  }
}

/// pFunction of the float16 input, rounded to float16: the host form of a
/// table whose input scale float16 does not hold, which keeps its layer on
/// the CPU.
template <typename F>
void computeOnHalves(const onnc::Tensor& pInput, onnc::Tensor& pOutput, F pFunction) {
  const uint16_t* x = in<uint16_t>(pInput);
  uint16_t* y = out<uint16_t>(pOutput);
  for (int64_t i = 0, n = count(pInput); i < n; ++i)
    y[i] = floatToHalfBits(pFunction(halfBitsToFloat(x[i])));
}

template <typename F>
void computeOnFloats(const onnc::Tensor& pInput, onnc::Tensor& pOutput, F pFunction) {
  const float* x = in<float>(pInput);
  float* y = out<float>(pOutput);
  for (int64_t i = 0, n = count(pInput); i < n; ++i)
    y[i] = pFunction(x[i]);
}

} // namespace

void applyLutFloat16(const onnc::Tensor& pInput, onnc::Tensor& pOutput, const QELVLut& pTable) {
  const float mid = f16r(pTable.midpoint);
  const float scale = f16r(pTable.inputScale);
  const bool anchored = !std::isnan(pTable.anchor);
  const float offset = pTable.float16Offset(scale);
  const uint16_t* x = in<uint16_t>(pInput);
  uint16_t* y = out<uint16_t>(pOutput);
  for (int64_t i = 0, n = count(pInput); i < n; ++i) {
    const float t = anchored ? halfBitsToFloat(x[i]) * scale + offset : (halfBitsToFloat(x[i]) - mid) * scale;
    const float h = static_cast<float>(static_cast<int32_t>(std::nearbyintf(t)));
    y[i] = floatToHalfBits(toFloat16Output(pTable, lookUp(pTable, h)));
  }
}

void applyLutInt8(const onnc::Tensor& pInput, onnc::Tensor& pOutput, QELVLut& pTable,
                  const std::function<float(float)>& pFunction) {
  applyLutInteger<int8_t>(pInput, pOutput, pTable, pFunction);
}

void applyLutInt16(const onnc::Tensor& pInput, onnc::Tensor& pOutput, QELVLut& pTable) {
  applyLutInteger<int16_t>(pInput, pOutput, pTable, nullptr);
}

bool lutResolvesCodes(const onnc::Tensor& pInput, const onnc::Tensor& pOutput, const QELVLut& pTable) {
  if (pInput.kind() != onnc::Value::kInt8 || pOutput.kind() != onnc::Value::kInt8)
    return true;
  QELVLut table = pTable;
  table.fitFixedScale(firstZeroPoint(pInput), firstScale(pInput));
  return codesResolved(table);
}

bool lutResolvesInput(const onnc::ComputeOperator& pOp, const QELVLut& pTable) {
  return lutResolvesCodes(inputTensor(pOp, 0), outputTensor(pOp), pTable);
}

//===----------------------------------------------------------------------===//
// Per-function kernels
//===----------------------------------------------------------------------===//

void computeSigmoidFloat(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  computeOnFloats(pInput, pOutput, [](float x) { return 1.0f / (std::exp(-x) + 1.0f); });
}
void applySigmoidLut(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  applyLutFloat16(pInput, pOutput, SigmoidLut("sigmoid", true));
}
void applySigmoidLutToValue(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  SigmoidLut t("sigmoid", true);
  applyLutInt8(pInput, pOutput, t, [&](float x) { return t.evaluate(x); });
}
void applySigmoidLutQuant(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  SigmoidLut t("sigmoid", true);
  applyLutInt16(pInput, pOutput, t);
}

void computeTanhFloat(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  computeOnFloats(pInput, pOutput, [](float x) { return std::tanh(x); });
}
void applyTanhLut(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  applyLutFloat16(pInput, pOutput, TanhLut("tanh", true));
}
void applyTanhLutToValue(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  TanhLut t("tanh", true);
  applyLutInt8(pInput, pOutput, t, [&](float x) { return t.evaluate(x); });
}
void applyTanhLutQuant(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  TanhLut t("tanh", true);
  applyLutInt16(pInput, pOutput, t);
}

void computeSoftplusFloat(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  computeOnFloats(pInput, pOutput, [](float x) { return std::log(std::exp(x) + 1.0f); });
}
void applySoftplusLut(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  applyLutFloat16(pInput, pOutput, SoftplusLut("softplus", false));
}
void applySoftplusLutToValue(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  SoftplusLut t("softplus", false);
  applyLutInt8(pInput, pOutput, t, [&](float x) { return t.evaluate(x); });
}
void applySoftplusLutQuant(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  SoftplusLut t("softplus", false);
  applyLutInt16(pInput, pOutput, t);
}

void computeEluFloat(const onnc::Tensor& pInput, onnc::Tensor& pOutput, float pAlpha) {
  computeOnFloats(pInput, pOutput, [pAlpha](float x) {
    return x >= 0.0f ? x : pAlpha * (std::exp(x) - 1.0f);
  });
}
void applyEluLut(const onnc::Tensor& pInput, onnc::Tensor& pOutput, float pAlpha) {
  EluLut t({pAlpha}, "elu", false);
  if (!t.fitsHalfScale() || !t.fitsDataWord())
    return computeOnHalves(pInput, pOutput, [&](float x) { return t.evaluateWithParams({pAlpha}, x); });
  applyLutFloat16(pInput, pOutput, t);
}
void applyEluLutToValue(const onnc::Tensor& pInput, onnc::Tensor& pOutput, float pAlpha) {
  EluLut t({pAlpha}, "elu", false);
  if (!t.fitsDataWord())
    return computeOnCodes<int8_t>(pInput, pOutput, [&](float x) { return t.evaluateWithParams({pAlpha}, x); });
  applyLutInt8(pInput, pOutput, t, [&](float x) { return t.evaluateWithParams({pAlpha}, x); });
}
void applyEluLutQuant(const onnc::Tensor& pInput, onnc::Tensor& pOutput, float pAlpha) {
  EluLut t({pAlpha}, "elu", false);
  if (!t.fitsDataWord())
    return computeOnCodes<int16_t>(pInput, pOutput, [&](float x) { return t.evaluateWithParams({pAlpha}, x); });
  applyLutInt16(pInput, pOutput, t);
}

namespace {
/// Whether a HardSigmoid's table has an input range (alpha above 0 and
/// finite bounds); the kernels compute one without it directly, as the CPU
/// runs such a layer.
bool hardSigmoidTable(float pAlpha, float pBeta) {
  const float hi = (1.0f - pBeta) / pAlpha, lo = -pBeta / pAlpha;
  return hi > lo && std::isfinite(hi) && std::isfinite(lo);
}
float hardSigmoid(float pAlpha, float pBeta, float pX) {
  return std::fmin(std::fmax(pAlpha * pX + pBeta, 0.0f), 1.0f);
}
} // namespace

template <>
void computeHardSigmoid<float>(const onnc::Tensor& pInput, onnc::Tensor& pOutput, float pAlpha,
                               float pBeta) {
  computeOnFloats(pInput, pOutput, [=](float x) {
    return std::fmin(std::fmax(pAlpha * x + pBeta, 0.0f), 1.0f);
  });
}
template <>
void computeHardSigmoid<float16>(const onnc::Tensor& pInput, onnc::Tensor& pOutput, float pAlpha,
                                 float pBeta) {
  if (!hardSigmoidTable(pAlpha, pBeta))
    return computeOnHalves(pInput, pOutput, [&](float x) { return hardSigmoid(pAlpha, pBeta, x); });
  HardSigmoidLut t({pAlpha, pBeta}, "hardsigmoid", true);
  if (!t.fitsHalfScale())
    return computeOnHalves(pInput, pOutput, [&](float x) { return t.evaluateWithParams({pAlpha, pBeta}, x); });
  applyLutFloat16(pInput, pOutput, t);
}
template <>
void computeHardSigmoid<int8_t>(const onnc::Tensor& pInput, onnc::Tensor& pOutput, float pAlpha,
                                float pBeta) {
  if (!hardSigmoidTable(pAlpha, pBeta))
    return computeOnCodes<int8_t>(pInput, pOutput, [&](float x) { return hardSigmoid(pAlpha, pBeta, x); });
  HardSigmoidLut t({pAlpha, pBeta}, "hardsigmoid", true);
  applyLutInt8(pInput, pOutput, t, [&](float x) { return hardSigmoid(pAlpha, pBeta, x); });
}
template <>
void computeHardSigmoid<int16_t>(const onnc::Tensor& pInput, onnc::Tensor& pOutput, float pAlpha,
                                 float pBeta) {
  if (!hardSigmoidTable(pAlpha, pBeta))
    return computeOnCodes<int16_t>(pInput, pOutput, [&](float x) { return hardSigmoid(pAlpha, pBeta, x); });
  HardSigmoidLut t({pAlpha, pBeta}, "hardsigmoid", true);
  applyLutInt16(pInput, pOutput, t);
}

void computeHardSwishFloat(const onnc::Tensor& pInput, onnc::Tensor& pOutput, float, float) {
  computeOnFloats(pInput, pOutput, [](float x) {
    return x * std::fmin(std::fmax(x + 3.0f, 0.0f), 6.0f) * 0.16666667f;
  });
}
void applyHardSwishLutFloat16(const onnc::Tensor& pInput, onnc::Tensor& pOutput, float, float) {
  applyLutFloat16(pInput, pOutput, HardSwishLut("hardswish", false));
}
void applyHardSwishLut(const onnc::Tensor& pInput, onnc::Tensor& pOutput, float, float) {
  HardSwishLut t("hardswish", false);
  applyLutInt8(pInput, pOutput, t, [&](float x) { return t.evaluate(x); });
}
void applyHardSwishLutQuant(const onnc::Tensor& pInput, onnc::Tensor& pOutput, float, float) {
  HardSwishLut t("hardswish", false);
  applyLutInt16(pInput, pOutput, t);
}

void computeMishFloat(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  computeOnFloats(pInput, pOutput, [](float x) { return x * std::tanh(std::log(std::exp(x) + 1.0f)); });
}
void applyMishLut(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  applyLutFloat16(pInput, pOutput, MishLut("mish", false));
}
void applyMishLutToValue(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  MishLut t("mish", false);
  applyLutInt8(pInput, pOutput, t, [&](float x) { return t.evaluate(x); });
}
void applyMishLutQuant(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  MishLut t("mish", false);
  applyLutInt16(pInput, pOutput, t);
}

void computeSwishFloat(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  computeOnFloats(pInput, pOutput, [](float x) { return x / (std::exp(-x) + 1.0f); });
}
void applySwishLut(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  applyLutFloat16(pInput, pOutput, SwishLut("swish", false));
}
void applySwishLutToValue(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  SwishLut t("swish", false);
  applyLutInt8(pInput, pOutput, t, [&](float x) { return t.evaluate(x); });
}
void applySwishLutQuant(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  SwishLut t("swish", false);
  applyLutInt16(pInput, pOutput, t);
}

void computeGeluFloat(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  computeOnFloats(pInput, pOutput, [](float x) {
    const double d = x;
    return static_cast<float>((std::erf(0.7071067811865475 * d) + 1.0) * (d * 0.5));
  });
}
void applyGeluLut(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  applyLutFloat16(pInput, pOutput, GeluLut("Gelu", false));
}
void applyGeluLutToValue(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  GeluLut t("Gelu", false);
  applyLutInt8(pInput, pOutput, t, [&](float x) { return t.evaluate(x); });
}
void applyGeluLutQuant(const onnc::Tensor& pInput, onnc::Tensor& pOutput) {
  GeluLut t("Gelu", false);
  applyLutInt16(pInput, pOutput, t);
}

} // namespace qelv
