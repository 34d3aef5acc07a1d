//===- QELVRegisterEmitVisitorLite.h - The Lite register emitter ----------===//
//
// The register-emit visitor of the Lite generation (target code 0, the
// zq1410 and zq1420 chips). The backend keeps two over one context: the
// support-query visitor (query flag set), which runs first and only records
// the Transpose verdicts in QELVTargetContext::supportMap, and the emission
// visitor. A visit of the emission pass either emits (one new
// qelv::QELVOperator, filled by an emitter with the tasks that compute the
// operator's outputs and filed with QELVTargetContext::recordOperator),
// records nothing (the operator then runs on the CPU), or ends the
// compilation for a configuration that neither the NPU nor the CPU fallback
// can take.
//
// The visits are spread over compiler/emit/lite/ by the family of the
// operator: Frame.cpp (kinds that never emit, the model input, the checks
// that only validate), ConvVisits.cpp, DataMovement*.cpp, PoolVisits.cpp,
// ArithVisits.cpp, ModelEnds.cpp, and ActivationVisits.cpp /
// RecurrentVisits.cpp for the clamping and table activations and the
// recurrent layers. Kinds without a visit here do nothing: they run on the
// CPU.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_LITE_QELVREGISTEREMITVISITORLITE_H
#define QELV_EMIT_LITE_QELVREGISTEREMITVISITORLITE_H

#include <qelv/emit/QELVRegisterEmitVisitor.h>

#include <memory>

namespace onnc {
class ComputeOperator;
}

namespace qelv {

class QELVOperator;

namespace lite {

class QELVRegisterEmitVisitorLite : public QELVRegisterEmitVisitor {
public:
  QELVRegisterEmitVisitorLite(QELVTargetContext& pContext, bool pQuery)
      : QELVRegisterEmitVisitor(pContext, pQuery) {}
  ~QELVRegisterEmitVisitorLite() override {}

  using QELVRegisterEmitVisitor::visit;

  /// The visit of the kinds the Lite NPU never runs (both passes).
  void visitNothing(const onnc::ComputeOperator& pOp);

  // The visits of this generation: the kinds marked in its column of
  // qelv/emit/RegisterEmitVisits.def.
#define QELV_EMIT_VISIT(KIND, LITE, V2, T3, T4) QELV_EMIT_DECLARE_IF(LITE, KIND)
#include <qelv/emit/RegisterEmitVisits.def>

  void visitMin(const onnc::ComputeOperator& pOp);
};

} // namespace lite
} // namespace qelv

#endif
