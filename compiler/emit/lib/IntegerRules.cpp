//===- IntegerRules.cpp - The NPU's integer rules of a requantisation ----===//
#include <qelv/emit/IntegerRules.h>

#include <qelv/emit/FixedPoint.h>

#include <cmath>

namespace qelv {

const char kNegativeBiasShift[] =
    "quantize parameter error, clip_truncate must >=0, plz make sure bias_scale > weight_scale * input_scale";

int32_t biasShift(float pBiasScale, float pWeightScale, float pInputScale) {
  const float product = pWeightScale * pInputScale;
  return static_cast<int32_t>(
      std::nearbyint(std::log2(static_cast<double>(pBiasScale) / static_cast<double>(product))));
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

float sumWorkingScale(float pScaleA, float pScaleB) {
  return (pScaleB > pScaleA ? pScaleB : pScaleA) * std::ldexp(1.0f, -kSumGridBits);
}

SumGrid sumGrid(float pScaleA, float pScaleB, float pScaleOut) {
  const float working = sumWorkingScale(pScaleA, pScaleB);
  return {pScaleA / working, pScaleB / working, working / pScaleOut};
}

} // namespace qelv
