//===- EltwiseCodes.h - Operation codes and broadcasts of the stage -------===//
//
// The vocabulary every generation's element-wise stage shares: the operation
// codes an operand set-up takes, the ALU codes of the stage (add 2, min 1,
// max 0, div 3, sub 4 on V2 and T3) and how a second operand broadcasts
// against the output.
//
//     uint8_t mode = qelv::getBroadcastMode(a, b, y, -1, false);
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_ELTWISECODES_H
#define QELV_EMIT_ELTWISECODES_H

#include <cstdint>

namespace onnc {
class Tensor;
}

namespace qelv {

/// Operation codes of the element-wise stage.
enum EltwiseOp : uint8_t {
  kOpAdd = 0,
  kOpMin = 1,
  kOpMax = 2,
  kOpMul = 3,
  kOpDiv = 4,
  kOpSub = 9,
};

/// How an operand broadcasts against the output.
enum BroadcastMode : uint8_t {
  kBroadcastLayer = 0,   ///< one value for the whole tensor
  kBroadcastChannel = 1, ///< one value per channel
  kBroadcastFull = 2,    ///< a full-size operand
  kBroadcastPixel = 3,   ///< one value per pixel, broadcast over channels
  kBroadcastNone = 255,
};

/// ALU codes of the stage.
const int kAluMax = 0;
const int kAluMin = 1;
const int kAluAdd = 2;
const int kAluDiv = 3;
const int kAluSub = 4;

/// The ALU code of an operation code; -1 for one without.
int aluCodeOf(uint8_t pOp);

/// How b (or the smaller operand) broadcasts against the output: pHint 0
/// asks for one value, 1 for one per channel (unless an operand has one
/// element), -1 for the classification of the shapes. pPixelWhenApart: when
/// neither operand has the output's size, b is one value per pixel if its
/// original leading dimensions are all 1 (otherwise such a pair cannot be
/// streamed).
uint8_t getBroadcastMode(const onnc::Tensor* pA, const onnc::Tensor* pB, const onnc::Tensor* pOut,
                         int32_t pHint, bool pPixelWhenApart);

} // namespace qelv

#endif
