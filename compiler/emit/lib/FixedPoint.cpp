//===- FixedPoint.cpp - Fixed-point factors and constant data conversion --===//
#include <qelv/emit/FixedPoint.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Fatal.h>
#include <qelv/Float16.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace qelv {

// Turns float factors into a 16-bit mantissa and a shift, applies them to integers with a zero
// point, and converts a tensor's constant floats to integers or half floats. A factor stands for
// mantissa x 2^-shift; NpuFactor holds that form and the multiply-add functions consume it,
// rounding and saturating once at the end. The quantize functions share one template that fills a
// new record before putting it into the tensor, while padTensorChannels leaves its tensor alone
// and registers a padded copy in the context.
void floatToFixed16(int16_t& pMantissa, int32_t& pShift, float pValue) {
  if (pValue == 0.0f || std::isnan(pValue)) {
    pMantissa = 0;
    pShift = 0;
    return;
  }
  // k puts |pValue| in [2^(k-1), 2^k), so scaling by 2^(15-k) lands the mantissa's magnitude
  // between 16384 and 32768. For 0.75, k = 0 and s = 15 give 24576; for 1.0, k = 1 and s = 14 give
  // 16384.
  const int k = static_cast<int>(std::floor(std::log2(std::fabs(static_cast<double>(pValue))))) + 1;
  const int s = 15 - k;
  // ldexp keeps a negative shift (|x| of 2^15 or more) defined.
  const int64_t r = static_cast<int64_t>(std::nearbyint(std::ldexp(static_cast<double>(pValue), s)));
  // Rounding can carry a value just under a power of two up to 32768, which int16_t cannot hold:
  // it becomes 16384 with the shift one lower. -32768 fits and stays.
  if (r == 32768 || r < -32768) {
    pMantissa = static_cast<int16_t>(r >> 1);
    pShift = 14 - k;
  } else {
    pMantissa = static_cast<int16_t>(r);
    pShift = s;
  }
}

// The gap may be 1e-4 of the larger magnitude, so 1.0 and 1.00005 match. Two zeros match only when
// pInclusive is set; a NaN never matches.
bool sameScale(float pA, float pB, bool pInclusive) {
  const double a = std::fabs(static_cast<double>(pA)), b = std::fabs(static_cast<double>(pB));
  const double d = std::fabs(static_cast<double>(pA) - static_cast<double>(pB));
  const double tolerance = 1e-4 * (a > b ? a : b);
  return pInclusive ? d <= tolerance : d < tolerance;
}

NpuFactor::NpuFactor(float pFactor) {
  zero = pFactor == 0.0f || std::isnan(pFactor);
  if (!zero)
    floatToFixed16(mantissa, shift, pFactor);
}

int32_t npuMultiplyAdd(int64_t pValue, int32_t pZeroPoint, float pFactor) {
  // Kernels call this for every element of a tensor with a factor or two of
  // their own: the last factors' fixed-point forms are kept (by the bits of
  // the factor, so each is the form NpuFactor gives it).
  struct Entry {
    uint32_t bits;
    NpuFactor factor;
  };
  constexpr int kEntries = 4;
  // Bits 0 are those of +0.0f, so the starting entries are already valid pairs and need no empty
  // flag. Being per thread, the table needs no lock.
  static thread_local Entry s_Kept[kEntries] = {{0, NpuFactor(0.0f)},
                                                {0, NpuFactor(0.0f)},
                                                {0, NpuFactor(0.0f)},
                                                {0, NpuFactor(0.0f)}};
  static thread_local int s_Next = 0;
  uint32_t bits;
  std::memcpy(&bits, &pFactor, sizeof bits);
  for (const Entry& e : s_Kept)
    if (e.bits == bits)
      return npuMultiplyAdd(pValue, pZeroPoint, e.factor);
  // On a miss the slots are overwritten in turn. bits and factor must change together, or a later
  // hit would apply another factor's form.
  Entry& e = s_Kept[s_Next];
  s_Next = (s_Next + 1) % kEntries;
  e.bits = bits;
  e.factor = NpuFactor(pFactor);
  return npuMultiplyAdd(pValue, pZeroPoint, e.factor);
}

