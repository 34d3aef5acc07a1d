//===- ActivationStage.cpp - Clamping activations in the post-processing pipe ===//
#include <qelv/emit/ActivationStage.h>

#include <qelv/emit/OperandConstants.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <onnc/Support/FatalError.h>
#include <qelv/Float16.h>
#include <qelv/Logging.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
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

int32_t rint32(double pValue) { return static_cast<int32_t>(std::nearbyint(pValue)); }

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

} // namespace

int programActivation(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp, onnc::Tensor* pSlope,
                      const std::shared_ptr<QELVRegisterTask>& pTask, const ActivationTile& pTile, float pA,
                      float pB, float pC, const ActivationGeneration& pGeneration) {
  // ThresholdedRelu has no stage form, fused or on its own task: nothing
  // is written.
  if (onnc::ThresholdedRelu::isKind(&pOp))
    return -1;
  QELVRegisterTask& t = *pTask;
  const onnc::Tensor* x = static_cast<const onnc::Tensor*>(pOp.getInput(0));
  const onnc::Tensor* y = static_cast<const onnc::Tensor*>(pOp.getOutput(0));

  // An absent Clip bound is no bound: it is never turned into a number.
  const bool noUpper = pA >= FLT_MAX;
  const bool noLower = pB <= -FLT_MAX;
  const float b = noLower ? 0.0f : pB;
  const float r = noUpper ? 0.0f : pA - b;
  float c = pC;
  if (pSlope && elementCount(*pSlope) == 1)
    c = firstValue(pSlope);
  const bool slope = pSlope != nullptr || c != 0.0f;
  const bool scalarSlope = c != 0.0f;

  // 1-3. Shape, tile and precision.
  const int64_t channels = dimOr1(x, 1), height = dimOr1(x, 2), width = dimOr1(x, 3);
  const int64_t surface = alignedSurface(pContext, height * width);
  const int64_t wt = pTile.wExtent ? pTile.wExtent : std::min<int64_t>(pContext.tileWidth(), width - pTile.wStart);
  const int64_t ht = pTile.hExtent ? pTile.hExtent : std::min<int64_t>(pContext.tileHeight(), height - pTile.hStart);
  const int64_t ct =
      pTile.cExtent ? pTile.cExtent : std::min<int64_t>(pContext.tileChannels(), channels - pTile.cStart);
  const QELVPrecisionInfo info = precisionOf(pContext, x);
  const int64_t c2 = (pContext.atom_bits / 8) / info.bytes;
  const int64_t ct2 = alignUp(ct, c2);
  const bool int8 = x->kind() == onnc::Value::kInt8;

  // 4-6. Mode and data path.
  const bool conv = (t.opEnableMask >> 1) & 1u;
  const bool fused = t.queryBlock5Enabled() || t.queryBlock1Enabled();
  t.setReg4008Bits0_1(1);
  if (!fused && !conv) {
    pGeneration.dataPath(pContext, t, x, y, pTile, wt, ht, ct);
  } else {
    t.setReg4020TensorAddress(y->getName(), t.getReg4020Bits0_32());
  }

  if (noLower && !noUpper) {
    // min(x, max) alone has no ReLU form.
    QELV_LOG_W("Clip(%s) without a lower bound is not supported by the NPU", pOp.getName().str().c_str());
    return -1;
  }

  int k = 0; // the int8 slope pre-scale
  // The powers of two of k that stage 1's multiplier, a signed 16-bit field,
  // cannot hold (a slope scale of 2^-15 or finer, as dynamic fixed point
  // gives slopes below 1): the output conversion takes them.
  int excess = 0;
  if (int8 && slope) {
    // 8. The slope in stage 2 after a pre-scale by 2^k in stage 1.
    if (scalarSlope)
      k = std::min(14, floatToFixed16(std::fabs(c)).second);
    else
      k = rint32(std::log2(1.0 / scaleOf(pSlope)));
    if (!fused) {
      t.setReg4040Bits0_1(0);
      t.setReg4040Bits4_1_lite(0);
      t.setReg4048Bits8_6_lite(0);
      t.setReg4048Bits0_1_lite(0);
      excess = std::max(0, k - 14);
      t.setReg4048Bits16_16_lite(static_cast<uint16_t>(1 << (k - excess)));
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
      // The pre-scale comes off stage 1's shift, which cannot go below 0
      // (a slope scale finer than 2^-v); the slope's shift keeps the rest.
      const int shift = std::min({k, 36 - g, v});
      t.setReg4048Bits8_6_lite(static_cast<uint32_t>(v - shift) & 0x3Fu);
      t.setReg4010Bits4_6(static_cast<uint32_t>(k + u - shift) & 0x3Fu);
      t.setReg4088Bits0_12(static_cast<uint32_t>(g + shift));
    }
    t.setReg4060Bits0_1(0);
    t.setReg4060Bits4_1(0);
    t.setReg4060Bits6_1(1);
    t.setReg4060Bits5_1(1);
    t.setReg4068Bits8_6(0);
    t.setReg4010Bits10_6(0);
    if (!scalarSlope) {
      t.setReg4068Bits0_1(1);
      t.setReg5008Bits0_1(1);
      t.setReg5028Bits1_3(4);
      t.setReg502CTensorAddress(pSlope->getName(), static_cast<uint32_t>(2 * pTile.cStart));
    } else {
      t.setReg4068Bits0_1(0);
      t.setReg4068Bits16_16(static_cast<uint16_t>(rint32(std::ldexp(double(c), k))));
    }
  } else {
    // 9. One free stage: the ReLU unit, its bound, a slope multiplier.
    const uint32_t used = t.opEnableMask;
    int stage;
    if (used <= 0x3F && !fused)
      stage = 0;
    else if (used <= 0x3FF)
      stage = 1;
    else if (used <= 0x3FFF)
      stage = 2;
    else
      return -1;
    const StageOps& ops = s_Stages[stage];
    (t.*ops.bypass)(0);
    (t.*ops.reluBypass)(0);
    if (slope) {
      if (stage == 2)
        (t.*ops.mulBypass)(0);
      (t.*ops.reluBypass)(1);
      if (stage == 0)
        t.setReg4040Bits5_1_lite(1);
      else if (stage == 1)
        t.setReg4060Bits5_1(1);
      else {
        t.setReg4070Bits2_1(1);
        t.setReg4070Bits5_1(1);
      }
      (t.*ops.mulShift)(0);
      (t.*ops.stageShift)(0);
      (t.*ops.mulBypass)(0);
      if (!scalarSlope) {
        (t.*ops.mulSelect)(1);
        if (stage == 2)
          t.setReg4070Bits28_2(0);
        t.setReg5008Bits0_1(1);
        const uint32_t at = static_cast<uint32_t>(2 * pTile.cStart);
        if (stage == 0) {
          t.setReg501CBits1_3(4);
          t.setReg5020TensorAddress(pSlope->getName(), at);
        } else if (stage == 1) {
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
        const uint32_t half = floatToHalfBits(c);
        if (stage == 0)
          t.setReg4048Bits16_16_lite(half);
        else if (stage == 1)
          t.setReg4068Bits16_16(half);
        else
          setEightOperands(t, half);
      }
    }
    if (r != 0.0f) {
      (t.*ops.upperOn)(1);
      if (!int8) {
        (t.*ops.upperValue)(floatBits(r));
      } else if (!conv) {
        (t.*ops.upperValue)(static_cast<uint32_t>(rint32(r / scaleOf(x))));
      } else {
        const onnc::ComputeOperator* producer = producerOf(x);
        double acc = 0.0;
        if (producer == nullptr || producer->getNumOfInputs() < 2) {
          QELV_LOG_E("Meet unsupported activation fuse!");
        } else {
          const onnc::Tensor* w = static_cast<const onnc::Tensor*>(producer->getInput(1));
          const onnc::Tensor* o = static_cast<const onnc::Tensor*>(producer->getOutput(0));
          accumulatorScale(x, acc, false);
          const double divisor = stage < 2 && w->qcoeff == 2 ? scaleOf(o) : acc;
          (t.*ops.upperValue)(static_cast<uint32_t>(rint32(r / divisor)));
        }
      }
    }
  }

  // 10. Tail.
  t.setReg504CBits3_29(
      static_cast<uint32_t>(int64_t(t.getReg4024Bits3_29()) - width * (ht - 1) - wt));
  if (pGeneration.writesRowGap)
    t.setReg5048Bits19_13(static_cast<uint32_t>(width - wt));
  if (int8 && !fused) {
    const float sx = scaleOf(x), sy = scaleOf(y);
    // The adder takes the lower bound on the input's grid; the output's
    // offset adds back that bound, not b itself, or a bound between two
    // input steps would move every value inside the bounds by a step.
    const int32_t lower = rint32(b / sx + zeroPointOf(x));
    setAdder(t, 0, static_cast<uint32_t>(-lower));
    const double kept = static_cast<double>(lower - zeroPointOf(x)) * sx;
    t.setReg4080Bits0_32(static_cast<uint32_t>(rint32(kept / sy + zeroPointOf(y))));
    std::pair<int16_t, int32_t> fixed(1, 0);
    if (slope && !scalarSlope)
      fixed = floatToFixed16(std::ldexp(scaleOf(pSlope), excess) * sx / sy);
    else if (slope)
      fixed = floatToFixed16(std::ldexp(1.0f, -k) * sx / sy);
    else if (sx != sy)
      fixed = floatToFixed16(sx / sy);
    t.setReg4084Bits0_16(static_cast<uint16_t>(fixed.first));
    t.setReg4088Bits0_12(static_cast<uint32_t>(fixed.second) & 0xFFFu);
    return 0;
  }
  if (int8 && b != 0.0f) {
    // A Clip's lower bound in the accumulator domain of the fused producer
    // (the input's own scale when the producer is no convolution).
    double acc = scaleOf(x);
    if (conv)
      accumulatorScale(x, acc, true);
    const double inv = 1.0 / acc;
    t.setReg406CBits0_32(static_cast<uint32_t>(rint32(r * inv)));
    t.setReg4060Bits1_1(0);
    t.setReg4060Bits2_2(kAddCode);
    t.setReg4060Bits8_1(0);
    t.setReg4064Bits0_32(static_cast<uint32_t>(rint32(-b * inv)));
    setAdder(t, 2, static_cast<uint32_t>(rint32(b * inv)));
    return 0;
  }
  if (b != 0.0f) {
    if (t.getReg4040Bits6_1_lite() == 0) {
      setAdder(t, 0, floatBits(-b));
      setAdder(t, 1, floatBits(b));
    } else if (t.getReg4060Bits6_1() == 0) {
      setAdder(t, 1, floatBits(-b));
      setAdder(t, 2, floatBits(b));
    } else {
      QELV_LOG_E("Not support this clip");
      throw onnc::FatalError("Not support this clip", 1, onnc::FatalError::Printed);
    }
  }
  return 0;
}

const char* standaloneActivationRefusal(const onnc::ComputeOperator& pOp) {
  if (onnc::ThresholdedRelu::isKind(&pOp))
    return "the stage's upper bound clamps at alpha where ThresholdedRelu gives 0 up to it";
  if (pOp.getNumOfInputs() == 0 || pOp.getNumOfOutputs() == 0)
    return nullptr;
  if (onnc::Clip::isKind(&pOp) && activationBound(pOp, 1, -FLT_MAX) <= -FLT_MAX)
    return "a Clip without a lower bound has no floor for its bounds";
  const onnc::Tensor* x = static_cast<const onnc::Tensor*>(pOp.getInput(0));
  const onnc::Tensor* y = static_cast<const onnc::Tensor*>(pOp.getOutput(0));
  if (x == nullptr || y == nullptr || x->kind() != onnc::Value::kInt16)
    return nullptr;
  if (onnc::Clip::isKind(&pOp))
    return "an int16 task writes the bounds as floats beside the input's codes";
  auto zero = [](const onnc::Tensor* pT) { return pT->zeroPoint.empty() || pT->zeroPoint[0] == 0; };
  auto scale = [](const onnc::Tensor* pT) { return pT->scale.empty() ? 1.0f : pT->scale[0]; };
  if (!zero(x) || !zero(y) || scale(x) != scale(y))
    return "an int16 task takes neither the zero points nor the scales of its tensors";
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
    const int k = largest > 0.0f ? std::max(1, static_cast<int>(std::log2(largest) + 1)) : 1;
    const float scale = std::ldexp(1.0f, -(15 - k));
    std::vector<int16_t> quantised(n);
    for (size_t i = 0; i < n; ++i)
      quantised[i] = static_cast<int16_t>(
          std::max(-32768.0f, std::min(32767.0f, std::nearbyint(values[i] / scale))));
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
