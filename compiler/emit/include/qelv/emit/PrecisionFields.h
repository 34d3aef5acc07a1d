//===- PrecisionFields.h - Register steps of an element-width change ------===//
//
// What the Lite and V2 precision converters write alike into a task that
// changes the element width of the data it moves: the surface factor (how
// many channel groups of the output one input group fills) and its widened
// stride, the doubled strides of a conversion to 32 bits, and the rescaling
// stages of a dequantisation, quantisation or requantisation:
//
//     integer -> integer   (x - zpIn) x fixed16(sIn / sOut) + zpOut
//     integer -> float     (x - zpIn) x half(sIn)
//     float -> integer     x x half(1 / sOut) + zpOut
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_PRECISIONFIELDS_H
#define QELV_EMIT_PRECISIONFIELDS_H

#include <cstdint>

#include <qelv/regtask/ConversionFields.h>

struct QELVTargetContext;

namespace onnc {
class Tensor;
}

namespace qelv {
class QELVRegisterTask;

/// The three 3-bit surface factor fields of 0x4050 and 0x40C0 = 0x4024 x
/// (factor + 1). The factor is the channel-group ratio of the two widths
/// when the pipe reads its own input (0x400C bit 0), else the atomic ratio
/// of the convolution feeding it (depthwise when 0x100C bits 0-2 read 3).
void setConversionSurfaceFactor(const QELVTargetContext& pContext, QELVRegisterTask& pTask,
                                int32_t pInputBits, int32_t pOutputBits);

/// The layout of a widening conversion: doubled strides in mode 5, the
/// surface factor, and 0x400C bits 9-24 scaled by the widths when bit 25
/// is set.
void applyWidening(const QELVTargetContext& pContext, QELVRegisterTask& pTask, int32_t pInputBits,
                   int32_t pOutputBits, int32_t pConvertMode);

/// The rescaling stages 1 and 2 of a conversion from pSource's quantisation
/// to pTarget's (first scale and zero point of each); nothing between two
/// float types.
void writeRescaleStages(QELVRegisterTask& pTask, bool pIntegerInput, bool pIntegerOutput,
                        const onnc::Tensor* pSource, const onnc::Tensor* pTarget);

} // namespace qelv

#endif
