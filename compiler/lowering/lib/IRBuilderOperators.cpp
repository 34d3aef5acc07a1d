//===- IRBuilderOperators.cpp - Compute operators from ONNX nodes ---------===//
//
// The IR builder's operator builders. They set each operator up with
// Lower::initOperator (default attributes and instance name), so they are
// part of the lowering layer, above the IR that declares them.
//
//===----------------------------------------------------------------------===//
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/IRBuilder.h>
#include <onnc/Transforms/TensorSel/Lower.h>

namespace onnc {

namespace {

// Built once per process and shared by the builders below, so each attribute name is spelled in a
// single place.
const onnx::Symbol kAutoPad("auto_pad");
const onnx::Symbol kAxis("axis");
const onnx::Symbol kDilations("dilations");
const onnx::Symbol kGroup("group");
const onnx::Symbol kKernelShape("kernel_shape");
const onnx::Symbol kPads("pads");
const onnx::Symbol kStrides("strides");

// The presence test comes first because kindOf() needs an existing attribute. The kind test
// matters because an accessor such as i() or is() fits only attributes of its own kind.
bool has(const onnx::Node& pNode, onnx::Symbol pName, onnx::AttributeKind pKind) {
  return pNode.hasAttribute(pName) && pNode.kindOf(pName) == pKind;
}

// An attribute that is absent or of another kind leaves pAttr at the value it already had, which
// here is the default.
void copyInts(const onnx::Node& pNode, onnx::Symbol pName, IntsAttr& pAttr) {
  if (has(pNode, pName, onnx::AttributeKind::is))
    pAttr.value() = pNode.is(pName);
}

void copyInt(const onnx::Node& pNode, onnx::Symbol pName, IntAttr& pAttr) {
  if (has(pNode, pName, onnx::AttributeKind::i))
    pAttr.value() = pNode.i(pName);
}

void copyString(const onnx::Node& pNode, onnx::Symbol pName, StringAttr& pAttr) {
  if (has(pNode, pName, onnx::AttributeKind::s))
    pAttr.value() = pNode.s(pName);
}

} // namespace

// Sets attributes only: the body attaches no inputs or outputs to the operator it returns.
ComputeOperator* IRBuilder::addConv(onnx::Node& pNode, int64_t pGroup,
                                    const std::vector<int64_t>& pKernelShape,
                                    const std::vector<int64_t>& pStrides,
                                    const std::vector<int64_t>& pDilations,
                                    const std::vector<int64_t>& pPads) {
  // Checked before anything is written, so a refused call leaves the node's attributes unchanged.
  if (!m_ComputeGraph)
    return nullptr;
  Conv* op = m_ComputeGraph->addOperator<Conv>();
  Lower::initOperator(pNode, *op);
  // The arguments are stored on the node first and then copied to the operator from there, so both
  // hold the same values. An attribute the node already had under one of these names is replaced.
  pNode.i_(kGroup, pGroup);
  pNode.is_(kKernelShape, std::vector<int64_t>(pKernelShape));
  pNode.is_(kStrides, std::vector<int64_t>(pStrides));
  pNode.is_(kDilations, std::vector<int64_t>(pDilations));
  pNode.is_(kPads, std::vector<int64_t>(pPads));
  // There is no argument for auto_pad, so it comes from the node alone. The copies follow
  // initOperator so that the node's values replace its defaults.
  copyString(pNode, kAutoPad, op->auto_pad);
  copyInts(pNode, kDilations, op->dilations);
  copyInt(pNode, kGroup, op->group);
  copyInts(pNode, kKernelShape, op->kernel_shape);
  copyInts(pNode, kPads, op->pads);
  copyInts(pNode, kStrides, op->strides);
  return op;
}

ComputeOperator* IRBuilder::addMaxPool(onnx::Node& pNode, const std::vector<int64_t>& pKernelShape,
                                       const std::vector<int64_t>& pStrides,
                                       const std::vector<int64_t>& pPads) {
  if (!m_ComputeGraph)
    return nullptr;
  // Unlike in addConv, the node is written first, because the MaxPool constructor below takes the
  // kernel shape read back from it.
  pNode.is_(kKernelShape, std::vector<int64_t>(pKernelShape));
  pNode.is_(kStrides, std::vector<int64_t>(pStrides));
  pNode.is_(kPads, std::vector<int64_t>(pPads));
  MaxPool* op = m_ComputeGraph->addOperator<MaxPool>(IntsAttr(pNode.is(kKernelShape)));
  Lower::initOperator(pNode, *op);
  copyString(pNode, kAutoPad, op->auto_pad);
  // Dilations are not an argument here: a list already on the node is used, otherwise the default
  // stays.
  copyInts(pNode, kDilations, op->dilations);
  copyInts(pNode, kKernelShape, op->kernel_shape);
  copyInts(pNode, kPads, op->pads);
  copyInts(pNode, kStrides, op->strides);
  return op;
}

ComputeOperator* IRBuilder::addSoftmax(onnx::Node& pNode, int64_t pAxis) {
  if (!m_ComputeGraph)
    return nullptr;
  Softmax* op = m_ComputeGraph->addOperator<Softmax>();
  Lower::initOperator(pNode, *op);
  // The axis is stored as given. A negative one is not resolved against the input's rank, and the
  // operator set is not consulted.
  pNode.i_(kAxis, pAxis);
  copyInt(pNode, kAxis, op->axis);
  return op;
}

ComputeOperator* IRBuilder::addConcat(onnx::Node& pNode, int64_t pAxis) {
  if (!m_ComputeGraph)
    return nullptr;
  pNode.i_(kAxis, pAxis);
  // Concat receives its axis at construction; the copy after initOperator makes the node's value
  // final.
  Concat* op = m_ComputeGraph->addOperator<Concat>(IntAttr(pAxis));
  Lower::initOperator(pNode, *op);
  copyInt(pNode, kAxis, op->axis);
  return op;
}

} // namespace onnc
