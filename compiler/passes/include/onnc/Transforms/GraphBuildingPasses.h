//===- GraphBuildingPasses.h - The skeleton of a compute graph ------------===//
//
// The passes that run around tensor selection:
//   BookONNXGraphs        a compute graph for every booked ONNX graph, named
//                         by its booking (the graph's name, or "top-level")
//   BuildInitializers     an Initializer with the data for every initializer
//                         that a graph input names, then for every other
//                         initializer the graph reads (ir_version 4 and up);
//                         made with pReleaseData (a build that runs
//                         ReleaseInitializerData) each ONNX initializer
//                         lets its data go once its Initializer holds it
//   BuildInputOperators   an InputOperator for every other graph input
//   BuildOutputOperators  an OutputOperator for every graph output (after
//                         tensor selection)
//   ReleaseInitializerData  (a build, after BuildQuantizations) every ONNX
//                         initializer lets its data go: the compute graph's
//                         Initializers hold their own copies, and later
//                         passes read only the ONNX graph's names and shapes
// The compute graph then lists the Initializers, the InputOperators, the
// lowered operators in ONNX node order and the OutputOperators.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_TRANSFORMS_GRAPHBUILDINGPASSES_H
#define ONNC_TRANSFORMS_GRAPHBUILDINGPASSES_H

#include <onnc/Core/Pass.h>
#include <onnc/Core/PassRegistry.h>

namespace onnc {

class BookONNXGraphs : public CustomPass<BookONNXGraphs> {
public:
  StringRef getPassName() const override { return "BookONNXGraphs"; }
  /// 0: booking changes no operator.
  ReturnType runOnModule(Module& pModule) override;
};

class BuildInitializers : public CustomPass<BuildInitializers, GraphBuildingPass> {
public:
  explicit BuildInitializers(bool pReleaseData = false) : m_ReleaseData(pReleaseData) {}
  StringRef getPassName() const override { return "BuildInitializers"; }
  ReturnType runOnGraph(::onnx::Graph& pGraph, ComputeGraph& pCG) override;

private:
  bool m_ReleaseData;
};

class BuildInputOperators : public CustomPass<BuildInputOperators, GraphBuildingPass> {
public:
  StringRef getPassName() const override { return "BuildInputOperators"; }
  ReturnType runOnGraph(::onnx::Graph& pGraph, ComputeGraph& pCG) override;
};

class BuildOutputOperators : public CustomPass<BuildOutputOperators, GraphBuildingPass> {
public:
  StringRef getPassName() const override { return "BuildOutputOperators"; }
  ReturnType runOnGraph(::onnx::Graph& pGraph, ComputeGraph& pCG) override;
};

class ReleaseInitializerData : public CustomPass<ReleaseInitializerData, GraphBuildingPass> {
public:
  StringRef getPassName() const override { return "ReleaseInitializerData"; }
  /// 0: no operator changes; each initializer keeps its name, type and sizes.
  ReturnType runOnGraph(::onnx::Graph& pGraph, ComputeGraph& pCG) override;
};

ModulePass* createBookONNXGraphsPass();
ModulePass* createBuildInitializersPass(bool pReleaseData = false);
ModulePass* createBuildInputOperatorsPass();
ModulePass* createBuildOutputOperatorsPass();
ModulePass* createReleaseInitializerDataPass();

void registerBookONNXGraphsPass(PassRegistry& pRegistry);
void registerBuildInitializersPass(PassRegistry& pRegistry);
void registerBuildInputOperatorsPass(PassRegistry& pRegistry);
void registerBuildOutputOperatorsPass(PassRegistry& pRegistry);

} // namespace onnc

#endif
