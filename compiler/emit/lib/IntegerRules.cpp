//===- IntegerRules.cpp - The NPU's integer rules of a requantisation ----===//
#include <qelv/emit/IntegerRules.h>

#include <qelv/emit/FixedPoint.h>

#include <cmath>
#include <limits>

namespace qelv {

const char kNegativeBiasShift[] =
    "quantize parameter error, clip_truncate must >=0, plz make sure bias_scale > weight_scale * input_scale";

int32_t biasShift(float pBiasScale, float pWeightScale, float pInputScale) {
  const float product = pWeightScale * pInputScale;
  return static_cast<int32_t>(
      std::nearbyint(std::log2(static_cast<double>(pBiasScale) / static_cast<double>(product))));
}

float hiddenStateScale(int32_t pBits) { return std::ldexp(1.0f, -(pBits - 1)); }

float lstmCellScale(int32_t pBits, int64_t pSteps, bool pHasCell, float pCellScale, int32_t pCellZeroPoint) {
  const float grid = std::ldexp(1.0f, -15);
  if (!pHasCell)
    return static_cast<float>(pSteps) * grid;
  const int64_t high = (int64_t(1) << (pBits - 1)) - 1, low = -(int64_t(1) << (pBits - 1));
  const float top = std::fabs(static_cast<float>(high - pCellZeroPoint) * pCellScale);
  const float bottom = std::fabs(static_cast<float>(low - pCellZeroPoint) * pCellScale);
  return (top > bottom ? top : bottom) * grid;
}

int16_t channelFactor(float pScale, float pLargest) {
  if (!(pLargest > 0.0f))
    return 0;
  const float inv = 1.0f / (pLargest * std::ldexp(1.0f, -kChannelFactorBits));
  const float m = std::nearbyint(pScale * inv);
  if (!(m > -32768.0f))
    return m < 0.0f ? -32768 : 0;
  return static_cast<int16_t>(m < 32767.0f ? m : 32767.0f);
}

int64_t leakySlope(float pAlpha) {
  int16_t m = 0;
  int32_t s = 0;
  floatToFixed16(m, s, pAlpha);
  if (s > kSlopeBits)
    return static_cast<int64_t>(m >> (s - kSlopeBits));
  return static_cast<int64_t>(m) * (int64_t(1) << (kSlopeBits - s));
}

double inputConversionFactor(float pStd, float pScale) {
  return static_cast<double>(1.0f / pStd) * (1.0 / static_cast<double>(pScale));
}

float sumWorkingScale(float pScaleA, float pScaleB, int32_t pBits) {
  return (pScaleB > pScaleA ? pScaleB : pScaleA) * std::ldexp(1.0f, -pBits);
}

SumGrid sumGrid(float pScaleA, float pScaleB, float pScaleOut, int32_t pBits) {
  const float working = sumWorkingScale(pScaleA, pScaleB, pBits);
  return {pScaleA / working, pScaleB / working, working / pScaleOut};
}

double clipBoundCode(double pBound, double pScale, int32_t pZeroPoint) {
  const float steps = static_cast<float>(pBound) / static_cast<float>(pScale);
  return static_cast<double>(std::nearbyint(steps)) + pZeroPoint;
}

namespace {

/// pBound / pScale in single precision plus the zero point, unrounded:
/// where a bound lies among the codes.
double boundOnGrid(double pBound, double pScale, int32_t pZeroPoint) {
  return static_cast<double>(static_cast<float>(pBound) / static_cast<float>(pScale)) + pZeroPoint;
}

} // namespace

InputGridFloor floorOnInputGrid(double pLower, double pScale, int32_t pZeroPoint, bool pInt16) {
  const int32_t least = pInt16 ? -32768 : -128, largest = pInt16 ? 32767 : 127;
  const double onGrid = boundOnGrid(pLower, pScale, pZeroPoint);
  InputGridFloor f;
  // No input reaches a bound above the largest code, so it is no code's
  // but the bound itself: every output is the bound's.
  if (onGrid > largest) {
    f.code = largest + 1;
    f.value = pLower;
    return f;
  }
  const double code = clipBoundCode(pLower, pScale, pZeroPoint);
  f.code = std::isnan(onGrid) ? 0 : code <= least ? least : static_cast<int32_t>(code);
  f.value = static_cast<double>(f.code - pZeroPoint) * pScale;
  return f;
}

InputGridFloor clipFloorOnInputGrid(double pLower, double pUpper, double pScale, int32_t pZeroPoint, bool pInt16) {
  const int32_t least = pInt16 ? -32768 : -128, largest = pInt16 ? 32767 : 127;
  if (boundOnGrid(pUpper, pScale, pZeroPoint) <= least || pUpper < pLower) {
    InputGridFloor f;
    f.code = largest + 1;
    f.value = pUpper;
    return f;
  }
  return floorOnInputGrid(pLower, pScale, pZeroPoint, pInt16);
}

bool floorsEveryCode(const InputGridFloor& pFloor, bool pInt16) { return pFloor.code > (pInt16 ? 32767 : 127); }

int32_t floorOutputOffset(const InputGridFloor& pFloor, double pScale, int32_t pZeroPoint) {
  const double v = clipBoundCode(pFloor.value, pScale, pZeroPoint);
  if (std::isnan(v))
    return 0;
  if (v >= 2147483647.0)
    return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0)
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

double clipUpperOverFloor(double pUpper, double pScale, int32_t pZeroPoint, const InputGridFloor& pFloor) {
  return clipBoundCode(pUpper, pScale, pZeroPoint) - pFloor.code;
}

} // namespace qelv
