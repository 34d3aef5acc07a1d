//===- ClipLower.cpp - ONNX Clip ------------------------------------------===//
//
// From operator set 11 a Clip takes its bounds as the optional inputs 1 (min)
// and 2 (max). Before that (sets 1 to 10) they are the float attributes `min`
// and `max`, and an absent one leaves that side open (the lowest and the
// largest float). The compute operator Clip holds the input form, which every
// kernel, fusion and emitter reads: an attribute bound becomes a scalar float
// constant at its input position, and an absent min before a given max takes
// the omitted input, so both forms give the same graph.
//
// A node that carries an attribute bound and a bound input as well is a fatal
// error naming the node (no operator set has both).
//
//===----------------------------------------------------------------------===//
#include <onnc/Transforms/TensorSel/Lowers.h>

#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/Operators.h>

#include <cstring>
#include <memory>
#include <string>

namespace onnc {

namespace {

const ::onnx::Symbol& symMin() {
  static const ::onnx::Symbol s_Min("min");
  return s_Min;
}

const ::onnx::Symbol& symMax() {
  static const ::onnx::Symbol s_Max("max");
  return s_Max;
}

/// A scalar float constant of the value pValue, under a name no value of the
/// module has; null when its storage cannot be had.
Value* addBound(ComputeGraph& pGraph, const std::string& pBase, float pValue) {
  Module& module = *pGraph.getModule();
  std::string name = pBase;
  for (unsigned n = 1; module.getValue(name); ++n)
    name = pBase + "." + std::to_string(n);
  auto buffer = std::make_shared<qelv::QELVTensor>();
  if (0 != buffer->allocate(sizeof(float), qelv::kCpuMemory, 0))
    return nullptr;
  std::memcpy(buffer->bytes(), &pValue, sizeof(float));
  buffer->elemType = static_cast<uint8_t>(Value::kFloat);
  Tensor* t = new Tensor(name, Value::kFloat);
  t->setDimensions({});
  t->data = buffer;
  if (!pGraph.addValue(t)) {
    delete t;
    return nullptr;
  }
  pGraph.addOperator<Initializer>(StringAttr(name))->setTensor(*t);
  return t;
}

} // namespace

int ClipLower::matchScore(const ::onnx::Node& pNode) const {
  static const ::onnx::Symbol s_Kind("Clip");
  return lowering::matchKind(pNode, s_Kind);
}

ComputeOperator* ClipLower::lowerNode(ComputeGraph& pGraph, ::onnx::Node& pNode) const {
  if (!lowering::countsFit(pNode, 1, 3, 1, 1) || !lowering::valuesNamed(pNode))
    return nullptr;
  static const lowering::AttributeSpec s_Kinds[] = {{"min", ::onnx::AttributeKind::f},
                                                   {"max", ::onnx::AttributeKind::f}};
  lowering::checkAttributeKinds(pNode, s_Kinds);
  const bool hasMin = pNode.hasAttribute(symMin()), hasMax = pNode.hasAttribute(symMax());
  if ((hasMin || hasMax) && pNode.inputs().size() > 1)
    onnc::fatal(71) << "min/max"
                    << " (given both as attributes and as inputs; a Clip takes its bounds one way)"
                    << formatUnsupportedNode(pNode);

  lowering::ValueBinding values;
  if (!values.bind(pGraph, pNode))
    return nullptr;
  Clip* op = pGraph.addOperator<Clip>();
  Lower::initOperator(pNode, *op);
  values.connect(*op);
  if (!hasMin && !hasMax)
    return op;

  // The bounds of the attribute form, named after the operator's output.
  const std::string base = op->getOutput(0)->getName();
  Value* lo = hasMin ? addBound(pGraph, base + "/clip_min", pNode.f(symMin())) : lowering::omittedInput(pGraph);
  Value* hi = hasMax ? addBound(pGraph, base + "/clip_max", pNode.f(symMax())) : nullptr;
  if (!lo || (hasMax && !hi))
    onnc::fatal(71) << "min/max" << " (no storage for the bound constants)" << formatUnsupportedNode(pNode);
  op->addInput(*lo);
  if (hi)
    op->addInput(*hi);
  return op;
}

} // namespace onnc
