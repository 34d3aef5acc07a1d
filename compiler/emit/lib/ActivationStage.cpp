//===- ActivationStage.cpp - Clamping activations in the post-processing pipe ===//
#include <qelv/emit/ActivationStage.h>

#include <qelv/emit/OperandConstants.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <onnc/Support/FatalError.h>
#include <qelv/Float16.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EltwiseScale.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/IntegerRules.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <cstring>

namespace qelv {

/// ALU code of an addition in the pipe (Lite and V2 alike).
static const uint32_t kAddCode = 2;

namespace {

typedef void (QELVRegisterTask::*Setter)(uint32_t);

/// The register operations of one post-processing stage.
struct StageOps {
  Setter bypass, reluBypass, upperOn, upperValue, mulBypass, mulShift, stageShift, mulSelect;
};

const StageOps s_Stages[3] = {
    {&QELVRegisterTask::setReg4040Bits0_1, &QELVRegisterTask::setReg4040Bits6_1_lite,
     &QELVRegisterTask::setReg4040Bits7_1_lite, &QELVRegisterTask::setReg404CBits0_32_lite,
     &QELVRegisterTask::setReg4040Bits4_1_lite, &QELVRegisterTask::setReg4048Bits8_6_lite,
     &QELVRegisterTask::setReg4010Bits4_6, &QELVRegisterTask::setReg4048Bits0_1_lite},
    {&QELVRegisterTask::setReg4060Bits0_1, &QELVRegisterTask::setReg4060Bits6_1,
     &QELVRegisterTask::setReg4060Bits7_1, &QELVRegisterTask::setReg406CBits0_32,
     &QELVRegisterTask::setReg4060Bits4_1, &QELVRegisterTask::setReg4068Bits8_6,
     &QELVRegisterTask::setReg4010Bits10_6, &QELVRegisterTask::setReg4068Bits0_1},
    {&QELVRegisterTask::setReg4070Bits0_1, &QELVRegisterTask::setReg4070Bits9_1,
     &QELVRegisterTask::setReg4070Bits10_1, &QELVRegisterTask::setReg407CBits0_32,
     &QELVRegisterTask::setReg4070Bits1_1, &QELVRegisterTask::setReg4078Bits22_10,
     &QELVRegisterTask::setReg4010Bits16_10, &QELVRegisterTask::setReg4070Bits6_1},
};

/// Whether pValue rounds to a 32-bit integer.
bool roundsToInt32(double pValue) { return pValue >= -2147483648.5 && pValue < 2147483647.5; }

/// The nearest integer (ties to even), held in the 32-bit range (a bound
/// is checked with roundsToInt32 before: a held one would be another bound).
int32_t rint32(double pValue) {
  if (std::isnan(pValue))
    return 0;
  if (!roundsToInt32(pValue))
    return pValue < 0.0 ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::nearbyint(pValue));
}

/// Whether every value from pUpper up leaves the integer output pY as its
/// largest code (the output conversion saturates there): an upper bound
/// from pUpper up clips nothing the conversion does not.
bool beyondLargestCode(const onnc::Tensor* pY, double pUpper) {
  if (pY == nullptr || pY->scale.empty() || !(scaleOf(pY) > 0.0f))
    return false;
  const double largest = pY->kind() == onnc::Value::kInt16 ? 32767.0 : 127.0;
  return pUpper / scaleOf(pY) + zeroPointOf(pY) >= largest - 0.5;
}

float largestScale(const std::vector<float>& pScales) {
  return pScales.empty() ? 1.0f : *std::max_element(pScales.begin(), pScales.end());
}

void setEightOperands(QELVRegisterTask& t, uint32_t pValue) {
  t.setReg4090Bits0_32(pValue);
  t.setReg4094Bits0_32(pValue);
  t.setReg4098Bits0_32(pValue);
  t.setReg409CBits0_32(pValue);
  t.setReg40A0Bits0_32(pValue);
  t.setReg40A4Bits0_32(pValue);
  t.setReg40A8Bits0_32(pValue);
  t.setReg40ACBits0_32(pValue);
}

/// The arithmetic unit of stage pStage (0-2) as an adder of pOperand.
void setAdder(QELVRegisterTask& t, int pStage, uint32_t pOperand) {
  switch (pStage) {
  case 0:
    t.setReg4040Bits0_1(0);
    t.setReg4040Bits1_1_lite(0);
    t.setReg4040Bits8_1(0);
    t.setReg4040Bits2_2(kAddCode);
    t.setReg4044Bits0_32_lite(pOperand);
    break;
  case 1:
    t.setReg4060Bits0_1(0);
    t.setReg4060Bits1_1(0);
    t.setReg4060Bits8_1(0);
    t.setReg4060Bits2_2(kAddCode);
    t.setReg4064Bits0_32(pOperand);
    break;
  default:
    t.setReg4070Bits0_1(0);
    t.setReg4070Bits1_1(0);
    t.setReg4070Bits2_1(0);
    t.setReg4070Bits6_1(0);
    t.setReg4070Bits3_2(kAddCode);
    t.setReg4070Bits28_2(1);
    setEightOperands(t, pOperand);
    break;
  }
}

const onnc::ComputeOperator* producerOf(const onnc::Tensor* pTensor) {
  return dynamic_cast<const onnc::ComputeOperator*>(pTensor->getDefine());
}

/// Weight scale x input scale of the convolution producing X: the factor
/// from accumulator units to real values. Null when there is none.
bool accumulatorScale(const onnc::Tensor* pX, double& pScale, bool pDropCoefficient) {
  const onnc::ComputeOperator* producer = producerOf(pX);
  if (producer == nullptr || producer->getNumOfInputs() < 2)
    return false;
  const onnc::Tensor* x0 = static_cast<const onnc::Tensor*>(producer->getInput(0));
  const onnc::Tensor* w = static_cast<const onnc::Tensor*>(producer->getInput(1));
  double m = largestScale(w->scale);
  if (pDropCoefficient && w->qcoeff == 2 && !w->scale.empty()) {
    std::vector<float> scales(w->scale.begin(), w->scale.end() - (w->scale.size() > 1 ? 1 : 0));
    const int shift = static_cast<int>(w->scale.back());
    m = std::ldexp(static_cast<double>(largestScale(scales)), -shift);
  }
  pScale = m * scaleOf(x0);
  return true;
}

/// The bounds and slope of an activation as the stages take them.
struct StageArguments {
  float lower;       ///< the lower bound, 0 for none
  bool upper;        ///< an upper bound (one of 0 too)
  float range;       ///< upper minus lower bound, where there is one
  float slope;       ///< the scalar slope, 0 for none
  bool leaky;        ///< a slope, scalar or per channel
  bool scalarSlope;  ///< the slope is the scalar `slope`
};

/// An absent Clip bound is no bound: it is never turned into a number.
/// Only a Clip and a ThresholdedRelu have an upper bound pA, whatever its
/// value.
StageArguments stageArguments(const onnc::ComputeOperator& pOp, const onnc::Tensor* pSlope, float pA, float pB,
                              float pC) {
  StageArguments s;
  const bool noLower = pB <= -FLT_MAX;
  s.lower = noLower ? 0.0f : pB;
  s.upper = onnc::Clip::isKind(&pOp) ? pA < FLT_MAX : onnc::ThresholdedRelu::isKind(&pOp);
  s.range = s.upper ? pA - s.lower : 0.0f;
  s.slope = pC;
  if (pSlope && elementCount(*pSlope) == 1)
    s.slope = firstValue(pSlope);
  s.leaky = pSlope != nullptr || s.slope != 0.0f;
  s.scalarSlope = s.slope != 0.0f;
  return s;
}

/// The task's mode and data path: a stand-alone task reads its own tile
/// (the generation's data path), a task a convolution or element-wise
/// emitter filled only takes the activation's output over.
void writeDataPath(QELVTargetContext& pContext, QELVRegisterTask& t, const onnc::Tensor* x, const onnc::Tensor* y,
                   const ActivationTile& pTile, const ActivationGeneration& pGeneration, bool pFused, bool pConv,
                   int64_t pWidth, int64_t pHeight, int64_t& pTileWidth, int64_t& pTileHeight) {
  const int64_t channels = dimOr1(x, 1);
  pTileWidth = pTile.wExtent ? pTile.wExtent : std::min<int64_t>(pContext.tileWidth(), pWidth - pTile.wStart);
  pTileHeight = pTile.hExtent ? pTile.hExtent : std::min<int64_t>(pContext.tileHeight(), pHeight - pTile.hStart);
  const int64_t ct =
      pTile.cExtent ? pTile.cExtent : std::min<int64_t>(pContext.tileChannels(), channels - pTile.cStart);
  t.setReg4008Bits0_1(1);
  if (!pFused && !pConv) {
    pGeneration.dataPath(pContext, t, x, y, pTile, pTileWidth, pTileHeight, ct);
  } else {
    t.setReg4020TensorAddress(y->getName(), t.getReg4020Bits0_32());
  }
}

/// An int8 slope: stage 1 pre-scales by 2^k and stage 2 multiplies by the
/// slope (its scalar code, or the per-channel slope tensor). Returns k; the
/// powers of two of k that stage 1's multiplier cannot hold go to pExcess
/// (preScaleMultiplier).
int writeInt8Slope(QELVRegisterTask& t, const onnc::Tensor* pSlope, const StageArguments& pArgs,
                   const ActivationTile& pTile, bool pFused, int& pExcess) {
  const int k = slopePreScale(pArgs.scalarSlope, pArgs.slope, pArgs.scalarSlope ? 1.0f : scaleOf(pSlope));
  pExcess = 0;
  if (!pFused) {
    t.setReg4040Bits0_1(0);
    t.setReg4040Bits4_1_lite(0);
    t.setReg4048Bits8_6_lite(0);
    t.setReg4048Bits0_1_lite(0);
    t.setReg4048Bits16_16_lite(preScaleMultiplier(k, pExcess));
    t.setReg4010Bits4_6(k);
  } else {
    const int g = static_cast<int>(t.getReg4088Bits0_12());
    int u = static_cast<int>(t.getReg4010Bits4_6());
    int v = static_cast<int>(t.getReg4048Bits8_6_lite());
    if (t.getReg4040Bits4_1_lite() == 1) {
      t.setReg4040Bits0_1(0);
      t.setReg4040Bits4_1_lite(0);
      t.setReg4048Bits0_1_lite(0);
      t.setReg4048Bits16_16_lite(0x4000);
      u = v = 14;
    }
    const int shift = fusedPreScaleShift(k, g, v);
    t.setReg4048Bits8_6_lite(static_cast<uint32_t>(v - shift));
    t.setReg4010Bits4_6(static_cast<uint32_t>(k + u - shift));
    t.setReg4088Bits0_12(static_cast<uint32_t>(g + shift));
  }
  t.setReg4060Bits0_1(0);
  t.setReg4060Bits4_1(0);
  t.setReg4060Bits6_1(1);
  t.setReg4060Bits5_1(1);
  t.setReg4068Bits8_6(0);
  t.setReg4010Bits10_6(0);
  if (!pArgs.scalarSlope) {
    t.setReg4068Bits0_1(1);
    t.setReg5008Bits0_1(1);
    t.setReg5028Bits1_3(4);
    t.setReg502CTensorAddress(pSlope->getName(), static_cast<uint32_t>(2 * pTile.cStart));
  } else {
    t.setReg4068Bits0_1(0);
    // The slope every run takes (leakySlope, in kSlopeBits fractional bits)
    // at the pre-scale of 2^k: its mantissa is truncated, not rounded.
    t.setReg4068Bits16_16(static_cast<uint16_t>(leakySlope(pArgs.slope) >> (kSlopeBits - k)));
  }
  return k;
}

/// The slope as stage pStage's multiplier: the per-channel slope tensor or
/// the scalar slope as a float16.
void writeStageSlope(QELVRegisterTask& t, int pStage, const onnc::Tensor* pSlope, const StageArguments& pArgs,
                     const ActivationTile& pTile) {
  const StageOps& ops = s_Stages[pStage];
  if (pStage == 2)
    (t.*ops.mulBypass)(0);
  (t.*ops.reluBypass)(1);
  if (pStage == 0)
    t.setReg4040Bits5_1_lite(1);
  else if (pStage == 1)
    t.setReg4060Bits5_1(1);
  else {
    t.setReg4070Bits2_1(1);
    t.setReg4070Bits5_1(1);
  }
  (t.*ops.mulShift)(0);
  (t.*ops.stageShift)(0);
  (t.*ops.mulBypass)(0);
  if (!pArgs.scalarSlope) {
    (t.*ops.mulSelect)(1);
    if (pStage == 2)
      t.setReg4070Bits28_2(0);
    t.setReg5008Bits0_1(1);
    const uint32_t at = static_cast<uint32_t>(2 * pTile.cStart);
    if (pStage == 0) {
      t.setReg501CBits1_3(4);
      t.setReg5020TensorAddress(pSlope->getName(), at);
    } else if (pStage == 1) {
      t.setReg5028Bits1_3(4);
      t.setReg502CTensorAddress(pSlope->getName(), at);
    } else {
      t.setReg5034Bits30_2(0);
      t.setReg5034Bits2_1(1);
      t.setReg5040Bits3_29(1);
      t.setReg5038TensorAddress(pSlope->getName(), at);
    }
  } else {
    (t.*ops.mulSelect)(0);
    const uint32_t half = floatToHalfBits(pArgs.slope);
    if (pStage == 0)
      t.setReg4048Bits16_16_lite(half);
    else if (pStage == 1)
      t.setReg4068Bits16_16(half);
    else
      setEightOperands(t, half);
  }
}

/// The upper bound (the range above the lower bound) as stage pStage's
/// unit range: a float for float data, else on the grid of the input, or
/// of the accumulators of the convolution the activation is fused into.
/// An integer bound beyond 32 bits there is no bound where no value
/// reaches it (on the input's grid) or the output y saturates from it up
/// (the unit stays off); false where it would clip values the output holds.
bool writeStageUpperBound(QELVRegisterTask& t, int pStage, const onnc::Tensor* x, const onnc::Tensor* y,
                          const StageArguments& pArgs, bool pInt8, bool pConv) {
  const StageOps& ops = s_Stages[pStage];
  if (!pInt8) {
    (t.*ops.upperOn)(1);
    (t.*ops.upperValue)(floatBits(pArgs.range));
    return true;
  }
  double divisor = scaleOf(x);
  if (pConv) {
    const onnc::ComputeOperator* producer = producerOf(x);
    if (producer == nullptr || producer->getNumOfInputs() < 2) {
      QELV_LOG_E("Meet unsupported activation fuse!");
      (t.*ops.upperOn)(1);
      return true;
    }
    const onnc::Tensor* w = static_cast<const onnc::Tensor*>(producer->getInput(1));
    const onnc::Tensor* o = static_cast<const onnc::Tensor*>(producer->getOutput(0));
    double acc = 0.0;
    accumulatorScale(x, acc, false);
    divisor = pStage < 2 && w->qcoeff == 2 ? scaleOf(o) : acc;
  }
  const double bound = pArgs.range / divisor;
  if (!roundsToInt32(bound)) {
    // On the input's own grid every value is one of its 8- or 16-bit codes.
    if (!pConv || beyondLargestCode(y, double(pArgs.lower) + pArgs.range)) {
      (t.*ops.upperOn)(0);
      return true;
    }
    QELV_LOG_W("the upper bound %g of %s is beyond the stage's 32 bits and within its output's codes",
               double(pArgs.lower) + pArgs.range, qelv::quoted(x->getName()).c_str());
    return false;
  }
  (t.*ops.upperOn)(1);
  (t.*ops.upperValue)(static_cast<uint32_t>(rint32(bound)));
  return true;
}

/// One free stage: the ReLU unit, its bound, a slope multiplier. False
/// when no stage is free.
bool writeFreeStage(QELVRegisterTask& t, const onnc::Tensor* x, const onnc::Tensor* y, const onnc::Tensor* pSlope,
                    const StageArguments& pArgs, const ActivationTile& pTile, bool pInt8, bool pConv, bool pFused) {
  const int stage = firstFreeStage(t, pFused);
  if (stage < 0)
    return false;
  const StageOps& ops = s_Stages[stage];
  (t.*ops.bypass)(0);
  (t.*ops.reluBypass)(0);
  if (pArgs.leaky)
    writeStageSlope(t, stage, pSlope, pArgs, pTile);
  return !pArgs.upper || writeStageUpperBound(t, stage, x, y, pArgs, pInt8, pConv);
}

/// The row gaps of the tile's last line.
void writeTileTail(QELVRegisterTask& t, const ActivationGeneration& pGeneration, int64_t pWidth,
                   int64_t pTileWidth, int64_t pTileHeight) {
  t.setReg504CBits3_29(
      static_cast<uint32_t>(int64_t(t.getReg4024Bits3_29()) - pWidth * (pTileHeight - 1) - pTileWidth));
  // A tile of one row skips no line: its gap is 0 (a gap past the 13-bit
  // field cannot be written).
  if (pGeneration.writesRowGap)
    t.setReg5048Bits19_13(pTileHeight == 1 ? 0u : static_cast<uint32_t>(pWidth - pTileWidth));
}

/// A stand-alone int8 task of an activation whose floor is 0 (a Relu, a
/// slope; a stand-alone Clip clips between codes): the input's zero point
/// taken away by stage 0's adder, the output's added back, and the output
/// requantisation (the slope's scale, or 2^-k after the pre-scale, taken
/// with the tensors' scales).
/// False, the reason logged, where the factor's shift is below 0 (a factor
/// of 2^15 or more: an output step far below the input's).
bool writeInt8Requantisation(QELVRegisterTask& t, const onnc::Tensor* x, const onnc::Tensor* y,
                             const onnc::Tensor* pSlope, const StageArguments& pArgs, int pPreScale, int pExcess) {
  const float sx = scaleOf(x), sy = scaleOf(y);
  setAdder(t, 0, static_cast<uint32_t>(-zeroPointOf(x)));
  t.setReg4080Bits0_32(static_cast<uint32_t>(zeroPointOf(y)));
  std::pair<int16_t, int32_t> fixed(1, 0);
  float factor = 1.0f;
  if (pArgs.leaky && !pArgs.scalarSlope)
    fixed = floatToFixed16(factor = std::ldexp(scaleOf(pSlope), pExcess) * sx / sy);
  else if (pArgs.leaky)
    fixed = floatToFixed16(factor = std::ldexp(1.0f, -pPreScale) * sx / sy);
  else if (sx != sy)
    fixed = floatToFixed16(factor = sx / sy);
  if (!outputShiftHolds(*y, factor, fixed.second))
    return false;
  t.setReg4084Bits0_16(static_cast<uint16_t>(fixed.first));
  t.setReg4088Bits0_12(static_cast<uint32_t>(fixed.second));
  return true;
}

/// A stand-alone int8 Clip: stage 1 takes the input's zero point away and
/// scales the steps by 2^fine, stage 2's adder moves them down by the lower
/// bound and its ReLU unit holds them between 0 and the bounds' distance,
/// stage 3's adder moves them back up, each bound at a value whose output is
/// that bound's own code, and the output conversion requantises them
/// (fineClip).
void writeInt8ClipBetweenCodes(QELVRegisterTask& t, const onnc::Tensor* x, const onnc::Tensor* y, float pLower,
                               float pUpper) {
  const FineClip c = fineClip(pLower, pUpper, scaleOf(x), zeroPointOf(x), scaleOf(y), zeroPointOf(y), false);
  setAdder(t, 0, static_cast<uint32_t>(-zeroPointOf(x)));
  if (c.fine > 0) {
    t.setReg4040Bits4_1_lite(0);
    t.setReg4048Bits0_1_lite(0);
    t.setReg4048Bits16_16_lite(static_cast<uint32_t>(1) << c.fine);
    t.setReg4048Bits8_6_lite(0);
    t.setReg4010Bits4_6(0);
  }
  // Both bounds lie within the input's values on that grid, so neither the
  // distance nor the moved values leave 32 bits.
  setAdder(t, 1, static_cast<uint32_t>(-c.lower));
  t.setReg4060Bits6_1(0);
  t.setReg4060Bits7_1(1);
  t.setReg406CBits0_32(static_cast<uint32_t>(c.upper - c.lower));
  setAdder(t, 2, static_cast<uint32_t>(c.lower));
  t.setReg4080Bits0_32(static_cast<uint32_t>(c.offset));
  t.setReg4084Bits0_16(static_cast<uint16_t>(c.mantissa));
  t.setReg4088Bits0_12(static_cast<uint32_t>(c.shift));
}

/// A fused int8 Clip's lower bound in the accumulator domain of the fused
/// producer (the input's own scale when the producer is no convolution):
/// stage 1 moves the values down by it and stage 2 back up.
/// False (nothing written) where a bound is beyond the stage's 32 bits.
bool writeFusedInt8Floor(QELVRegisterTask& t, const onnc::Tensor* x, const StageArguments& pArgs, bool pConv) {
  double acc = scaleOf(x);
  if (pConv)
    accumulatorScale(x, acc, true);
  const double inv = 1.0 / acc;
  if (!roundsToInt32(pArgs.range * inv) || !roundsToInt32(pArgs.lower * inv) || !roundsToInt32(-pArgs.lower * inv)) {
    QELV_LOG_W("the bounds %g and %g of %s are beyond the stage's 32 bits", double(pArgs.lower),
               double(pArgs.lower) + pArgs.range, qelv::quoted(x->getName()).c_str());
    return false;
  }
  t.setReg406CBits0_32(static_cast<uint32_t>(rint32(pArgs.range * inv)));
  t.setReg4060Bits1_1(0);
  t.setReg4060Bits2_2(kAddCode);
  t.setReg4060Bits8_1(0);
  t.setReg4064Bits0_32(static_cast<uint32_t>(rint32(-pArgs.lower * inv)));
  setAdder(t, 2, static_cast<uint32_t>(rint32(pArgs.lower * inv)));
  return true;
}

/// A float lower bound: the adders of the stages around the ReLU unit move
/// the values down by it and back up.
void writeFloatFloor(QELVRegisterTask& t, float pLower) {
  if (t.getReg4040Bits6_1_lite() == 0) {
    setAdder(t, 0, floatBits(-pLower));
    setAdder(t, 1, floatBits(pLower));
  } else if (t.getReg4060Bits6_1() == 0) {
    setAdder(t, 1, floatBits(-pLower));
    setAdder(t, 2, floatBits(pLower));
  } else {
    QELV_LOG_E("Not support this clip");
    throw onnc::FatalError("Not support this clip", 1, onnc::FatalError::Printed);
  }
}

} // namespace

