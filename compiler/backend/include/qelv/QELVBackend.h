//===- QELVBackend.h - The NPU target's backend ---------------------------===//
//
// qelv::QELVBackend decides which passes a compilation runs for the NPU
// generation, options and model type of its options record, and owns what
// they share: the target context, the register-emit visitors and the memory
// information. The compiler driver asks it for its passes in the order of
// onnc::TargetBackend; every pass is a named step (qelv/PipelineSteps.h),
// so a pass whose layer is not built yet shows up in getMissingSteps().
//
// The pipeline of one compilation, as added:
//   ONNXOptPass (when onnxOpt, with 18 optimiser passes), addTensorSelPasses,
//   the optional graph optimisations asked for, the preparation passes
//   QELVAddFirstConv ... QELVInitCastConst, QELVMultiSurfacePass,
//   QELVTilingPass (V2 only), QELVAddSecondaryNode, QELVProfileAnalysisPass,
//   code emission with the support query visitor (not on V2) and with the
//   emit visitor, the memory passes and QELVOperatorIdGenPass,
//   QELVWeightTransposePass, QELVCPUWeightTransposePass, QELVModelBuildPass,
//   the export passes of the output path and model type, and
//   QELVMemStatisticsPass above log level 2.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_QELVBACKEND_H
#define QELV_QELVBACKEND_H

#include <onnc/Target/TargetBackend.h>
#include <onnc/Target/TargetRegistry.h>
#include <qelv/QELVTargetContext.h>

#include <memory>
#include <string>
#include <vector>

namespace onnc {
class ComputeVisitor;
} // namespace onnc

namespace qelv {

class QELVTensor;

class QELVBackend : public onnc::TargetBackend {
public:
  /// The context of the generation pOptions.targetString names; a text that
  /// names none ends the compilation (onnc::FatalError naming it).
  explicit QELVBackend(const QELVTargetOptions& pOptions);
  ~QELVBackend() override;

  void addGraphBuildingPasses(onnc::PassManager& pPM) override;
  void addGraphOptimisationPasses(onnc::PassManager& pPM,
                                  const std::map<int, bool>& pOpts) override;
  void addSchedulingPasses(onnc::PassManager& pPM) override {}
  void addMemoryPasses(onnc::PassManager& pPM) override;
  void addEmitPasses(onnc::PassManager& pPM) override;
  onnc::Interpreter* createInterpreter() override;
  void registerLowers(onnc::LowerRegistry& pRegistry) override;
  qelv::PipelineStepArgs makeStepArgs() override;

  /// The 18 optimiser passes of ONNXOptPass, as positions in its name table.
  static const std::vector<unsigned>& onnxOptimizerPasses();

  /// The compiled model after the pipeline ran: the mini model's bytes for
  /// model type "mini", the serialised model otherwise. False when there is
  /// none.
  bool fetchCompiledModel(std::shared_ptr<QELVTensor>& pTensor);

  /// A build of a module of the compiler's own: once the compute graph holds
  /// the weights, the ONNX graph's initializers let their data go (one copy
  /// of the weights less in every later pass), and the weight pass lets a
  /// weight's graph data go once its NPU form is made, where nothing else
  /// reads them. Off by default: a module given to interpret stays whole.
  void setReleaseInitializerData(bool pRelease) { m_ReleaseInitializerData = pRelease; }

  /// A build: before the model is written, every operator of the compiled
  /// graph is matched against the host run's kernels (HostKernelCheck), and
  /// a layer that no kernel takes ends the build. Off by default: a host run
  /// refuses such a layer itself.
  void setHostKernelCheck(bool pCheck) { m_HostKernelCheck = pCheck; }

  /// Lets go of the compiled model and of the stores the emit passes filled
  /// (the NPU operators, tensors and weights), for a module kept to be
  /// interpreted again: the interpreter reads the compute graph alone.
  void releaseCompiledModel();

  QELVTargetContext& getTargetContext() { return m_Context; }
  const QELVTargetContext& getTargetContext() const { return m_Context; }
  onnc::ComputeVisitor* getEmitVisitor() const { return m_EmitVisitor.get(); }
  onnc::ComputeVisitor* getQueryVisitor() const { return m_QueryVisitor.get(); }

private:
  void addCodeEmit(onnc::PassManager& pPM, onnc::ComputeVisitor* pVisitor);

  QELVTargetContext m_Context;
  std::unique_ptr<onnc::ComputeVisitor> m_EmitVisitor;
  std::unique_ptr<onnc::ComputeVisitor> m_QueryVisitor; ///< null on V2
  bool m_ReleaseInitializerData = false;
  bool m_HostKernelCheck = false;
};

/// The backend constructor of the NPU target entry.
onnc::TargetBackend* createQELVBackend(const QELVTargetOptions& pOptions);

/// The NPU target's one registry entry ("CORVU").
onnc::TargetEntry& getNpuTarget();
/// Names the entry and appends it to the target registry.
void registerNpuTarget();
/// Sets the entry's backend constructor to createQELVBackend.
void registerNpuBackendFactory();

/// Appends one object of each of the 85 lowering classes, in the backend's
/// order (AddLower first, CustomOperatorLower last).
void addBackendLowers(onnc::LowerRegistry& pRegistry);

} // namespace qelv

#endif
