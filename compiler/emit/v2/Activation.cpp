//===- Activation.cpp - Piece-wise linear activations of a V2 task --------===//
#include <qelv/emit/v2/Activation.h>
#include <qelv/emit/v2/EltwiseConfigurator.h>

#include "V2Common.h"

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <onnc/Support/FatalError.h>
#include <qelv/Logging.h>
#include <qelv/emit/v2/Activation.h>
#include <qelv/emit/v2/EltwiseConfigurator.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace qelv {
namespace v2 {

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
    t.setReg4040Bits2_2(kAluAdd);
    t.setReg4044Bits0_32_lite(pOperand);
    break;
  case 1:
    t.setReg4060Bits0_1(0);
    t.setReg4060Bits1_1(0);
    t.setReg4060Bits8_1(0);
    t.setReg4060Bits2_2(kAluAdd);
    t.setReg4064Bits0_32(pOperand);
    break;
  default:
    t.setReg4070Bits0_1(0);
    t.setReg4070Bits1_1(0);
    t.setReg4070Bits2_1(0);
    t.setReg4070Bits6_1(0);
    t.setReg4070Bits3_2(kAluAdd);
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

int emitActivationOn(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp,
                     onnc::Tensor* pSlope, const std::shared_ptr<QELVRegisterTask>& pTask,
                     const ActivationTile& pTile, float pA, float pB, float pC) {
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
    const int64_t offset = info.bytes * (surface * pTile.cStart +
                                         (pTile.hStart * width + pTile.wStart) * c2) +
                           info.bytes * pTile.n * surface * ct2;
    t.setReg4030Bits0_13(wt - 1);
    t.setReg405CBits0_13(wt - 1);
    t.setReg4034Bits0_13(ht - 1);
    t.setReg405CBits16_13(ht - 1);
    t.setReg403CBits0_13(ct2 - 1);
    t.setReg4058Bits0_13(ct2 - 1);
    t.setReg403CBits16_13(ct - 1);
    t.setReg4024Bits3_29(surface);
    t.setReg4050Bits2_3(0);
    t.setReg4050Bits5_3(t.getReg4050Bits2_3());
    t.setReg4050Bits8_3(t.getReg4050Bits2_3());
    t.setReg40C0Bits3_29((t.getReg4050Bits2_3() + 1) * t.getReg4024Bits3_29());
    t.setReg400CBits0_1(1);
    t.setReg400CBits1_3(kConvertCode);
    t.setReg4010Bits26_3(info.prec_code);
    t.setReg4010Bits0_2(info.stage_code);
    t.setReg4010Bits29_3(info.prec_code);
    if (x->kind() == onnc::Value::kFloat16) {
      t.setReg4084Bits16_1(1);
      t.setReg5044Bits3_1(1);
    }
    t.setReg400CBits7_2(15);
    t.setReg5044Bits13_2(15);
    t.setReg5008Bits0_1(1);
    t.setReg500CBits0_13(t.getReg4030Bits0_13());
    t.setReg5010Bits0_13(t.getReg4034Bits0_13());
    t.setReg5014Bits0_13(t.getReg403CBits0_13());
    t.setReg5018TensorAddress(x->getName(), static_cast<uint32_t>(offset));
    t.setReg5044Bits0_1(1);
    t.setReg5044Bits15_3(t.getReg4010Bits26_3());
    t.setReg5044Bits5_2(t.getReg4010Bits0_2());
    t.setReg4004Bits1_1(1);
    t.setReg4004Bits2_1(1);
    t.setReg4004Bits3_1(1);
    t.setReg5004Bits1_1(1);
    t.setReg5004Bits2_1(1);
    t.setReg5004Bits3_1(1);
    t.setReg4020TensorAddress(y->getName(), static_cast<uint32_t>(offset));
  } else {
    t.setReg4020TensorAddress(y->getName(), t.getReg4020Bits0_32());
  }

  if (noLower && !noUpper) {
    // min(x, max) alone has no ReLU form.
    QELV_LOG_W("Clip(%s) without a lower bound is not supported by the NPU", pOp.getName().str().c_str());
    return -1;
  }