int programActivation(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp, onnc::Tensor* pSlope,
                      const std::shared_ptr<QELVRegisterTask>& pTask, const ActivationTile& pTile, float pA,
                      float pB, float pC, const ActivationGeneration& pGeneration) {
  // A Clip takes the bounds it is given here: without either bound it
  // passes its values through, an upper bound alone has no floor.
  if (onnc::Clip::isKind(&pOp) ? !clipHasFloor(pB) && pA < FLT_MAX : activationFormRefusal(pOp) != nullptr)
    return -1;
  QELVRegisterTask& t = *pTask;
  const onnc::Tensor* x = static_cast<const onnc::Tensor*>(pOp.getInput(0));
  const onnc::Tensor* y = static_cast<const onnc::Tensor*>(pOp.getOutput(0));
  const bool fused = t.queryBlock5Enabled() || t.queryBlock1Enabled();
  StageArguments args = stageArguments(pOp, pSlope, pA, pB, pC);
  const int64_t height = dimOr1(x, 2), width = dimOr1(x, 3);
  const bool int8 = x->kind() == onnc::Value::kInt8;
  const bool conv = (t.opEnableMask >> 1) & 1u;
  int64_t wt, ht;
  writeDataPath(pContext, t, x, y, pTile, pGeneration, fused, conv, width, height, wt, ht);
  if (onnc::Clip::isKind(&pOp) && int8 && !fused && !conv) {
    writeInt8ClipBetweenCodes(t, x, y, pB, pA);
    writeTileTail(t, pGeneration, width, wt, ht);
    return 0;
  }
  int k = 0;      // the int8 slope pre-scale
  int excess = 0; // the powers of two of k that the output conversion takes
  if (int8 && args.leaky)
    k = writeInt8Slope(t, pSlope, args, pTile, fused, excess);
  else if (!writeFreeStage(t, x, y, pSlope, args, pTile, int8, conv, fused))
    return -1;

  writeTileTail(t, pGeneration, width, wt, ht);
  if (int8 && !fused)
    return writeInt8Requantisation(t, x, y, pSlope, args, k, excess) ? 0 : -1;
  else if (int8 && args.lower != 0.0f)
    return writeFusedInt8Floor(t, x, args, conv) ? 0 : -1;
  else if (args.lower != 0.0f)
    writeFloatFloor(t, args.lower);
  return 0;
}

