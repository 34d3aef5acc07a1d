//===- IntegerRules.cpp - The NPU's integer rules of a requantisation ----===//
#include <qelv/emit/IntegerRules.h>

#include <qelv/emit/FixedPoint.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <cstdlib>
#include <limits>

namespace qelv {

// Holds the arithmetic that turns float scales, slopes and bounds into the integer codes,
// mantissas and shifts of a requantisation. Most of the functions are pure and stand alone; the
// longer path is the clip one, where fineClip takes its output codes from clipOutputCodes, which
// rounds each bound through clipBoundCode. Values that may leave an integer's range are saturated,
// or replaced by a marker, before the cast. The functions returning text give an empty string when
// there is nothing to refuse.
const char kNegativeBiasShift[] =
    "quantize parameter error, clip_truncate must >=0, plz make sure bias_scale > weight_scale * input_scale";
const char kBiasShiftPastOutputShift[] =
    "quantize parameter error, clip_truncate passes the output's requantisation shift, plz make sure "
    "bias_scale is not that far above weight_scale * input_scale";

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
  // The grid must reach the farther end of the cell's code range. With 8 bits, zero point 0 and
  // scale 0.5 the ends are 63.5 and 64, so the result is 64 * 2^-15.
  const int64_t high = (int64_t(1) << (pBits - 1)) - 1, low = -(int64_t(1) << (pBits - 1));
  const float top = std::fabs(static_cast<float>(high - pCellZeroPoint) * pCellScale);
  const float bottom = std::fabs(static_cast<float>(low - pCellZeroPoint) * pCellScale);
  return (top > bottom ? top : bottom) * grid;
}

int16_t channelFactor(float pScale, float pLargest) {
  // Written as a negated test so that NaN, like zero and negative values, gives 0 instead of a
  // division.
  if (!(pLargest > 0.0f))
    return 0;
  const float inv = 1.0f / (pLargest * std::ldexp(1.0f, -kChannelFactorBits));
  const float m = std::nearbyint(pScale * inv);
  // NaN also lands here and gives 0, while anything at or below -32768 saturates. Past this point
  // the cast cannot leave int16_t's lower end.
  if (!(m > -32768.0f))
    return m < 0.0f ? -32768 : 0;
  return static_cast<int16_t>(m < 32767.0f ? m : 32767.0f);
}

int64_t leakySlope(float pAlpha) {
  int16_t m = 0;
  int32_t s = 0;
  floatToFixed16(m, s, pAlpha);
  // Brings mantissa / 2^s to kSlopeBits fraction bits. The right shift drops bits, so 3 shifted by
  // one becomes 1; the other way multiplies, as a negative mantissa should not be shifted left.
  if (s > kSlopeBits)
    return static_cast<int64_t>(m >> (s - kSlopeBits));
  return static_cast<int64_t>(m) * (int64_t(1) << (kSlopeBits - s));
}

float preluSlopeGrid(float pLargest) {
  // k is the number of integer bits the largest slope needs, at least 1, so its code stays within
  // 16 bits. A largest slope of 3 gives k = 2 and a grid of 2^-13, where 3 has code 24576.
  const int k = pLargest > 0.0f ? std::max(1, static_cast<int>(std::log2(pLargest) + 1)) : 1;
  return std::ldexp(1.0f, -(15 - k));
}

int16_t preluSlopeCode(float pValue, float pGrid) {
  return static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, std::nearbyint(pValue / pGrid))));
}

double inputConversionFactor(float pStd, float pScale) {
  // The reciprocal of pStd is rounded to float before the double product, so an all-double formula
  // could differ in the last bits.
  return static_cast<double>(1.0f / pStd) * (1.0 / static_cast<double>(pScale));
}

InputConversion inputConversion(float pStd, float pMean, float pScale, int32_t pZeroPoint) {
  InputConversion c{};
  c.factor = inputConversionFactor(pStd, pScale);
  // The mean moves into the offset. Deviation 2, mean 10, scale 0.5 and zero point -128 give
  // factor 1 and offset -138.
  const double offset = std::nearbyint(static_cast<double>(pZeroPoint) - c.factor * static_cast<double>(pMean));
  // NaN and huge offsets fail this comparison and become the INT64_MIN marker, since casting them
  // would be undefined.
  c.offset = std::fabs(offset) < 9.0e18 ? static_cast<int64_t>(offset) : std::numeric_limits<int64_t>::min();
  const float f = static_cast<float>(c.factor);
  if (std::isfinite(f) && f != 0.0f) {
    floatToFixed16(c.mantissa, c.shift, f);
    c.fixed = c.shift >= 0 && c.shift <= 62;
  }
  // An unheld factor leaves zeros, not a half-valid pair; callers must look at fixed before using
  // mantissa and shift.
  if (!c.fixed) {
    c.mantissa = 0;
    c.shift = 0;
  }
  return c;
}

std::string unheldInputFactor(int32_t pChannel, const InputConversion& pConversion) {
  if (pConversion.fixed)
    return std::string();
  std::ostringstream text;
  text << "the input normalisation factor of channel " << pChannel << " (" << pConversion.factor
       << ") does not fit the 16-bit fixed-point form";
  return text.str();
}

std::string unheldChannelZeroPoints(const std::vector<int32_t>& pZeroPoints) {
  if (pZeroPoints.empty())
    return std::string();
  const auto range = std::minmax_element(pZeroPoints.begin(), pZeroPoints.end());
  if (*range.first == *range.second)
    return std::string();
  std::ostringstream text;
  text << "its channels' weight zero points differ (" << *range.first << " to " << *range.second
       << "), where the tile takes one for the layer";
  return text.str();
}

