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
#ifndef QELV_SIMRUNTIME_NC1HWC2PACK_H
#define QELV_SIMRUNTIME_NC1HWC2PACK_H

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

} // namespace qelv

#endif