int firstFreeStage(const QELVRegisterTask& pTask, bool pFused) {
  const uint32_t used = pTask.opEnableMask;
  if (used <= 0x3F && !pFused)
    return 0;
  if (used <= 0x3FF)
    return 1;
  if (used <= 0x3FFF)
    return 2;
  return -1;
}

int slopePreScale(bool pScalar, float pSlope, float pSlopeScale) {
  if (pScalar)
    return std::min(14, floatToFixed16(std::fabs(pSlope)).second);
  return rint32(std::log2(1.0 / pSlopeScale));
}

uint16_t preScaleMultiplier(int pPreScale, int& pExcess) {
  pExcess = std::max(0, pPreScale - 14);
  return static_cast<uint16_t>(1 << (pPreScale - pExcess));
}

int fusedPreScaleShift(int pPreScale, int pSumShift, int pStageShift) {
  return std::min({pPreScale, 36 - pSumShift, pStageShift});
}

namespace {

/// Whether a PRelu's slope is one value or one a channel of its input: the
/// slope's axes stand for the input's last ones (ONNX broadcasting), and
/// only the one standing for axis 1 may hold more than one value.
bool slopeIsOneAChannel(const onnc::ComputeOperator& pOp) {
  if (pOp.getNumOfInputs() < 2 || pOp.getInput(1) == nullptr)
    return true;
  const onnc::Tensor* x = static_cast<const onnc::Tensor*>(pOp.getInput(0));
  const onnc::Tensor* slope = static_cast<const onnc::Tensor*>(pOp.getInput(1));
  const int64_t rank = x != nullptr && !x->dims.empty() ? static_cast<int64_t>(x->dims.size()) : 4;
  const int64_t axes = static_cast<int64_t>(slope->dims.size());
  for (int64_t i = 0; i < axes; ++i)
    if (slope->dims[i] != 1 && rank - axes + i != 1)
      return false;
  return true;
}

} // namespace

