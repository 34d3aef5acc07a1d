//===- UpdateGraphOutputSize.cpp - Reload and batch size of the ONNX graph ===//
#include <onnc/Transforms/UpdateGraphOutputSize.h>

#include "ONNXGraphUtils.h"

#include <onnc/IR/IRBuilder.h>
#include <onnc/IR/Module.h>

#include <set>
#include <string>
#include <vector>

namespace onnc {

// Reloads the module's ONNX graph and, when the batch-size option is nonzero, writes that size
// into its value shapes. The pass copies the option when it is constructed, so the command line
// must be parsed before that. runOnModule reloads first, then fetches the graph again and changes
// inputs before node outputs.
cl::opt<unsigned>& batchSizeOption() {
  static cl::opt<unsigned> s_Option("batch-size", cl::kLong, cl::kOptional, cl::kValueRequired,
                                    cl::init(0u), cl::desc("specific input batch size"));
  return s_Option;
}

UpdateGraphOutputSize::UpdateGraphOutputSize() : m_BatchSize(batchSizeOption().getValue()) {}

Pass::ReturnType UpdateGraphOutputSize::runOnModule(Module& pModule) {
  if (!pModule.getRootTensorGraph())
    return kModuleNoChanged;
  if (!reloadOnnxGraph(pModule))
    return kPassFailure;
  if (0 == m_BatchSize)
    return kModuleChanged;
  ::onnx::Graph& graph = *pModule.getRootTensorGraph();
  setInputBatch(graph);
  setOutputBatch(graph);
  return kModuleChanged;
}

void UpdateGraphOutputSize::setInputBatch(::onnx::Graph& pGraph) const {
  const std::vector<std::string>& names = pGraph.initializer_names();
  const std::set<std::string> initializers(names.begin(), names.end());
  for (::onnx::Value* v : pGraph.inputs()) {
    // Weights can be listed among the graph inputs too; their first dimension is no batch and must
    // keep its extent.
    if (initializers.count(v->uniqueName()) || v->sizes().empty())
      continue;
    std::vector<::onnx::Dimension> dims = v->sizes();
    dims[0] = ::onnx::Dimension(static_cast<int64_t>(m_BatchSize));
    v->setSizes(dims);
  }
}

void UpdateGraphOutputSize::setOutputBatch(::onnx::Graph& pGraph) const {
  for (::onnx::Node* node : pGraph.nodes()) {
    for (::onnx::Value* out : node->outputs()) {
      std::vector<::onnx::Dimension> dims = out->sizes();
      // Only a known extent of 1 is taken for a batch: with size 4, {1, 3, 8} becomes {4, 3, 8},
      // while {2, 3} and a symbolic first dimension stay.
      if (!dims.empty() && dims[0].is_int && dims[0].dim == 1)
        dims[0] = ::onnx::Dimension(static_cast<int64_t>(m_BatchSize));
      out->setSizes(dims);
    }
  }
}

ModulePass* createUpdateGraphOutputSizePass() { return new UpdateGraphOutputSize(); }

void registerUpdateGraphOutputSizePass(PassRegistry& pRegistry) {
  registerPlainPass<UpdateGraphOutputSize>(pRegistry, "UpdateGraphOutputSize");
}

} // namespace onnc
