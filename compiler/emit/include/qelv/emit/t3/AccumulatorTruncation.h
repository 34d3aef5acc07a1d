//===- AccumulatorTruncation.h - A T3 convolution's accumulator shift ---===//
//
// The bits by which a T3 convolution task truncates its accumulator so that
// the sums its output's range needs stay within 2^30. The convolution
// emitter writes it (and brings the bias down with it); the host runs read
// the same rule.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_T3_ACCUMULATORTRUNCATION_H
#define QELV_EMIT_T3_ACCUMULATORTRUNCATION_H

#include <cstdint>
#include <vector>

namespace qelv {
namespace t3 {

/// One channel the truncation reads: its weight scale, whether its weights
/// are all 0 (a range of [0, 0]), its float bias value (0 where the bias
/// is not a float constant or absent).
struct TruncatedChannel {
  float weightScale = 1.0f;
  bool zeroWeights = false;
  float bias = 0.0f;
};

/// The output's range [pLo, pHi] over each channel's step pInputScale x
/// its weight scale (a channel of zero weights reaches its bias alone, the
/// bias widening the others' reach where pHasBias), rounded, the largest
/// of them g + 1: floor(log2(g)) - 30, or 0 where g is not above 0.
int32_t accumulatorTruncation(float pLo, float pHi, float pInputScale,
                              const std::vector<TruncatedChannel>& pChannels, bool pHasBias);

/// The range of an output of pBits bits, scale pScale and zero point pZero
/// where its entry records none: the codes' ends, in single precision.
void codeRange(int32_t pBits, float pScale, int32_t pZero, float& pLo, float& pHi);

} // namespace t3
} // namespace qelv

#endif
