//===- EltwiseStage.cpp - Cube, operands and region of the stage ----------===//
#include <qelv/emit/v2/EltwiseConfigurator.h>

#include "V2Common.h"

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Logging.h>
#include <qelv/OperatorTests.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cmath>

namespace qelv {
namespace v2 {

/// The 4-bit field form of an ALU code (-1 is all ones).
static uint32_t aluField(uint8_t pOp) { return static_cast<uint32_t>(aluCodeOf(pOp)) & 0xFu; }

// Destruction is the last configuration step: these four bits end up set whatever earlier calls
// wrote to them, so the task must still be valid when the configurator goes out of scope.
EltwiseConfigurator::~EltwiseConfigurator() {
  task->setReg5008Bits0_1(1);
  task->setReg5004Bits1_1(1);
  task->setReg5004Bits2_1(1);
  task->setReg5004Bits3_1(1);
}

// Bit 1 of the enable mask marks a convolution in the same task. initCube and setupEltwise test it
// before touching the cube fields.
bool EltwiseConfigurator::hasConv() const { return (task->opEnableMask >> 1) & 1u; }

// The shift keeps bit pKind and all higher bits, so a unit counts as free only if neither it nor
// any higher-numbered one is enabled. With mask 0x20, kind 6 is free (0x20 >> 6 is 0) but kind 4
// is not (0x20 >> 4 is 2). Units therefore have to be claimed in ascending order.
bool EltwiseConfigurator::unitFree(int pKind) const { return (task->opEnableMask >> pKind) == 0; }

// ------------------------------------------------------------------ cube

void EltwiseConfigurator::setCubeSize(const onnc::Tensor* pX, int32_t pChannels) {
  QELVRegisterTask& t = *task;
  const bool rnn = usesRnnLayout(*pX);
  // The recurrent layout has two leading batch dims, which moves channels, height and width one
  // index up.
  const size_t base = rnn ? 2 : 1;
  const int64_t channels = pChannels ? pChannels : dimOr1(pX, base);
  const int64_t height = dimOr1(pX, base + 1);
  const int64_t width = dimOr1(pX, base + 2);
  // The overrides reach the surface size, the unaligned channel field and the surface gap below.
  // The width and height fields, and the aligned channel count, stay with the tensor's own dims or
  // pChannels.
  const int64_t w = widthOverride ? widthOverride : width;
  const int64_t h = heightOverride ? heightOverride : height;
  const int64_t c = channelOverride ? channelOverride : channels;
  const QELVPrecisionInfo info = precisionOf(*context, pX);
  // Elements of this precision that fit one atom. If an atom is 16 bytes and an element 2, per is
  // 8 and 20 channels align to 24.
  const int64_t per = (context->atom_bits / 8) / info.bytes;
  const int64_t aligned = alignUp(channels, per);
  const int64_t surface = alignedSurface(*context, w * h);

  t.setReg4004Bits1_1(1);
  t.setReg4004Bits2_1(1);
  t.setReg4004Bits3_1(1);
  // A tensor wider than the cube fields is moved in tiles whose routine
  // writes each tile's cube over this one; the copies for the read block
  // take the same values, not the fields' (which hold only their bits).
  t.setReg4030Bits0_13(width - 1);
  // The size fields hold the extent minus one, so a height of 1 is written as 0.
  t.setReg4034Bits0_13(height - 1);
  t.setReg403CBits0_13(aligned - 1);
  t.setReg405CBits0_13(width - 1);
  t.setReg405CBits16_13(height - 1);
  t.setReg4058Bits0_13(aligned - 1);
  t.setReg400CBits7_2(15);
  t.setReg5044Bits13_2(15);
  // The upper field carries the unaligned count beside the aligned one in the lower field: with 20
  // channels aligned to 24, the fields get 19 and 23.
  t.setReg403CBits16_13(c - 1);
  t.setReg4024Bits3_29(surface);
  t.setReg400CBits0_1(1);
  t.setReg400CBits1_3(kConvertCode);
  t.setReg4010Bits26_3(info.prec_code);
  t.setReg4010Bits0_2(info.stage_code);
  t.setReg4010Bits29_3(info.prec_code);
  t.setReg4050Bits2_3(0);
  // The two sibling fields and the 40C0 stride are derived by reading registers back, so 4050 bits
  // 2..4 and the 4024 surface must be written first. With 0 in 4050 the stride equals one surface.
  t.setReg4050Bits5_3(t.getReg4050Bits2_3());
  t.setReg4050Bits8_3(t.getReg4050Bits2_3());
  t.setReg40C0Bits3_29(t.getReg4024Bits3_29() * (t.getReg4050Bits2_3() + 1));

  t.setReg5008Bits0_1(1);
  t.setReg500CBits0_13(static_cast<uint32_t>(width - 1));
  t.setReg5010Bits0_13(static_cast<uint32_t>(height - 1));
  t.setReg5014Bits0_13(static_cast<uint32_t>(aligned - 1));
  // Elements between the end of the w * h pixels and the next surface: 35 pixels aligned to 36
  // leave 1. A model input gets 0 instead.
  t.setReg504CBits3_29(isModelInput(pX) ? 0 : static_cast<uint32_t>(t.getReg4024Bits3_29() - w * h));
  t.setReg5018TensorAddress(pX->getName(), static_cast<uint32_t>(inputOffset));
  t.setReg5044Bits0_1(1);
  t.setReg5044Bits4_1(0);
  // The read block takes its precision codes from 4010, which keeps both blocks in agreement but
  // requires 4010 to be programmed before this point.
  t.setReg5044Bits15_3(t.getReg4010Bits26_3());
  t.setReg5044Bits5_2(t.getReg4010Bits0_2());
  if (!context->isIntPrecision(info.stage_code)) {
    t.setReg4084Bits16_1(1);
    t.setReg5044Bits3_1(1);
  }
}

void EltwiseConfigurator::initCube(const onnc::Tensor* pX, int32_t pChannels) {
  // With a convolution in the task the cube belongs to it, so the feature size is left alone; the
  // block 5 bits below are still set.
  if (!hasConv())
    setCubeSize(pX, pChannels);
  if (task->queryBlock5Enabled()) {
    task->setReg5004Bits1_1(1);
    task->setReg5004Bits2_1(1);
    task->setReg5004Bits3_1(1);
  }
}

// ------------------------------------------------------------------ broadcast

uint8_t EltwiseConfigurator::getBroadcastMode(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                              const onnc::Tensor* pY, int32_t pRequest) const {
  // The qualified name is needed because this member hides the namespace function of the same
  // name.
  return qelv::getBroadcastMode(pA, pB, pY, pRequest, false);
}

// ------------------------------------------------------------------ operands

int32_t EltwiseConfigurator::addOperand(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                        const onnc::Tensor* pY, int pK1, int pK2, int pK3,
                                        uint8_t pOp, int32_t pRequest) {
  QELVRegisterTask& t = *task;
  // One stage is chosen, in the order pK1, pK2, pK3; a kind of 0 or a busy unit passes to the
  // next. A full-size operand skips the first two stages. Once a stage is chosen, its failure is
  // returned and no later stage is tried.
  const uint8_t mode = getBroadcastMode(pA, pB, pY, pRequest);
  int32_t result = 0;
  if (pK1 != 0 && unitFree(pK1) && mode != kBroadcastFull) {
    if (pK1 == 5) {
      result = setStage1Mul(pA, pB, pY, pOp, mode);
    } else if (pK1 == 6) {
      // Kind 6 has no operand to program, so enabling the stage is enough; 10 in the second stage,
      // and 12 and 14 in the third, work the same way.
      result = 0;
    } else if (pK1 == 4) {
      // A per-layer operand is one value stored in a register. A per-channel operand is fetched
      // from memory at pB's address plus operandOffset.
      if (mode == kBroadcastLayer) {
        t.setReg4040Bits8_1(0);
        t.setReg4044Bits0_32_lite(firstWord(pB));
      } else if (mode == kBroadcastChannel) {
        t.setReg4040Bits8_1(1);
        // OR-ing keeps bits set earlier in the field, such as the 4 that setStageMul adds.
        // setupEltwise later reads the field to decide whether this address needs moving to a
        // region.
        t.setReg501CBits1_3(t.getReg501CBits1_3() | 1u);
        t.setReg5020TensorAddress(pB->getName(), static_cast<uint32_t>(operandOffset));
      } else {
        result = -1;
      }
      if (result == 0) {
        t.setReg4040Bits1_1_lite(0);
        t.setReg4040Bits2_2(aluField(pOp));
      }
    } else {
      result = -1;
    }
    if (pK1 == 4 || pK1 == 5 || pK1 == 6)
      t.setReg4040Bits0_1(0);
  } else if (pK2 != 0 && unitFree(pK2) && mode != kBroadcastFull) {
    // Mirrors the first stage on its own registers: 8 multiplies, 9 is the ALU, 10 has no operand.
    if (pK2 == 8) {
      result = setStage2Mul(pA, pB, pY, pOp, mode);
    } else if (pK2 == 10) {
      result = 0;
    } else if (pK2 == 9) {
      if (mode == kBroadcastLayer) {
        t.setReg4060Bits8_1(0);
        t.setReg4064Bits0_32(firstWord(pB));
      } else if (mode == kBroadcastChannel) {
        t.setReg4060Bits8_1(1);
        t.setReg5028Bits1_3(t.getReg5028Bits1_3() | 1u);
        t.setReg502CTensorAddress(pB->getName(), static_cast<uint32_t>(operandOffset));
      } else {
        result = -1;
      }
      if (result == 0) {
        t.setReg4060Bits1_1(0);
        t.setReg4060Bits2_2(aluField(pOp));
      }
    } else {
      result = -1;
    }
    if (pK2 == 8 || pK2 == 9 || pK2 == 10)
      t.setReg4060Bits0_1(0);
  } else {
    // Nothing has been written when no stage can take the operator. A -1 from within a chosen
    // stage is different: the writes after the branches still run, so the task is then partly
    // programmed.
    if (pK3 == 0 || !unitFree(pK3))
      return -1;
    if (pK3 == 12 || pK3 == 14)
      result = 0;
    else if (pK3 == 13)
      result = setStage3Operand(pA, pB, pY, pOp, mode);
    else
      result = -1;
    if (pK3 == 12 || pK3 == 13 || pK3 == 14)
      t.setReg4070Bits0_1(0);
  }
  t.setReg4008Bits0_1(1);
  if (pY)
    t.setReg4020TensorAddress(pY->getName(), static_cast<uint32_t>(outputOffset));
  return result;
}

int32_t EltwiseConfigurator::setStageMul(int pStage, const onnc::Tensor* pA, const onnc::Tensor* pB,
                                         uint8_t pMode) {
  // Serves both multiplier stages, which differ in their registers and in the int16 operand that
  // the first alone accepts. Every -1 is returned before a register is written.
  QELVRegisterTask& t = *task;
  const bool first = pStage == 1;
  if (pMode == kBroadcastLayer) {
    const auto bKind = pB->kind();
    if (bKind != onnc::Value::kFloat && bKind != onnc::Value::kFloat16 &&
        !(first && bKind == onnc::Value::kInt16)) {
      QELV_LOG_E("Meet unsupported second tensor dtype for per-layer mul");
      return -1;
    }
    const float value = firstValue(pB);
    uint32_t multiplier = 0, shift = 0;
    switch (pA->kind()) {
    case onnc::Value::kFloat16:
      if (bKind == onnc::Value::kInt16) {
        QELV_LOG_E("Unsupported: first tensor(float16) mul second tensor(int16) for per-layer mul");
        return -1;
      }
      // A float16 input takes the factor as half-precision bits and needs no shift, so the shift
      // fields below keep their contents.
      multiplier = floatToHalfBits(value);
      break;
    case onnc::Value::kInt8:
    case onnc::Value::kInt16: {
      if (bKind == onnc::Value::kInt16) {
        // An int16 factor is used as it is. The cast through uint16_t keeps the two's complement
        // pattern without sign-extending into the upper half: -2 becomes 0xFFFE.
        multiplier = static_cast<uint16_t>(static_cast<int16_t>(value));
        shift = 0;
      } else {
        // A float factor on integer data becomes a 16-bit multiplier and a shift.
        std::pair<int16_t, int32_t> fixed = floatToFixed16(value);
        multiplier = static_cast<uint16_t>(fixed.first);
        shift = static_cast<uint32_t>(fixed.second);
      }
      break;
    }
    default: QELV_LOG_E("Meet unsupported first tensor dtype for per-layer mul"); return -1;
    }
    if (first) {
      t.setReg4048Bits0_1_lite(0);
      if (pA->kind() != onnc::Value::kFloat16) {
        // The shift is stored twice, in the stage and in 4010, and the two have to match.
        t.setReg4048Bits8_6_lite(shift);
        t.setReg4010Bits4_6(shift);
      }
      t.setReg4048Bits16_16_lite(multiplier);
    } else {
      t.setReg4068Bits0_1(0);
      if (pA->kind() != onnc::Value::kFloat16) {
        t.setReg4068Bits8_6(shift);
        t.setReg4010Bits10_6(shift);
      }
      t.setReg4068Bits16_16(multiplier);
    }
  } else if (pMode == kBroadcastChannel) {
    // Per-channel factors are read from memory; this path neither checks pB's kind nor writes a
    // shift.
    if (first) {
      t.setReg4048Bits0_1_lite(1);
      t.setReg501CBits1_3(t.getReg501CBits1_3() | 4u);
      t.setReg5020TensorAddress(pB->getName(), static_cast<uint32_t>(operandOffset));
    } else {
      t.setReg4068Bits0_1(1);
      t.setReg5028Bits1_3(t.getReg5028Bits1_3() | 4u);
      t.setReg502CTensorAddress(pB->getName(), static_cast<uint32_t>(operandOffset));
    }
  } else {
    return -1;
  }
  if (first)
    t.setReg4040Bits4_1_lite(0);
  else
    t.setReg4060Bits4_1(0);
  return 0;
}

int32_t EltwiseConfigurator::setStage1Mul(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                          const onnc::Tensor*, uint8_t, uint8_t pMode) {
  return setStageMul(1, pA, pB, pMode);
}

int32_t EltwiseConfigurator::setStage2Mul(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                          const onnc::Tensor*, uint8_t, uint8_t pMode) {
  return setStageMul(2, pA, pB, pMode);
}

int32_t EltwiseConfigurator::setStage3(bool pMultiply, const onnc::Tensor* pB, uint8_t pOp,
                                       uint8_t pMode) {
  QELVRegisterTask& t = *task;
  const QELVPrecisionInfo info = precisionOf(*context, pB);
  // Size code from the operand's own bit width, not the input's: 8 bits give 1, 16 give 2, 32 give
  // 3.
  const uint32_t sz = static_cast<uint32_t>(std::log2(info.bits)) - 2;
  switch (pMode) {
  case kBroadcastChannel:
    t.setReg4070Bits6_1(1);
    t.setReg4070Bits28_2(0);
    t.setReg4070Bits22_2(sz);
    t.setReg5034Bits0_1(0);
    t.setReg5034Bits30_2(0);
    t.setReg5034Bits2_1(sz);
    t.setReg5040Bits3_29(1);
    t.setReg5038TensorAddress(pB->getName(), static_cast<uint32_t>(operandOffset));
    break;
  case kBroadcastLayer: {
    t.setReg4070Bits6_1(0);
    // A multiplication takes a halfword and an ALU operation a full word; the same value fills all
    // eight operand registers.
    const uint32_t v = pMultiply ? firstHalfword(pB) : firstWord(pB);
    t.setReg4090Bits0_32(v);
    t.setReg4094Bits0_32(v);
    t.setReg4098Bits0_32(v);
    t.setReg409CBits0_32(v);
    t.setReg40A0Bits0_32(v);
    t.setReg40A4Bits0_32(v);
    t.setReg40A8Bits0_32(v);
    t.setReg40ACBits0_32(v);
    break;
  }
  case kBroadcastFull: {
    const int64_t hb = heightOverride ? heightOverride : dimOr1(pB, 2);
    const int64_t wb = widthOverride ? widthOverride : dimOr1(pB, 3);
    const int64_t pixels = hb * wb;
    const int64_t surface = alignedSurface(*context, pixels);
    t.setReg4070Bits6_1(1);
    t.setReg4070Bits22_2(sz);
    t.setReg4070Bits28_2(1);
    t.setReg5034Bits0_1(0);
    t.setReg5034Bits30_2(1);
    t.setReg5034Bits2_1(sz);
    t.setReg5040Bits3_29(surface);
    t.setReg506CBits4_28(surface - pixels);
    // An ALU operation also replaces the main input's surface gap written by setCubeSize, so the
    // later of the two calls decides it.
    if (!pMultiply)
      t.setReg504CBits3_29(surface - pixels);
    t.setReg5038TensorAddress(pB->getName(), static_cast<uint32_t>(operandOffset));
    break;
  }
  default: return -1;
  }
  // Reached after a supported mode only; bit 2 selects multiplication, and the ALU code matters
  // just for the other case.
  t.setReg4070Bits1_1(0);
  t.setReg4070Bits2_1(pMultiply ? 1 : 0);
  if (!pMultiply)
    t.setReg4070Bits3_2(aluField(pOp));
  return 0;
}

int32_t EltwiseConfigurator::setStage3Operand(const onnc::Tensor*, const onnc::Tensor* pB,
                                              const onnc::Tensor*, uint8_t pOp, uint8_t pMode) {
  return setStage3(pOp == kOpMul, pB, pOp, pMode);
}

int32_t EltwiseConfigurator::setStage3Alu(const onnc::Tensor*, const onnc::Tensor* pB,
                                          const onnc::Tensor*, uint8_t pOp, uint8_t pMode) {
  // Stays on the ALU path whatever pOp is, unlike setStage3Operand, which multiplies for kOpMul.
  return setStage3(false, pB, pOp, pMode);
}

// ------------------------------------------------------------------ region

/// Batches of a tensor that lines up with the output: dims[0] (dims[0] x
/// dims[1] in the recurrent layout) when it has as many dims, else 1.
static int64_t batchesOf(const onnc::Tensor* pX, const onnc::Tensor* pY) {
  if (pX->dims.size() != pY->dims.size() || pX->dims.empty())
    return 1;
  if (usesRnnLayout(*pX) && pX->dims.size() >= 2)
    return pX->dims[0] * pX->dims[1];
  return pX->dims[0];
}

// Maps an output batch to the source batch it reads: with 8 output and 2 source batches, each
// source serves 4, so batch 5 reads item 1. The guard also prevents a division by zero. The output
// count should be a multiple of the source count.
static int64_t batchItem(int64_t pBatch, int64_t pOutBatches, int64_t pBatches) {
  if (pBatches <= 0 || pOutBatches < pBatches)
    return 0;
  return pBatch / (pOutBatches / pBatches);
}

void EltwiseConfigurator::setupEltwise(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                       const onnc::Tensor* pY, bool pAvailable,
                                       const Region& pRegion, int32_t pF1, int32_t pF2, int32_t pF3) {
  QELVRegisterTask& t = *task;
  const QELVPrecisionInfo info = precisionOf(*context, pA);
  const int64_t bytes = (info.bits + 7) / 8;
  const int64_t per = (context->atom_bits / 8) / bytes;
  const uint8_t mode = pB ? getBroadcastMode(pA, pB, pY, -1) : uint8_t(kBroadcastFull);
  const bool rnn = usesRnnLayout(*pY);
  const int64_t cout = dimOr1(pY, rnn ? 2 : 1);
  const int64_t aligned = alignUp(cout, per);
  // pAvailable stops the region at the real channels instead of the aligned ones. With 20
  // channels, per 8, c0 16 and ce 16, d is 4 rather than 8.
  const int64_t climit = pAvailable ? cout : aligned;

  std::vector<int64_t> ydims = pY->dims;
  if (rnn)
    foldDimsTo4d(ydims);
  // In the recurrent layout the batch count comes from pY's own two leading dims, not from the
  // folded copy.
  const int64_t ny = ydims.empty() ? 1 : (rnn && pY->dims.size() >= 2 ? pY->dims[0] * pY->dims[1]
                                                                       : ydims[0]);
  const int64_t ia = batchItem(batchIndex, ny, batchesOf(pA, pY));
  const int64_t nb = pB ? batchesOf(pB, pY) : 1;
  const int64_t ib = pB ? batchItem(batchIndex, ny, nb) : 0;

  const int64_t h = ydims.size() > 2 ? ydims[2] : 1;
  const int64_t w = ydims.size() > 3 ? ydims[3] : 1;
  const int64_t s = alignedSurface(*context, h * w);
  const int64_t e = per;
  // Entries 1 to 3 are the region's origin in channels, rows and columns; 5 to 7 are its extents.
  const int64_t c0 = pRegion[1], h0 = pRegion[2], w0 = pRegion[3];
  const int64_t ce = pRegion[5], he = pRegion[6], we = pRegion[7];
  // Byte offset of the region's origin within a batch. c0 must be a multiple of per, since c0 * s
  // counts whole surfaces. With bytes 2, per 8, s 64, w 8 and origin (8, 1, 2), r is 2 * (512 +
  // 80) = 1184.
  const int64_t r = bytes * (c0 * s + (h0 * w + w0) * e);
  const int64_t z = aligned * s * bytes;
  // Elements from the region's end in one surface to its start in the next: s 64, w 8, he 4 and we
  // 5 give 64 - 24 - 5 = 35.
  const int64_t line = s - w * (he - 1) - we;

  if (!hasConv()) {
    t.setReg4030Bits0_13(we - 1);
    t.setReg4034Bits0_13(he - 1);
    const int64_t d = std::min(ce, climit - c0);
    t.setReg403CBits0_13(alignUp(d, per) - 1);
    t.setReg405CBits0_13(we - 1);
    t.setReg405CBits16_13(he - 1);
    t.setReg4058Bits0_13(alignUp(d, per) - 1);
    t.setReg403CBits16_13(d - 1);
    // The read block copies the cube fields just written, so those writes must come first.
    t.setReg500CBits0_13(t.getReg4030Bits0_13());
    t.setReg5010Bits0_13(t.getReg4034Bits0_13());
    t.setReg5014Bits0_13(t.getReg403CBits0_13());
    t.setReg4024Bits3_29(s);
    t.setReg40C0Bits3_29(s * (t.getReg4050Bits2_3() + 1));
    t.setReg504CBits3_29(static_cast<uint32_t>(line));
    t.setReg5048Bits19_13(static_cast<uint32_t>(w - we));
    // pA is addressed with the output's batch size and offset, so it has to share the output's
    // layout; only its batch item may differ.
    t.setReg5018TensorAddress(pA->getName(), static_cast<uint32_t>(ia * z + r));
    t.setReg4020TensorAddress(pY->getName(), static_cast<uint32_t>(z * batchIndex + r));
  }
  if (!pB)
    return;

  const int64_t bBytes = pB->data && pB->data->npuByteSize > 0
                             ? pB->data->npuByteSize
                             : elementCount(*pB) * onnc::getElementSize(pB->kind());
  // Bytes of one operand batch times the item to read. The operand setters use this member when
  // they write pB's address.
  operandOffset = static_cast<int32_t>(bBytes / std::max<int64_t>(nb, 1) * ib);
  if (mode == kBroadcastFull) {
    bool pair = false;
    if (hasConv()) {
      const bool depthwise = t.getReg100CBits0_3() == 3;
      // Only a task with a convolution can need the paired read, where two kernel atoms are
      // handled together.
      pair = context->splitKernelAtoms(depthwise, info.bits, false, 0).first == 2;
    }
    if (pair) {
      const int64_t offset = r + ib * z;
      t.setReg5044Bits4_1(0);
      t.setReg5018TensorAddress(pB->getName(), static_cast<uint32_t>(offset));
      t.setReg5038TensorAddress(pB->getName(),
                                static_cast<uint32_t>(offset + s * (context->atom_bits / 8)));
      t.setReg506CBits4_28(static_cast<uint32_t>(line + s));
      t.setReg504CBits3_29(static_cast<uint32_t>(line + s));
      t.setReg5048Bits19_13(static_cast<uint32_t>(w - we));
      t.setReg5044Bits8_3(5);
      t.setReg400CBits31_1(0);
      t.setReg5034Bits16_2(0);
    } else {
      t.setReg5038TensorAddress(pB->getName(), static_cast<uint32_t>(ib * z + r));
      t.setReg506CBits4_28(static_cast<uint32_t>(line));
    }
    t.setReg5010Bits16_13(static_cast<uint32_t>(w - we));
  } else if (mode == kBroadcastChannel) {
    // Per-channel addresses move to the region's first channel and batch item. The register tests
    // find the stages that read from memory, so the operand setters must have run before. With
    // bytes 2, c0 8, aligned 24 and ib 1, the offset is 2 * (8 + 24) = 64.
    if (t.getReg5034Bits0_1() == 0 && pF3)
      t.setReg5038TensorAddress(pB->getName(), static_cast<uint32_t>(bytes * (c0 + aligned * ib)));
    const uint32_t m2 = t.getReg5028Bits1_3();
    if (m2 != 0 && pF2)
      t.setReg502CTensorAddress(pB->getName(),
                                static_cast<uint32_t>(2 * m2 * c0 + aligned * 2 * m2 * ib));
    const uint32_t m1 = t.getReg501CBits1_3();
    if (m1 != 0 && pF1)
      t.setReg5020TensorAddress(pB->getName(),
                                static_cast<uint32_t>(2 * m1 * c0 + aligned * 2 * m1 * ib));
  }
}

} // namespace v2
} // namespace qelv