int32_t npuMultiplyAddWide(int64_t pValue, int32_t pZeroPoint, const NpuFactor& pFactor) {
  if (pFactor.zero)
    return pZeroPoint;
  const int16_t m = pFactor.mantissa;
  const int32_t s = pFactor.shift;
  if (s < 0) { // a factor of 2^15 or more: no fraction to round
    const long double v = static_cast<long double>(m) * std::ldexp(1.0L, -s) * pValue + pZeroPoint;
    // Clamped while still long double, since converting an out-of-range value to int32_t is
    // undefined.
    return static_cast<int32_t>(std::max<long double>(INT32_MIN, std::min<long double>(INT32_MAX, v)));
  }
  // |m x value| < 2^79: from a shift of 80 on the product rounds to 0 (and
  // the zero point shifted that far would not fit 128 bits).
  if (s >= 80)
    return pZeroPoint;
  // The zero point is multiplied up, not shifted: a negative one shifted
  // left has no defined value.
  const __int128 a =
      static_cast<__int128>(m) * pValue + static_cast<__int128>(pZeroPoint) * (static_cast<__int128>(1) << s);
  // The magnitude is rounded and the sign restored afterwards, so ties go to even on both sides of
  // zero. The zero point is already in the sum and affects the tie: factor 0.5 (16384, shift 15),
  // value 3 and zero point 1 give 81920, so q = 2 with rest equal to half, and the result is 2,
  // not 3.
  const __int128 mag = a < 0 ? -a : a;
  __int128 q = mag >> s;
  if (s > 0) {
    const __int128 rest = mag - (q << s);
    const __int128 half = static_cast<__int128>(1) << (s - 1);
    if (rest > half || (rest == half && (q & 1)))
      ++q;
  }
  const __int128 v = a < 0 ? -q : q;
  if (v > INT32_MAX)
    return INT32_MAX;
  if (v < INT32_MIN)
    return INT32_MIN;
  return static_cast<int32_t>(v);
}

std::vector<int64_t> computeAutoPad(const std::vector<int64_t>& pInput,
                                    const std::vector<int64_t>& pOutput,
                                    const std::vector<int64_t>& pKernel,
                                    const std::vector<int64_t>& pStrides, int64_t pDilation,
                                    const std::vector<int64_t>& pPads,
                                    const std::vector<int64_t>& pOutputPadding,
                                    const std::string& pAutoPad) {
  if (pAutoPad == "VALID")
    return {0, 0, 0, 0};
  if (pAutoPad == "NOTSET") {
    if (pOutputPadding.empty())
      return {0, 0, 0, 0};
    return {0, 0, pOutputPadding[0], pOutputPadding.size() > 1 ? pOutputPadding[1] : 0};
  }
  if (pAutoPad != "SAME_UPPER" && pAutoPad != "SAME_LOWER")
    return {0, 0, 0, 0};
  auto pad = [&](size_t i) -> int32_t { return i < pPads.size() ? int32_t(pPads[i]) : 0; };
  const int32_t d = static_cast<int32_t>(pDilation);
  // The spare extent is what output plus given pads exceed the unpadded result by. Input 4, stride
  // 2, kernel 3 and dilation 1 span 9; output 8 with pads 1 and 1 leaves 1, which SAME_UPPER puts
  // at the end and SAME_LOWER at the start.
  const int32_t v = int32_t(pOutput[2]) + pad(0) + pad(2) -
                    ((int32_t(pInput[2]) - 1) * int32_t(pStrides[0]) +
                     (int32_t(pKernel[0]) - 1) * d + 1);
  const int32_t u = int32_t(pOutput[3]) + pad(1) + pad(3) -
                    ((int32_t(pInput[3]) - 1) * int32_t(pStrides[1]) +
                     (int32_t(pKernel[1]) - 1) * d + 1);
  if (pAutoPad == "SAME_UPPER")
    return {v / 2, u / 2, v - v / 2, u - u / 2};
  return {v - v / 2, u - u / 2, v / 2, u / 2};
}

// NaN gives 0. Both bounds are tested before the cast, so it only sees values that fit; in the
// default rounding mode ties go to even, 2.5 to 2.
int64_t roundSaturate(double pValue, int64_t pLow, int64_t pHigh) {
  if (std::isnan(pValue))
    return 0;
  const double r = std::nearbyint(pValue);
  if (r <= static_cast<double>(pLow))
    return pLow;
  if (r >= static_cast<double>(pHigh))
    return pHigh;
  return static_cast<int64_t>(r);
}

