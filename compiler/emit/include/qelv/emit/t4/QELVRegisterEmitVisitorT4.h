//===- QELVRegisterEmitVisitorT4.h - The T4 register emitter --------------===//
//
// The register-emit visitor of the T4 generation (target code 0x54524549).
// The backend runs it twice: a support-query pass first, then the emit pass.
// In the query pass only the visits whose support answer the emit pass
// reads (Slice, Resize, Sub) run: they file their answer in the context's
// support map; every other visit returns at once. In the emit pass a visit
// either emits (one qelv::QELVOperator with at least one register task,
// filed with QELVTargetContext::recordOperator), records nothing (the
// operator runs on the CPU), or, for the forms of the guard visits that no
// compiled model can run, ends the compilation with a fatal error of the
// library. A refusal inside a core (a tile that does not fit, a bias scale
// the truncation cannot take) drops the operator's tasks: it runs on the CPU.
//
// Kinds without a visit here do nothing: they run on the CPU.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_T4_QELVREGISTEREMITVISITORT4_H
#define QELV_EMIT_T4_QELVREGISTEREMITVISITORT4_H

#include <qelv/emit/QELVRegisterEmitVisitor.h>

#include <memory>

namespace qelv {

class QELVOperator;

namespace t4 {

class QELVRegisterEmitVisitorT4 : public QELVRegisterEmitVisitor {
public:
  QELVRegisterEmitVisitorT4(QELVTargetContext& pContext, bool pQuery)
      : QELVRegisterEmitVisitor(pContext, pQuery) {}
  ~QELVRegisterEmitVisitorT4() override {}

  using QELVRegisterEmitVisitor::visit;

  // The visits of this generation: the kinds marked in its column of
  // qelv/emit/RegisterEmitVisits.def.
#define QELV_EMIT_VISIT(KIND, LITE, V2, T3, T4) QELV_EMIT_DECLARE_IF(T4, KIND)
#include <qelv/emit/RegisterEmitVisits.def>

  /// The emit-pass body of the piecewise-linear activations: one task.
  void visitPiecewise(const onnc::ComputeOperator& pOp);
  /// The emit-pass body of the pooling kinds.
  void visitPool(const onnc::ComputeOperator& pOp);
  /// The emit-pass body of the look-up-table activations.
  void visitLut(const onnc::ComputeOperator& pOp);
  /// The emit-pass body of cxAfterProc: sizes the output's NPU buffer.
  void reserveAfterProcOutput(const onnc::cxAfterProc& pOp);
};

} // namespace t4
} // namespace qelv

#endif
