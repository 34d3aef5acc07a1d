//===- CodeEmit.cpp - The code emission pass ------------------------------===//
#include <onnc/IR/CodeEmit.h>
#include <onnc/IR/ComputeGraph.h>

#include "IRLog.h"

namespace onnc {

Pass::ReturnType CodeEmit::runOnComputeGraph(ComputeGraph& pCG) {
  QELV_IR_LOG_D(">>>>>> start: %s", "OpEmit");
  const ComputeGraph& graph = pCG;
  for (const ComputeOperator& op : graph)
    op.accept(m_Visitor);
  QELV_IR_LOG_D("<<<<<<<< end: %s", "OpEmit");
  return kModuleNoChanged;
}

} // namespace onnc
