//===- BatchNorm.cpp - T3 batch normalisation ------------------------------===//
//
// The shared T3/T4 stage programme (qelv/emit/StageBatchNorm.h); a
// normalisation whose mean and variance are not folded stays on the CPU
// rather than being computed without them.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/emit/StageBatchNorm.h>

namespace qelv {
namespace t3 {

void QELVRegisterEmitVisitorT3::visit(const onnc::BatchNormalization& pOp) {
  // The stage's output requantisation is set for int8 data alone: an int16
  // normalisation (a hybrid build's) runs on the CPU.
  const auto* x = pOp.getNumOfInputs() ? static_cast<const onnc::Tensor*>(pOp.getInput(0)) : nullptr;
  const bool int16 = x && x->kind() == onnc::Value::kInt16;
  visitWith(pOp, [&] { return !int16 && isFoldedBatchNorm(pOp); }, [&](const OperatorRecord& pRecord) {
    if (!emitStageBatchNormalization(*m_Context, pRecord, pOp))
      throw Refusal("a batch normalisation of more than four dimensions");
  });
}

} // namespace t3
} // namespace qelv