  int k = 0; // the int8 slope pre-scale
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
      t.setReg4048Bits16_16_lite(static_cast<uint16_t>(1 << k));
      t.setReg4010Bits4_6(k);
    } else {
      const int g = static_cast<int>(t.getReg4088Bits0_12());
      const int shift = std::min(k, 36 - g);
      int u = static_cast<int>(t.getReg4010Bits4_6());
      int v = static_cast<int>(t.getReg4048Bits8_6_lite());
      if (t.getReg4040Bits4_1_lite() == 1) {
        t.setReg4040Bits0_1(0);
        t.setReg4040Bits4_1_lite(0);
        t.setReg4048Bits0_1_lite(0);
        t.setReg4048Bits16_16_lite(0x4000);
        u = v = 14;
      }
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
  if (int8 && !fused) {
    const float sx = scaleOf(x), sy = scaleOf(y);
    setAdder(t, 0, static_cast<uint32_t>(-rint32(b / sx + zeroPointOf(x))));
    t.setReg4080Bits0_32(static_cast<uint32_t>(rint32(b / sy + zeroPointOf(y))));
    std::pair<int16_t, int32_t> fixed(1, 0);
    if (slope && !scalarSlope)
      fixed = floatToFixed16(scaleOf(pSlope) * sx / sy);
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
    t.setReg4060Bits2_2(kAluAdd);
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

float boundOf(const onnc::ComputeOperator& pOp, unsigned pInput, float pDefault) {
  if (pOp.getNumOfInputs() <= pInput)
    return pDefault;
  const onnc::Tensor* bound = static_cast<const onnc::Tensor*>(pOp.getInput(pInput));
  if (bound == nullptr || bound->getName().empty() || dataCount(bound) == 0)
    return pDefault;
  return firstValue(bound);
}

} // namespace

template <typename Activation>
int emitActivation(QELVTargetContext& pContext, const Activation& pOp, onnc::Tensor* pSlope,
                   const std::shared_ptr<QELVRegisterTask>& pTask, const ActivationTile& pTile,
                   float pA, float pB, float pC) {
  return emitActivationOn(pContext, pOp, pSlope, pTask, pTile, pA, pB, pC);
}

template int emitActivation<onnc::Relu>(QELVTargetContext&, const onnc::Relu&, onnc::Tensor*,
                                        const std::shared_ptr<QELVRegisterTask>&,
                                        const ActivationTile&, float, float, float);
template int emitActivation<onnc::ThresholdedRelu>(QELVTargetContext&, const onnc::ThresholdedRelu&,
                                                   onnc::Tensor*,
                                                   const std::shared_ptr<QELVRegisterTask>&,
                                                   const ActivationTile&, float, float, float);
template int emitActivation<onnc::LeakyRelu>(QELVTargetContext&, const onnc::LeakyRelu&,
                                             onnc::Tensor*, const std::shared_ptr<QELVRegisterTask>&,
                                             const ActivationTile&, float, float, float);
template int emitActivation<onnc::Clip>(QELVTargetContext&, const onnc::Clip&, onnc::Tensor*,
                                        const std::shared_ptr<QELVRegisterTask>&,
                                        const ActivationTile&, float, float, float);
template int emitActivation<onnc::PRelu>(QELVTargetContext&, const onnc::PRelu&, onnc::Tensor*,
                                         const std::shared_ptr<QELVRegisterTask>&,
                                         const ActivationTile&, float, float, float);

int emitFusedActivation(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp,
                        const std::shared_ptr<QELVRegisterTask>& pTask,
                        const ActivationTile& pTile) {
  if (onnc::Relu::isKind(&pOp))
    return emitActivationOn(pContext, pOp, nullptr, pTask, pTile, 0, 0, 0);
  if (const onnc::ThresholdedRelu* op = dynamic_cast<const onnc::ThresholdedRelu*>(&pOp))
    return emitActivationOn(pContext, pOp, nullptr, pTask, pTile,
                            static_cast<float>(op->alpha.value()), 0, 0);
  if (onnc::PRelu::isKind(&pOp)) {
    onnc::Tensor* slope = static_cast<onnc::Tensor*>(const_cast<onnc::Value*>(pOp.getInput(1)));
    preparePReluSlope(pContext, *slope, static_cast<const onnc::Tensor*>(pOp.getInput(0))->kind());
    return emitActivationOn(pContext, pOp, slope, pTask, pTile, 0, 0, 0);
  }
  if (const onnc::LeakyRelu* op = dynamic_cast<const onnc::LeakyRelu*>(&pOp))
    return emitActivationOn(pContext, pOp, nullptr, pTask, pTile, 0, 0,
                            static_cast<float>(op->alpha.value()));
  if (onnc::Clip::isKind(&pOp))
    return emitActivationOn(pContext, pOp, nullptr, pTask, pTile, boundOf(pOp, 2, FLT_MAX),
                            boundOf(pOp, 1, -FLT_MAX), 0);
  const bool add = onnc::Add::isKind(&pOp);
  if (!add && !onnc::Mul::isKind(&pOp))
    return -1;
  Region region{pTile.n, pTile.cStart, pTile.hStart, pTile.wStart, 1,
                pTile.cExtent, pTile.hExtent, pTile.wExtent};
  EltwiseConfigurator cfg(pContext, pTask, pTile.n);
  auto input = [&](unsigned pIndex) -> const onnc::Tensor* {
    return pOp.getNumOfInputs() > pIndex ? static_cast<const onnc::Tensor*>(pOp.getInput(pIndex))
                                         : nullptr;
  };
  const onnc::Tensor* y =
      pOp.getNumOfOutputs() > 0 ? static_cast<const onnc::Tensor*>(pOp.getOutput(0)) : nullptr;
  const onnc::Tensor* p = input(1);
  const onnc::Tensor* q = input(0);
  if (q != nullptr && q == y)
    std::swap(p, q);
  if (add)
    cfg.setAdd(p, q, nullptr);
  else
    cfg.setMul(p, q, nullptr);
  cfg.setupEltwise(p, q, y, false, region, 0, 0, 1);
  return 0;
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
    return false;
  }
  buffer.elemType = static_cast<uint8_t>(pSlope.kind());
  buffer.name = pSlope.getName();
  buffer.dims.assign(pSlope.dims.begin(), pSlope.dims.end());
  buffer.scales = pSlope.scale;
  buffer.zeroPoints = pSlope.zeroPoint;
  pContext.addTensor(pSlope.getName(), pSlope.data);
  return true;
}

} // namespace v2
} // namespace qelv
