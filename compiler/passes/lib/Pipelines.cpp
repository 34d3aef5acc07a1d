//===- Pipelines.cpp - The pass pipelines that a backend adds -------------===//
#include <onnc/Transforms/Pipelines.h>

#include <onnc/Transforms/BuildQuantizations.h>
#include <onnc/Transforms/GraphBuildingPasses.h>
#include <onnc/Transforms/LiveIntervals.h>
#include <onnc/Transforms/MemOperands.h>
#include <onnc/Transforms/ONNXCleanupPasses.h>
#include <onnc/Transforms/TensorSel.h>
#include <onnc/Transforms/UpdateGraphOutputSize.h>

namespace onnc {

namespace {

/// Registers a pass class once per registry (a second registration would be
/// reported as an error).
template <typename P, typename Fn>
void registerOnce(PassRegistry& pRegistry, Fn pRegister) {
  if (!pRegistry.getPassInfo(P::id()))
    pRegister(pRegistry);
}

} // namespace

void addTensorSelPasses(PassManager& pPM, TargetBackend* pBackend, bool pReleaseData) {
  addTensorSelPasses(pPM, new TensorSel(pBackend), pReleaseData);
}

void addTensorSelPasses(PassManager& pPM, TensorSel* pSelection, bool pReleaseData) {
  pPM.add(createRemoveTrainingNodesPass())
      .add(createExtractConstToInitializerPass())
      .add(createEliminateCastPass())
      .add(createUpdateGraphOutputSizePass())
      .add(createDeadNodeEliminationPass())
      .add(createBookONNXGraphsPass())
      .add(createBuildInitializersPass(pReleaseData))
      .add(createBuildInputOperatorsPass())
      .add(pSelection)
      .add(createBuildOutputOperatorsPass())
      .add(createBuildQuantizationsPass());
}

void addLiveIntervalsPasses(PassManager& pPM) {
  PassRegistry& registry = *pPM.getRegistry();
  registerOnce<BuildSlotIndexes>(registry, registerBuildSlotIndexesPass);
  registerOnce<LiveIntervalsData>(registry, registerLiveIntervalsDataPass);
  registerOnce<LiveIntervals>(registry, registerLiveIntervalsPass);
  pPM.add(createLiveIntervalsPass());
}

void addMemAllocPasses(PassManager& pPM, TargetMemInfo* pMemInfo) {
  PassRegistry& registry = *pPM.getRegistry();
  registerOnce<LiveValueMatrix>(registry, registerLiveValueMatrixPass);
  registerOnce<MemAllocData>(registry, registerMemAllocDataPass);
  registerOnce<LinearScanMemAlloc>(registry, [](PassRegistry& pR) {
    registerLinearScanMemAllocPass(pR, nullptr);
  });
  pPM.add(new LinearScanMemAlloc(pMemInfo));
}

void addMemOperandPasses(PassManager& pPM) {
  pPM.add(createBuildMemOperandPass()).add(createSetMemOperandPass());
}

} // namespace onnc
