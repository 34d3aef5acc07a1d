//===- OutputOperator.h - Graph outputs as operators ----------------------===//
//
// An onnc::OutputOperator consumes a graph output: one input (added with
// addInput), no outputs. Its `name` attribute holds the tensor's name; the two
// words are handed to the model build.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_IR_COMPUTE_OUTPUTOPERATOR_H
#define ONNC_IR_COMPUTE_OUTPUTOPERATOR_H

#include <onnc/IR/ComputeOperator.h>

namespace onnc {

class OutputOperator : public ComputeOperator {
public:
  static char ID;

  OutputOperator();
  explicit OutputOperator(const StringAttr& pName);
  OutputOperator(const OutputOperator& pCopy);
  ~OutputOperator() override;

  void accept(ComputeVisitor& pVisitor) override;
  void accept(ComputeVisitor& pVisitor) const override;
  static bool isKind(const ComputeOperator* pOp) { return pOp && pOp->getKindId() == &ID; }

  StringAttr name;
  int32_t word0 = 0;
  int32_t word1 = 0;
};

} // namespace onnc

#endif
