//===- cxSecondaryLower.cpp - The custom cxSecondary ----------------------===//
//
// A cxSecondary node marks values that a secondary model provides: its
// operator produces the node's outputs and reads nothing (the node's inputs
// are not connected).
//
//===----------------------------------------------------------------------===//
#include <onnc/Transforms/TensorSel/Lowers.h>

#include <onnc/IR/Compute/Operators.h>

namespace onnc {

int cxSecondaryLower::matchScore(const ::onnx::Node& pNode) const {
  static const ::onnx::Symbol s_Kind("cxSecondary");
  return lowering::matchKind(pNode, s_Kind);
}

ComputeOperator* cxSecondaryLower::lowerNode(ComputeGraph& pGraph, ::onnx::Node& pNode) const {
  if (!lowering::outputsNamed(pNode))
    return nullptr;
  lowering::ValueBinding values;
  if (!values.bind(pGraph, pNode, /*pInputs=*/false))
    return nullptr;
  cxSecondary* op = pGraph.addOperator<cxSecondary>();
  Lower::initOperator(pNode, *op);
  values.connect(*op);
  return op;
}

} // namespace onnc
