//===- LayerName.h - The model's name of a layer --------------------------===//
//
// A refusal names the layer as the user's model names it:
//
//     qelv::modelLayerName(op);   // "conv1" for the node conv1 ("Conv:conv1")
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_LAYERNAME_H
#define QELV_EMIT_LAYERNAME_H

#include <onnc/IR/ComputeOperator.h>

#include <string>

namespace qelv {

/// The node name of pOp (its instance name after the "Kind:" the lowering
/// puts before it); its first output's name for a node without one; its
/// kind where it has neither.
inline std::string modelLayerName(const onnc::ComputeOperator& pOp) {
  const std::string& instance = pOp.getInstanceName();
  const size_t colon = instance.find(':');
  const std::string node = colon == std::string::npos ? std::string() : instance.substr(colon + 1);
  if (!node.empty())
    return node;
  if (pOp.getNumOfOutputs() > 0 && pOp.getOutput(0) != nullptr && !pOp.getOutput(0)->getName().empty())
    return pOp.getOutput(0)->getName();
  return pOp.getTypeName().data() ? pOp.getTypeName().str() : std::string();
}

} // namespace qelv

#endif
