//===- CodeEmit.cpp - The code emission pass ------------------------------===//
#include <onnc/IR/CodeEmit.h>
#include <onnc/IR/ComputeGraph.h>

#include <onnc/Support/FatalError.h>

#include "IRLog.h"

#include <string>
#include <vector>

namespace onnc {

namespace {

/// The ONNX layer an operator came from: its node's name, else the name of
/// its first output.
std::string layerName(const ComputeOperator& pOp) {
  if (!pOp.getInstanceName().empty())
    return pOp.getInstanceName();
  if (pOp.getNumOfOutputs() != 0 && pOp.getOutput(0) != nullptr)
    return pOp.getOutput(0)->getName();
  return std::string();
}

/// "the layer 'NAME' (KIND)", as a refusal names its layer.
std::string layerOf(const ComputeOperator& pOp) {
  return "the layer '" + layerName(pOp) + "' (" + pOp.getTypeName().str() + ")";
}

void reportLayer(const ComputeOperator& pOp, const std::string& pWhy) {
  QELV_IR_LOG_E("%s cannot be compiled: %s", layerOf(pOp).c_str(), pWhy.c_str());
}

} // namespace

Pass::ReturnType CodeEmit::runOnComputeGraph(ComputeGraph& pCG) {
  QELV_IR_LOG_D(">>>>>> start: %s", "OpEmit");
  const ComputeGraph& graph = pCG;
  // A refusal from inside a visit (an error logged, a fatal error thrown)
  // names the layer it came from beside the emitter's own words, which name
  // the limit; a fatal error goes on naming the layer.
  for (const ComputeOperator& op : graph) {
    const unsigned long before = reportedErrorCount();
    try {
      op.accept(m_Visitor);
    } catch (const FatalError& error) {
      // The build's error names the layer too; the line above printed it.
      reportLayer(op, error.message());
      throw FatalError(layerOf(op) + ": " + error.message(), error.status(), FatalError::Printed);
    }
    if (reportedErrorCount() != before) {
      const std::vector<std::string> errors = reportedErrors();
      reportLayer(op, errors.empty() ? std::string("see the error above") : errors.back());
    }
  }
  QELV_IR_LOG_D("<<<<<<<< end: %s", "OpEmit");
  return kModuleNoChanged;
}

} // namespace onnc
