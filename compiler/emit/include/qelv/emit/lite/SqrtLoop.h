//===- SqrtLoop.h - The Lite square root as unrolled Newton steps ---------===//
//
// The Lite NPU has no square root: x <- (x + a / x) / 2 from x = 1.0,
// repeated, over a whole tensor in NPU memory. The estimate tensor holds two
// slots of getAlignedTensorBytes(a, shape) bytes: the estimate, then the
// quotient a / x of the current step.
//
//     lite::SqrtLoop loop("sqrt");
//     loop.emit(context, variance, estimate, {1, 1, 1, 1});
//     // loop.tasks: the start-value task, then (quotient, sum, halving) per step
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_LITE_SQRTLOOP_H
#define QELV_EMIT_LITE_SQRTLOOP_H

#include <qelv/emit/NewtonLoop.h>

namespace qelv {
namespace lite {

class SqrtLoop : public NewtonLoop {
public:
  explicit SqrtLoop(const std::string& pName);

  /// The start value into slot 0: the content times 0 in stage 1, plus
  /// initialEstimate in stage 2.
  void emitInit(QELVTargetContext& pContext, onnc::Tensor& pEstimate, onnc::Tensor& pEstimateAgain,
                const std::vector<int64_t>& pShape) override;
  /// One step: a / x into slot 1, x + a / x, then x 0.5.
  void emitStep(QELVTargetContext& pContext, onnc::Tensor& pOperand, onnc::Tensor& pEstimate,
                std::vector<int64_t> pShape) override;
  float residual(float pX, float pA) const override;
  float derivative(float pX, float pA) const override;
};

} // namespace lite
} // namespace qelv

#endif
