//===- ModelPasses.h - The passes that end a compilation ------------------===//
//
// QELVModelBuildPass turns the finished compilation (emitted operators in
// the target context, allocated memory operands) into the compiled model
// and leaves it in the context's model slot; QELVModelExportPass writes it
// to the output path as a ".qelv" file; QELVMiniModelBuildPass writes the
// reduced mini model (and, built without an output path, keeps its bytes
// in the model's miniModelData). The backend adds them by name
// ("QELVModelBuildPass", "QELVModelExportPass", "QELVMiniModelBuildPass").
//
// A build that cannot be completed (an operand of an unknown category, a
// register address whose tensor is not in the model, an input or output the
// ONNX graph does not name) and a file that cannot be written end the
// compilation with a failure.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_MODEL_MODELPASSES_H
#define QELV_MODEL_MODELPASSES_H

#include <onnc/Core/Pass.h>

struct QELVTargetContext;

namespace qelv {

class QELVModelBuildPass : public onnc::CustomPass<QELVModelBuildPass> {
public:
  explicit QELVModelBuildPass(QELVTargetContext* pContext) : m_Context(pContext) {}
  ReturnType runOnModule(onnc::Module& pModule) override;

private:
  QELVTargetContext* m_Context;
};

class QELVModelExportPass : public onnc::CustomPass<QELVModelExportPass> {
public:
  explicit QELVModelExportPass(QELVTargetContext* pContext) : m_Context(pContext) {}
  ReturnType runOnModule(onnc::Module& pModule) override;

private:
  QELVTargetContext* m_Context;
};

class QELVMiniModelBuildPass : public onnc::CustomPass<QELVMiniModelBuildPass> {
public:
  explicit QELVMiniModelBuildPass(QELVTargetContext* pContext) : m_Context(pContext) {}
  ReturnType runOnModule(onnc::Module& pModule) override;

private:
  QELVTargetContext* m_Context;
};

} // namespace qelv

#endif