namespace {

/// A new host buffer of pBytes bytes for the tensor's converted data.
std::shared_ptr<QELVTensor> newDataRecord(uint64_t pBytes) {
  auto record = std::make_shared<QELVTensor>();
  if (record->capacity < pBytes) {
    if (record->resize(pBytes) != 0)
      fatal(1, "failed to malloc cpu memory!, size: %zu", static_cast<size_t>(pBytes));
  } else {
    record->size = pBytes;
  }
  return record;
}

// Stores x / scale + zero point, rounded and clamped to T, with only the first scale and zero
// point used, or 1 and 0 if absent. With scale 0.5 and zero point 10, 1.2 becomes 12, and 100
// saturates to 127 in int8_t.
template <typename T>
void quantizeTensor(onnc::Tensor& pTensor, onnc::Value::Type pKind) {
  const int64_t n = elementCount(pTensor);
  const float* src = floatData(pTensor);
  const double inv = 1.0 / (pTensor.scale.empty() ? 1.0f : pTensor.scale[0]);
  const double zp = pTensor.zeroPoint.empty() ? 0.0 : pTensor.zeroPoint[0];
  std::shared_ptr<QELVTensor> record = newDataRecord(static_cast<uint64_t>(n) * sizeof(T));
  T* dst = reinterpret_cast<T*>(record->bytes());
  for (int64_t i = 0; i < n; ++i)
    dst[i] = static_cast<T>(roundSaturate(src[i] * inv + zp, std::numeric_limits<T>::min(),
                                          std::numeric_limits<T>::max()));
  pTensor.setKind(pKind);
  pTensor.data = record;
}

} // namespace

void quantizeTensorToInt8(onnc::Tensor& pTensor) {
  quantizeTensor<int8_t>(pTensor, onnc::Value::kInt8);
}
void quantizeTensorToInt16(onnc::Tensor& pTensor) {
  quantizeTensor<int16_t>(pTensor, onnc::Value::kInt16);
}
void quantizeTensorToInt32(onnc::Tensor& pTensor) {
  quantizeTensor<int32_t>(pTensor, onnc::Value::kInt32);
}

void convertTensorToFp16(onnc::Tensor& pTensor) {
  const int64_t n = elementCount(pTensor);
  const float* src = floatData(pTensor);
  std::shared_ptr<QELVTensor> record = newDataRecord(static_cast<uint64_t>(n) * 2);
  uint16_t* dst = reinterpret_cast<uint16_t*>(record->bytes());
  for (int64_t i = 0; i < n; ++i)
    dst[i] = floatToHalfBits(src[i]);
  pTensor.setKind(onnc::Value::kFloat16);
  pTensor.data = record;
}

void padTensorChannels(QELVTargetContext& pContext, const onnc::Tensor& pTensor, int pAlign) {
  const int bytes = pContext.getPrecisionInfo(pTensor.kind()).bytes;
  const std::array<int32_t, 4> d = dims4(pTensor);
  // Channels are the outermost dimension within an item, so the padding is a zeroed tail after
  // each one: 2x3x4x4 one-byte data aligned to 8 has 48-byte items placed 128 bytes apart.
  const int64_t ca = alignUp(d[1], pAlign);
  const int64_t item = int64_t(d[1]) * d[2] * d[3] * bytes;
  const int64_t paddedItem = ca * d[2] * d[3] * bytes;
  std::shared_ptr<QELVTensor> record = newDataRecord(static_cast<uint64_t>(paddedItem * d[0]));
  std::memset(record->bytes(), 0, static_cast<size_t>(paddedItem * d[0]));
  const uint8_t* src = pTensor.data->bytes();
  for (int32_t n = 0; n < d[0]; ++n)
    std::memcpy(record->bytes() + n * paddedItem, src + n * item, static_cast<size_t>(item));
  record->name = pTensor.getName();
  record->category = 4;
  pContext.addTensor(pTensor.getName(), record);
}

// NaN elements are passed over, because std::max keeps m when the comparison is false. A tensor
// without dims gives 0.
float getTensorAbsMax(const onnc::Tensor& pTensor) {
  const int64_t n = pTensor.dims.empty() ? 0 : elementCount(pTensor);
  const float* v = floatData(pTensor);
  float m = 0.0f;
  for (int64_t i = 0; i < n; ++i)
    m = std::max(m, std::fabs(v[i]));
  return m;
}

} // namespace qelv
