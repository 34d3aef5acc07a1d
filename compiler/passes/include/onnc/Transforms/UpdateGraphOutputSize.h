//===- UpdateGraphOutputSize.h - Reload and batch size of the ONNX graph --===//
//
// onnc::UpdateGraphOutputSize rebuilds the module's ONNX graph from the
// module's export of it (reloadOnnxGraph). When the option "batch-size" held
// a batch size when the pass was made, that size becomes the first dimension
// of every graph input that is not an initializer and of every node output
// whose first dimension is 1.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_TRANSFORMS_UPDATEGRAPHOUTPUTSIZE_H
#define ONNC_TRANSFORMS_UPDATEGRAPHOUTPUTSIZE_H

#include <onnc/Core/Pass.h>
#include <onnc/Core/PassRegistry.h>
#include <onnc/Option/CommandLine.h>

#include <cstdint>

namespace onnc {

/// The option "batch-size" ("specific input batch size", default 0), made
/// and registered the first time it is asked for.
cl::opt<unsigned>& batchSizeOption();

class UpdateGraphOutputSize : public CustomPass<UpdateGraphOutputSize> {
public:
  /// Takes the option's value now.
  UpdateGraphOutputSize();

  StringRef getPassName() const override { return "UpdateGraphOutputSize"; }
  /// 1 after every completed reload.
  ReturnType runOnModule(Module& pModule) override;

  void setInputBatch(::onnx::Graph& pGraph) const;
  void setOutputBatch(::onnx::Graph& pGraph) const;

  uint32_t batchSize() const { return m_BatchSize; }

private:
  uint32_t m_BatchSize;
};

ModulePass* createUpdateGraphOutputSizePass();
void registerUpdateGraphOutputSizePass(PassRegistry& pRegistry);

} // namespace onnc

#endif
