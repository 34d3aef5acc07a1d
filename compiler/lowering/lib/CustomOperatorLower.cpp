//===- CustomOperatorLower.cpp - Operators of the "Custom" family ---------===//
//
// Every ONNX node whose type begins with "Custom" becomes one generic
// onnc::CustomOperator that keeps the full type as its type name, all of the
// node's inputs and outputs, and its attributes as a JSON object keyed by
// attribute name (floats rounded to single precision; lists, integers and
// strings as they are). Tensor and graph attributes have no JSON form: they
// are left out with an error line.
//
//===----------------------------------------------------------------------===//
#include <onnc/Transforms/TensorSel/Lowers.h>

#include <onnc/IR/Compute/CustomOperator.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>

#include <cstring>

namespace onnc {

namespace {
const char kCustomPrefix[] = "Custom";

bool startsWith(const char* pText, const char* pPrefix) {
  if (!pText || !pPrefix)
    return false;
  return 0 == std::strncmp(pText, pPrefix, std::strlen(pPrefix));
}
} // namespace

int CustomOperatorLower::matchScore(const ::onnx::Node& pNode) const {
  return startsWith(pNode.kind().toString(), kCustomPrefix) ? 10 : 0;
}

ComputeOperator* CustomOperatorLower::lowerNode(ComputeGraph& pGraph,
                                                ::onnx::Node& pNode) const {
  if (!lowering::countsFit(pNode, 1, lowering::kAny, 1, lowering::kAny) ||
      !lowering::valuesNamed(pNode))
    return nullptr;
  lowering::ValueBinding values;
  if (!values.bind(pGraph, pNode))
    return nullptr;

  CustomOperator* op = pGraph.addOperator<CustomOperator>(pNode.kind().toString());
  Lower::initOperator(pNode, *op);

  for (const ::onnx::Symbol& name : pNode.attributeNames()) {
    const char* key = name.toString();
    const ::onnx::AttributeKind kind = pNode.kindOf(name);
    switch (kind) {
    case ::onnx::AttributeKind::f:
      op->attributes[key] = static_cast<double>(static_cast<float>(pNode.f(name)));
      break;
    case ::onnx::AttributeKind::fs:
      op->attributes[key] = pNode.fs(name);
      break;
    case ::onnx::AttributeKind::i:
      op->attributes[key] = pNode.i(name);
      break;
    case ::onnx::AttributeKind::is:
      op->attributes[key] = pNode.is(name);
      break;
    case ::onnx::AttributeKind::s:
      op->attributes[key] = pNode.s(name);
      break;
    case ::onnx::AttributeKind::ss:
      op->attributes[key] = pNode.ss(name);
      break;
    default:
      QELV_LOG_E("Meet unsupported onnx attribute kind: %d, name: %s", static_cast<int>(kind),
                 qelv::quoted(key).c_str());
      break;
    }
  }
  values.connect(*op);
  return op;
}

} // namespace onnc
