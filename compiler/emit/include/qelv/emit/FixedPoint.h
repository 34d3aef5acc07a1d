//===- FixedPoint.h - Fixed-point factors and constant data conversion ----===//
//
// The NPU's requantisation and look-up-table registers take a real factor as
// a 16-bit mantissa m and a right shift s (m x 2^-s):
//
//     int16_t m; int32_t s;
//     qelv::floatToFixed16(m, s, 0.75f);        // m = 24576, s = 15
//     qelv::npuMultiplyAdd(3, 5, 0.5f);         // 3 x 0.5 + 5 = 6.5 -> 6 (ties to even)
//
// The tensor conversions replace a float32 constant's data in place by its
// quantised integers (rounded to nearest, saturated to the type's range) or
// its float16 values, and change the tensor's kind.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_FIXEDPOINT_H
#define QELV_EMIT_FIXEDPOINT_H

#include <cstdint>
#include <utility>
#include <string>
#include <vector>

struct QELVTargetContext;

namespace onnc {
class Tensor;
}

namespace qelv {

/// The fixed-point factor of x: 0 and NaN give (0, 0); otherwise, with
/// 2^(k-1) <= |x| < 2^k, s = 15 - k and 2^14 <= |m| < 2^15 (a mantissa that
/// rounds to 2^15 is halved and the shift lowered by one). |x| is expected
/// between 2^-48 and 2^15.
void floatToFixed16(int16_t& pMantissa, int32_t& pShift, float pValue);
/// The same as a (mantissa, shift) pair.
inline std::pair<int16_t, int32_t> floatToFixed16(float pValue) {
  std::pair<int16_t, int32_t> fixed;
  floatToFixed16(fixed.first, fixed.second, pValue);
  return fixed;
}

/// Whether two quantisation scales are one for a copy between them (no
/// requantisation): equal to a part in 10^4 of the larger (a code of 127
/// then moves by less than 0.013 of a step). The test is
/// relative: activations of small range have scales of 10^-4 and below, and
/// scales that differ by 10% there would pass an absolute one.
bool sameScale(float pA, float pB, bool pInclusive = false);

/// u x x + z with x in its fixed-point form, rounded to nearest with ties
/// to even and saturated to 32 bits, as the NPU computes it.
int32_t npuMultiplyAdd(int64_t pValue, int32_t pZeroPoint, float pFactor);

/// A factor of npuMultiplyAdd in its fixed-point form, made once for many
/// values (a row of a requantisation): npuMultiplyAdd(u, z, f) and
/// npuMultiplyAdd(u, z, NpuFactor(f)) are the same.
struct NpuFactor {
  bool zero = true; ///< a factor of 0 or NaN: the result is the zero point
  int16_t mantissa = 0;
  int32_t shift = 0;
  NpuFactor() = default;
  explicit NpuFactor(float pFactor);
};
/// npuMultiplyAdd in 128 bits (any value and factor).
int32_t npuMultiplyAddWide(int64_t pValue, int32_t pZeroPoint, const NpuFactor& pFactor);
/// The same; values of up to 36 bits are computed in 64 bits, where every
/// step is as exact, with shifts of up to 24 (the terms stay below 2^56), and
/// of up to 46 for zero points of at most 2^15 in magnitude (below 2^62; the
/// int8 and int16 requantisations whose factors are small).
inline int32_t npuMultiplyAdd(int64_t pValue, int32_t pZeroPoint, const NpuFactor& pFactor) {
  const int32_t s = pFactor.shift;
  constexpr int64_t kLimit = int64_t(1) << 36;
  const int32_t maxShift = pZeroPoint >= -32768 && pZeroPoint <= 32768 ? 46 : 24;
  if (pFactor.zero || s < 0 || s > maxShift || pValue >= kLimit || pValue <= -kLimit)
    return npuMultiplyAddWide(pValue, pZeroPoint, pFactor);
  const int64_t a = int64_t(pFactor.mantissa) * pValue + int64_t(pZeroPoint) * (int64_t(1) << s);
  const int64_t mag = a < 0 ? -a : a;
  int64_t q = mag >> s;
  if (s > 0) {
    const int64_t rest = mag - (q << s);
    const int64_t half = int64_t(1) << (s - 1);
    if (rest > half || (rest == half && (q & 1)))
      ++q;
  }
  const int64_t v = a < 0 ? -q : q;
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

/// How far each border [top, left, bottom, right] of a 2-D transposed
/// convolution's full result moves for its auto_pad string (negative:
/// rows or columns cropped).
std::vector<int64_t> computeAutoPad(const std::vector<int64_t>& pInput,
                                    const std::vector<int64_t>& pOutput,
                                    const std::vector<int64_t>& pKernel,
                                    const std::vector<int64_t>& pStrides, int64_t pDilation,
                                    const std::vector<int64_t>& pPads,
                                    const std::vector<int64_t>& pOutputPadding,
                                    const std::string& pAutoPad);

/// The float32 data of the tensor replaced by x / scale + zero point (first
/// scale and zero point; 1 and 0 when absent), rounded to nearest (ties to
/// even) and saturated to the type's range; the kind becomes 3, 5 or 6.
void quantizeTensorToInt8(onnc::Tensor& pTensor);
void quantizeTensorToInt16(onnc::Tensor& pTensor);
void quantizeTensorToInt32(onnc::Tensor& pTensor);
/// The float32 data replaced by IEEE float16 (round to nearest even); kind 10.
void convertTensorToFp16(onnc::Tensor& pTensor);

/// A copy of a constant 4-D tensor's data with its channels padded with
/// zeros to a multiple of pAlign, registered in the context under the
/// tensor's name (category 4); the tensor itself is unchanged.
void padTensorChannels(QELVTargetContext& pContext, const onnc::Tensor& pTensor, int pAlign);

/// The largest |x| of the tensor's float32 data; 0 for no elements.
float getTensorAbsMax(const onnc::Tensor& pTensor);

/// v rounded to nearest (ties to even) and saturated to [pLow, pHigh].
int64_t roundSaturate(double pValue, int64_t pLow, int64_t pHigh);

} // namespace qelv

#endif
