//===- NewtonLoop.h - Newton iterations unrolled into register tasks ------===//
//
// The base of operations that the NPU computes by Newton's iteration
// x <- x - f(x, a) / f'(x, a): one initialisation of the estimate, then a
// fixed number of identical steps, each reading the operand a and the
// current estimate and overwriting the estimate. Subclasses supply the tasks
// of the initialisation and of one step and the scalar f and f':
//
//     SqrtLoop loop("sqrt");                       // a subclass of a generation
//     loop.iterations = qelv::NewtonLoop::kSqrtIterations;
//     loop.initialEstimate = qelv::NewtonLoop::kSqrtInitialEstimate;
//     loop.emit(ctx, variance, estimate, shapes);  // init, then the steps
//     // loop.tasks: the register tasks in emission order
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_NEWTONLOOP_H
#define QELV_EMIT_NEWTONLOOP_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct QELVTargetContext;

namespace onnc {
class Tensor;
}

namespace qelv {

class QELVRegisterTask;

class NewtonLoop {
public:
  /// The square root x^2 - a = 0 from 1.0 stays within 1e-3 relative of
  /// sqrt(a) for every a from 1e-6 to 65504 (a float16 range of variances
  /// plus epsilon) after this many single-precision steps; 8 steps are about
  /// 49% off at 1e-5.
  static const int32_t kSqrtIterations = 13;
  static constexpr float kSqrtInitialEstimate = 1.0f;

  explicit NewtonLoop(const std::string& pName) : name(pName) {}
  virtual ~NewtonLoop() {}

  virtual int placeholder() const { return 0; }
  /// Appends the register tasks of one step to tasks.
  virtual void emitStep(QELVTargetContext& pContext, onnc::Tensor& pOperand,
                        onnc::Tensor& pEstimate, std::vector<int64_t> pEntries);
  /// Appends the tasks that fill the estimate with initialEstimate.
  virtual void emitInit(QELVTargetContext& pContext, onnc::Tensor& pEstimate,
                        onnc::Tensor& pEstimateAgain, const std::vector<int64_t>& pEntries);
  /// f(x, a) and f'(x, a) in scalar form (the square root: x x - a, x + x).
  virtual float residual(float pX, float pA) const;
  virtual float derivative(float pX, float pA) const;

  /// The initialisation, then iterations steps (each with a copy of the
  /// entries); the tasks accumulate in tasks.
  void emit(QELVTargetContext& pContext, onnc::Tensor& pOperand, onnc::Tensor& pEstimate,
            const std::vector<int64_t>& pEntries);

  /// The scalar model of the emitted loop: initialEstimate, then iterations
  /// steps x - residual / derivative in single precision.
  float simulate(float pA) const;

  std::string name;
  int32_t iterations = 5;
  std::vector<std::shared_ptr<QELVRegisterTask>> tasks;
  float initialEstimate = 0.0f;
};

/// The bytes of one slot of a loop's estimate buffer: the tensor's element
/// size x shape[0] x shape[1] rounded to the channel group x the aligned
/// plane shape[2] x shape[3].
int32_t getAlignedTensorBytes(const QELVTargetContext& pContext, const onnc::Tensor& pTensor,
                              const std::vector<int64_t>& pShape);

} // namespace qelv

#endif