const char* activationFormRefusal(const onnc::ComputeOperator& pOp) {
  if (onnc::PRelu::isKind(&pOp) && !slopeIsOneAChannel(pOp))
    return "the stage takes one slope a channel, and this PRelu's slope varies over the positions";
  if (onnc::ThresholdedRelu::isKind(&pOp))
    return "the stage's upper bound clamps at alpha where ThresholdedRelu gives 0 up to it";
  // An integer slope is a 16-bit multiplier after a pre-scale by 2^k, k >= 0.
  if (const auto* leaky = dynamic_cast<const onnc::LeakyRelu*>(&pOp))
    if (!(std::fabs(static_cast<float>(leaky->alpha.value())) < 32768.0f))
      return "the stage holds a LeakyRelu's slope only below 2^15 in magnitude";
  if (onnc::Clip::isKind(&pOp) && pOp.getNumOfInputs() > 0 && !clipHasFloor(activationBound(pOp, 1, -FLT_MAX)))
    return "a Clip without a lower bound has no floor for its bounds";
  return nullptr;
}

const char* standaloneActivationRefusal(const onnc::ComputeOperator& pOp) {
  if (const char* why = activationFormRefusal(pOp))
    return why;
  if (pOp.getNumOfInputs() == 0 || pOp.getNumOfOutputs() == 0)
    return nullptr;
  const onnc::Tensor* x = static_cast<const onnc::Tensor*>(pOp.getInput(0));
  const onnc::Tensor* y = static_cast<const onnc::Tensor*>(pOp.getOutput(0));
  if (x == nullptr || y == nullptr)
    return nullptr;
  if (x->kind() != onnc::Value::kInt16)
    return clipBetweenCodesRefusal(pOp);
  if (onnc::Clip::isKind(&pOp))
    return "an int16 task writes the bounds as floats beside the input's codes";
  auto zero = [](const onnc::Tensor* pT) { return pT->zeroPoint.empty() || pT->zeroPoint[0] == 0; };
  auto scale = [](const onnc::Tensor* pT) { return pT->scale.empty() ? 1.0f : pT->scale[0]; };
  if (!zero(x) || !zero(y) || scale(x) != scale(y))
    return "an int16 task takes neither the zero points nor the scales of its tensors";
  return nullptr;
}