float sumWorkingScale(float pScaleA, float pScaleB, int32_t pBits) {
  // The larger operand's factor becomes 2^pBits. Scales 0.5 and 0.25 with 4 bits work at 0.03125,
  // so sumGrid's factors are 16 and 8.
  return (pScaleB > pScaleA ? pScaleB : pScaleA) * std::ldexp(1.0f, -pBits);
}

SumGrid sumGrid(float pScaleA, float pScaleB, float pScaleOut, int32_t pBits) {
  const float working = sumWorkingScale(pScaleA, pScaleB, pBits);
  return {pScaleA / working, pScaleB / working, working / pScaleOut};
}

SumGrid mixedSumGrid(float pScaleNarrow, float pScaleWide, float pScaleOut) {
  // The wide operand's own scale is the working scale, so its codes enter the sum unscaled.
  return {pScaleNarrow / pScaleWide, 1.0f, pScaleWide / pScaleOut};
}

double clipBoundCode(double pBound, double pScale, int32_t pZeroPoint) {
  const float steps = static_cast<float>(pBound) / static_cast<float>(pScale);
  return static_cast<double>(std::nearbyint(steps)) + pZeroPoint;
}

ClipCodes clipOutputCodes(double pLower, double pUpper, double pScale, int32_t pZeroPoint, bool pInt16) {
  const int32_t least = pInt16 ? -32768 : -128, largest = pInt16 ? 32767 : 127;
  auto held = [&](double pBound, int32_t pAbsent) {
    const double c = clipBoundCode(pBound, pScale, pZeroPoint);
    // An absent bound arrives as NaN and takes the type's limit. Infinite bounds saturate on the
    // next line, still in double, before the cast.
    if (std::isnan(c))
      return pAbsent;
    return c <= least ? least : c >= largest ? largest : static_cast<int32_t>(c);
  };
  return {held(pLower, least), held(pUpper, largest)};
}

FineClip fineClip(float pLower, float pUpper, float pScaleIn, int32_t pZeroIn, float pScaleOut, int32_t pZeroOut,
                  bool pInt16) {
  const ClipCodes codes = clipOutputCodes(pLower, pUpper, pScaleOut, pZeroOut, pInt16);
  FineClip c;
  c.exact = true;
  NpuFactor f;
  // Equal scales take the factor 1 directly, which keeps the conversion exact.
  if (pScaleIn == pScaleOut) {
    f.zero = false;
    f.mantissa = 1;
    f.shift = 0;
  } else {
    f = NpuFactor(pScaleIn / pScaleOut);
  }
  // A mantissa of 5 with shift 0 needs three fine bits, as 5/8 of a code per step is the first
  // step not above one. If kClipFineBits stops the loop earlier, a step can still skip codes,
  // which the exact test at the end detects.
  c.fine = 0;
  // One fine step moves the output by mantissa / 2^(shift + fine): at most
  // one code, and then a bound's code is always some value's output.
  while (!f.zero && c.fine < kClipFineBits && f.shift + c.fine < 62 &&
         std::abs(static_cast<int64_t>(f.mantissa)) > (int64_t(1) << (f.shift + c.fine)))
    ++c.fine;
  c.mantissa = f.mantissa;
  c.shift = f.shift + c.fine;
  NpuFactor onFine = f;
  onFine.shift = c.shift;
  auto unclamped = [&](int64_t pValue) { return npuMultiplyAddWide(pValue, pZeroOut, onFine); };
  auto output = [&](int64_t pValue) { return std::min(std::max(unclamped(pValue), codes.lower), codes.upper); };
  const int64_t least = (static_cast<int64_t>(pInt16 ? -32768 : -128) - pZeroIn) * (int64_t(1) << c.fine);
  const int64_t largest = (static_cast<int64_t>(pInt16 ? 32767 : 127) - pZeroIn) * (int64_t(1) << c.fine);
  // Both ends give one code, so the whole range does: clipping to 0 and adding that code as the
  // offset yields the constant.
  if (output(least) == output(largest)) {
    c.lower = c.upper = 0;
    c.offset = output(least);
    return c;
  }
  c.offset = pZeroOut;
  // The output grows with the value: the first value at or above the lower
  // code and the last at or below the upper one, by halving.
  int64_t lo = least, hi = largest;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (unclamped(mid) >= codes.lower)
      hi = mid;
    else
      lo = mid + 1;
  }
  c.lower = static_cast<int32_t>(lo);
  lo = least;
  hi = largest;
  while (lo < hi) {
    // Rounds up, unlike the search above: with lo 3 and hi 4, rounding down would give 3 and lo =
    // mid would never advance.
    const int64_t mid = hi - (hi - lo) / 2;
    if (unclamped(mid) <= codes.upper)
      lo = mid;
    else
      hi = mid - 1;
  }
  c.upper = static_cast<int32_t>(lo);
  // A bound at the input's least or largest value clips nothing; any other
  // must give its own code, as the output saturates it.
  const int32_t leastCode = pInt16 ? -32768 : -128, largestCode = pInt16 ? 32767 : 127;
  auto saturated = [&](int64_t pValue) { return std::min(std::max(unclamped(pValue), leastCode), largestCode); };
  c.exact = (c.lower == least || saturated(c.lower) == codes.lower) &&
            (c.upper == largest || saturated(c.upper) == codes.upper);
  return c;
}

} // namespace qelv
