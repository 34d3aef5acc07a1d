//===- SqrtLoop.cpp - The V2 square root as unrolled Newton steps --------===//
//
// The NPU has no square root: a <- (a + x / a) / 2, repeated, over a whole
// float16 feature. The estimate buffer holds the estimate a in its first m
// bytes and the quotient x / a in the next m.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/TaskFields.h>
#include <qelv/emit/v2/EltwiseConfigurator.h>
#include <qelv/emit/v2/V2Elementwise.h>

#include "V2Common.h"

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <cmath>
#include <cstring>

namespace qelv {
namespace v2 {

SqrtLoop::SqrtLoop(const std::string& pName) : NewtonLoop(pName) {}

void SqrtLoop::emitInit(QELVTargetContext& pContext, onnc::Tensor& pEstimate, onnc::Tensor&,
                        const std::vector<int64_t>&) {
  TaskPtr task = pContext.createRegisterTask();
  {
    EltwiseConfigurator cfg(pContext, task, 0);
    cfg.initCube(&pEstimate, 0);
    QELVRegisterTask& t = *task;
    t.setReg4008Bits0_1(1);
    t.setReg4020TensorAddress(pEstimate.getName(), 0);
    uint32_t bits;
    std::memcpy(&bits, &initialEstimate, sizeof(bits));
    setConstantFill(t, bits);
  }
  tasks.push_back(task);
}

void SqrtLoop::emitStep(QELVTargetContext& pContext, onnc::Tensor& pOperand,
                        onnc::Tensor& pEstimate, std::vector<int64_t> pShape) {
  const uint32_t m = static_cast<uint32_t>(getAlignedTensorBytes(pContext, pOperand, pShape));
  const uint32_t p = static_cast<uint32_t>(pContext.getPrecisionInfo(onnc::Value::kInt16).prec_code);
  const QELVPrecisionInfo x = precisionOf(pContext, &pOperand);
  const uint32_t k = static_cast<uint32_t>(std::log2(static_cast<double>(x.bits))) - 2;
  const int64_t h = pShape.size() > 2 ? pShape[2] : 1, w = pShape.size() > 3 ? pShape[3] : 1;
  const uint32_t surface = static_cast<uint32_t>(alignedSurface(pContext, h * w));

  // The third stage combines the main input with a full-size operand (ALU
  // operation pAlu), read from pOperandOffset of the estimate buffer.
  auto fullSizeOperand = [&](QELVRegisterTask& pTask, uint32_t pAlu) {
    pTask.setReg4070Bits0_1(0);
    pTask.setReg4070Bits1_1(0);
    pTask.setReg4070Bits2_1(0);
    pTask.setReg4070Bits3_2(pAlu);
    pTask.setReg4070Bits6_1(1);
    pTask.setReg4070Bits28_2(1);
  };
  auto operandStream = [&](QELVRegisterTask& pTask, uint32_t pOperandOffset) {
    pTask.setReg5034Bits0_1(0);
    pTask.setReg5034Bits2_1(k);
    pTask.setReg5034Bits30_2(1);
    pTask.setReg5038TensorAddress(pEstimate.getName(), pOperandOffset);
    pTask.setReg5040Bits3_29(surface);
  };

  // q = x / a into the scratch half.
  TaskPtr quotient = pContext.createRegisterTask();
  {
    EltwiseConfigurator cfg(pContext, quotient, 0);
    cfg.setRequantize(&pOperand, &pEstimate, 0);
    QELVRegisterTask& t = *quotient;
    t.setReg4020TensorAddress(pEstimate.getName(), m);
    t.setReg4010Bits26_3(p);
    t.setReg4010Bits29_3(p);
    t.setReg5044Bits15_3(p);
    fullSizeOperand(t, 3);
    operandStream(t, 0);
  }
  tasks.push_back(quotient);

  // a <- a + q in place.
  TaskPtr sum = pContext.createRegisterTask();
  {
    EltwiseConfigurator cfg(pContext, sum, 0);
    cfg.setRequantize(&pEstimate, &pEstimate, 0);
    QELVRegisterTask& t = *sum;
    fullSizeOperand(t, 2);
    t.setReg4070Bits8_1(0);
    operandStream(t, m);
  }
  tasks.push_back(sum);

  // a <- a x 0.5 in place.
  TaskPtr half = pContext.createRegisterTask();
  {
    EltwiseConfigurator cfg(pContext, half, 0);
    cfg.setRequantize(&pEstimate, &pEstimate, 0);
    half->setReg4048Bits0_1_lite(0);
    half->setReg4048Bits16_16_lite(0x3800);
  }
  tasks.push_back(half);
}

float SqrtLoop::residual(float pA, float pX) const { return pA * pA - pX; }

float SqrtLoop::derivative(float pA, float) const { return 2.0f * pA; }

} // namespace v2
} // namespace qelv
