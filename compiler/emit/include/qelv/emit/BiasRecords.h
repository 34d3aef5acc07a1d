//===- BiasRecords.h - Records a per-channel layer streams beside its bias ===//
#ifndef QELV_EMIT_BIASRECORDS_H
#define QELV_EMIT_BIASRECORDS_H

#include <onnc/IR/Compute/Tensor.h>

#include <cstdint>

namespace qelv {
namespace npu {

/// The bits of the read channel's content field (0x501C bits 1 and up) of a
/// per-channel integer layer: the int32 bias, the weight zero-point term and
/// the stage-1 multiplier.
constexpr uint32_t kChannelRecordContent = 7;

/// One channel's record of a streamed bias: the fields that the content
/// field c of the read channel (0x501C bits 1 and up) asks for, in the order
/// of its bits: bit 0 the int32 bias, bit 1 the 16-bit weight zero-point
/// term (-zero point), bit 2 the 16-bit stage-1 multiplier; little-endian,
/// no padding. Its size in bytes, 2 x (2 x bit 0 + bit 1 + bit 2).
int biasRecordBytes(uint32_t pContent);

/// The 16-bit stage-1 multiplier of output channel pChannel of a per-channel
/// weight: its scale relative to the largest, 2^14 for the largest channel
/// (the stage shifts by 14 less the bias shift; the output multiplier
/// carries the largest scale), or the stored mantissa of a fixed-point
/// weight (quantisation kind 2).
int16_t stageMultiplier(const onnc::Tensor& pWeight, int64_t pChannel);

/// Writes the record of content pContent (biasRecordBytes(pContent) bytes)
/// of output channel pChannel of pWeight at pOut: pBias, the channel's
/// -(weight zero point) and its stage multiplier.
void writeBiasRecord(uint8_t* pOut, uint32_t pContent, int32_t pBias, const onnc::Tensor& pWeight,
                     int64_t pChannel);

} // namespace npu
} // namespace qelv

#endif
