//===- SoftmaxLower.cpp - ONNX Softmax and LogSoftmax ---------------------===//
//
// Before operator set 13 a Softmax or LogSoftmax normalises rows: the input
// is taken as a matrix whose rows run from the axis (default 1) to the last
// dimension. From operator set 13 on it normalises along its one axis
// (default -1). The compute operators Softmax and LogSoftmax hold the row
// form; where the axis is the last one the two forms agree. An opset-13
// Softmax along another axis becomes cxSoftmax13, the single-axis operator;
// an opset-13 LogSoftmax along another axis has no such operator and is a
// fatal error naming the node.
//
// The operator set is the model's import of the default domain; a graph
// without one keeps the row form.
//
//===----------------------------------------------------------------------===//
#include <onnc/Transforms/TensorSel/Lowers.h>

#include <onnc/IR/Compute/Operators.h>
#include <onnc/Diagnostic/Diagnostic.h>

#include <sstream>

namespace onnc {

namespace {

const ::onnx::Symbol& symAxis() {
  static const ::onnx::Symbol s_Axis("axis");
  return s_Axis;
}

/// The version the graph imports for the default domain, 0 when none.
int64_t defaultOpset(::onnx::Node& pNode) {
  ::onnx::Graph* graph = pNode.owningGraph();
  if (!graph)
    return 0;
  for (const ::onnx::OpSetID& id : graph->opset_versions_mutable())
    if (id.domain().empty() || id.domain() == "ai.onnx")
      return id.version();
  return 0;
}

/// How a softmax node is lowered.
struct SoftmaxForm {
  int64_t axis = 1;
  bool singleAxis = false; ///< opset 13 along an axis that is not the last
  int64_t rank = -1;       ///< the input's rank, -1 when unknown
};

SoftmaxForm softmaxForm(::onnx::Node& pNode) {
  static const lowering::AttributeSpec s_Kinds[] = {{"axis", ::onnx::AttributeKind::i}};
  lowering::checkAttributeKinds(pNode, s_Kinds);
  SoftmaxForm form;
  const bool opset13 = defaultOpset(pNode) >= 13;
  form.axis = pNode.hasAttribute(symAxis()) ? pNode.i(symAxis()) : (opset13 ? -1 : 1);
  if (!opset13 || form.axis == -1)
    return form;
  const ::onnx::Value* in = pNode.inputs()[0];
  if (in->has_sizes())
    form.rank = static_cast<int64_t>(in->sizes().size());
  // With an unknown rank the axis may not be the last: the single-axis form
  // is right wherever it lies.
  form.singleAxis = form.rank < 0 || form.axis != form.rank - 1;
  return form;
}

template <typename Op>
ComputeOperator* build(ComputeGraph& pGraph, ::onnx::Node& pNode, int64_t pAxis) {
  lowering::ValueBinding values;
  if (!values.bind(pGraph, pNode))
    return nullptr;
  Op* op = pGraph.addOperator<Op>();
  Lower::initOperator(pNode, *op);
  op->axis = IntAttr(pAxis);
  values.connect(*op);
  return op;
}

} // namespace

int SoftmaxLower::matchScore(const ::onnx::Node& pNode) const {
  static const ::onnx::Symbol s_Kind("Softmax");
  return lowering::matchKind(pNode, s_Kind);
}

ComputeOperator* SoftmaxLower::lowerNode(ComputeGraph& pGraph, ::onnx::Node& pNode) const {
  if (!lowering::countsFit(pNode, 1, 1, 1, 1) || !lowering::valuesNamed(pNode))
    return nullptr;
  const SoftmaxForm form = softmaxForm(pNode);
  if (form.singleAxis)
    return build<cxSoftmax13>(pGraph, pNode, form.axis);
  return build<Softmax>(pGraph, pNode, form.axis);
}

int LogSoftmaxLower::matchScore(const ::onnx::Node& pNode) const {
  static const ::onnx::Symbol s_Kind("LogSoftmax");
  return lowering::matchKind(pNode, s_Kind);
}

ComputeOperator* LogSoftmaxLower::lowerNode(ComputeGraph& pGraph, ::onnx::Node& pNode) const {
  if (!lowering::countsFit(pNode, 1, 1, 1, 1) || !lowering::valuesNamed(pNode))
    return nullptr;
  const SoftmaxForm form = softmaxForm(pNode);
  if (form.singleAxis) {
    std::ostringstream what;
    what << form.axis << " (operator set 13 normalises along that one axis, which is not the last";
    if (form.rank >= 0)
      what << " of the input's " << form.rank << " dims";
    else
      what << " as far as the input's unknown shape tells";
    what << "; only the last axis is supported)";
    onnc::fatal(71) << symAxis().toString() << what.str() << formatUnsupportedNode(pNode);
  }
  return build<LogSoftmax>(pGraph, pNode, form.axis);
}

} // namespace onnc
