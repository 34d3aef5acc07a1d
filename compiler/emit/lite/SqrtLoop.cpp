//===- SqrtLoop.cpp - The Lite square root as unrolled Newton steps -------===//
#include <qelv/emit/lite/SqrtLoop.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/emit/lite/EltwiseConfigurator.h>
#include <qelv/regtask/QELVRegisterTask.h>

namespace qelv {
namespace lite {

SqrtLoop::SqrtLoop(const std::string& pName) : NewtonLoop(pName) {
  // Eight steps from 1.0 leave small variances (1e-5) about half off; these
  // many keep every float16 variance within 1e-3 of its square root.
  iterations = kSqrtIterations;
  initialEstimate = kSqrtInitialEstimate;
}

void SqrtLoop::emitInit(QELVTargetContext& pContext, onnc::Tensor& pEstimate, onnc::Tensor&,
                        const std::vector<int64_t>&) {
  TaskPtr task = pContext.createRegisterTask();
  {
    EltwiseConfigurator cfg(pContext, task, 0);
    cfg.initCube(&pEstimate, 0);
    QELVRegisterTask& t = *task;
    t.setReg4008Bits0_1(1);
    t.setReg4020TensorAddress(pEstimate.getName(), 0, 0, 0, 0);
    t.setReg4040Bits0_1(0);
    t.setReg4040Bits4_1_lite(0);
    t.setReg4048Bits0_1_lite(0);
    t.setReg4048Bits16_16_lite(0);
    t.setReg4060Bits0_1(0);
    t.setReg4060Bits1_1(0);
    t.setReg4060Bits2_2(static_cast<uint32_t>(aluCode(kOpAdd)));
    t.setReg4060Bits8_1(0);
    t.setReg4064Bits0_32(floatBits(initialEstimate));
  }
  tasks.push_back(task);
}

void SqrtLoop::emitStep(QELVTargetContext& pContext, onnc::Tensor& pOperand, onnc::Tensor& pEstimate,
                        std::vector<int64_t> pShape) {
  if (pShape.size() < 4)
    pShape.resize(4, 1);
  const uint32_t slot = static_cast<uint32_t>(getAlignedTensorBytes(pContext, pOperand, pShape));
  const uint32_t c16 = static_cast<uint32_t>(pContext.getPrecisionInfo(onnc::Value::kInt16).prec_code);
  const uint32_t plane = static_cast<uint32_t>(alignedSurface(pContext, pShape[2] * pShape[3]));

  // Stage 3 combines the main input with the element-wise operand at
  // pOffset of the estimate tensor (ALU operation pAlu).
  auto withOperand = [&](QELVRegisterTask& t, uint32_t pAlu, uint32_t pOffset) {
    t.setReg4070Bits0_1(0);
    t.setReg4070Bits1_1(0);
    t.setReg4070Bits2_1(0);
    t.setReg4070Bits3_2(pAlu);
    t.setReg4070Bits6_1(1);
    t.setReg4070Bits28_2(1);
    if (pAlu == static_cast<uint32_t>(aluCode(kOpAdd)))
      t.setReg4070Bits8_1(0);
    t.setReg5034Bits0_1(0);
    t.setReg5034Bits2_1(1);
    t.setReg5034Bits30_2(1);
    t.setReg5038TensorAddress(pEstimate.getName(), pOffset, 0, 0, 0);
    t.setReg503CBits3_29(plane - 1);
    t.setReg5040Bits3_29(plane);
  };

  // a / x into slot 1.
  TaskPtr quotient = pContext.createRegisterTask();
  {
    EltwiseConfigurator cfg(pContext, quotient, 0);
    cfg.setRequantize(&pOperand, &pEstimate, 0);
    QELVRegisterTask& t = *quotient;
    t.setReg4020TensorAddress(pEstimate.getName(), slot, 0, 0, 0);
    t.setReg4010Bits26_3(c16);
    t.setReg4010Bits29_3(c16);
    t.setReg5044Bits15_3(c16);
    withOperand(t, static_cast<uint32_t>(aluCode(kOpDiv)), 0);
  }
  tasks.push_back(quotient);

  // x <- x + a / x.
  TaskPtr sum = pContext.createRegisterTask();
  {
    EltwiseConfigurator cfg(pContext, sum, 0);
    cfg.setRequantize(&pEstimate, &pEstimate, 0);
    withOperand(*sum, static_cast<uint32_t>(aluCode(kOpAdd)), slot);
  }
  tasks.push_back(sum);

  // x <- 0.5 x.
  TaskPtr half = pContext.createRegisterTask();
  {
    EltwiseConfigurator cfg(pContext, half, 0);
    cfg.setRequantize(&pEstimate, &pEstimate, 0);
    half->setReg4040Bits0_1(0);
    half->setReg4040Bits4_1_lite(0);
    half->setReg4048Bits0_1_lite(0);
    half->setReg4048Bits16_16_lite(0x3800);
  }
  tasks.push_back(half);
}

float SqrtLoop::residual(float pX, float pA) const { return pX * pX - pA; }

float SqrtLoop::derivative(float pX, float) const { return pX + pX; }

} // namespace lite
} // namespace qelv
