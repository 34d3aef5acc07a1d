//===- IntegerRules.h - The NPU's integer rules of a requantisation ------===//
//
// The integer rules by which the NPU requantises an integer layer's sums,
// each defined once: the emitters programme them, the CPU interpreter
// computes with them and the quantisation simulator reads them through
// libqelvc (bias_shift, channel_factors), so that a change reaches every run.
//
//     qelv::biasShift(0.004f, 0.01f, 0.05f)     // log2(0.004 / 0.0005) = 3
//     qelv::channelFactor(0.25f, 1.0f)          // 4096: a quarter of 2^14
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_INTEGERRULES_H
#define QELV_EMIT_INTEGERRULES_H

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace qelv {

/// The power of two t from the steps of weight x input to those of the bias
/// of an integer convolution (a Gemm run as one, a ConvTranspose): log2 of
/// pBiasScale / (pWeightScale x pInputScale) rounded half to even, the
/// product in single precision, the quotient and the logarithm in double.
/// pWeightScale is the weight's first scale, per channel too. The NPU takes
/// t from 0 up; a layer of a negative t is refused (kNegativeBiasShift).
int32_t biasShift(float pBiasScale, float pWeightScale, float pInputScale);

/// What every run says of a layer whose bias shift is negative, after the
/// layer's kind and name.
extern const char kNegativeBiasShift[];

/// What the NPU's emitters say of a layer whose bias shift passes the right
/// shifts of its output's requantisation (the per-channel multiplier's
/// fractional bits and the output multiplier's shift): the accumulator is
/// truncated by more than its sums are shifted in all, which the unsigned
/// shift fields cannot take back.
extern const char kBiasShiftPastOutputShift[];

/// The hidden grid of an integer recurrent layer of pBits-bit elements:
/// the step 2^-(pBits - 1) (zero point 0) on which it holds its hidden state
/// between steps and its recurrent products read it, so that the bias of
/// the recurrent half is quantised against it.
float hiddenStateScale(int32_t pBits);

/// The scale of the cell state of an integer LSTM of pBits-bit elements
/// over pSteps steps, zero point 0: with a cell output Y_c (pHasCell) of
/// scale pCellScale and zero point pCellZeroPoint, the larger magnitude of
/// its two end codes' values ((QMAX - z) x s and (QMIN - z) x s, each in
/// single precision) x 2^-15; without one, pSteps x 2^-15.
float lstmCellScale(int32_t pBits, int64_t pSteps, bool pHasCell, float pCellScale = 0.0f,
                    int32_t pCellZeroPoint = 0);

/// The fractional bits of a channel factor.
constexpr int32_t kChannelFactorBits = 14;

/// The 16-bit factor by which a per-channel requantisation brings the sums
/// of a channel of weight scale pScale to steps of the layer's largest scale
/// pLargest: pScale / pLargest in kChannelFactorBits fractional bits,
/// pScale x (1 / (pLargest x 2^-14)) in single precision rounded half to
/// even (2^14 for the largest channel), saturated to 16 bits; 0 where
/// pLargest is not above 0.
int16_t channelFactor(float pScale, float pLargest);

/// The fractional bits of an integer LeakyRelu's slope: it multiplies a
/// code at or above the zero point by 2^kSlopeBits, one below by
/// leakySlope, and requantises the product by in scale / (2^kSlopeBits x
/// out scale).
constexpr int32_t kSlopeBits = 14;

/// The integer slope of a LeakyRelu of slope pAlpha (below 2^15 in
/// magnitude): the mantissa of its fixed-point form (floatToFixed16)
/// brought to kSlopeBits fractional bits, shifted right (towards minus
/// infinity) where its own shift is larger; 0 for a slope of 0.
int64_t leakySlope(float pAlpha);

/// The grid of the int16 slope that an int8 PRelu of a slope of one value a
/// channel hands to the NPU's activation stage, pLargest the slopes' largest
/// magnitude: 2^(k - 15), k the bits of its whole part (at least 1). A
/// channel's slope is its value on that grid (preluSlopeCode).
float preluSlopeGrid(float pLargest);

/// The int16 code of the slope pValue on the grid pGrid (preluSlopeGrid):
/// pValue / pGrid rounded half to even, saturated.
int16_t preluSlopeCode(float pValue, float pGrid);

/// The factor by which the input conversion brings an integer model input's
/// raw values, normalised by a std of pStd, to codes of scale pScale:
/// 1 / (pStd x pScale) as (1 / pStd in single precision) x (1 / pScale) in
/// double. Its fixed-point form is that of the factor rounded to single
/// precision; a channel's offset is the zero point less the factor times
/// the mean.
double inputConversionFactor(float pStd, float pScale);

/// The conversion of one channel of a normalised integer model input (std
/// pStd, mean pMean) to codes of scale pScale and zero point pZeroPoint, as
/// every run takes it: the factor (inputConversionFactor), the offset z -
/// factor x mean in double rounded half to even, and whether the
/// fixed-point form holds the factor, with its mantissa and shift
/// (floatToFixed16 of the factor in single precision). The form holds a
/// factor below 2^15 in magnitude (a shift of 0 or more, which the shift
/// fields take) and at least 2^-48 (a shift of at most 62): (x M + Z 2^S) /
/// 2^S, rounded. A factor past it (2^15 and above: an input step below
/// 2^-15 of its std) takes the single-precision form (x - (mean - s' z)) /
/// s' with s' = std x scale; so does one of 0 or not finite.
struct InputConversion {
  double factor;
  /// The offset in 64 bits; INT64_MIN where it is not finite or lies past
  /// 9 x 10^18.
  int64_t offset;
  bool fixed;
  int16_t mantissa;
  int32_t shift;
  /// The offset held in 32 bits (saturated).
  int32_t offset32() const {
    return offset > INT32_MAX ? INT32_MAX : offset < INT32_MIN ? INT32_MIN : static_cast<int32_t>(offset);
  }
};
InputConversion inputConversion(float pStd, float pMean, float pScale, int32_t pZeroPoint);

/// Why the NPU's input conversion cannot take channel pChannel's conversion
/// pConversion: a factor that the fixed-point form does not hold ("the
/// input normalisation factor of channel 0 (40000) does not fit the 16-bit
/// fixed-point form"); empty where it holds it. The emitters leave such an
/// input's first layer to the CPU, where the single-precision form runs.
std::string unheldInputFactor(int32_t pChannel, const InputConversion& pConversion);

/// Why a tile of T3 or T4 whose weight zero-point unit holds one value for
/// the layer (0x1074: a depthwise tile, T4's row pairs of an image input;
/// its records hold none) cannot take the per-channel weight zero points
/// pZeroPoints: channels of different ones ("its channels' weight zero
/// points differ (-3 to 5), where the tile takes one for the layer"); empty
/// where every channel has the same one. The emitters leave such a layer to
/// the CPU.
std::string unheldChannelZeroPoints(const std::vector<int32_t>& pZeroPoints);

/// The fractional bits of an integer sum's working grid: an int8 or int16
/// Add or Sub, and the CPU's int32 Add (inside an integer recurrent cell),
/// whose operands leave no room in 32 bits for fractional bits.
constexpr int32_t kSumGridBits = 14;
constexpr int32_t kInt32SumGridBits = 0;

/// The working scale on which an integer Add or Sub of operand scales
/// pScaleA and pScaleB adds: 2^-pBits of the larger scale, so that the
/// operand of the larger scale enters it as 2^pBits steps a code.
float sumWorkingScale(float pScaleA, float pScaleB, int32_t pBits = kSumGridBits);

/// The three fixed-point factors of an integer Add or Sub: each operand's
/// steps to the working grid of pBits fractional bits (its scale over
/// sumWorkingScale) and the grid's to the output's steps (sumWorkingScale
/// over pScaleOut), each a single-precision quotient.
struct SumGrid {
  float first;
  float second;
  float output;
};
SumGrid sumGrid(float pScaleA, float pScaleB, float pScaleOut, int32_t pBits = kSumGridBits);

/// The factors of an integer Add or Sub of an int8 or int16 operand of
/// scale pScaleNarrow and an int32 one (a bias) of scale pScaleWide, which
/// adds on the int32 operand's own grid: the narrow operand's steps to it
/// (pScaleNarrow over pScaleWide), the int32 operand's (1) and the grid's
/// to the output's steps (pScaleWide over pScaleOut), single-precision
/// quotients.
SumGrid mixedSumGrid(float pScaleNarrow, float pScaleWide, float pScaleOut);

/// A value on an integer grid of scale s and zero point z as the
/// conversions to int8 and int16 place it, in single precision: x x (1 / s)
/// + z, or x / s + z where pQuotient (the reciprocal and the quotient are
/// each rounded once, the sum after them).
inline float onGrid(float pValue, float pScale, int32_t pZeroPoint, bool pQuotient = false) {
  return (pQuotient ? pValue / pScale : pValue * (1.0f / pScale)) + static_cast<float>(pZeroPoint);
}

/// The code a rounding conversion gives the value pOnGrid (onGrid's): the
/// nearest integer, ties to even, saturated to [pLeast, pLargest]; a NaN
/// gives pLargest. Every conversion of a float or float16 tensor to int8 or
/// int16 codes rounds so (a graph input, a cxDataConvert, a QuantizeLinear).
inline int32_t roundedCode(float pOnGrid, int32_t pLeast, int32_t pLargest) {
  if (std::isnan(pOnGrid))
    return pLargest;
  const float r = std::nearbyint(pOnGrid);
  if (r >= static_cast<float>(pLargest))
    return pLargest;
  if (r <= static_cast<float>(pLeast))
    return pLeast;
  return static_cast<int32_t>(r);
}

/// The code a truncating conversion gives the value pOnGrid (the int8 and
/// int16 results of the CPU's kernels built around a float computation):
/// pLargest above it, the value truncated toward zero above pLeast, pLeast
/// at and below it; a NaN gives pLargest where pNanTop, else pLeast.
inline int32_t truncatedCode(float pOnGrid, int32_t pLeast, int32_t pLargest, bool pNanTop) {
  if (std::isnan(pOnGrid))
    return pNanTop ? pLargest : pLeast;
  if (pOnGrid > static_cast<float>(pLargest))
    return pLargest;
  if (pOnGrid > static_cast<float>(pLeast))
    return static_cast<int32_t>(pOnGrid);
  return pLeast;
}

/// A Clip bound pBound on the grid of scale pScale and zero point
/// pZeroPoint as a quantiser takes a value: pBound / pScale in single
/// precision, rounded half to even, then the zero point added (not the
/// nearest code of the sum: 53.5 steps over a zero point of -17 is 37, not
/// 36). Unheld: it may lie past every code and past 32 bits.
double clipBoundCode(double pBound, double pScale, int32_t pZeroPoint);

/// A stand-alone integer Clip's bounds pLower and pUpper as codes of its
/// output (scale pScale, zero point pZeroPoint; int16 where pInt16): each
/// bound's clipBoundCode held within the output's codes (an absent bound,
/// past every float, is the least or largest code). The Clip's output is
/// its input's code requantised, then min(max(code, lower), upper), as a
/// quantiser takes the float Clip's value: the upper bound holds where the
/// bounds cross.
struct ClipCodes {
  int32_t lower;
  int32_t upper;
};
ClipCodes clipOutputCodes(double pLower, double pUpper, double pScale, int32_t pZeroPoint, bool pInt16);

/// The largest power of two a stage that clips between codes scales the
/// input's steps by before its bounds (its multiplier's 2^14).
constexpr int32_t kClipFineBits = 14;

/// A stand-alone integer Clip on a stage that takes the input's steps
/// (code less zero point) times 2^fine, clamps them between lower and
/// upper, and converts them to the output with the mantissa, a shift of
/// fine more than the requantisation's and the offset: the fewest fine bits
/// (at most kClipFineBits) by which one input step moves the output by a
/// code at most, so that each bound's output code is the output of a value
/// on that grid. lower is the least value whose output reaches the lower
/// code, upper the largest that stays at or below the upper code, each held
/// within the input's values (32 bits), and the offset is the output's zero
/// point. Where every input gives one output (the bounds cross or lie past
/// the input's codes), both bounds are 0 and the offset is that output.
/// exact is false where a bound that clips some input has a code that no
/// value of the grid gives (an input step of more than 2^kClipFineBits
/// output steps can pass over it): the stage then cannot clip there.
struct FineClip {
  int32_t fine;
  int16_t mantissa;
  int32_t shift;
  int32_t lower;
  int32_t upper;
  int32_t offset;
  bool exact;
};
/// The Clip min(max(x, pLower), pUpper) from the grid of scale pScaleIn and
/// zero point pZeroIn to that of pScaleOut and pZeroOut (int16 where
/// pInt16): its bounds' output codes are clipOutputCodes', and the
/// requantisation the fixed point of pScaleIn / pScaleOut (a copy where
/// the scales agree).
FineClip fineClip(float pLower, float pUpper, float pScaleIn, int32_t pZeroIn, float pScaleOut, int32_t pZeroOut,
                  bool pInt16);

} // namespace qelv

#endif
