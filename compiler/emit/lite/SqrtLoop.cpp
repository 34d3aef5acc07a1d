//===- SqrtLoop.cpp - The Lite square root as unrolled Newton steps -------===//
#include <qelv/emit/lite/SqrtLoop.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/SqrtSteps.h>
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
  emitSqrtStart<EltwiseConfigurator>(pContext, tasks, pEstimate, initialEstimate);
}

void SqrtLoop::emitStep(QELVTargetContext& pContext, onnc::Tensor& pOperand, onnc::Tensor& pEstimate,
                        std::vector<int64_t> pShape) {
  if (pShape.size() < 4)
    pShape.resize(4, 1);
  const uint32_t slot = static_cast<uint32_t>(getAlignedTensorBytes(pContext, pOperand, pShape));
  const uint32_t c16 = static_cast<uint32_t>(pContext.getPrecisionInfo(onnc::Value::kInt16).prec_code);
  const uint32_t plane = static_cast<uint32_t>(alignedSurface(pContext, pShape[2] * pShape[3]));

  emitSqrtStep<EltwiseConfigurator>(pContext, tasks, pOperand, pEstimate,
                                    SqrtStepForm{slot, c16, plane, 1, true, true});
}

float SqrtLoop::residual(float pX, float pA) const { return pX * pX - pA; }

float SqrtLoop::derivative(float pX, float) const { return pX + pX; }

} // namespace lite
} // namespace qelv
