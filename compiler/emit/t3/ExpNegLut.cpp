//===- ExpNegLut.cpp - The e^x table pass of the T3 softmax ----------------===//
//
// The exponentials of a softmax, e^(x - max), lie in (0, 1]: the "expNeg"
// table samples e^x over [-10, 0] and the pass is an ordinary table pass
// (the task set-up and output conversion of the table activations).
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/T3Elementwise.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/emit/QELVLut.h>

namespace qelv {
namespace t3 {

void emitExpNegLut(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::Exp& pExp,
                   const ExpNegLut& pTable) {
  emitLutActivation(pContext, pRecord, *static_cast<const onnc::Tensor*>(pExp.getInput(0)),
                    *static_cast<const onnc::Tensor*>(pExp.getOutput(0)), pTable);
}

} // namespace t3
} // namespace qelv
