//===- TilingPass.cpp - Tiling plans of the V2 convolutions ---------------===//
#include <onnc/Core/PassManager.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/ComputeGraph.h>
#include <qelv/Logging.h>
#include <qelv/OperatorTests.h>
#include <qelv/PipelineSteps.h>
#include <qelv/QELVOperatorTilingInfo.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTargetType.h>
#include <qelv/npuprep/TilingPasses.h>

#include <memory>

namespace qelv {

// Plans the tiles of each convolution in a graph for the V2 target and stores the plans in the
// target context, keyed by the Conv. For other targets, or without a context, it does nothing. The
// graph itself is not edited, which is why the result is "not changed" even when plans were added.
QELVTilingPass::ReturnType QELVTilingPass::runOnComputeGraph(onnc::ComputeGraph& pGraph) {
  QELV_LOG_D(">>>>>> start: %s", getPassName().data());
  if (m_Context && m_Context->target_type == kTargetV2) {
    for (onnc::ComputeOperator& op : pGraph) {
      // A fused convolution is planned, and keyed, by the Conv it holds.
      const onnc::Conv* conv = onnc::Conv::isKind(&op) ? static_cast<const onnc::Conv*>(&op)
                                                       : getFusedConv(&op);
      if (!conv)
        continue;
      auto info = std::make_shared<QELVOperatorTilingInfo>();
      // The Conv supplies the attributes and op the tensors; for a fused operator these are two
      // different objects.
      planConvolution(*info, *conv, &op);
      m_Context->tilingMap.emplace(conv, info);
    }
  }
  QELV_LOG_D("<<<<<<<< end: %s", getPassName().data());
  return kModuleNoChanged;
}

namespace {
void addTiling(onnc::PassManager& pPM, const PipelineStepArgs& pArgs) {
  pPM.add(new QELVTilingPass(pArgs.context), pArgs.backend);
}
} // namespace
QELV_PIPELINE_STEP(QELVTilingPass, addTiling);

} // namespace qelv
