//===- TensorSel.h - Lowering every ONNX node of a graph ------------------===//
//
// onnc::TensorSel is the graph-building pass that turns each node of a booked
// ONNX graph, in node order, into a compute operator: it asks its registry
// for the best lowering of the node and lets that lowering build the
// operator. It runs after BuildInitializers and BuildInputOperators (whose
// values the lowerings find by name) and before BuildOutputOperators.
//
//     onnc::PassManager pm;
//     pm.add(onnc::createBookONNXGraphsPass())
//       .add(onnc::createBuildInitializersPass())
//       .add(onnc::createBuildInputOperatorsPass())
//       .add(onnc::createTensorSelPass(backend))
//       .add(onnc::createBuildOutputOperatorsPass());
//
// A node that no lowering claims ends the compilation (fatal diagnostic 66,
// "Meet unsupported operator: Kind(name="...")."). A node that its lowering
// refuses gets no operator: a line "Failed to lowering: <name>, node type =
// <kind>" goes to standard error and the walk goes on; but when a graph
// output or a lowered operator needs one of its outputs (directly or through
// other refused nodes), the compilation ends at the end of the walk with a
// fatal diagnostic naming the first such node.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_TRANSFORMS_TENSORSEL_H
#define ONNC_TRANSFORMS_TENSORSEL_H

#include <onnc/Core/Pass.h>
#include <onnc/Core/PassRegistry.h>
#include <onnc/Transforms/TensorSel/LowerRegistry.h>

namespace onnc {

class TargetBackend;

class TensorSel : public CustomPass<TensorSel, GraphBuildingPass> {
public:
  /// Fills the registry through the backend's lowering registration (see
  /// setBackendLowerRegistration); without a backend it has no lowerings.
  explicit TensorSel(TargetBackend* pBackend = nullptr);
  ~TensorSel() override;

  StringRef getPassName() const override { return "TensorSel"; }

  /// 1 (changed) when every node was visited.
  ReturnType runOnGraph(::onnx::Graph& pGraph, ComputeGraph& pCG) override;

  LowerRegistry& getLowerRegistry() { return m_LowerRegistry; }
  const LowerRegistry& getLowerRegistry() const { return m_LowerRegistry; }
  TargetBackend* getBackend() const { return m_Backend; }

private:
  TargetBackend* m_Backend;
  LowerRegistry m_LowerRegistry;
};

/// How a TensorSel made with a backend fills its registry: the backend layer
/// installs a function that calls its TargetBackend::registerLowers. Until
/// one is installed a backend contributes no lowerings.
typedef void (*BackendLowerRegistration)(TargetBackend& pBackend, LowerRegistry& pRegistry);
void setBackendLowerRegistration(BackendLowerRegistration pFunction);

/// Appends one object of every lowering class of the system
/// (createStandardLowers), the custom-operator lowering last.
void addStandardLowers(LowerRegistry& pRegistry);

ModulePass* createTensorSelPass(TargetBackend* pBackend);
/// Registers "TensorSel" with a factory without backend and a target factory.
void registerTensorSelPass(PassRegistry& pRegistry);

} // namespace onnc

#endif
