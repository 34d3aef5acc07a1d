//===- SqrtLoop.cpp - The V2 square root as unrolled Newton steps --------===//
//
// The NPU has no square root: a <- (a + x / a) / 2, repeated, over a whole
// float16 feature. The estimate buffer holds the estimate a in its first m
// bytes and the quotient x / a in the next m.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/SqrtSteps.h>
#include <qelv/emit/TaskFields.h>
#include <qelv/emit/v2/EltwiseConfigurator.h>
#include <qelv/emit/v2/V2Elementwise.h>

#include "V2Common.h"

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <cmath>

namespace qelv {
namespace v2 {

SqrtLoop::SqrtLoop(const std::string& pName) : NewtonLoop(pName) {}

void SqrtLoop::emitInit(QELVTargetContext& pContext, onnc::Tensor& pEstimate, onnc::Tensor&,
                        const std::vector<int64_t>&) {
  emitSqrtStart<EltwiseConfigurator>(pContext, tasks, pEstimate, initialEstimate);
}

void SqrtLoop::emitStep(QELVTargetContext& pContext, onnc::Tensor& pOperand,
                        onnc::Tensor& pEstimate, std::vector<int64_t> pShape) {
  const uint32_t m = static_cast<uint32_t>(getAlignedTensorBytes(pContext, pOperand, pShape));
  const uint32_t p = static_cast<uint32_t>(pContext.getPrecisionInfo(onnc::Value::kInt16).prec_code);
  const QELVPrecisionInfo x = precisionOf(pContext, &pOperand);
  const uint32_t k = static_cast<uint32_t>(std::log2(static_cast<double>(x.bits))) - 2;
  const int64_t h = pShape.size() > 2 ? pShape[2] : 1, w = pShape.size() > 3 ? pShape[3] : 1;
  const uint32_t surface = static_cast<uint32_t>(alignedSurface(pContext, h * w));

  emitSqrtStep<EltwiseConfigurator>(pContext, tasks, pOperand, pEstimate, SqrtStepForm{m, p, surface, k, false, false});
}

float SqrtLoop::residual(float pA, float pX) const { return pA * pA - pX; }

float SqrtLoop::derivative(float pA, float) const { return 2.0f * pA; }

} // namespace v2
} // namespace qelv
