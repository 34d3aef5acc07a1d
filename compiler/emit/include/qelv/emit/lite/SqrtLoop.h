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
// emitSqrt runs the loop over a whole Sqrt operator, item by item. No visit
// calls it: the Lite Sqrt visit leaves the operator to the CPU, whose
// square root is exact where the loop's is within 1e-3.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_LITE_SQRTLOOP_H
#define QELV_EMIT_LITE_SQRTLOOP_H

#include <qelv/emit/NewtonLoop.h>

#include <memory>
#include <vector>

namespace onnc {
class ComputeOperator;
}

namespace qelv {
class QELVOperator;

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

/// Elements of pShape in pTensor's NPU layout: channels rounded up to the
/// channel group, a plane of two elements or more to the plane alignment.
int32_t getAlignedElementCount(const QELVTargetContext& pContext, const onnc::Tensor& pTensor,
                               const std::vector<int64_t>& pShape);

/// The square root of batch item pIndex of pSqrt's input 0 into the same
/// item of pTensors[1] (whose next item's bytes, or the room reserved
/// behind it for the last item, hold the quotient of each step): the
/// loop's tasks, named "_sqrt", appended to pRecord. Fewer than two
/// tensors are a fatal error.
void emitSqrtLoop(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                  const onnc::ComputeOperator& pSqrt, const std::vector<onnc::Tensor*>& pTensors,
                  int32_t pIndex);
/// emitSqrtLoop for every batch item of pSqrt's input 0.
void emitSqrtPerBatch(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                      const onnc::ComputeOperator& pSqrt, const std::vector<onnc::Tensor*>& pTensors);
/// A Sqrt of float16 data of at most five dims (five fold their first two)
/// through the Newton loop: the output's room for the quotient reserved,
/// then every item's loop. False (nothing appended) for other data.
bool emitSqrt(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
              const onnc::ComputeOperator& pSqrt);

} // namespace lite
} // namespace qelv

#endif
