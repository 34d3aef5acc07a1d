//===- GroupTranspose.h - What one task of a C1HWC2 group transposes ------===//
//
// The data-movement task that turns one C1HWC2 channel group into channel
// planes (CHW or CWH) writes its positions in lines of K (8, or 16 for 8-bit
// lanes), counts the lines minus one in a field of a generation's width
// (0x4058 bits 16-26 on V2 and T3, 16 bits on T4) and the positions in the
// 16-bit element count of 0x400C bits 9-24. A group of other positions has
// no such task:
//
//     std::string why = qelv::groupTransposeRefusal(w * h, int8, 11);
//     if (!why.empty()) ... refuse the step, naming why
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_GROUPTRANSPOSE_H
#define QELV_EMIT_GROUPTRANSPOSE_H

#include <algorithm>
#include <cstdint>
#include <string>

namespace qelv {

/// Why one task cannot transpose a group of pPositions positions ("" when
/// it can): pLane for 8-bit lanes (lines of 16), pLineBits the width of the
/// generation's line-count field.
inline std::string groupTransposeRefusal(int64_t pPositions, bool pLane, unsigned pLineBits) {
  const int64_t k = pLane ? 16 : 8;
  if (pPositions < k || pPositions % k != 0)
    return "width*height(" + std::to_string(pPositions) + ") is not a multiple of " + std::to_string(k);
  if (pPositions > 0xffff || pPositions / k > (int64_t(1) << pLineBits))
    return "width*height(" + std::to_string(pPositions) + ") is above the " +
           std::to_string(std::min<int64_t>(0xffff, k << pLineBits) / k * k) + " positions of a task";
  return std::string();
}

} // namespace qelv

#endif
