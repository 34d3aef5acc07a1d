//===- Movement.h - What the data-movement kernels share ------------------===//
//
// The shape and data-movement kernels move elements as bit patterns of their
// element width; int8 and int16 data is requantised only where a kernel's
// input and output carry different parameters. Their checks end the run with
// qelv::fatal before anything is written outside a buffer.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_INTERPRETER_KERNELS_MOVEMENT_H
#define QELV_INTERPRETER_KERNELS_MOVEMENT_H

#include <qelv/interpreter/KernelSupport.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace qelv {
namespace interp {

/// Whether two quantised tensors share their parameters, so that their
/// codes can be copied (equal zero points, scales equal to a part in 10^4,
/// as the NPU's copies decide it: qelv::sameScale).
inline bool sameQuant(const onnc::Tensor& pA, const onnc::Tensor& pB, bool pInclusive = false) {
  const Quant a = quantOf(pA), b = quantOf(pB);
  return a.zeroPoint == b.zeroPoint && sameScale(a.scale, b.scale, pInclusive);
}

/// n codes of pFrom's parameters rewritten in pTo's: floatToFixed16Shift of
/// (q - zero point) by the scale ratio, saturated to T.
template <typename T>
void requantizeRun(const T* pSource, T* pDestination, int64_t pCount, const Quant& pFrom,
                   const Quant& pTo) {
  const NpuFactor ratio(pFrom.scale / pTo.scale);
  auto code = [&](T pCode) {
    return saturate<T>(
        npuMultiplyAdd(static_cast<int64_t>(pCode) - pFrom.zeroPoint, pTo.zeroPoint, ratio));
  };
  if constexpr (sizeof(T) == 1) {
    mapInt8Codes(pSource, pDestination, pCount, code);
  } else {
    for (int64_t i = 0; i < pCount; ++i)
      pDestination[i] = code(pSource[i]);
  }
}

/// The values of an index operand (int64, or int32 read as int64).
std::vector<int64_t> indexValues(const onnc::Tensor& pTensor, const char* pOp,
                                 const char* pWhat);

/// Ends the run unless pTensor's buffer holds pCount elements of pWidth bytes.
void requireElements(const onnc::Tensor& pTensor, int64_t pCount, int pWidth, const char* pOp,
                     const char* pWhat);

/// Whether element conversions of a mixed-type kernel read or write pKind
/// (int8 by its quantisation, float16, float).
bool convertibleKind(onnc::Value::Type pKind);

/// n elements of pX from element pFrom written into pY from element pAt in
/// pY's element type: each read as its real value (an int8 code by pX's
/// quantisation) and written in pY's (an int8 code by pY's, rounded to
/// even and saturated). Both kinds must be convertibleKind.
void copyConverted(const onnc::Tensor& pX, int64_t pFrom, onnc::Tensor& pY, int64_t pAt, int64_t pCount);

/// The product of dims [pBegin, pEnd).
inline int64_t product(const Dims& pDims, size_t pBegin, size_t pEnd) {
  int64_t n = 1;
  for (size_t i = pBegin; i < pEnd && i < pDims.size(); ++i)
    n *= pDims[i];
  return n;
}

inline int64_t product(const Dims& pDims) { return product(pDims, 0, pDims.size()); }

/// The element strides of a dense row-major tensor of dims pDims.
inline std::vector<int64_t> rowMajorStrides(const Dims& pDims) {
  std::vector<int64_t> stride(pDims.size(), 1);
  for (size_t k = pDims.size(); k-- > 1;)
    stride[k - 1] = stride[k] * pDims[k];
  return stride;
}

/// An axis counted from the back when negative; ends the run when it is
/// outside [-rank, rank).
int64_t normalizedAxis(int64_t pAxis, size_t pRank, const char* pOp);

/// A float16 copy that leaves every NaN as 0x7E00 with its sign (the result
/// of a round trip through float).
void copyHalfCanonical(const uint16_t* pSource, uint16_t* pDestination, int64_t pCount);

} // namespace interp
} // namespace qelv

#endif
