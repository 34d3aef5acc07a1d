//===- RefusedOperators.cpp - Operators the V2 NPU never runs -------------===//
//
// ReduceMean, ReduceSum, cxProposal, RoiAlign, cxRoiAlign and the
// comparisons run on the CPU. Their visits record nothing, but stop the
// compilation for the forms the compiled model cannot handle at all (the
// checks every generation shares, qelv/emit/RefusedOperators.h).
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/v2/QELVRegisterEmitVisitorV2.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Fatal.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/RefusedOperators.h>
#include <qelv/emit/v2/V2Emitters.h>

namespace qelv {
namespace v2 {

void QELVRegisterEmitVisitorV2::visit(const onnc::ReduceMean& pOp) {
  if (!m_Query)
    checkReduceRank(pOp, "reducemean");
}

void QELVRegisterEmitVisitorV2::visit(const onnc::ReduceSum& pOp) {
  if (!m_Query)
    checkReduceRank(pOp, "reducesum");
}

void QELVRegisterEmitVisitorV2::visit(const onnc::cxProposal& pOp) {
  if (!m_Query)
    checkProposalBatch(pOp);
}

void QELVRegisterEmitVisitorV2::visit(const onnc::RoiAlign& pOp) {
  if (!m_Query)
    checkRoiMode(pOp, pOp.mode.value(), "RoiAlign");
}

void QELVRegisterEmitVisitorV2::visit(const onnc::cxRoiAlign& pOp) {
  if (!m_Query)
    checkRoiMode(pOp, pOp.mode.value(), "cxRoiAlign");
}

void QELVRegisterEmitVisitorV2::visit(const onnc::Greater& pOp) {
  if (!m_Query)
    checkComparison(pOp, "Greater");
}

void QELVRegisterEmitVisitorV2::visit(const onnc::GreaterOrEqual& pOp) {
  if (!m_Query)
    checkComparison(pOp, "GreaterOrEqual");
}

void QELVRegisterEmitVisitorV2::visit(const onnc::Less& pOp) {
  if (!m_Query)
    checkComparison(pOp, "Less");
}

void QELVRegisterEmitVisitorV2::visit(const onnc::LessOrEqual& pOp) {
  if (!m_Query)
    checkComparison(pOp, "LessOrEqual");
}

void QELVRegisterEmitVisitorV2::visit(const onnc::LpNormalization& pOp) { (void)pOp; }

void QELVRegisterEmitVisitorV2::record(const onnc::ComputeOperator& pOp,
                                       const std::shared_ptr<QELVOperator>& pRecord) {
  m_Context->recordOperator(&pOp, pRecord);
}

} // namespace v2
} // namespace qelv
