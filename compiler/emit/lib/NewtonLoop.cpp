//===- NewtonLoop.cpp - Newton iterations unrolled into register tasks ----===//
#include <qelv/emit/NewtonLoop.h>

#include <qelv/emit/EmitUtils.h>

#include <qelv/QELVTargetContext.h>

#include <onnc/IR/Compute/Tensor.h>

namespace qelv {

// Unrolls a fixed number of Newton iterations into a task sequence, with the same iteration run on
// plain floats beside it. The emit path sets up the estimate once, then adds one step per
// iteration; the simulation starts from initialEstimate and shares the iteration count. The step,
// setup, residual and derivative bodies here are empty or return zero.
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
  // Each pass divides by the derivative at the current x, so that must stay nonzero.
  for (int32_t i = 0; i < iterations; ++i)
    x = x - residual(x, pA) / derivative(x, pA);
  return x;
}

int32_t getAlignedTensorBytes(const QELVTargetContext& pContext, const onnc::Tensor& pTensor,
                              const std::vector<int64_t>& pShape) {
  const int bytes = onnc::getElementSize(pTensor.kind());
  // Absent dims count as 1. With an atom of 16, 20 channels take the space of 32.
  const int64_t n = pShape.size() > 0 ? pShape[0] : 1, c = pShape.size() > 1 ? pShape[1] : 1;
  const int64_t h = pShape.size() > 2 ? pShape[2] : 1, w = pShape.size() > 3 ? pShape[3] : 1;
  return static_cast<int32_t>(bytes * n * alignUp(c, channelAtom(pContext, bytes)) *
                              alignedSurface(pContext, h * w));
}

} // namespace qelv
