//===- ONNXCleanupPasses.h - Clean-ups of the module's ONNX graph ---------===//
//
// The first passes of tensor selection work on the module's ONNX graph,
// before any compute graph exists:
//   RemoveTrainingNodes        bypasses and deletes every Dropout
//   ExtractConstToInitializer  turns every Constant node into an initializer
//                              with a graph input of the same name
//   EliminateCast              folds every Cast of an initializer into a new
//                              initializer of the target element type
//   DeadNodeElimination        replaces the importer's placeholder node of
//                              omitted inputs by an empty float initializer
//                              ("empty_placeholder_N"); on compute graphs it
//                              removes operators whose results nobody reads
// A graph output keeps its name through every rewrite. An error of the onnx
// library inside a pass (a form the pass cannot take) is reported with the
// library's text and fails the pass.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_TRANSFORMS_ONNXCLEANUPPASSES_H
#define ONNC_TRANSFORMS_ONNXCLEANUPPASSES_H

#include <onnc/Core/Pass.h>
#include <onnc/Core/PassRegistry.h>

namespace onnc {

class RemoveTrainingNodes : public CustomPass<RemoveTrainingNodes> {
public:
  StringRef getPassName() const override { return "RemoveTrainingNodes"; }
  /// 1 when a Dropout was removed, else 0; 4 on an error of the onnx library.
  ReturnType runOnModule(Module& pModule) override;
};

class ExtractConstToInitializer : public CustomPass<ExtractConstToInitializer> {
public:
  StringRef getPassName() const override { return "ExtractConstToInitializer"; }
  /// 1 when a Constant was extracted, else 0; 4 on an error of the onnx library.
  ReturnType runOnModule(Module& pModule) override;
};

class EliminateCast : public CustomPass<EliminateCast> {
public:
  StringRef getPassName() const override { return "EliminateCast"; }
  /// 1 when a Cast was folded, else 0; 4 on an error of the onnx library.
  ReturnType runOnModule(Module& pModule) override;
};

class DeadNodeElimination : public CustomPass<DeadNodeElimination> {
public:
  StringRef getPassName() const override { return "DeadNodeElimination"; }
  /// Placeholders on the ONNX graph, then one sweep of every compute graph;
  /// 0 whatever changed, 4 on an error of the onnx library.
  ReturnType runOnModule(Module& pModule) override;
  /// One sweep: removes every operator (output operators aside) none of
  /// whose outputs has a use. 0.
  ReturnType runOnComputeGraph(ComputeGraph& pCG) override;
};

ModulePass* createRemoveTrainingNodesPass();
ModulePass* createExtractConstToInitializerPass();
ModulePass* createEliminateCastPass();
ModulePass* createDeadNodeEliminationPass();

void registerRemoveTrainingNodesPass(PassRegistry& pRegistry);
void registerExtractConstToInitializerPass(PassRegistry& pRegistry);
void registerEliminateCastPass(PassRegistry& pRegistry);
PassRegistry::Entry* registerDeadNodeEliminationPass(PassRegistry& pRegistry);

} // namespace onnc

#endif