const char* clipBetweenCodesRefusal(const onnc::ComputeOperator& pOp) {
  if (!onnc::Clip::isKind(&pOp) || pOp.getNumOfInputs() == 0 || pOp.getNumOfOutputs() == 0)
    return nullptr;
  const onnc::Tensor* x = static_cast<const onnc::Tensor*>(pOp.getInput(0));
  const onnc::Tensor* y = static_cast<const onnc::Tensor*>(pOp.getOutput(0));
  if (x == nullptr || y == nullptr || (x->kind() != onnc::Value::kInt8 && x->kind() != onnc::Value::kInt16) ||
      x->scale.empty() || y->scale.empty() || !(scaleOf(x) > 0.0f) || !(scaleOf(y) > 0.0f))
    return nullptr;
  const FineClip c = fineClip(activationBound(pOp, 1, -FLT_MAX), activationBound(pOp, 2, FLT_MAX), scaleOf(x),
                              zeroPointOf(x), scaleOf(y), zeroPointOf(y), x->kind() == onnc::Value::kInt16);
  if (!c.exact)
    return "one input step moves the output past a bound's own code, which the stage cannot clamp at";
  return nullptr;
}

float activationBound(const onnc::ComputeOperator& pOp, unsigned pInput, float pDefault) {
  if (pOp.getNumOfInputs() <= pInput)
    return pDefault;
  const onnc::Tensor* bound = static_cast<const onnc::Tensor*>(pOp.getInput(pInput));
  if (bound == nullptr || bound->getName().empty() || dataCount(bound) == 0)
    return pDefault;
  return firstValue(bound);
}

