//===- Nc1hwc2Pack.h - NCHW data into the NPU's NC1HWC2 layout ------------===//
//
// The NPU keeps feature maps and many constant operands in NC1HWC2: the
// channels cut into blocks of C2, the C2 values of one pixel side by side.
// A destination record in that layout has the dims [N, C1, H, W, C2], the
// layout code 0x40 and the logical shape in its pre-layout dims (two
// entries [N, C]: one pixel of C channels; three: W = 1; five: C is the
// third entry); rows are padded to its width alignment, planes to its
// plane alignment, and element (n, c, h, w) lies at
//
//     n x (C1 x P x C2) + (c / C2) x (P x C2) + h x (Wd x C2) + w x C2 + c % C2
//
// The pack kernels copy a contiguous NCHW source into such a destination,
// converting the element type, after zeroing the whole destination (the
// padding is 0, also for quantised data). They do not allocate: the
// destination's buffer must hold N x C1 x P x C2 elements. 0, or -1 with an
// error line for a destination that is not an NC1HWC2 record.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_COMMON_NC1HWC2PACK_H
#define QELV_COMMON_NC1HWC2PACK_H

#include <cstdint>
#include <memory>

namespace qelv {

class QELVTensor;

/// 32-bit -> 32-bit (float32 or int32): a copy. The quantise flag is
/// refused (-1).
int packFloatToNc1hwc2(const std::shared_ptr<QELVTensor>& pSource,
                       const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise);
/// float32 -> float16 (round to nearest even). The quantise flag is
/// refused (-1).
int packFloatToNc1hwc2Fp16(const std::shared_ptr<QELVTensor>& pSource,
                           const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise);
/// float32 -> int8: truncated and wrapped to 8 bits, or with the quantise
/// flag x / scale + zero point of the destination, clamped, truncated.
int packFloatToNc1hwc2Int8(const std::shared_ptr<QELVTensor>& pSource,
                           const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise);
/// int8 -> int8: a copy, or with the quantise flag (x - zero point) x scale
/// of the source, truncated and wrapped to 8 bits.
int pack8BitToNc1hwc2(const std::shared_ptr<QELVTensor>& pSource,
                      const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise);
/// 16-bit -> 16-bit: a copy. The quantise flag is refused (-1).
int pack16BitToNc1hwc2(const std::shared_ptr<QELVTensor>& pSource,
                       const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise);

/// float16 -> float32 (exact). The quantise flag is refused (-1).
int packFp16ToNc1hwc2Float(const std::shared_ptr<QELVTensor>& pSource,
                           const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise);
/// uint8 -> int8: a bit copy, or with the quantise flag x / scale + zero
/// point of the destination, clamped, truncated.
int packUint8ToNc1hwc2Int8(const std::shared_ptr<QELVTensor>& pSource,
                           const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise);
/// int8 -> float16: the value, or with the quantise flag (x - zero point) x
/// scale of the source, rounded to float16.
int packInt8ToNc1hwc2Fp16(const std::shared_ptr<QELVTensor>& pSource,
                          const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise);
/// float16 -> int8: as packFloatToNc1hwc2Int8 on the widened value.
int packFp16ToNc1hwc2Int8(const std::shared_ptr<QELVTensor>& pSource,
                          const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise);
/// int16 -> int16: a copy, or with the quantise flag x / scale + zero point
/// of the destination, clamped to 16 bits, truncated.
int packInt16ToNc1hwc2(const std::shared_ptr<QELVTensor>& pSource,
                       const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise);
/// int16 -> float16: the value rounded. The quantise flag is refused (-1).
int packInt16ToNc1hwc2Fp16(const std::shared_ptr<QELVTensor>& pSource,
                           const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise);
/// float32 / float16 -> int16: truncated and wrapped to 16 bits, or with the
/// quantise flag x / scale + zero point of the destination, clamped, truncated.
int packFloatToNc1hwc2Int16(const std::shared_ptr<QELVTensor>& pSource,
                            const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise);
int packFp16ToNc1hwc2Int16(const std::shared_ptr<QELVTensor>& pSource,
                           const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise);
/// uint16 -> int16: a bit copy, or quantised as packInt16ToNc1hwc2.
int packUint16ToNc1hwc2Int16(const std::shared_ptr<QELVTensor>& pSource,
                             const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise);
/// uint32 -> int32: a bit copy. The quantise flag is refused (-1).
int packUint32ToNc1hwc2Int32(const std::shared_ptr<QELVTensor>& pSource,
                             const std::shared_ptr<QELVTensor>& pDestination, bool pQuantise);

// The opposite direction for one batch (source NC1HWC2 with row stride
// pRowStride and plane stride pPlaneStride pixels, destination dense).
/// Each byte v becomes v - 128 (the top bit flipped).
void convertUint8ToInt8(const uint8_t* pSource, int8_t* pDestination, uint64_t pCount);
void unpackBatchUint8ToInt8(const uint8_t* pSource, int8_t* pDestination, int pC2, int pW, int pH,
                            int pC, int pRowStride, int pPlaneStride);
void unpackNhwcBatchUint8ToInt8(const uint8_t* pSource, int8_t* pDestination, int pC2, int pW,
                                int pH, int pC, int pRowStride, int pPlaneStride);
void unpackNhwcBatchDequantInt8ToFp16(const int8_t* pSource, uint16_t* pDestination, int pC2,
                                      int pW, int pH, int pC, float pScale, int pZeroPoint,
                                      int pRowStride, int pPlaneStride);

} // namespace qelv

#endif
