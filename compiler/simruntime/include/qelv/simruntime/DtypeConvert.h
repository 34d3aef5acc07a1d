//===- DtypeConvert.h - Element-type conversion of whole tensors ----------===//
//
// Conversions of a tensor's elements, one for one in buffer order (the
// layout is not touched). The destination is a holder: an empty one gets a
// new tensor, one without a buffer gets host memory for the source's element
// count and (where stated) the source's layout, dims and origin dims.
//
//     std::shared_ptr<qelv::QELVTensor> out;
//     qelv::convertInt8ToFloat(int8Tensor, out, true);   // (q - zp) x scale
//
// Quantising rounds to nearest, ties to even, after adding the zero point
// and saturates (a NaN becomes the upper bound); the reciprocal of the scale
// is formed once, so the product is x x (1 / scale). Truncating conversions
// (flag clear, float to integer) go toward zero into 32 bits and keep the
// low bits (NaN and |x| >= 2^31 give 0). The result is 0, or -12 when host
// memory cannot be had.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_SIMRUNTIME_DTYPECONVERT_H
#define QELV_SIMRUNTIME_DTYPECONVERT_H

#include <qelv/Float16.h>

#include <cstdint>
#include <memory>

namespace qelv {

class QELVTensor;
typedef std::shared_ptr<QELVTensor> QELVTensorPtr;

// Contiguous loops (source, destination, count, zero point, scale).
void quantizeFloatToInt8(const float* pSrc, int8_t* pDst, uint64_t pCount, int32_t pZeroPoint,
                         float pScale);
void quantizeFp16ToInt8(const float16* pSrc, int8_t* pDst, uint64_t pCount, int32_t pZeroPoint,
                        float pScale);
void quantizeFloatToInt16(const float* pSrc, int16_t* pDst, uint64_t pCount, int32_t pZeroPoint,
                          float pScale);
void quantizeFp16ToInt16(const float16* pSrc, int16_t* pDst, uint64_t pCount, int32_t pZeroPoint,
                         float pScale);
void dequantizeInt8ToFloat(const int8_t* pSrc, float* pDst, uint64_t pCount, int32_t pZeroPoint,
                           float pScale);
void dequantizeInt8ToFp16(const int8_t* pSrc, float16* pDst, uint64_t pCount, int32_t pZeroPoint,
                          float pScale);
void dequantizeInt16ToFloat(const int16_t* pSrc, float* pDst, uint64_t pCount,
                            int32_t pZeroPoint, float pScale);
void dequantizeInt16ToFp16(const int16_t* pSrc, float16* pDst, uint64_t pCount,
                           int32_t pZeroPoint, float pScale);

/// The single-precision value truncated toward zero into 32 bits; NaN and
/// magnitudes of 2^31 and above give -2^31.
int32_t truncateToInt32(float pValue);
/// round-half-even(pValue) saturated to [pLow, pHigh]; NaN gives pHigh.
int32_t roundSaturate(float pValue, int32_t pLow, int32_t pHigh);

// Whole-tensor conversions (source, destination holder, flag): quantising
// kernels use the destination's first scale and zero point, dequantising
// ones the source's. The destination gets the kernel's element type and the
// source's layout, dims and origin dims when it is given its buffer here.
int convertFloatToInt8(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pQuantise);
int convertFp16ToInt8(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pQuantise);
int convertInt8ToFloat(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pDequantise);
int convertInt16ToFloat(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pDequantise);
int convertInt8ToFp16(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pDequantise);
int convertInt16ToFp16(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pDequantise);
/// The plain value; the flag is not read.
int convertUint8ToFloat(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pUnused = false);
int convertInt32ToFloat(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pUnused = false);
int convertInt64ToFloat(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pUnused = false);

/// The members float32 -> float16 and float16 -> float32 (flag not read;
/// they describe a destination they allocate), float32 / float16 -> int16
/// (quantise with the destination's parameters, else truncate to the low 16
/// bits) and int8 -> uint8 (dequantise and truncate to the low 8 bits, else
/// flip the top bit). The int16 and uint8 members leave the destination's
/// description as it was.
template <typename S, typename D>
int convertTensorDtype(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pFlag);

/// Re-lays an NCHW tensor out into an allocated NHWC destination (dims
/// [N, H, W, C]); with the flag the source's parameters dequantise (int8:
/// truncated into 8 bits; float16: rounded back). Always 0.
int transposeNchwToNhwcInt8(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pDequantise);
int transposeNchwToNhwcFp16(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pDequantise);
int transposeNchwToNhwcFloat(const QELVTensorPtr& pSrc, QELVTensorPtr& pDst, bool pDequantise);

} // namespace qelv

#endif
