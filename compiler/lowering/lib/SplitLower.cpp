//===- SplitLower.cpp - ONNX Split ----------------------------------------===//
//
// The sizes of the parts come from the node's "split" attribute (older
// operator sets) or else from its second input, which must then be a
// constant integer tensor already in the compute graph (an initializer); its
// elements are read by their own element type. A node without either splits
// into equal parts: `split` stays empty.
//
//===----------------------------------------------------------------------===//
#include <onnc/Transforms/TensorSel/Lowers.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>

#include <cstring>

namespace onnc {

namespace {

template <typename T>
void readAs(const uint8_t* pBytes, uint64_t pCount, std::vector<int64_t>& pOut) {
  for (uint64_t i = 0; i < pCount; ++i) {
    T v;
    std::memcpy(&v, pBytes + i * sizeof(T), sizeof(T));
    pOut.push_back(static_cast<int64_t>(v));
  }
}

/// The sizes held by the tensor; false when it holds no integer constant.
bool readSizes(const Tensor& pTensor, std::vector<int64_t>& pSizes) {
  int width = 0;
  switch (pTensor.kind()) {
  case Value::kInt8:
  case Value::kUint8: width = 1; break;
  case Value::kInt16:
  case Value::kUint16: width = 2; break;
  case Value::kInt32:
  case Value::kUint32: width = 4; break;
  case Value::kInt64:
  case Value::kUint64: width = 8; break;
  default: return false;
  }
  for (int64_t d : pTensor.getDimensions())
    if (d < 0)
      return false;
  const uint64_t count = getElementCount(pTensor);
  if (count == 0)
    return true;
  const qelv::QELVTensor* buf = pTensor.getData().get();
  if (!buf || !buf->bytes() || buf->memKind != qelv::kCpuMemory ||
      count > buf->size / static_cast<uint64_t>(width))
    return false;
  const uint8_t* bytes = buf->bytes();
  switch (pTensor.kind()) {
  case Value::kInt8: readAs<int8_t>(bytes, count, pSizes); break;
  case Value::kUint8: readAs<uint8_t>(bytes, count, pSizes); break;
  case Value::kInt16: readAs<int16_t>(bytes, count, pSizes); break;
  case Value::kUint16: readAs<uint16_t>(bytes, count, pSizes); break;
  case Value::kInt32: readAs<int32_t>(bytes, count, pSizes); break;
  case Value::kUint32: readAs<uint32_t>(bytes, count, pSizes); break;
  case Value::kInt64: readAs<int64_t>(bytes, count, pSizes); break;
  default: readAs<uint64_t>(bytes, count, pSizes); break;
  }
  return true;
}

} // namespace

int SplitLower::matchScore(const ::onnx::Node& pNode) const {
  static const ::onnx::Symbol s_Kind("Split");
  return lowering::matchKind(pNode, s_Kind);
}

ComputeOperator* SplitLower::lowerNode(ComputeGraph& pGraph, ::onnx::Node& pNode) const {
  if (!lowering::countsFit(pNode, 1, 2, 1, lowering::kAny) || !lowering::valuesNamed(pNode))
    return nullptr;
  static const ::onnx::Symbol s_axis("axis");
  static const ::onnx::Symbol s_split("split");
  static const lowering::AttributeSpec s_Kinds[] = {
      {"axis", ::onnx::AttributeKind::i},
      {"split", ::onnx::AttributeKind::is},
  };
  lowering::checkAttributeKinds(pNode, s_Kinds);

  std::vector<int64_t> sizes;
  if (!pNode.hasAttribute(s_split) && pNode.inputs().size() == 2 &&
      !pNode.inputs()[1]->uniqueName().empty()) {
    const std::string name = pNode.inputs()[1]->uniqueName();
    const Value* v = pGraph.getModule()->getValue(name);
    if (!v || !readSizes(*static_cast<const Tensor*>(v), sizes)) {
      QELV_LOG_E("%s takes its split sizes from %s, which is no constant integer tensor",
                 formatUnsupportedNode(pNode).c_str(), qelv::quoted(name).c_str());
      return nullptr;
    }
  }

  lowering::ValueBinding values;
  if (!values.bind(pGraph, pNode))
    return nullptr;
  Split* op = pGraph.addOperator<Split>();
  Lower::initOperator(pNode, *op);
  lowering::readAttribute(pNode, s_axis, op->axis);
  if (pNode.hasAttribute(s_split))
    lowering::readAttribute(pNode, s_split, op->split);
  else
    op->split = IntsAttr(sizes);
  values.connect(*op);
  return op;
}

} // namespace onnc
