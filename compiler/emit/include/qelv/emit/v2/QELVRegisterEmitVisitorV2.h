//===- QELVRegisterEmitVisitorV2.h - The V2 register emitter --------------===//
//
// The register-emit visitor of the V2 generation (target code 0x46495245).
// The code-emit pass lets every operator of the graph accept it; a visit
// either emits (one new qelv::QELVOperator, filled by an emitter and filed
// with QELVTargetContext::recordOperator), records nothing (the operator then
// runs on the CPU), or ends the compilation for a configuration that neither
// the NPU nor the CPU fallback can take. Every visit returns at once when the
// query flag is set (V2 has no support-query pass).
//
// Kinds without a visit here do nothing: they run on the CPU.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_V2_QELVREGISTEREMITVISITORV2_H
#define QELV_EMIT_V2_QELVREGISTEREMITVISITORV2_H

#include <qelv/emit/QELVRegisterEmitVisitor.h>

#include <memory>

namespace qelv {

class QELVOperator;

namespace v2 {

class QELVRegisterEmitVisitorV2 : public QELVRegisterEmitVisitor {
public:
  QELVRegisterEmitVisitorV2(QELVTargetContext& pContext, bool pQuery)
      : QELVRegisterEmitVisitor(pContext, pQuery) {}
  ~QELVRegisterEmitVisitorV2() override {}

  using QELVRegisterEmitVisitor::visit;

  // The visits of this generation: the kinds marked in its column of
  // qelv/emit/RegisterEmitVisits.def.
#define QELV_EMIT_VISIT(KIND, LITE, V2, T3, T4) QELV_EMIT_DECLARE_IF(V2, KIND)
#include <qelv/emit/RegisterEmitVisits.def>

  /// Files the record under the IR operator, with or without a task (the
  /// visit's own checks decided; recordIfEmitted files only one with a task).
  void record(const onnc::ComputeOperator& pOp, const std::shared_ptr<QELVOperator>& pRecord);

private:
  /// Max or Min of two inputs that the stage can broadcast.
  void visitExtremum(const onnc::ComputeOperator& pOp);
};

} // namespace v2
} // namespace qelv

#endif
