//===- EltwiseStage.cpp - Cube, region and operands of the Lite pipe ------===//
#include <qelv/emit/lite/EltwiseConfigurator.h>

#include <onnc/IR/Compute/Tensor.h>
#include <onnc/Support/FatalError.h>
#include <qelv/Float16.h>
#include <qelv/Logging.h>
#include <qelv/OperatorTests.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EltwiseCodes.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>

namespace qelv {
namespace lite {

// kOpMul has no entry and so yields -1. The multiplier paths write no ALU code at all, so a caller
// must pick the unit by operation before using this number as a field value.
int aluCode(uint8_t pOp) {
  switch (pOp) {
  case kOpAdd: return 2;
  case kOpMin: return 1;
  case kOpMax: return 0;
  case kOpDiv: return 3;
  default: return -1;
  }
}

/// The 2-bit field form of an ALU code (an operation without one, -1, is
/// no value of the field).
static uint32_t aluField(uint8_t pOp) { return static_cast<uint32_t>(aluCode(pOp)); }

// Each field is read and written back with the value it already holds, so the strides left by
// setCubeSize, setupEltwise or configureStage3Alu stay numerically the same.
void keepOperandStrides(const TaskPtr& pTask) {
  pTask->setReg504CBits3_29(pTask->getReg504CBits3_29());
  pTask->setReg5048Bits19_13(pTask->getReg5048Bits19_13());
}

// The last register writes happen when the configurator goes out of scope, because only then is it
// known which operand streams were switched on. The object must therefore be destroyed while the
// task can still take writes.
EltwiseConfigurator::~EltwiseConfigurator() {
  if (!task)
    return;
  QELVRegisterTask& t = *task;
  // Bit 0 of these three registers is an off switch: the operand methods clear it to 0 when they
  // stream an operand. With all three still at 1 no operand is streamed and the fields below stay
  // untouched.
  if (t.getReg501CBits0_1() == 1 && t.getReg5028Bits0_1() == 1 && t.getReg5034Bits0_1() == 1)
    return;
  t.setReg5008Bits0_1(1);
  t.setReg5004Bits1_1(1);
  t.setReg5004Bits2_1(1);
  t.setReg5004Bits3_1(1);
}

// True only when neither this unit's bit nor any higher one is set, so units must be claimed in
// ascending order. With a mask of 0x20 (bit 5), kind 4 is refused because 0x20 >> 4 is 2, while
// kind 6 is still free.
bool EltwiseConfigurator::unitFree(int pKind) const { return (task->opEnableMask >> pKind) == 0; }

// When this bit is set, initCube and setupEltwise leave the cube size and the main input address
// alone.
bool EltwiseConfigurator::fedByBlock1() const { return (task->opEnableMask >> 1) & 1u; }

// ------------------------------------------------------------------ cube

namespace {

/// Width, height and channels of a tensor (recurrent layout: dims 4, 3, 2).
struct Cube {
  // A dimension of 1 is neutral in the size products and becomes 0 in the fields, which store size
  // minus one.
  int64_t w = 1, h = 1, c = 1;
};

Cube cubeOf(const onnc::Tensor* pTensor) {
  Cube cube;
  if (usesRnnLayout(*pTensor)) {
    cube.w = dimOr1(pTensor, 4);
    cube.h = dimOr1(pTensor, 3);
    cube.c = dimOr1(pTensor, 2);
  } else {
    cube.w = dimOr1(pTensor, 3);
    cube.h = dimOr1(pTensor, 2);
    cube.c = dimOr1(pTensor, 1);
  }
  return cube;
}

/// Elements of one atom for elements of pBytes bytes (8, 4, 2 on Lite).
int32_t atomGroup(const QELVTargetContext& pContext, int32_t pBytes) {
  // With a 64-bit atom this gives 8 / 2 = 4 elements for two-byte data. A byte size of 0 gives 1,
  // which avoids the division and makes a later alignUp to the group harmless.
  return pBytes > 0 ? (pContext.atom_bits / 8) / pBytes : 1;
}

} // namespace

// A nonzero pChannels replaces the tensor's channel count. The three overrides do not reach the
// cube fields: width and height change the surface stride and the gap after it, and the channel
// override changes only the unaligned count in the upper half of 403C.
void EltwiseConfigurator::setCubeSize(const onnc::Tensor* pTensor, int32_t pChannels) {
  QELVRegisterTask& t = *task;
  Cube cube = cubeOf(pTensor);
  if (pChannels != 0)
    cube.c = pChannels;
  const int64_t w = widthOverride ? widthOverride : cube.w;
  const int64_t h = heightOverride ? heightOverride : cube.h;
  const int64_t c = channelOverride ? channelOverride : cube.c;
  const QELVPrecisionInfo info = precisionOf(*context, pTensor);
  const int32_t group = atomGroup(*context, info.bytes);

  t.setReg4004Bits1_1(1);
  t.setReg4004Bits2_1(1);
  t.setReg4004Bits3_1(1);
  // A tensor wider than the cube fields is moved in tiles whose routine
  // writes each tile's cube over this one; the copies for the read block
  // take the same values, not the fields' (which hold only their bits).
  const uint32_t wField = static_cast<uint32_t>(cube.w - 1), hField = static_cast<uint32_t>(cube.h - 1);
  // Cube fields hold size minus one, with channels rounded up to whole atoms. For 3 int8 channels
  // and a group of 8 this is 8 - 1 = 7, while the unaligned count written to the upper field below
  // is 3 - 1 = 2.
  const uint32_t cField = static_cast<uint32_t>(alignUp(cube.c, group) - 1);
  t.setReg4030Bits0_13(wField);
  t.setReg4034Bits0_13(hField);
  t.setReg403CBits0_13(cField);
  t.setReg403CBits16_13(static_cast<uint32_t>(c - 1));
  t.setReg4024Bits3_29(static_cast<uint32_t>(alignedSurface(*context, h * w)));
  t.setReg400CBits0_1(1);
  t.setReg400CBits1_3(static_cast<uint32_t>(context->post_mode_default));
  t.setReg4010Bits26_3(static_cast<uint32_t>(info.prec_code));
  t.setReg4010Bits0_2(static_cast<uint32_t>(info.stage_code));
  t.setReg4010Bits29_3(static_cast<uint32_t>(info.prec_code));
  // This field is cleared first because the next three lines read it back. With 0 in it, 40C0
  // becomes (0 + 1) times the surface in 4024, so 4024 must already be written too.
  t.setReg4050Bits2_3(0);
  t.setReg4050Bits5_3(t.getReg4050Bits2_3());
  t.setReg4050Bits8_3(t.getReg4050Bits2_3());
  t.setReg40C0Bits3_29((t.getReg4050Bits2_3() + 1) * t.getReg4024Bits3_29());
  t.setReg5008Bits0_1(1);
  t.setReg500CBits0_13(wField);
  t.setReg5010Bits0_13(hField);
  t.setReg5014Bits0_13(cField);
  // The gap is what alignment adds after the last pixel of a surface: a plane of 35 pixels aligned
  // to 40 leaves 5. A model input gets no gap.
  t.setReg504CBits3_29(isModelInput(pTensor) ? 0u
                                             : static_cast<uint32_t>(t.getReg4024Bits3_29() - h * w));
  t.setReg5018TensorAddress(pTensor->getName(), inputOffset, 0, 0, 0);
  t.setReg5044Bits0_1(1);
}

// The precision copies into 5044 are made even when the cube is skipped, so in that case 4010 must
// already hold the right codes from whoever set up the block in front.
void EltwiseConfigurator::initCube(const onnc::Tensor* pTensor, int32_t pChannels) {
  QELVRegisterTask& t = *task;
  if (!fedByBlock1())
    setCubeSize(pTensor, pChannels);
  t.setReg5044Bits15_3(t.getReg4010Bits26_3());
  t.setReg5044Bits5_2(t.getReg4010Bits0_2());
  if (t.queryBlock5Enabled()) {
    t.setReg5004Bits1_1(1);
    t.setReg5004Bits2_1(1);
    t.setReg5004Bits3_1(1);
  }
}

// This method both feeds addOperand and depends on it. It stores operandOffset, which the operand
// methods put into their addresses, yet its per-channel part at the end rewrites only streams
// whose off switch is already 0. It also reads 4050 as left by setCubeSize.
void EltwiseConfigurator::setupEltwise(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                       const onnc::Tensor* pOut, bool pKeepChannels,
                                       const Region& pRegion, int32_t pStream1, int32_t pStream2,
                                       int32_t pStream3) {
  QELVRegisterTask& t = *task;
  Region region = pRegion;
  setFullRegionIfEmpty(region, *pOut);
  // Entries 1 to 3 of the region are the channel, row and column where it starts; entries 5 to 7
  // are its extents, not its end positions.
  const int32_t cs = region[1], hs = region[2], ws = region[3];
  const int32_t ce = region[5], he = region[6], we = region[7];

  const QELVPrecisionInfo info = precisionOf(*context, pA);
  const int32_t bytes = info.bytes;
  const int32_t atom = context->atom_bits / 8;
  // Without a second operand the mode is only a placeholder, since the method returns before using
  // it.
  const uint8_t mode = pB ? getBroadcastMode(pA, pB, pOut, -1) : ElementWise;

  const bool rnnOut = usesRnnLayout(*pOut);
  const int64_t cOut = rnnOut ? dimOr1(pOut, 2) : dimOr1(pOut, 1);
  const int32_t alignedC = alignUp(cOut, atomGroup(*context, bytes));
  // With pKeepChannels the region is cut at the real channel count, otherwise at the padded one.
  // For 20 int8 channels in groups of 8 the limits are 20 and 24.
  const int64_t cUse = pKeepChannels ? cOut : alignedC;

  // Batches: an operand with fewer batches than the output is read again
  // for every group of output batches.
  const int64_t nOut = dimOr1(pOut, 0);
  // A recurrent output counts as rank 4 because its two leading dimensions are folded into one
  // below. A four-dimensional input can then still match it and supply its batch count.
  const size_t outRank = rnnOut ? 4 : pOut->dims.size();
  int64_t mA = 1;
  if (usesRnnLayout(*pA))
    mA = (rnnOut || pOut->dims.size() == 4) ? dimOr1(pA, 0) * dimOr1(pA, 1) : 1;
  else if (pA->dims.size() == outRank)
    mA = dimOr1(pA, 0);
  const int64_t mB = pB && pB->dims.size() == pOut->dims.size() ? dimOr1(pB, 0) : 1;
  // With 4 output batches and 2 operand batches, per is 2: output batches 0 and 1 read operand
  // batch 0, and 2 and 3 read batch 1. An operand with more batches than the output gives per = 0
  // and reads batch 0, without a division by zero.
  auto batchOf = [&](int64_t pCount) -> int64_t {
    const int64_t per = pCount > 0 ? nOut / pCount : 0;
    return per > 0 ? batchIndex / per : 0;
  };
  const int64_t batchA = batchOf(mA);
  const int64_t batchB = pB ? batchOf(mB) : 0;

  std::vector<int64_t> outDims = pOut->dims;
  if (rnnOut)
    foldDimsTo4d(outDims);
  const int64_t hOut = outDims.size() > 2 ? outDims[2] : 1;
  const int64_t wOut = outDims.size() > 3 ? outDims[3] : 1;
  const int64_t surface = alignedSurface(*context, hOut * wOut);
  // Four-byte elements are addressed in groups of 4, although atomGroup gives 2 for a 64-bit atom.
  // addressGroup in Frame.cpp makes the same distinction.
  const int64_t c2 = bytes == 4 ? 4 : atomGroup(*context, bytes);
  // The first term moves inside a surface, the second skips whole channels. For int8 with c2 = 8,
  // a start at channel 8, row 1, column 2, an output width of 10 and a surface of 40, the offset
  // is 8 * (2 + 10) + 8 * 40 = 416 bytes.
  const int64_t regionOffset = bytes * (c2 * (ws + hs * wOut) + cs * surface);
  const int64_t batchStride = static_cast<int64_t>(alignedC) * surface * bytes;

  if (!fedByBlock1()) {
    // The region may reach past the last channel, so its extent is limited to what remains.
    // Starting at 16 with an extent of 8, a limit of 20 leaves 4 channels and a limit of 24 leaves
    // 8; the cube field is 7 in both cases, the unaligned field 3 or 7.
    const int64_t cr = std::min<int64_t>(cUse - cs, ce);
    t.setReg4030Bits0_13(static_cast<uint32_t>(we - 1));
    t.setReg4034Bits0_13(static_cast<uint32_t>(he - 1));
    t.setReg403CBits0_13(static_cast<uint32_t>(alignUp(cr, atomGroup(*context, bytes)) - 1));
    t.setReg403CBits16_13(static_cast<uint32_t>(cr - 1));
    // The read block's copies are taken from the fields just written, so these lines must stay
    // after the three cube writes.
    t.setReg500CBits0_13(t.getReg4030Bits0_13());
    t.setReg5010Bits0_13(t.getReg4034Bits0_13());
    t.setReg5014Bits0_13(t.getReg403CBits0_13());
    t.setReg4024Bits3_29(static_cast<uint32_t>(surface));
    t.setReg40C0Bits3_29((t.getReg4050Bits2_3() + 1) * t.getReg4024Bits3_29());
    // The input is addressed by its own batch, which may repeat, and the output below by the
    // running batch index. Both use the output's batch stride and region offset.
    t.setReg5018TensorAddress(pA->getName(), static_cast<uint32_t>(batchA * batchStride + regionOffset),
                              0, 0, 0);
    t.setReg4020TensorAddress(pOut->getName(),
                              static_cast<uint32_t>(batchIndex * batchStride + regionOffset), 0, 0, 0);
  }
  // These two gaps let a region be walked inside the full plane. With an output width of 10, a
  // surface of 40 and a region of 2 rows by 4 columns, the surface gap is 40 - 10 - 4 = 26 and the
  // line gap is 10 - 4 = 6. They are written even when the cube is fed by the block in front, and
  // replace the gap from setCubeSize.
  t.setReg504CBits3_29(static_cast<uint32_t>(surface - (he - 1) * wOut - we));
  t.setReg5048Bits19_13(static_cast<uint32_t>(wOut - we));

  if (!pB)
    return;
  // The size of one operand batch comes from the constant's stored bytes. An operand without data
  // counts as 0 bytes, so its operandOffset stays 0 for every batch.
  const uint64_t bBytes = pB->data ? pB->data->size : 0;
  operandOffset = static_cast<uint32_t>((mB > 0 ? bBytes / static_cast<uint64_t>(mB) : 0) * batchB);
  if (mode == ElementWise) {
    t.setReg5038TensorAddress(pB->getName(), static_cast<uint32_t>(batchB * batchStride + regionOffset),
                              0, 0, 0);
    return;
  }
  // A per-layer operand is held in registers, so it has no address to move.
  if (mode != PerChannel)
    return;
  if (t.getReg5034Bits0_1() == 0 && pStream3 != 0)
    t.setReg5038TensorAddress(pB->getName(),
                              static_cast<uint32_t>(bytes * alignedC * batchB + bytes * cs), 0, 0, 0);
  // A streamed per-channel record is 4 bytes for an ALU operand and 2 for
  // a multiplier or third-unit operand, per channel.
  auto recordBytes = [](uint32_t pContent) -> int64_t {
    // Bit 0 is set by the ALU methods and bit 2 by the multiplier methods. A content of 1 gives 4
    // bytes, 4 gives 2, and 5, with both operands in one record, gives 6.
    return 2 * (2 * (pContent & 1u) + ((pContent >> 1) & 1u) + ((pContent >> 2) & 1u));
  };
  // This is the channel count already rounded up to atoms, read back from the cube field, so that
  // field must be valid even when this method did not write it.
  const int64_t channels = t.getReg403CBits0_13() + 1;
  if (t.getReg5028Bits0_1() == 0 && pStream2 != 0) {
    const int64_t p = recordBytes(t.getReg5028Bits1_3());
    // The length is in whole atoms minus one. With 6-byte records, 8 channels and an 8-byte atom,
    // 48 bytes give 48 / 8 - 1 = 5. It replaces the length the operand method computed for the
    // full cube.
    t.setReg5030Bits0_32(static_cast<uint32_t>(alignUp(p * channels, atom) / atom - 1));
    t.setReg502CTensorAddress(pB->getName(), static_cast<uint32_t>(alignedC * p * batchB + p * cs), 0,
                              0, 0);
  }
  // Stream 1 follows the same arithmetic with its own content bits and registers.
  if (t.getReg501CBits0_1() == 0 && pStream1 != 0) {
    const int64_t p = recordBytes(t.getReg501CBits1_3());
    t.setReg5024Bits0_32(static_cast<uint32_t>(alignUp(p * channels, atom) / atom - 1));
    t.setReg5020TensorAddress(pB->getName(), static_cast<uint32_t>(alignedC * p * batchB + p * cs), 0,
                              0, 0);
  }
}

// ------------------------------------------------------------------ operands

int32_t EltwiseConfigurator::getOperandLineSize() const {
  const QELVRegisterTask& t = *task;
  // This counts two-byte units per channel: two for an ALU operand, one for a multiplier, one for
  // the third term. The flags are read from the task, so a caller must set its own flag first. An
  // ALU operand alone over 16 channels gives 2 * 2 * 16 / 8 - 1 = 7, and with a multiplier 11.
  const int32_t perChannel = static_cast<int32_t>(2 * t.getReg4040Bits8_1() + t.getReg4048Bits0_1_lite() +
                                                  t.getReg4050Bits0_1());
  return (perChannel * 2 * static_cast<int32_t>(t.getReg403CBits0_13() + 1)) / 8 - 1;
}

/// The stage 2 twin of getOperandLineSize (no third term).
static int32_t stage2LineSize(const QELVRegisterTask& pTask) {
  // It relies on the same order as stage 1: the 4060 or 4068 flag must be set before the call, and
  // 403C must hold the cube's channels.
  const int32_t perChannel = static_cast<int32_t>(2 * pTask.getReg4060Bits8_1() + pTask.getReg4068Bits0_1());
  return (perChannel * 2 * static_cast<int32_t>(pTask.getReg403CBits0_13() + 1)) / 8 - 1;
}

uint8_t EltwiseConfigurator::getBroadcastMode(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                              const onnc::Tensor* pOut, int32_t pHint) const {
  return qelv::getBroadcastMode(pA, pB, pOut, pHint, false);
}

// The stages are tried in order and the first one offered and free takes the operand; a kind of 0
// means the stage is not offered. If that stage then refuses the operand, the result is -1 and no
// later stage is tried, so the caller must check it.
int32_t EltwiseConfigurator::addOperand(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                        const onnc::Tensor* pOut, int pKind1, int pKind2, int pKind3,
                                        uint8_t pOp, int32_t pHint) {
  QELVRegisterTask& t = *task;
  const uint8_t mode = getBroadcastMode(pA, pB, pOut, pHint);
  if (mode == ChannelByPixel && pA->kind() != onnc::Value::kFloat16) {
    QELV_LOG_E("Not support non-fp16 channel by pixel mode");
    onnc::fatalError("Not support non-fp16 channel by pixel mode");
  }
  // Stages 1 and 2 hold per-layer and per-channel operands only (an
  // unsupported form reads as -1 and is refused by the unit itself).
  const bool frontForm = mode != ChannelByPixel && static_cast<int8_t>(mode) <= 1;
  int32_t result = 0;
  // Once a higher unit is in use this test fails and the operand moves on to stage 2 or 3.
  if (frontForm && pKind1 != 0 && unitFree(pKind1)) {
    bool enable = true;
    switch (pKind1) {
    case 4:
      if (mode == PerLayer) {
        t.setReg4040Bits8_1(0);
        t.setReg4044Bits0_32_lite(firstWord(pB));
      } else if (mode == PerChannel) {
        t.setReg4040Bits8_1(1);
        t.setReg501CBits0_1(0);
        // The content bits are combined with OR so that a multiplier already on this stream keeps
        // its bit, and the line size below then covers both operands.
        t.setReg501CBits1_3(t.getReg501CBits1_3() | 1u);
        t.setReg5020TensorAddress(pB->getName(), operandOffset, 0, 0, 0);
        t.setReg5024Bits0_32(static_cast<uint32_t>(getOperandLineSize()));
      } else {
        result = -1;
      }
      if (result == 0) {
        t.setReg4040Bits1_1_lite(0);
        t.setReg4040Bits2_2(aluField(pOp));
      }
      break;
    case 5: result = configureStage1Mul(pA, pB, pOut, pOp, mode); break;
    // This unit takes no operand here; it is only switched on with its stage.
    case 6: break;
    default:
      result = -1;
      enable = false;
      break;
    }
    if (enable)
      t.setReg4040Bits0_1(0);
  } else if (frontForm && pKind2 != 0 && unitFree(pKind2)) {
    bool enable = true;
    switch (pKind2) {
    case 9: result = configureStage2Alu(pA, pB, pOut, pOp, mode); break;
    case 10: break;
    case 8: result = configureStage2Mul(pA, pB, pOut, pOp, mode); break;
    default:
      result = -1;
      enable = false;
      break;
    }
    if (enable)
      t.setReg4060Bits0_1(0);
  } else {
    // Nothing has been written to the task at this point, so an operand that finds no unit leaves
    // it unchanged.
    if (pKind3 == 0 || !unitFree(pKind3))
      return -1;
    bool enable = true;
    switch (pKind3) {
    case 13: result = configureStage3(pA, pB, pOut, pOp, mode); break;
    case 12:
    case 14: break;
    default:
      result = -1;
      enable = false;
      break;
    }
    if (enable)
      t.setReg4070Bits0_1(0);
  }
  // The output address is written again for each operand added, with outputOffset in place of the
  // batch and region offset from setupEltwise.
  t.setReg4008Bits0_1(1);
  if (pOut)
    t.setReg4020TensorAddress(pOut->getName(), outputOffset, 0, 0, 0);
  return result;
}

namespace {

/// Whether a per-layer multiplier operand can be read as a number.
bool isNumericOperand(const onnc::Tensor* pB, bool pAllowInt16) {
  const int kind = pB->kind();
  return kind == onnc::Value::kFloat || kind == onnc::Value::kFloat16 ||
         (pAllowInt16 && kind == onnc::Value::kInt16);
}

} // namespace

// The operand is either a constant in the 4048 register or a per-channel stream. The unit itself
// is switched on by the last write, which refused types and modes do not reach.
int32_t EltwiseConfigurator::configureStage1Mul(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                                const onnc::Tensor*, uint8_t, uint8_t pMode) {
  QELVRegisterTask& t = *task;
  if (pMode == PerLayer) {
    if (!isNumericOperand(pB, true)) {
      QELV_LOG_E("Meet unsupported second tensor dtype for per-layer mul");
      return -1;
    }
    const float value = firstValue(pB);
    t.setReg4048Bits0_1_lite(0);
    switch (pA->kind()) {
    case onnc::Value::kFloat16:
      // An int16 multiplier is a raw integer, which the half-float field cannot express, so this
      // pairing is refused.
      if (pB->kind() == onnc::Value::kInt16) {
        QELV_LOG_E("Unsupported: first tensor(float16) mul second tensor(int16) for per-layer mul");
        return -1;
      }
      t.setReg4048Bits16_16_lite(floatToHalfBits(value));
      break;
    case onnc::Value::kInt8:
    case onnc::Value::kInt16: {
      // An int16 multiplier is taken as it is, with no shift.
      const std::pair<int16_t, int32_t> fixed =
          pB->kind() == onnc::Value::kInt16
              ? std::make_pair(static_cast<int16_t>(firstHalfword(pB)), int32_t(0))
              : floatToFixed16(value);
      // The shift goes both into the multiplier's own register and into 4010, and the two must
      // agree. An int16 multiplier of 300 is stored as 300 with a shift of 0.
      t.setReg4048Bits8_6_lite(static_cast<uint32_t>(fixed.second));
      t.setReg4010Bits4_6(static_cast<uint32_t>(fixed.second));
      t.setReg4048Bits16_16_lite(static_cast<uint16_t>(fixed.first));
      break;
    }
    default: QELV_LOG_E("Meet unsupported first tensor dtype for per-layer mul"); return -1;
    }
  } else if (pMode == PerChannel) {
    t.setReg4048Bits0_1_lite(1);
    t.setReg501CBits0_1(0);
    t.setReg501CBits1_3(t.getReg501CBits1_3() | 4u);
    t.setReg5020TensorAddress(pB->getName(), operandOffset, 0, 0, 0);
    t.setReg5024Bits0_32(static_cast<uint32_t>(getOperandLineSize()));
  } else {
    return -1;
  }
  t.setReg4040Bits4_1_lite(0);
  return 0;
}

// This mirrors configureStage1Mul with the stage 2 registers and stream 2, but takes no int16
// constant, so each integer input goes through floatToFixed16. Its shift has a separate field in
// 4010 and does not disturb that of stage 1.
int32_t EltwiseConfigurator::configureStage2Mul(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                                const onnc::Tensor*, uint8_t, uint8_t pMode) {
  QELVRegisterTask& t = *task;
  if (pMode == PerLayer) {
    if (!isNumericOperand(pB, false)) {
      QELV_LOG_E("Meet unsupported second tensor dtype for per-layer mul");
      return -1;
    }
    const float value = firstValue(pB);
    t.setReg4068Bits0_1(0);
    switch (pA->kind()) {
    case onnc::Value::kFloat16: t.setReg4068Bits16_16(floatToHalfBits(value)); break;
    case onnc::Value::kInt8:
    case onnc::Value::kInt16: {
      const std::pair<int16_t, int32_t> fixed = floatToFixed16(value);
      t.setReg4068Bits8_6(static_cast<uint32_t>(fixed.second));
      t.setReg4010Bits10_6(static_cast<uint32_t>(fixed.second));
      t.setReg4068Bits16_16(static_cast<uint16_t>(fixed.first));
      break;
    }
    default: QELV_LOG_E("Meet unsupported first tensor dtype for per-layer mul"); return -1;
    }
  } else if (pMode == PerChannel) {
    t.setReg4068Bits0_1(1);
    t.setReg5028Bits0_1(0);
    t.setReg5028Bits1_3(t.getReg5028Bits1_3() | 4u);
    t.setReg502CTensorAddress(pB->getName(), operandOffset, 0, 0, 0);
    t.setReg5030Bits0_32(static_cast<uint32_t>(stage2LineSize(t)));
  } else {
    return -1;
  }
  t.setReg4060Bits4_1(0);
  return 0;
}

// A per-layer constant is copied as its raw first word with no type check or conversion, so it
// must already be in the form the unit computes in.
int32_t EltwiseConfigurator::configureStage2Alu(const onnc::Tensor*, const onnc::Tensor* pB,
                                                const onnc::Tensor*, uint8_t pOp, uint8_t pMode) {
  QELVRegisterTask& t = *task;
  if (pMode == PerLayer) {
    t.setReg4060Bits8_1(0);
    t.setReg4064Bits0_32(firstWord(pB));
  } else if (pMode == PerChannel) {
    t.setReg4060Bits8_1(1);
    t.setReg5028Bits0_1(0);
    t.setReg5028Bits1_3(t.getReg5028Bits1_3() | 1u);
    t.setReg502CTensorAddress(pB->getName(), operandOffset, 0, 0, 0);
    t.setReg5030Bits0_32(static_cast<uint32_t>(stage2LineSize(t)));
  } else {
    return -1;
  }
  t.setReg4060Bits1_1(0);
  t.setReg4060Bits2_2(aluField(pOp));
  return 0;
}

namespace {

/// The eight stage 3 value registers, all given one value.
void setStage3Values(QELVRegisterTask& pTask, uint32_t pValue) {
  pTask.setReg4090Bits0_32(pValue);
  pTask.setReg4094Bits0_32(pValue);
  pTask.setReg4098Bits0_32(pValue);
  pTask.setReg409CBits0_32(pValue);
  pTask.setReg40A0Bits0_32(pValue);
  pTask.setReg40A4Bits0_32(pValue);
  pTask.setReg40A8Bits0_32(pValue);
  pTask.setReg40ACBits0_32(pValue);
}

/// A stage 3 operand streamed through read channel 3: per channel (form 0)
/// or element-wise (form 1), with its line and surface fields.
void streamStage3Operand(QELVRegisterTask& pTask, const onnc::Tensor* pB, uint32_t pOffset, uint32_t pForm,
                         uint32_t pSizeFlag, int64_t pLines, int64_t pSurface) {
  // The form is written for both the unit and its read channel, so that the two sides agree on the
  // layout of the operand.
  pTask.setReg4070Bits6_1(1);
  pTask.setReg4070Bits28_2(pForm);
  pTask.setReg5034Bits0_1(0);
  pTask.setReg5034Bits30_2(pForm);
  pTask.setReg5034Bits2_1(pSizeFlag);
  pTask.setReg503CBits3_29(static_cast<uint32_t>(pLines));
  pTask.setReg5040Bits3_29(static_cast<uint32_t>(pSurface));
  pTask.setReg5038TensorAddress(pB->getName(), pOffset, 0, 0, 0);
}

} // namespace

// Multiplication is set up here and other operations go to configureStage3Alu. Both share the
// eight value registers and read channel 3, so the stage holds one operand at a time.
int32_t EltwiseConfigurator::configureStage3(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                             const onnc::Tensor* pOut, uint8_t pOp, uint8_t pMode) {
  if (pOp != kOpMul)
    return configureStage3Alu(pA, pB, pOut, pOp, pMode);
  QELVRegisterTask& t = *task;
  const uint32_t sizeFlag = pA->kind() == onnc::Value::kInt8 ? 0u : 1u;
  const int64_t hb = dimOr1(pB, 2), wb = dimOr1(pB, 3);
  const int64_t h = heightOverride ? heightOverride : hb;
  const int64_t w = widthOverride ? widthOverride : wb;
  switch (pMode) {
  case ChannelByPixel:
    t.setReg4070Bits6_1(0);
    t.setReg4070Bits28_2(2);
    t.setReg4070Bits8_1(1);
    t.setReg5034Bits0_1(0);
    t.setReg5034Bits30_2(2);
    // The size flag is fixed at 1 because addOperand admits this mode for float16 inputs only.
    t.setReg5034Bits2_1(1);
    t.setReg503CBits3_29(0);
    t.setReg5040Bits3_29(1);
    t.setReg5038TensorAddress(pB->getName(), operandOffset, 0, 0, 0);
    setStage3Values(t, 0x1000);
    break;
  case PerChannel: streamStage3Operand(t, pB, operandOffset, 0, sizeFlag, 0, 1); break;
  case ElementWise:
    // The line field uses the operand's own plane, while the surface follows the overrides. A 5 by
    // 7 operand gives a line field of 34 whatever the overrides are.
    streamStage3Operand(t, pB, operandOffset, 1, sizeFlag, hb * wb - 1, alignedSurface(*context, h * w));
    break;
  case PerLayer:
    t.setReg4070Bits6_1(0);
    // A multiplier constant is taken as 16 bits, whereas the ALU path takes a 32-bit word.
    setStage3Values(t, firstHalfword(pB));
    break;
  default: return -1;
  }
  // Bit 2 of 4070 tells the two uses of the unit apart: 1 here for multiplication, 0 in
  // configureStage3Alu, which also writes the operation code.
  t.setReg4070Bits1_1(0);
  t.setReg4070Bits2_1(1);
  return 0;
}

int32_t EltwiseConfigurator::configureStage3Alu(const onnc::Tensor* pA, const onnc::Tensor* pB,
                                                const onnc::Tensor*, uint8_t pOp, uint8_t pMode) {
  QELVRegisterTask& t = *task;
  const uint32_t sizeFlag = pA->kind() == onnc::Value::kInt8 ? 0u : 1u;
  switch (pMode) {
  case PerLayer:
    t.setReg4070Bits6_1(0);
    setStage3Values(t, firstWord(pB));
    break;
  case PerChannel: streamStage3Operand(t, pB, operandOffset, 0, sizeFlag, 0, 1); break;
  case ElementWise: {
    const int64_t hb = dimOr1(pB, 2), wb = dimOr1(pB, 3);
    const int64_t h = heightOverride ? heightOverride : hb;
    const int64_t w = widthOverride ? widthOverride : wb;
    const int64_t s = alignedSurface(*context, h * w);
    // Here the line field covers the aligned surface, and the gap written next skips the padding.
    // For 35 pixels aligned to 40 the line field is 39, the surface 40 and the gap 5. A later
    // setupEltwise call overwrites that gap.
    streamStage3Operand(t, pB, operandOffset, 1, sizeFlag, s - 1, s);
    t.setReg504CBits3_29(static_cast<uint32_t>(s - h * w));
    break;
  }
  default: return -1;
  }
  t.setReg4070Bits1_1(0);
  t.setReg4070Bits2_1(0);
  t.setReg4070Bits3_2(aluField(pOp));
  return 0;
}

} // namespace lite
} // namespace qelv
