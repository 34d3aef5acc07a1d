//===- BackendServices.h - What the backend asks of later layers ----------===//
//
// The backend and the target context call a few functions of layers that are
// built on top of them (register tasks, emitters, the model build, the
// interpreter, the fused operators). Each such layer installs its function
// here from a static initialiser, so the backend links without it and says
// clearly which piece is missing when a compilation needs it:
//
//     // compiler/regtask/lib/Factory.cpp
//     static const bool s_Installed = [] {
//       qelv::backendServices().createRegisterTask = &makeRegisterTask;
//       return true;
//     }();
//
// A field left null means the layer is not part of this library.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_BACKENDSERVICES_H
#define QELV_BACKENDSERVICES_H

#include <qelv/QELVTargetType.h>

#include <cstdint>
#include <memory>
#include <string>

struct QELVTargetContext;

namespace onnc {
class ComputeOperator;
class ComputeVisitor;
class Conv;
class ConvTranspose;
class Interpreter;
class TargetBackend;
} // namespace onnc

namespace qelv {

class QELVModel;
class QELVRegisterTask;
class QELVTensor;

struct BackendServices {
  /// The register-task factory: a task of the generation, with its default
  /// registers when pWithDefaults is set.
  std::shared_ptr<QELVRegisterTask> (*createRegisterTask)(TargetGeneration pGeneration,
                                                          bool pWithDefaults) = nullptr;

  /// The register-emit visitor of each generation (index: emitterSlot of
  /// the generation): a new visitor over the context, recording operator
  /// support instead of emitting when pQuery is set. The backend owns and
  /// deletes it. Each emitter folder of compiler/emit installs its own.
  enum { kNumEmitters = kNumTargetGenerations };
  onnc::ComputeVisitor* (*createEmitVisitor[kNumEmitters])(QELVTargetContext& pContext,
                                                           bool pQuery) = {};

  /// The model build: the serialised compiled model into pOut (false when
  /// it cannot be serialised; the build's last use of the model, whose
  /// records may let go of their bytes on the way), and the mini model's
  /// bytes (null when none).
  bool (*serializeModel)(QELVModel& pModel, std::shared_ptr<QELVTensor>& pOut) = nullptr;
  std::shared_ptr<QELVTensor> (*miniModelBytes)(const QELVModel& pModel) = nullptr;

  /// The host interpreter of a backend's generation (owned by the caller).
  onnc::Interpreter* (*createInterpreter)(onnc::TargetBackend& pBackend,
                                          uint32_t pTargetType) = nullptr;
  /// The pass ID of the interpreter pass, by which a compiled module kept
  /// for later runs finds the pass to run again.
  const void* interpreterPass = nullptr;

  /// The fused operators: the convolution, transposed convolution or
  /// activation a fused operator holds (null for any other operator).
  const onnc::Conv* (*fusedConv)(const onnc::ComputeOperator& pOp) = nullptr;
  const onnc::ConvTranspose* (*fusedConvTranspose)(const onnc::ComputeOperator& pOp) = nullptr;
  const onnc::ComputeOperator* (*fusedActivation)(const onnc::ComputeOperator& pOp) = nullptr;
};

/// The process-wide table (not a managed static: it survives
/// shutdownManagedStatics()).
inline BackendServices& backendServices() {
  static BackendServices s_Services;
  return s_Services;
}

} // namespace qelv

#endif
