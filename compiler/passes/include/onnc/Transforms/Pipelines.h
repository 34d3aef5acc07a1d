//===- Pipelines.h - The pass pipelines that a backend adds ---------------===//
//
// How the passes of graph building, liveness, allocation and memory operands
// enter a compilation. The backend calls, in its hooks:
//
//     onnc::addTensorSelPasses(pm, backend);    // graph building
//     onnc::addLiveIntervalsPasses(pm);         // memory, in this order
//     onnc::addMemAllocPasses(pm, backend);
//     onnc::addMemOperandPasses(pm);
//
// addTensorSelPasses queues RemoveTrainingNodes, ExtractConstToInitializer,
// EliminateCast, UpdateGraphOutputSize, DeadNodeElimination, BookONNXGraphs,
// BuildInitializers, BuildInputOperators, TensorSel (with the backend),
// BuildOutputOperators and BuildQuantizations. The liveness and allocation
// pipelines register their analyses in the pass manager's registry and add
// the pass that requires them; the manager brings in the others.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_TRANSFORMS_PIPELINES_H
#define ONNC_TRANSFORMS_PIPELINES_H

#include <onnc/Core/PassManager.h>
#include <onnc/Transforms/LinearScanMemAlloc.h>

namespace onnc {

class TargetBackend;
class TargetMemInfo;

class TensorSel;

void addTensorSelPasses(PassManager& pPM, TargetBackend* pBackend, bool pReleaseData = false);
/// The same pipeline with a tensor selection made by the caller (the pass
/// manager takes it).
void addTensorSelPasses(PassManager& pPM, TensorSel* pSelection, bool pReleaseData = false);
void addLiveIntervalsPasses(PassManager& pPM);
/// Registers LiveValueMatrix, MemAllocData and LinearScanMemAlloc, then adds
/// a LinearScanMemAlloc over pMemInfo.
void addMemAllocPasses(PassManager& pPM, TargetMemInfo* pMemInfo);
/// The same with the backend's memory information.
template <typename Backend, typename = decltype(&Backend::getMemInfo)>
void addMemAllocPasses(PassManager& pPM, Backend* pBackend) {
  addMemAllocPasses(pPM, pBackend ? pBackend->getMemInfo() : nullptr);
}
void addMemOperandPasses(PassManager& pPM);

} // namespace onnc

#endif
