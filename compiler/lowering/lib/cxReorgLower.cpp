//===- cxReorgLower.cpp - The custom cxReorg ------------------------------===//
//
// cxReorg nodes come from converted Caffe models, which give their stride and
// direction as the floating-point attributes "Stride" and "Reverse".
//
//===----------------------------------------------------------------------===//
#include <onnc/Transforms/TensorSel/Lowers.h>

#include <onnc/IR/Compute/Operators.h>

namespace onnc {

int cxReorgLower::matchScore(const ::onnx::Node& pNode) const {
  static const ::onnx::Symbol s_Kind("cxReorg");
  return lowering::matchKind(pNode, s_Kind);
}

ComputeOperator* cxReorgLower::lowerNode(ComputeGraph& pGraph, ::onnx::Node& pNode) const {
  if (!lowering::countsFit(pNode, 1, 1, 1, 1) || !lowering::valuesNamed(pNode))
    return nullptr;
  static const ::onnx::Symbol s_Stride("Stride");
  static const ::onnx::Symbol s_Reverse("Reverse");
  static const lowering::AttributeSpec s_Kinds[] = {
      {"Stride", ::onnx::AttributeKind::f},
      {"Reverse", ::onnx::AttributeKind::f},
  };
  lowering::checkAttributeKinds(pNode, s_Kinds);
  lowering::ValueBinding values;
  if (!values.bind(pGraph, pNode))
    return nullptr;
  cxReorg* op = pGraph.addOperator<cxReorg>();
  Lower::initOperator(pNode, *op);
  if (pNode.hasAttribute(s_Stride)) {
    // Truncated toward zero; a value outside int64 (or NaN) keeps the default.
    const double stride = pNode.f(s_Stride);
    if (stride > -9.2e18 && stride < 9.2e18)
      op->stride = IntAttr(static_cast<int64_t>(stride));
  }
  if (pNode.hasAttribute(s_Reverse))
    op->reverse = BoolAttr(pNode.f(s_Reverse) != 0.0 && pNode.f(s_Reverse) == pNode.f(s_Reverse));
  values.connect(*op);
  return op;
}

} // namespace onnc
