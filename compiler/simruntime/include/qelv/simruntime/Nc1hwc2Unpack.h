//===- Nc1hwc2Unpack.h - NC1HWC2 tensors into dense NCHW or NHWC ----------===//
//
// The inverse of the pack kernels (Nc1hwc2Pack.h): a source in the NPU's
// NC1HWC2 layout (dims [N, C1, H, W, C2], the logical shape in its
// pre-layout dims) becomes a dense NCHW or NHWC tensor; channel, row and
// plane padding is dropped. With pApplyQuant the members dequantise with the
// source's first scale and zero point (1 and 0 without), requantise between
// integer types (ratio s_in x (1 / s_out), ties to even, saturated) or scale,
// as their names say.
//
//     std::shared_ptr<qelv::QELVTensor> out;                 // empty: created
//     qelv::unpackNc1hwc2Int8ToNchwFloat(packed, out, true);  // NCHW float32
//
// An empty destination gets a new tensor; one without a buffer gets host
// memory for the product of the origin dims, the member's element type,
// layout 2 and the origin dims as dims (NCHW: five origin dims (., ., C, H, W)
// become [N, C, H, W]). A destination with a buffer is written in place. 0;
// -1 after an error line for a source that is not NC1HWC2 (or a refused
// member); -12 when host memory cannot be had.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_SIMRUNTIME_NC1HWC2UNPACK_H
#define QELV_SIMRUNTIME_NC1HWC2UNPACK_H

#include <memory>

namespace qelv {

class QELVTensor;

#define QELV_UNPACK_MEMBER(NAME)                                                                   \
  int NAME(const std::shared_ptr<QELVTensor>& pSrc, std::shared_ptr<QELVTensor>& pDst,            \
           bool pApplyQuant);
// To NCHW.
QELV_UNPACK_MEMBER(unpackNc1hwc2FloatToNchwFloat)
QELV_UNPACK_MEMBER(unpackNc1hwc2Fp16ToNchwFloat)
QELV_UNPACK_MEMBER(unpackNc1hwc2FloatToNchwFp16)
QELV_UNPACK_MEMBER(unpackNc1hwc2Fp16ToNchwFp16)
QELV_UNPACK_MEMBER(unpackNc1hwc2Fp16ToNchwInt8)
QELV_UNPACK_MEMBER(unpackNc1hwc2Fp16ToNchwInt16)
QELV_UNPACK_MEMBER(unpackNc1hwc2Int8ToNchwInt8)
QELV_UNPACK_MEMBER(unpackNc1hwc2Int16ToNchwInt8)
QELV_UNPACK_MEMBER(unpackNc1hwc2Int8ToNchwInt16)
QELV_UNPACK_MEMBER(unpackNc1hwc2Int16ToNchwInt16)
QELV_UNPACK_MEMBER(unpackNc1hwc2Int8ToNchwFloat)
QELV_UNPACK_MEMBER(unpackNc1hwc2Int16ToNchwFloat)
QELV_UNPACK_MEMBER(unpackNc1hwc2Uint8ToNchwUint8)
QELV_UNPACK_MEMBER(unpackNc1hwc2Uint8ToNchwFloat)
QELV_UNPACK_MEMBER(unpackNc1hwc2Int8ToNchwFp16)
QELV_UNPACK_MEMBER(unpackNc1hwc2Int16ToNchwFp16)
QELV_UNPACK_MEMBER(unpackNc1hwc2Int32ToNchwFloat)
QELV_UNPACK_MEMBER(unpackNc1hwc2Int32ToNchwInt32)
QELV_UNPACK_MEMBER(unpackNc1hwc2Int8ToNchwUint8)
/// bfloat16 has no element type the destination could be given: a new
/// buffer is allocated, then "Meet unsupported unpack dst dtype!" and -1.
QELV_UNPACK_MEMBER(unpackNc1hwc2Bf16ToNchwBf16)
// To NHWC (H and W always the packed ones; the destination keeps the origin
// dims as they are and layout 2).
QELV_UNPACK_MEMBER(unpackNc1hwc2FloatToNhwcFloat)
QELV_UNPACK_MEMBER(unpackNc1hwc2Fp16ToNhwcFloat)
QELV_UNPACK_MEMBER(unpackNc1hwc2Fp16ToNhwcFp16)
/// pApplyQuant is refused: "Unsupported unpack nhwc quant!" and -1.
QELV_UNPACK_MEMBER(unpackNc1hwc2Int8ToNhwcInt8)
QELV_UNPACK_MEMBER(unpackNc1hwc2Int8ToNhwcFloat)
QELV_UNPACK_MEMBER(unpackNc1hwc2Int8ToNhwcUint8)
#undef QELV_UNPACK_MEMBER

} // namespace qelv

#endif