bool preparePReluSlope(QELVTargetContext& pContext, onnc::Tensor& pSlope, int pInputKind) {
  const size_t n = dataCount(&pSlope);
  if (pSlope.kind() != onnc::Value::kFloat || !isConstTensor(pSlope) || elementCount(pSlope) <= 1 ||
      n == 0)
    return false;
  std::vector<float> values(n);
  std::memcpy(values.data(), pSlope.data->bytes(), n * sizeof(float));
  QELVTensor& buffer = *pSlope.data;
  if (pInputKind == onnc::Value::kFloat16) {
    std::vector<uint16_t> half(n);
    for (size_t i = 0; i < n; ++i)
      half[i] = floatToHalfBits(values[i]);
    buffer.resize(n * 2);
    std::memcpy(buffer.bytes(), half.data(), n * 2);
    pSlope.setKind(onnc::Value::kFloat16);
  } else if (pInputKind == onnc::Value::kInt8) {
    float largest = 0.0f;
    for (float v : values)
      largest = std::max(largest, std::fabs(v));
    const float scale = preluSlopeGrid(largest);
    std::vector<int16_t> quantised(n);
    for (size_t i = 0; i < n; ++i)
      quantised[i] = preluSlopeCode(values[i], scale);
    buffer.resize(n * 2);
    std::memcpy(buffer.bytes(), quantised.data(), n * 2);
    pSlope.setKind(onnc::Value::kInt16);
    pSlope.scale = {scale};
    pSlope.zeroPoint = {0};
    pSlope.dtype = "int16";
    pSlope.qmethod = "layer";
    pSlope.quantized = true;
  } else {
    QELV_LOG_E("Meet unsupported tensor dtype in mul");
    logUnsupportedConstant(pSlope, pInputKind, "int8 and float16");
    return false;
  }
  buffer.elemType = static_cast<uint8_t>(pSlope.kind());
  buffer.name = pSlope.getName();
  buffer.dims.assign(pSlope.dims.begin(), pSlope.dims.end());
  buffer.scales = pSlope.scale;
  buffer.zeroPoints = pSlope.zeroPoint;
  pContext.addTensor(pSlope.getName(), copyOfRecord(buffer));
  return true;
}

} // namespace qelv
