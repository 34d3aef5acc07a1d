//===- StageActivation.cpp - Piecewise-linear activations on T3 and T4 ----===//
//
// Relu, PRelu, LeakyRelu and Clip run in the first free arithmetic
// sub-stage of the post-processing stage (ThresholdedRelu has no stage
// form: activationFormRefusal): a lower bound (the ReLU floor), an upper
// bound, or a negative slope (scalar or per channel).
// A standalone activation gives its own task the whole data cube; a fused
// one (after a convolution or an element-wise operation) only adds its
// sub-stage to the caller's task. The T3 and T4 tasks place the fields.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/StageActivation.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Float16.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/Logging.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/ActivationStage.h>
#include <qelv/emit/EltwiseScale.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/IntegerRules.h>
#include <qelv/emit/OperandConstants.h>
#include <qelv/emit/TaskFields.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/ConversionFields.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace qelv {

namespace {

/// The nearest integer (ties to even), held in the 32-bit range.
int32_t toInt32(double pValue) {
  if (std::isnan(pValue))
    return 0;
  const double r = std::nearbyint(pValue);
  if (r >= 2147483647.0)
    return std::numeric_limits<int32_t>::max();
  if (r <= -2147483648.0)
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

/// Truncated toward zero, held in the 32-bit range.
int32_t truncInt32(double pValue) {
  if (std::isnan(pValue))
    return 0;
  return toInt32(std::trunc(pValue));
}

int32_t shiftOf(float pValue) {
  int16_t m;
  int32_t s;
  floatToFixed16(m, s, pValue);
  return s;
}

typedef void (QELVRegisterTask::*BoundField)(uint32_t);

/// The bound fields of one arithmetic sub-stage (the T3 and T4 tasks place
/// them).
struct SubStage {
  BoundField upper[2];
  BoundField lower[2];
};

const SubStage kSubStages[3] = {
    {{&QELVRegisterTask::setReg401CBits0_32, &QELVRegisterTask::setReg40DCBits0_32},
     {&QELVRegisterTask::setReg404CBits0_32, &QELVRegisterTask::setReg40D8Bits0_32}},
    {{&QELVRegisterTask::setReg4028Bits0_32, &QELVRegisterTask::setReg40E4Bits0_32},
     {&QELVRegisterTask::setReg406CBits0_32_t3, &QELVRegisterTask::setReg40E0Bits0_32}},
    {{&QELVRegisterTask::setReg402CBits0_32, &QELVRegisterTask::setReg40ECBits0_32},
     {&QELVRegisterTask::setReg407CBits0_32_t3, &QELVRegisterTask::setReg40E8Bits0_32}},
};

void writeBound(QELVRegisterTask& pTask, const BoundField (&pFields)[2], uint32_t pValue) {
  for (BoundField field : pFields)
    (pTask.*field)(pValue);
}

void selectSubStage(QELVRegisterTask& t, int pStage) {
  if (pStage == 1)
    t.setReg4040Bits0_1(0);
  else if (pStage == 2)
    t.setReg4060Bits0_1(0);
  else
    t.setReg4070Bits0_1(0);
}

void negativeSlopeSetup(QELVRegisterTask& t, int pStage) {
  if (pStage == 1) {
    t.setReg4048Bits2_1(1);
    t.setReg4040Bits9_6(0);
    t.setReg4054Bits24_6(0);
    t.setReg4050Bits1_1_t3(0);
  } else if (pStage == 2) {
    t.setReg4060Bits5_1(1);
    t.setReg4068Bits8_6(0);
    t.setReg4010Bits10_6(0);
    t.setReg4060Bits4_1(0);
  } else {
    t.setReg4070Bits2_1(1);
    t.setReg4070Bits5_1(1);
    t.setReg4078Bits22_10(0);
    t.setReg4010Bits16_10(0);
  }
}

void scalarSlope(QELVRegisterTask& t, int pStage, uint32_t pHalf) {
  if (pStage == 1) {
    t.setReg4050Bits0_1_t3(0);
    t.setReg4048Bits16_16(pHalf);
  } else if (pStage == 2) {
    t.setReg4068Bits0_1(0);
    t.setReg4068Bits16_16(pHalf);
  } else {
    // T3 and T4 name the third stage's slope field apart; each task class
    // places only its own.
    t.setReg4090Bits0_32(pHalf);
    t.setReg4090Bits0_32_t4(pHalf);
  }
}

void perChannelSlope(QELVRegisterTask& t, int pStage, const onnc::Tensor& pSlope, uint32_t pOffset) {
  t.setReg5008Bits0_1(1);
  if (pStage == 1) {
    t.setReg4050Bits0_1_t3(1);
    t.setReg501CBits1_3(4);
    t.setReg5020TensorAddress(pSlope.getName(), pOffset, 0, 0, 0);
  } else if (pStage == 2) {
    t.setReg4068Bits0_1(1);
    t.setReg5028Bits1_3(4);
    t.setReg502CTensorAddress(pSlope.getName(), pOffset, 0, 0, 0);
  } else {
    t.setReg5034Bits30_2(0);
    t.setReg5034Bits2_1(1);
    t.setReg5040Bits3_29(1);
    t.setReg5038TensorAddress(pSlope.getName(), pOffset, 0, 0, 0);
  }
}

/// The standalone task's data cube, reader and destination (W x k wide).
void standaloneCube(QELVTargetContext& pContext, QELVRegisterTask& t, const onnc::Tensor& pX,
                    const onnc::Tensor& pY, int64_t pC, int64_t pH, int64_t pW, const QELVPrecisionInfo& pP) {
  for (const SubStage& stage : kSubStages) {
    writeBound(t, stage.upper, 0x7FFFFFFFu);
    writeBound(t, stage.lower, 0x80000000u);
  }
  const int64_t k = pX.surfaceCount > 0 ? pX.surfaceCount : 1;
  const int64_t atom = (pContext.atom_bits / 8) / pP.bytes;
  const int64_t plane = pW * pH;
  const int64_t surface = plane <= 1 ? plane : alignUp(plane, pContext.surface_align);
  t.setReg4030Bits0_13(static_cast<uint32_t>(pW * k - 1));
  t.setReg4034Bits0_13(static_cast<uint32_t>(pH - 1));
  t.setReg403CBits0_13(static_cast<uint32_t>(alignUp(pC, atom) - 1));
  t.setReg403CBits16_13(static_cast<uint32_t>(pC - 1));
  t.setReg4024Bits3_29(static_cast<uint32_t>(surface * k));
  t.setReg405CBits16_13(t.getReg4034Bits0_13());
  t.setReg405CBits0_13(t.getReg4030Bits0_13());
  setSurfaceFactor(t, 0);
  t.setReg400CBits0_1(1);
  t.setReg400CBits1_3(static_cast<uint32_t>(pContext.post_mode_default));
  t.setReg4010Bits0_2(static_cast<uint32_t>(pP.stage_code));
  t.setReg4010Bits29_3(static_cast<uint32_t>(pP.prec_code));
  uint32_t lines, cls;
  if (pP.prec_code == 6) {
    lines = 7;
    cls = 1;
  } else if (pP.prec_code == 0) {
    lines = 3;
    cls = 2;
  } else if (pP.prec_code >= 1 && pP.prec_code <= 3) {
    lines = 1;
    cls = 3;
  } else {
    lines = 0;
    cls = 4;
  }
  setLineBufferFields(t, lines, cls);
  t.setReg400CBits7_2(15);
  t.setReg5044Bits13_2(15);
  t.setReg5008Bits0_1(1);
  writeCubeAsRead(t);
  t.setReg5018TensorAddress(pX.getName(), 0, 0, 0, 0);
  t.setReg5044Bits0_1(1);
  t.setReg5044Bits15_3(static_cast<uint32_t>(pP.prec_code));
  t.setReg5044Bits5_2(t.getReg4010Bits0_2());
  enableConversionBlocks(t);
  t.setReg4020TensorAddress(pY.getName(), 0, 0, 0, 0);
}

const onnc::Tensor* operandOf(const onnc::ComputeOperator& pOp, unsigned pIndex) {
  return pOp.getNumOfInputs() > pIndex ? static_cast<const onnc::Tensor*>(pOp.getInput(pIndex)) : nullptr;
}

/// What an activation's sub-stages read of its tensors and slope.
struct StageInput {
  int64_t height;     ///< H of the input
  int64_t lineWidth;  ///< the width of a line the task reads (W, or W x k surfaces standalone)
  bool int8, int16;   ///< the input's element kind
  bool fused;         ///< the task is a producer's (block 5 or 1 enabled)
  float negative;     ///< the scalar slope (0: none)
  bool perChannel;    ///< the slope is a tensor of one value a channel
  bool leaky;         ///< a slope, scalar or per channel
  float slopeScale;   ///< the scale of the slope tensor (1 without one)
  float sIn, sOut;    ///< the tensors' scales
  int32_t zIn, zOut;  ///< and zero points
  const onnc::Tensor* output; ///< the activation's output
};

/// Steps 1-4: the stage enable, then the cube of a standalone task or the
/// destination of a task that already has one; the facts of step 5 (the
/// slope) and the tensors' grids.
StageInput writeCubeOrDestination(QELVTargetContext& pContext, QELVRegisterTask& t, const onnc::ComputeOperator& pOp,
                                  const onnc::Tensor* pSlope, float pNegativeSlope) {
  const onnc::Tensor& X = inputTensor(pOp, 0);
  const onnc::Tensor& Y = outputTensor(pOp);
  const std::vector<int64_t>& d = X.dims;
  const int64_t C = d.size() >= 2 ? d[1] : 1;
  const int64_t H = d.size() >= 3 ? d[2] : 1;
  const int64_t W = d.size() >= 4 ? d[3] : 1;
  StageInput in;
  in.height = H;
  in.int8 = X.kind() == onnc::Value::kInt8;
  in.int16 = X.kind() == onnc::Value::kInt16;
  t.setReg4008Bits0_1(1);
  in.fused = t.queryBlock5Enabled() || t.queryBlock1Enabled();
  if (in.fused || ((t.opEnableMask >> 1) & 1u)) {
    t.setReg4020TensorAddress(Y.getName(), t.getReg4020Bits0_32(), 0, 0, 0);
    in.lineWidth = W;
  } else {
    standaloneCube(pContext, t, X, Y, C, H, W, precisionOf(pContext, &X));
    in.lineWidth = W * (X.surfaceCount > 0 ? X.surfaceCount : 1);
  }
  in.negative = pNegativeSlope;
  in.perChannel = false;
  if (pSlope) {
    if (elementCount(*pSlope) == 1)
      in.negative = firstValue(pSlope);
    else
      in.perChannel = true;
  }
  in.leaky = pSlope != nullptr || in.negative != 0.0f;
  in.slopeScale = pSlope ? scaleOf(pSlope) : 1.0f;
  in.sIn = scaleOf(&X);
  in.sOut = scaleOf(&Y);
  in.zIn = zeroPointOf(&X);
  in.zOut = zeroPointOf(&Y);
  in.output = &Y;
  return in;
}

/// Step 9: the line gap, then a float or fused task's floor moved by the
/// lower bound, or a standalone integer task's requantisation from the
/// input's scale to the output's (pSlopeExcess: the powers of two of the
/// slope's scale that step 6 left to the output conversion).
/// kActivationFactorRefused, the reason logged, for a requantisation factor
/// of 2^15 or more, whose shift would be below 0.
int writeFloorAndRescale(QELVRegisterTask& t, const StageInput& pIn, float pLower, int32_t pSlopeExcess) {
  t.setReg504CBits3_29(static_cast<uint32_t>(t.getReg4024Bits3_29() - pIn.lineWidth * pIn.height));
  if ((!pIn.int8 && !pIn.int16) || pIn.fused) {
    if (pLower != 0.0f) {
      t.setReg4040Bits0_1(0);
      t.setReg4040Bits6_1(0);
      t.setReg4040Bits7_1(0);
      t.setReg4040Bits19_3(2);
      t.setReg4018Bits0_32(static_cast<uint32_t>(truncInt32(-static_cast<double>(pLower))));
      t.setReg4060Bits0_1(0);
      t.setReg4060Bits1_1(0);
      t.setReg4060Bits8_1(0);
      t.setReg4060Bits2_2(2);
      t.setReg4064Bits0_32(static_cast<uint32_t>(truncInt32(pLower)));
    }
    return 0;
  }
  t.setReg4040Bits0_1(0);
  t.setReg4040Bits6_1(0);
  t.setReg4040Bits7_1(0);
  t.setReg4040Bits19_3(2);
  // A standalone integer task's floor is 0 (a stand-alone Clip clips
  // between codes): the adder takes the input's zero point away and the
  // output's offset is its own zero point.
  t.setReg4018Bits0_32(static_cast<uint32_t>(-pIn.zIn));
  t.setReg4080Bits0_32(static_cast<uint32_t>(pIn.zOut));
  float factor;
  // Only the int8 programme pre-scales by 2^w (step 6); an int16 slope is
  // a float16 factor of its own.
  if (pIn.leaky && !pIn.perChannel && pIn.negative != 0.0f)
    factor = (pIn.int8 ? std::ldexp(1.0f, -std::min(shiftOf(std::fabs(pIn.negative)), 14)) : 1.0f) * pIn.sIn /
             pIn.sOut;
  else if (pIn.leaky)
    factor = std::ldexp(pIn.slopeScale, pSlopeExcess) * pIn.sIn / pIn.sOut;
  else if (pIn.sIn == pIn.sOut) {
    t.setReg4084Bits0_16(1);
    t.setReg4088Bits0_12(0);
    return 0;
  } else
    factor = pIn.sIn / pIn.sOut;
  int16_t m;
  int32_t sh;
  floatToFixed16(m, sh, factor);
  if (!outputShiftHolds(*pIn.output, factor, sh))
    return kActivationFactorRefused;
  t.setReg4084Bits0_16(static_cast<uint16_t>(m));
  t.setReg4088Bits0_12(static_cast<uint32_t>(sh));
  return 0;
}

/// A stand-alone integer Clip in block 1: the adder takes the input's zero
/// point away, the multiplier scales the steps by 2^fine, the bounds clamp
/// them on that grid at values whose outputs are the bounds' own codes, and
/// the output conversion requantises them (fineClip).
int writeClipBetweenCodes(QELVRegisterTask& t, const StageInput& pIn, float pLower, float pUpper) {
  t.setReg504CBits3_29(static_cast<uint32_t>(t.getReg4024Bits3_29() - pIn.lineWidth * pIn.height));
  const FineClip c = fineClip(pLower, pUpper, pIn.sIn, pIn.zIn, pIn.sOut, pIn.zOut, pIn.int16);
  selectSubStage(t, 1);
  t.setReg4040Bits6_1(0);
  t.setReg4040Bits7_1(0);
  t.setReg4040Bits19_3(2);
  t.setReg4018Bits0_32(static_cast<uint32_t>(-pIn.zIn));
  if (c.fine > 0) {
    t.setReg4050Bits1_1_t3(0);
    t.setReg4050Bits0_1_t3(0);
    t.setReg4048Bits16_16(static_cast<uint32_t>(1) << c.fine);
    t.setReg4040Bits9_6(0);
    t.setReg4054Bits24_6(0);
  }
  writeBound(t, kSubStages[0].lower, static_cast<uint32_t>(c.lower));
  writeBound(t, kSubStages[0].upper, static_cast<uint32_t>(c.upper));
  t.setReg4080Bits0_32(static_cast<uint32_t>(c.offset));
  t.setReg4084Bits0_16(static_cast<uint16_t>(c.mantissa));
  t.setReg4088Bits0_12(static_cast<uint32_t>(c.shift));
  return 0;
}

/// Step 6: a leaky activation of int8 data programmes sub-stages 1 and 2
/// itself. Returns the powers of two of the slope's scale that block 1's
/// multiplier of a standalone task cannot hold, for step 9.
int32_t writeInt8LeakySubStages(QELVRegisterTask& t, const StageInput& pIn, const onnc::Tensor* pSlope,
                                const OutputWindow& pWindow) {
  int slopeExcess = 0;
  const bool scalar = !pIn.perChannel && pIn.negative != 0.0f;
  const int32_t c = slopePreScale(scalar, pIn.negative, pIn.slopeScale);
  if (pIn.fused) {
    const int32_t a = static_cast<int32_t>(t.getReg4088Bits0_12());
    int32_t tt = static_cast<int32_t>(t.getReg4054Bits24_6());
    int32_t e = static_cast<int32_t>(t.getReg4040Bits9_6());
    if (t.getReg4050Bits1_1_t3() == 1) {
      t.setReg4040Bits0_1(0);
      t.setReg4050Bits1_1_t3(0);
      t.setReg4050Bits0_1_t3(0);
      t.setReg4048Bits16_16(0x4000);
      tt = e = 14;
    }
    const int32_t m = fusedPreScaleShift(c, a, e);
    t.setReg4040Bits9_6(static_cast<uint32_t>(e - m));
    t.setReg4054Bits24_6(static_cast<uint32_t>(tt + c - m));
    t.setReg4088Bits0_12(static_cast<uint32_t>(a + m));
  } else {
    t.setReg4040Bits0_1(0);
    t.setReg4050Bits1_1_t3(0);
    t.setReg4040Bits9_6(0);
    t.setReg4050Bits0_1_t3(0);
    // Block 1 scales every value by 2^c and the negative unit takes the
    // slope's code over 2^c; the output conversion takes the powers of two
    // beyond what block 1's multiplier holds.
    t.setReg4048Bits16_16(preScaleMultiplier(c, slopeExcess));
    t.setReg4054Bits24_6(static_cast<uint32_t>(c));
  }
  t.setReg4060Bits0_1(0);
  t.setReg4060Bits4_1(0);
  t.setReg4060Bits5_1(1);
  t.setReg4068Bits8_6(0);
  t.setReg4010Bits10_6(0);
  if (!pIn.perChannel) {
    const int32_t w = std::min(shiftOf(std::fabs(pIn.negative)), 14);
    t.setReg4068Bits0_1(0);
    // The slope every run takes (leakySlope, in kSlopeBits fractional bits)
    // at the pre-scale of 2^w: its mantissa is truncated, not rounded.
    t.setReg4068Bits16_16(static_cast<uint16_t>(leakySlope(pIn.negative) >> (kSlopeBits - w)));
  } else {
    t.setReg4068Bits0_1(1);
    t.setReg5008Bits0_1(1);
    t.setReg5028Bits1_3(4);
    t.setReg502CTensorAddress(pSlope->getName(), static_cast<uint32_t>(2 * pWindow.firstChannel), 0, 0, 0);
  }
  return slopeExcess;
}

/// Step 8: the upper bound of sub-stage pStage, a float, or on the grid
/// of the values the sub-stage receives: the accumulators of the input's
/// producer, or the input's steps (a stand-alone integer Clip has its own
/// programme: writeClipBetweenCodes).
void writeSubStageUpperBound(QELVRegisterTask& t, int pStage, const onnc::Tensor& X, const StageInput& pIn,
                             float pUpper) {
  const SubStage& regs = kSubStages[pStage - 1];
  const bool quantisedBound = (pIn.int8 && pStage >= 2) || (pStage == 1 && (pIn.int8 || pIn.int16));
  if (!quantisedBound) {
    writeBound(t, regs.upper, floatBits(pUpper));
    return;
  }
  double v;
  if ((t.opEnableMask >> 1) & 1u) {
    // The stage receives the accumulators of the input's producer.
    const onnc::ComputeOperator* producer = dynamic_cast<const onnc::ComputeOperator*>(X.getDefine());
    if (!producer || producer->getNumOfInputs() < 2) {
      QELV_LOG_E("Meet unsupported activation fuse!");
      return;
    }
    const onnc::Tensor* in0 = operandOf(*producer, 0);
    const onnc::Tensor* in1 = operandOf(*producer, 1);
    // A layer quantised per channel has its sums brought onto the
    // largest scale by the first block, before any bound: the bound
    // is on that grid in whichever block it sits.
    float s1 = scaleOf(in1);
    if (in1 && !in1->scale.empty())
      s1 = *std::max_element(in1->scale.begin(), in1->scale.end());
    v = static_cast<double>(pUpper) / (static_cast<double>(scaleOf(in0)) * s1);
  } else {
    v = static_cast<double>(pUpper) / pIn.sIn;
  }
  writeBound(t, regs.upper, static_cast<uint32_t>(toInt32(v)));
}

} // namespace

int emitActivation(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp, const onnc::Tensor* pSlope,
                   const std::shared_ptr<QELVRegisterTask>& pTask, const OutputWindow& pWindow,
                   std::optional<float> pUpper, float pLower, float pNegativeSlope) {
  if (stageActivationRefusal(pOp) != nullptr)
    return -1;
  if ((pTask->queryBlock5Enabled() || pTask->queryBlock1Enabled()) &&
      fusedActivationRefusal(pOp, StageFamily::kSubStages) != nullptr)
    return -1;
  QELVRegisterTask& t = *pTask;
  const StageInput in = writeCubeOrDestination(pContext, t, pOp, pSlope, pNegativeSlope);
  const float upper = pUpper.value_or(FLT_MAX);
  if (onnc::Clip::isKind(&pOp) && !in.fused && (in.int8 || in.int16) && !in.leaky)
    return writeClipBetweenCodes(t, in, pLower, upper);
  if (in.leaky && in.int8) {
    const int32_t slopeExcess = writeInt8LeakySubStages(t, in, pSlope, pWindow);
    return writeFloorAndRescale(t, in, pLower, slopeExcess);
  }
  // Step 7: the first free sub-stage (1-3).
  const int free = firstFreeStage(t, in.fused);
  if (free < 0)
    return -1;
  const int stage = free + 1;
  selectSubStage(t, stage);
  if (in.leaky) {
    negativeSlopeSetup(t, stage);
    if (in.negative != 0.0f && !in.perChannel)
      scalarSlope(t, stage, floatToHalfBits(in.negative));
    else
      perChannelSlope(t, stage, *pSlope, 0);
  } else {
    writeBound(t, kSubStages[stage - 1].lower, 0);
  }
  if (pUpper)
    writeSubStageUpperBound(t, stage, inputTensor(pOp, 0), in, upper);
  return writeFloorAndRescale(t, in, pLower, 0);
}

const char* stageActivationRefusal(const onnc::ComputeOperator& pAct) {
  if (const char* why = activationFormRefusal(pAct))
    return why;
  if (!onnc::Clip::isKind(&pAct) || pAct.getNumOfInputs() == 0)
    return nullptr;
  const float lower = activationBound(pAct, 1, -FLT_MAX);
  const int kind = inputTensor(pAct, 0).kind();
  if (lower != 0.0f && kind != onnc::Value::kInt8 && kind != onnc::Value::kInt16)
    return "the adders that move a float Clip's lower bound take whole numbers";
  return nullptr;
}

const char* fusedActivationRefusal(const onnc::ComputeOperator& pAct, StageFamily pFamily) {
  const bool subStages = pFamily == StageFamily::kSubStages;
  if (const char* why = subStages ? stageActivationRefusal(pAct) : activationFormRefusal(pAct))
    return why;
  if (!onnc::Clip::isKind(&pAct) || pAct.getNumOfInputs() == 0)
    return nullptr;
  const int kind = inputTensor(pAct, 0).kind();
  const float lower = activationBound(pAct, 1, -FLT_MAX);
  const float upper = activationBound(pAct, 2, FLT_MAX);
  if (kind == onnc::Value::kInt16 && (lower != 0.0f || upper < FLT_MAX))
    return "a fused int16 Clip's bounds are written as floats beside the convolution's integer sums";
  if (subStages && kind == onnc::Value::kInt8 && lower != 0.0f)
    return "the adders of a fused Clip take its lower bound as a whole number, not on the convolution's sums";
  return nullptr;
}

/// The activation arguments of an operator of the four classes with a
/// stage form, in the order of the dispatch (Relu, PRelu, LeakyRelu, Clip);
/// false for any other class (ThresholdedRelu has none:
/// activationFormRefusal).
bool activationArguments(QELVTargetContext& pContext, const onnc::ComputeOperator& pAct,
                                onnc::Tensor*& pSlope, std::optional<float>& pUpper, float& pLower, float& pNegative) {
  pSlope = nullptr;
  pUpper.reset();
  pLower = pNegative = 0.0f;
  if (onnc::Relu::isKind(&pAct))
    return true;
  if (onnc::PRelu::isKind(&pAct)) {
    // A PRelu without a slope input has nothing but the ReLU floor.
    if (pAct.getNumOfInputs() > 1) {
      pSlope = &inputTensor(pAct, 1);
      preparePReluSlope(pContext, *pSlope, inputTensor(pAct, 0).kind());
    }
    return true;
  }
  if (const auto* op = dynamic_cast<const onnc::LeakyRelu*>(&pAct)) {
    pNegative = static_cast<float>(op->alpha.value());
    return true;
  }
  if (onnc::Clip::isKind(&pAct)) {
    pUpper = activationBound(pAct, 2, FLT_MAX);
    pLower = activationBound(pAct, 1, -FLT_MAX);
    return true;
  }
  return false;
}

int emitStandaloneActivation(QELVTargetContext& pContext, const onnc::ComputeOperator& pAct,
                             const std::shared_ptr<QELVRegisterTask>& pTask) {
  onnc::Tensor* slope;
  std::optional<float> upper;
  float lower, negative;
  if (!activationArguments(pContext, pAct, slope, upper, lower, negative))
    return -1;
  return emitActivation(pContext, pAct, slope, pTask, OutputWindow(), upper, lower, negative);
}

int emitFusedPiecewiseActivation(QELVTargetContext& pContext, const onnc::ComputeOperator& pAct,
                                 const std::shared_ptr<QELVRegisterTask>& pTask, const OutputWindow& pWindow) {
  onnc::Tensor* slope;
  std::optional<float> upper;
  float lower, negative;
  if (!activationArguments(pContext, pAct, slope, upper, lower, negative))
    return -1;
  return emitActivation(pContext, pAct, slope, pTask, pWindow, upper, lower, negative) == 0 ? 0 : 1;
}

OutputWindow outputWindowOf(const Region& pRegion) {
  OutputWindow window;
  window.batch = pRegion[0];
  window.rows = pRegion[6];
  window.columns = pRegion[7];
  window.channels = pRegion[5];
  window.firstRow = std::max(0, pRegion[2]);
  window.firstColumn = std::max(0, pRegion[3]);
  window.firstChannel = std::max(0, pRegion[1]);
  return window;
}

bool isStageFeature(const onnc::Tensor& pTensor) {
  switch (pTensor.kind()) {
  case onnc::Value::kInt8:
  case onnc::Value::kInt16:
  case onnc::Value::kFloat16: return true;
  default: return false;
  }
}

} // namespace qelv
