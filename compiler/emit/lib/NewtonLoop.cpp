//===- NewtonLoop.cpp - Newton iterations unrolled into register tasks ----===//
#include <qelv/emit/NewtonLoop.h>

namespace qelv {

const int32_t NewtonLoop::kSqrtIterations;
constexpr float NewtonLoop::kSqrtInitialEstimate;

void NewtonLoop::emitStep(QELVTargetContext&, onnc::Tensor&, onnc::Tensor&, std::vector<int64_t>) {}

void NewtonLoop::emitInit(QELVTargetContext&, onnc::Tensor&, onnc::Tensor&,
                          const std::vector<int64_t>&) {}

float NewtonLoop::residual(float, float) const { return 0.0f; }

float NewtonLoop::derivative(float, float) const { return 0.0f; }

void NewtonLoop::emit(QELVTargetContext& pContext, onnc::Tensor& pOperand, onnc::Tensor& pEstimate,
                      const std::vector<int64_t>& pEntries) {
  emitInit(pContext, pEstimate, pEstimate, pEntries);
  for (int32_t i = 0; i < iterations; ++i)
    emitStep(pContext, pOperand, pEstimate, pEntries);
}

float NewtonLoop::simulate(float pA) const {
  float x = initialEstimate;
  for (int32_t i = 0; i < iterations; ++i)
    x = x - residual(x, pA) / derivative(x, pA);
  return x;
}

} // namespace qelv
