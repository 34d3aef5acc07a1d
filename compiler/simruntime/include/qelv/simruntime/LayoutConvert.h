//===- LayoutConvert.h - Moving tensors between NC1HWC2, NCHW and NHWC ----===//
//
// Layout changes that convert the element type on the way:
//
//   ConvertNC1HWC2<S, D>    NC1HWC2 -> NC1HWC2 of another element width (the
//                           channel block C2 halves or doubles); needs the flag
//   convertNchwToNhwc<S, D> NCHW (4 dims) -> an allocated NHWC destination
//   convertNhwcToNchw<S>    NHWC (4 dims) -> NCHW float32, channel padding of
//                           the source dropped; an empty destination is made
//
// With the flag the source's first scale and zero point dequantise
// ((x - z) x s); ConvertNC1HWC2<float16, int8_t> quantises with the
// destination's. 0, -1 after an error line for a rejected source, or the
// allocation's -12.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_SIMRUNTIME_LAYOUTCONVERT_H
#define QELV_SIMRUNTIME_LAYOUTCONVERT_H

#include <qelv/Float16.h>

#include <memory>

namespace qelv {

class QELVTensor;

/// Members: <int8_t, float16>, <float16, int8_t>, <int8_t, float>.
template <typename S, typename D>
int ConvertNC1HWC2(const std::shared_ptr<QELVTensor>& pSrc, std::shared_ptr<QELVTensor>& pDst,
                   bool pFlag);

/// Members: <int8_t, int8_t>, <int8_t, float>, <float16, float16>,
/// <float16, float>, <float, float>, <int64_t, float>, and <int8_t, uint8_t>
/// (the top bit flipped; the flag is not read).
template <typename S, typename D>
int convertNchwToNhwc(const std::shared_ptr<QELVTensor>& pSrc, std::shared_ptr<QELVTensor>& pDst,
                      bool pFlag);

/// Members: <int8_t>, <float16>, <float>.
template <typename S>
int convertNhwcToNchw(const std::shared_ptr<QELVTensor>& pSrc, std::shared_ptr<QELVTensor>& pDst,
                      bool pFlag);

} // namespace qelv

#endif
