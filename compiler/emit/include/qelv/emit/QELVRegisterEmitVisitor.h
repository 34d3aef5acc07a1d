//===- QELVRegisterEmitVisitor.h - The register emitters' common base -----===//
//
// Every NPU generation has its register-emit visitor (the V2 one is
// qelv::v2::QELVRegisterEmitVisitorV2); they share this base, which holds
// the compilation's target context and the query flag (set for the
// support-query pass of the generations that have one), the filing of an
// emitted record, and the first step of every generation's InputOperator
// visit.
//
//     std::unique_ptr<qelv::QELVRegisterEmitVisitor> v =
//         qelv::createRegisterEmitVisitor(context, false);
//     pm.add(new onnc::CodeEmit(*v));
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_QELVREGISTEREMITVISITOR_H
#define QELV_EMIT_QELVREGISTEREMITVISITOR_H

#include <qelv/emit/OperatorRecord.h>
#include <qelv/emit/QELVComputeVisitor.h>

#include <cstdint>
#include <memory>

struct QELVTargetContext;

namespace onnc {
class ComputeOperator;
class InputOperator;
} // namespace onnc

namespace qelv {

class QELVRegisterEmitVisitor : public QELVComputeVisitor {
public:
  QELVRegisterEmitVisitor(QELVTargetContext& pContext, bool pQuery)
      : m_Context(&pContext), m_Query(pQuery) {}
  ~QELVRegisterEmitVisitor() override {}

  QELVTargetContext& context() const { return *m_Context; }
  bool isQuery() const { return m_Query; }

  /// 0 when the input needs an NPU input operator (an 8-bit input of 1, 3
  /// or 4 channels whose rows are padded to the atom), else -1. Stores the
  /// width alignment of a 4-D input of 1, 3 or 4 channels in the tensor and
  /// its buffer whatever the answer.
  int32_t visitInputOperator(const onnc::InputOperator& pOp) const;

  /// Files the record under the IR operator when the emitters gave it a
  /// task (a second record of the same operator is dropped). A record
  /// without a task is never filed: the operator then stays on the CPU.
  void recordIfEmitted(const onnc::ComputeOperator& pOp, const OperatorRecord& pRecord) const;

protected:
  QELVTargetContext* m_Context; ///< borrowed
  bool m_Query;
};

/// A new register-emit visitor of the generation the context's target code
/// names. A code of no generation ends the compilation ("Meet unsupported
/// target"), and so does a generation whose emitter this library lacks.
std::unique_ptr<QELVRegisterEmitVisitor> createRegisterEmitVisitor(QELVTargetContext& pContext,
                                                                   bool pQuery);

} // namespace qelv

#endif
