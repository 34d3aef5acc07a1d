//===- BiasRecords.cpp - Records a per-channel layer streams beside its bias -===//
//
// A per-channel integer layer streams more than its bias through read
// channel 1: the content field (0x501C bits 1 and up) says which of the
// stage-1 units take their operand from the stream, 1 the ALU (0x4040 bit 8;
// on T3 and T4 0x4040 bit 7), 2 the weight zero-point unit (0x4050 bit 0 on
// V2 and Lite; 0x4048 bit 0 on T3 and T4, whose per-layer value is 0x4054),
// 4 the multiplier (0x4048 bit 0 on V2 and Lite; 0x4050 bit 0 on T3 and T4).
// Each channel then takes 4 bytes for the ALU operand and 2 for each other
// unit, and the emitters place a tile's records at its first channel times
// the record size. Our record holds the fields in the order of those bits:
//
//   bytes 0-3  int32 bias, as the interpreter adds it
//   bytes 4-5  int16 -(weight zero point of the channel)      (bit 1)
//   bytes 6-7  int16 stage-1 multiplier                       (bit 2)
//
// (a field whose bit is clear takes no room; T3's per-channel depthwise
// tile, without the zero-point unit, reads 6 bytes a channel). The
// multiplier is the channel's weight scale relative to the largest, in
// units of 2^-14: the stage shifts right by 14 less the bias shift, and the
// output multiplier (0x4084) carries the largest scale, so every channel
// ends on the scale of the largest. The interpreter requantises with the
// same 16-bit value. The convolution engine's layers and the recurrent
// layers' gate projections share this record.
#include <qelv/emit/BiasRecords.h>
#include <qelv/emit/IntegerRules.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qelv {
namespace npu {

int biasRecordBytes(uint32_t pContent) {
  return 2 * (2 * static_cast<int>(pContent & 1u) + static_cast<int>((pContent >> 1) & 1u) +
              static_cast<int>((pContent >> 2) & 1u));
}

int16_t stageMultiplier(const onnc::Tensor& pWeight, int64_t pChannel) {
  const std::vector<float>& s = pWeight.scale;
  if (s.empty())
    return 0;
  const size_t c = static_cast<size_t>(pChannel);
  if (pWeight.qcoeff == 2)
    return static_cast<int16_t>(static_cast<int32_t>(s[c < s.size() ? c : 0]));
  if (c >= s.size())
    return 0;
  return channelFactor(s[c], *std::max_element(s.begin(), s.end()));
}

void writeBiasRecord(uint8_t* pOut, uint32_t pContent, int32_t pBias, const onnc::Tensor& pWeight,
                     int64_t pChannel) {
  uint8_t* r = pOut;
  if (pContent & 1u) {
    std::memcpy(r, &pBias, 4);
    r += 4;
  }
  if (pContent & 2u) {
    const std::vector<int32_t>& zw = pWeight.zeroPoint;
    const size_t c = static_cast<size_t>(pChannel);
    const int32_t z = zw.empty() ? 0 : zw[c < zw.size() ? c : 0];
    const int16_t v = static_cast<int16_t>(std::max(-32768, std::min(32767, -z)));
    std::memcpy(r, &v, 2);
    r += 2;
  }
  if (pContent & 4u) {
    const int16_t m = stageMultiplier(pWeight, pChannel);
    std::memcpy(r, &m, 2);
  }
}

} // namespace npu
} // namespace qelv
