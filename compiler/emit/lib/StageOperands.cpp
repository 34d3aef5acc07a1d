//===- StageOperands.cpp - Cube, requantisation and operands of the stage -===//
#include <qelv/emit/EltwiseStageConfigurator.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Fatal.h>
#include <qelv/Float16.h>
#include <qelv/Logging.h>
#include <qelv/OperatorTests.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/TensorFacts.h>

#include <cstdlib>

namespace qelv {

static uint32_t aluField(uint8_t pOp) { return static_cast<uint32_t>(aluCodeOf(pOp)); }

// The last fields are written when the configurator goes out of scope, so the task is complete
// only after that. Emit its commands or copy it only once the configurator is gone.
EltwiseStageConfigurator::~EltwiseStageConfigurator() {
  // The T3 and T4 tasks have no 0x501C bit 0 or 0x5028 bit 0, so the stage
  // is always closed here.
  task->setReg5008Bits0_1(1);
  task->setReg5004Bits1_1(1);
  task->setReg5004Bits2_1(1);
  task->setReg5004Bits3_1(1);
}

// A stage counts as free only if neither its own bit nor a higher one is set. With only bit 9 set,
// stage 4 is refused and stage 10 is free, so operands have to be placed in rising stage order.
// The bound of 32 keeps the shift within the mask.
bool EltwiseStageConfigurator::stageFree(int pStage) const {
  return pStage < 32 && (task->opEnableMask >> pStage) == 0;
}

bool EltwiseStageConfigurator::cubeDefined() const { return (task->opEnableMask >> 1) & 1u; }

// ------------------------------------------------------------------ cube

void EltwiseStageConfigurator::setCubeSize(const onnc::Tensor* pT, int32_t pChannels) {
  QELVRegisterTask& t = *task;
  // In the RNN layout channels, height and width are dimensions 2, 3 and 4, otherwise 1, 2 and 3.
  // A pChannels of 0 means the tensor's own count.
  const bool rnn = usesRnnLayout(*pT);
  const size_t base = rnn ? 2 : 1;
  const int64_t channels = pChannels ? pChannels : dimOr1(pT, base);
  const int64_t height = dimOr1(pT, base + 1);
  const int64_t width = rnn ? dimOr1(pT, 4) : dimOr1(pT, 3);
  // The overrides cubeWidth and cubeHeight reach only the plane and surface computed from them;
  // the size fields below keep the tensor's own width and height.
  const int64_t w = cubeWidth ? cubeWidth : width;
  const int64_t h = cubeHeight ? cubeHeight : height;
  const int64_t f = pT->surfaceCount > 0 ? pT->surfaceCount : 1;
  const QELVPrecisionInfo p = precisionOf(*ctx, pT);
  const int64_t atomElems = (ctx->atom_bits / 8) / ((p.bits + 7) / 8);
  const int64_t plane = w * h;
  // Each surface is aligned before it is multiplied by the count f. A 5 x 5 plane with an
  // alignment of 4 gives 28, or 56 for two surfaces; planes below 2 are not rounded.
  const int64_t surface = plane < 2 ? plane * f : alignUp(plane, ctx->surface_align) * f;

  t.setReg4004Bits1_1(1);
  t.setReg4004Bits2_1(1);
  t.setReg4004Bits3_1(1);
  // A tensor wider than the cube fields is moved in tiles whose routine
  // writes each tile's cube over this one; the copies for the read block
  // take the same values, not the fields' (which hold only their bits).
  const uint32_t wField = static_cast<uint32_t>(width * f - 1), hField = static_cast<uint32_t>(height - 1);
  const uint32_t cField = static_cast<uint32_t>(alignUp(channels, atomElems) - 1);
  t.setReg4030Bits0_13(wField);
  t.setReg4034Bits0_13(hField);
  t.setReg403CBits0_13(cField);
  t.setReg405CBits0_13(static_cast<uint32_t>(width * f - 1));
  t.setReg405CBits16_13(static_cast<uint32_t>(height - 1));
  t.setReg400CBits7_2(15);
  // This field takes the real channel count, while cField is rounded up to the atom: 20 channels
  // with 16 elements to an atom give 19 here and 31 there.
  t.setReg403CBits16_13(static_cast<uint32_t>((cubeChannels ? cubeChannels : channels) - 1));
  t.setReg4024Bits3_29(static_cast<uint32_t>(surface));
  t.setReg400CBits0_1(1);
  t.setReg400CBits1_3(static_cast<uint32_t>(ctx->post_mode_default));
  t.setReg4010Bits0_2(static_cast<uint32_t>(p.stage_code));
  t.setReg4010Bits29_3(static_cast<uint32_t>(p.prec_code));
  const uint32_t lines = static_cast<uint32_t>(ctx->getCbufLineCount(false, -1, p));
  t.setReg4050Bits29_3(lines);
  t.setReg4058Bits0_4(lines);
  t.setReg4010Bits22_3(static_cast<uint32_t>(ctx->getPrecisionClass(p)));
  t.setReg4050Bits2_3(0);
  t.setReg4050Bits5_3(t.getReg4050Bits2_3());
  t.setReg4050Bits8_3(t.getReg4050Bits2_3());
  // Computed from the fields already set, so it has to follow both the surface stride and the
  // zeroing of 0x4050 bits 2-4.
  t.setReg40C0Bits3_29((t.getReg4050Bits2_3() + 1) * t.getReg4024Bits3_29());
  t.setReg5008Bits0_1(1);
  t.setReg500CBits0_13(wField);
  t.setReg5010Bits0_13(hField);
  t.setReg5014Bits0_13(cField);
  // The gap is what alignment added to the planes, 3 elements for the 5 x 5 plane with a surface
  // of 28. A model input is read with no gap.
  t.setReg504CBits3_29(isModelInput(pT) ? 0u : static_cast<uint32_t>(surface - plane * f));
  t.setReg5018TensorAddress(pT->getName(), inputOffset, 0, 0, 0);
  t.setReg5044Bits0_1(1);
  t.setReg5044Bits4_1(0);
  t.setReg5044Bits5_2(t.getReg4010Bits0_2());
  if (!ctx->isIntPrecision(p.stage_code)) {
    t.setReg4084Bits16_1(1);
    t.setReg5044Bits3_1(1);
  }
}

// The sizes are set only if the task has no cube yet, so a cube defined earlier survives. The two
// enable bits that setCubeSize sets for non-integer data are set here for every precision.
void EltwiseStageConfigurator::initCube(const onnc::Tensor* pT, int32_t pChannels) {
  QELVRegisterTask& t = *task;
  if (!cubeDefined())
    setCubeSize(pT, pChannels);
  t.setReg5034Bits1_1(0);
  t.setReg5044Bits18_3(4);
  t.setReg5044Bits21_3(4);
  t.setReg4084Bits16_1(1);
  t.setReg5044Bits3_1(1);
  t.setReg5044Bits13_2(15);
  t.setReg5044Bits15_3(static_cast<uint32_t>(precisionOf(*ctx, pT).prec_code));
  t.setReg5044Bits5_2(t.getReg4010Bits0_2());
  if (t.queryBlock5Enabled()) {
    t.setReg5004Bits1_1(1);
    t.setReg5004Bits2_1(1);
    t.setReg5004Bits3_1(1);
  }
}

int32_t EltwiseStageConfigurator::setRequantize(const onnc::Tensor* pIn, const onnc::Tensor* pOut,
                                           int32_t pChannels) {
  QELVRegisterTask& t = *task;
  // A mask above 3 means some stage beyond bits 0 and 1 is in use. Requantisation must therefore
  // come before any operand is added; otherwise it returns -1 and changes nothing.
  if (t.opEnableMask > 3)
    return -1;
  t.setReg4008Bits0_1(1);
  t.setReg4020TensorAddress(pOut->getName(), outputOffset, 0, 0, 0);
  setRequantizeStage(pIn, pOut);
  initCube(pIn, pChannels);
  // initCube skips the sizes when a cube is already defined, so this second call makes sure that
  // they are those of pIn.
  setCubeSize(pIn, pChannels);
  return 0;
}

// Returns 0 when no conversion is needed, 1 when it was set up and -1 when the zero point found no
// stage. With s_in = 0.5, z_in = 10, s_out = 0.25 and z_out = 5, the code 30 becomes (30 - 10) * 2
// + 5 = 45.
int32_t EltwiseStageConfigurator::setRequantizeStage(const onnc::Tensor* pIn, const onnc::Tensor* pOut) {
  QELVRegisterTask& t = *task;
  if (!pIn->quantized || !pOut->quantized || pIn->scale.empty() || pIn->zeroPoint.empty() ||
      pOut->scale.empty() || pOut->zeroPoint.empty())
    return 0;
  const float sIn = pIn->scale[0], sOut = pOut->scale[0];
  const int32_t zIn = pIn->zeroPoint[0], zOut = pOut->zeroPoint[0];
  if (zIn == zOut && sameScale(sIn, sOut))
    return 0;
  // (x - z_in) through block 1's ALU, then s_in / s_out and z_out in the
  // output conversion.
  std::vector<int32_t> negated;
  // The stage adds its operand, so the zero points are negated to get x - z_in.
  for (int32_t z : pIn->zeroPoint)
    negated.push_back(-z);
  std::unique_ptr<onnc::Tensor> zp = makeConstTensor(negated);
  zp->quantized = true;
  const int32_t placed = addOperand(pIn, zp.get(), nullptr, 4, 9, 13, kOpAdd, 1);
  int16_t m;
  int32_t sh;
  floatToFixed16(m, sh, sIn / sOut);
  t.setReg4088Bits31_1(0);
  t.setReg4080Bits0_32(static_cast<uint32_t>(zOut));
  // The multiplier is narrowed to 16 unsigned bits first, so that a negative one does not spread
  // its sign over the upper half of the word.
  t.setReg4084Bits0_16(static_cast<uint16_t>(m));
  t.setReg4088Bits0_12(static_cast<uint32_t>(sh));
  return placed == 0 ? 1 : -1;
}

// ------------------------------------------------------------------ broadcast

uint8_t EltwiseStageConfigurator::getBroadcastMode(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                              const onnc::Tensor* pOut, int32_t pHint) const {
  // On T3 and T4 an operand of neither operand's size that holds one value
  // per pixel is streamed over the channels.
  return qelv::getBroadcastMode(pA, pB, pOut, pHint, true);
}

// ------------------------------------------------------------------ operands

int32_t EltwiseStageConfigurator::addOperand(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                        const onnc::Tensor* pOut, int pBlock1, int pBlock2, int pBlock3,
                                        uint8_t pOp, int32_t pHint) {
  QELVRegisterTask& t = *task;
  // The operand goes to the first offered stage that is free, block 1 before block 2 before block
  // 3, and a stage number of 0 means that the block is not offered. With the stages 4, 9 and 13
  // and bit 4 already set, it goes to 9. The choice is final: if the chosen block cannot take the
  // mode, the result is -1 and no later block is tried.
  const uint8_t mode = getBroadcastMode(pA, pB, pOut, pHint);
  int32_t result = 0;
  const bool streamable = mode == kBroadcastLayer || mode == kBroadcastChannel || mode == kBroadcastNone;
  if (mode == kBroadcastPixel && pA->kind() != onnc::Value::kFloat16) {
    fatal(1, "Not support non-fp16 channel by pixel mode");
  }
  if (mode != kBroadcastPixel && pBlock1 != 0 && stageFree(pBlock1) && streamable) {
    if (pBlock1 == 4) {
      if (mode == kBroadcastLayer) {
        t.setReg4040Bits7_1(0);
        t.setReg4018Bits0_32(firstWord(pB));
      } else if (mode == kBroadcastChannel) {
        t.setReg4040Bits7_1(1);
        // The flag is added with OR because the multiplier of the same block sets 4 in this field;
        // overwriting it would switch off the other's stream. Both use the address at 0x5020.
        t.setReg501CBits1_3(t.getReg501CBits1_3() | 1u);
        t.setReg5020TensorAddress(pB->getName(), operandOffset, 0, 0, 0);
      } else {
        result = -1;
      }
      if (result == 0) {
        t.setReg4040Bits6_1(0);
        t.setReg4040Bits19_3(aluField(pOp));
      }
    } else if (pBlock1 == 5) {
      result = setBlock1MulOperand(pA, pB, pOut, pOp, mode);
    } else if (pBlock1 != 6) {
      result = -1;
    }
    if (pBlock1 >= 4 && pBlock1 <= 6)
      t.setReg4040Bits0_1(0);
  } else if (mode != kBroadcastPixel && pBlock2 != 0 && stageFree(pBlock2) && streamable) {
    if (pBlock2 == 9)
      result = setBlock2AluOperand(pA, pB, pOut, pOp, mode);
    else if (pBlock2 == 8)
      result = setBlock2MulOperand(pA, pB, pOut, pOp, mode);
    else if (pBlock2 != 10)
      result = -1;
    if (pBlock2 >= 8 && pBlock2 <= 10)
      t.setReg4060Bits0_1(0);
  } else {
    // With no free stage this returns before any field is written. A -1 from a chosen block
    // instead still runs through the writes at the end.
    if (pBlock3 == 0 || !stageFree(pBlock3))
      return -1;
    if (pBlock3 == 13)
      result = setBlock3Operand(pA, pB, pOut, pOp, mode);
    else if (pBlock3 != 12 && pBlock3 != 14)
      result = -1;
    if (pBlock3 >= 12 && pBlock3 <= 14)
      t.setReg4070Bits0_1(0);
  }
  t.setReg4008Bits0_1(1);
  if (pOut)
    t.setReg4020TensorAddress(pOut->getName(), outputOffset, 0, 0, 0);
  return result;
}

// One routine serves both blocks, with pFirst choosing the registers. The constant may be float or
// float16, and int16 in block 1 only. Its encoding follows the feature pA, not the constant: for a
// float16 feature 1.5 is stored as the half pattern 0x3E00, for int8 and int16 as a 16-bit
// multiplier with a shift.
int32_t EltwiseStageConfigurator::setBlockMul(bool pFirst, const onnc::Tensor* pA, const onnc::Tensor* pB,
                                         uint8_t pMode) {
  QELVRegisterTask& t = *task;
  if (pMode == kBroadcastLayer) {
    const onnc::Value::Type kind = pB->kind();
    const bool takes = kind == onnc::Value::kFloat || kind == onnc::Value::kFloat16 ||
                       (pFirst && kind == onnc::Value::kInt16);
    if (!takes) {
      QELV_LOG_E("Meet unsupported second tensor dtype for per-layer mul");
      return -1;
    }
    const float v = firstValue(pB);
    uint32_t value = 0;
    int32_t shift = 0;
    if (pA->kind() == onnc::Value::kFloat16) {
      value = floatToHalfBits(v);
    } else if (pA->kind() == onnc::Value::kInt8 || pA->kind() == onnc::Value::kInt16) {
      int16_t m;
      floatToFixed16(m, shift, v);
      value = static_cast<uint16_t>(m);
    } else {
      QELV_LOG_E("Meet unsupported first tensor dtype for per-layer mul");
      return -1;
    }
    const bool fixed = pA->kind() != onnc::Value::kFloat16;
    if (pFirst) {
      t.setReg4050Bits0_1_t3(0);
      // The shift goes into two fields, which must stay equal. A float16 feature has no shift and
      // leaves both as they were.
      if (fixed) {
        t.setReg4040Bits9_6(static_cast<uint32_t>(shift));
        t.setReg4054Bits24_6(static_cast<uint32_t>(shift));
      }
      t.setReg4048Bits16_16(value);
    } else {
      t.setReg4068Bits0_1(0);
      if (fixed) {
        t.setReg4068Bits8_6(static_cast<uint32_t>(shift));
        t.setReg4010Bits10_6(static_cast<uint32_t>(shift));
      }
      t.setReg4068Bits16_16(value);
    }
  } else if (pMode == kBroadcastChannel) {
    if (pFirst) {
      t.setReg4050Bits0_1_t3(1);
      t.setReg501CBits1_3(t.getReg501CBits1_3() | 4u);
      t.setReg5020TensorAddress(pB->getName(), operandOffset, 0, 0, 0);
    } else {
      t.setReg4068Bits0_1(1);
      t.setReg5028Bits1_3(t.getReg5028Bits1_3() | 4u);
      t.setReg502CTensorAddress(pB->getName(), operandOffset, 0, 0, 0);
    }
  } else {
    return -1;
  }
  // Reached only once the operand has been accepted; the refusals above return before this bit is
  // cleared.
  if (pFirst)
    t.setReg4050Bits1_1_t3(0);
  else
    t.setReg4060Bits4_1(0);
  return 0;
}

int32_t EltwiseStageConfigurator::setBlock1MulOperand(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                                 const onnc::Tensor*, uint8_t, uint8_t pMode) {
  return setBlockMul(true, pA, pB, pMode);
}

int32_t EltwiseStageConfigurator::setBlock2MulOperand(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                                 const onnc::Tensor*, uint8_t, uint8_t pMode) {
  return setBlockMul(false, pA, pB, pMode);
}

// A single value is written as the raw first word of pB with no conversion, so pB must already
// hold it in the encoding the feature needs. In channel mode OR keeps the multiplier's flag 4,
// since both read through 0x502C.
int32_t EltwiseStageConfigurator::setBlock2AluOperand(const onnc::Tensor*, const onnc::Tensor* pB,
                                                 const onnc::Tensor*, uint8_t pOp, uint8_t pMode) {
  QELVRegisterTask& t = *task;
  if (pMode == kBroadcastLayer) {
    t.setReg4060Bits8_1(0);
    t.setReg4064Bits0_32(firstWord(pB));
  } else if (pMode == kBroadcastChannel) {
    t.setReg4060Bits8_1(1);
    t.setReg5028Bits1_3(t.getReg5028Bits1_3() | 1u);
    t.setReg502CTensorAddress(pB->getName(), operandOffset, 0, 0, 0);
  } else {
    return -1;
  }
  t.setReg4060Bits1_1(0);
  t.setReg4060Bits2_2(aluField(pOp));
  return 0;
}

// An ALU operand streamed by channel counts 2 and a multiplier 1, in units of 2 bytes, and the
// total is stored in 8-byte words minus 1. Both over 16 channels give 3 * 2 * 16 / 8 - 1 = 11;
// with neither streamed the result is -1. The channel count comes from the cube, so setCubeSize
// must have run.
int32_t EltwiseStageConfigurator::getOperandLineSize() const {
  const QELVRegisterTask& t = *task;
  const int32_t perChannel = static_cast<int32_t>(2 * t.getReg4040Bits7_1() + t.getReg4050Bits0_1_t3());
  return (perChannel * 2 * static_cast<int32_t>(t.getReg403CBits0_13() + 1)) / 8 - 1;
}


} // namespace qelv
