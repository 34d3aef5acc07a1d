//===- Initializer.h - Constant tensors as operators ----------------------===//
//
// An onnc::Initializer produces a constant tensor (a weight): no inputs and
// exactly one output. Its `name` attribute holds the tensor's name.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_IR_COMPUTE_INITIALIZER_H
#define ONNC_IR_COMPUTE_INITIALIZER_H

#include <onnc/IR/ComputeOperator.h>

namespace onnc {

class Initializer : public ComputeOperator {
public:
  static char ID;

  Initializer();
  explicit Initializer(const StringAttr& pName);
  Initializer(const Initializer& pCopy);
  ~Initializer() override;

  /// Makes pValue the only output (its definer becomes this operator, slot
  /// 0) when the operator has no output yet; otherwise does nothing.
  void setTensor(Value& pValue);
  Tensor* getTensor() { return getNumOfOutputs() ? getOutputTensor(0) : nullptr; }

  void accept(ComputeVisitor& pVisitor) override;
  void accept(ComputeVisitor& pVisitor) const override;
  static bool isKind(const ComputeOperator* pOp) { return pOp && pOp->getKindId() == &ID; }

  StringAttr name;
};

} // namespace onnc

#endif
