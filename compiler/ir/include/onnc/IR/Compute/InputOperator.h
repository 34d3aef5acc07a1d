//===- InputOperator.h - Graph inputs as operators --------------------------===//
//
// An onnc::InputOperator produces a graph input tensor: no inputs and
// exactly one output. Its `name` attribute holds the tensor's name.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_IR_COMPUTE_INPUTOPERATOR_H
#define ONNC_IR_COMPUTE_INPUTOPERATOR_H

#include <onnc/IR/ComputeOperator.h>

namespace onnc {

class InputOperator : public ComputeOperator {
public:
  static char ID;

  InputOperator();
  explicit InputOperator(const StringAttr& pName);
  InputOperator(const InputOperator& pCopy);
  ~InputOperator() override;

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
