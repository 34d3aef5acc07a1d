//===- PipelineSteps.cpp - This layer's steps of the backend's pipeline ---===//
//
// The backend asks for its passes by name (qelv/PipelineSteps.h); the steps
// below add the ONNX optimisation pass, the graph-building group, the
// optional IR optimisations (by class name) and the memory pipelines of this
// layer.
//
//===----------------------------------------------------------------------===//
#include <qelv/PipelineSteps.h>

#include <onnc/Core/PassManager.h>
#include <onnc/Target/TargetBackend.h>
#include <onnc/Transforms/GraphBuildingPasses.h>
#include <onnc/Transforms/IROptimizationPasses.h>
#include <onnc/Transforms/ONNXOptPass.h>
#include <onnc/Transforms/Pipelines.h>


namespace {

void addONNXOpt(onnc::PassManager& pPM, const qelv::PipelineStepArgs& pArgs) {
  onnc::ONNXOptPass pass;
  for (unsigned index : pArgs.indexes)
    pass.addOptimizerPass(index);
  pPM.add(new onnc::ONNXOptPass(std::move(pass)));
}

void addTensorSel(onnc::PassManager& pPM, const qelv::PipelineStepArgs& pArgs) {
  onnc::addTensorSelPasses(pPM, pArgs.backend, pArgs.releaseInitializerData);
}

void addReleaseInitializerData(onnc::PassManager& pPM, const qelv::PipelineStepArgs&) {
  pPM.add(onnc::createReleaseInitializerDataPass());
}

void addIROptimization(onnc::PassManager& pPM, const qelv::PipelineStepArgs& pArgs) {
  pPM.add(onnc::createIROptimizationPass(pArgs.step, pArgs.parameter));
}

void addLiveIntervals(onnc::PassManager& pPM, const qelv::PipelineStepArgs&) {
  onnc::addLiveIntervalsPasses(pPM);
}

void addMemAlloc(onnc::PassManager& pPM, const qelv::PipelineStepArgs& pArgs) {
  onnc::addMemAllocPasses(pPM, pArgs.backend);
}

void addMemOperand(onnc::PassManager& pPM, const qelv::PipelineStepArgs&) {
  onnc::addMemOperandPasses(pPM);
}

} // namespace

QELV_PIPELINE_STEP(ONNXOptPass, addONNXOpt);
QELV_PIPELINE_STEP(addTensorSelPasses, addTensorSel);
QELV_PIPELINE_STEP(ReleaseInitializerData, addReleaseInitializerData);
QELV_PIPELINE_STEP(DivideGlobalAPIntoAPs, addIROptimization);
QELV_PIPELINE_STEP(EliminateIdentity, addIROptimization);
QELV_PIPELINE_STEP(PropagateConstWithDiffShape, addIROptimization);
QELV_PIPELINE_STEP(ExpandBatchNormalization, addIROptimization);
QELV_PIPELINE_STEP(ReplaceGemmByConv, addIROptimization);
QELV_PIPELINE_STEP(addLiveIntervalsPasses, addLiveIntervals);
QELV_PIPELINE_STEP(addMemAllocPasses, addMemAlloc);
QELV_PIPELINE_STEP(addMemOperandPasses, addMemOperand);
