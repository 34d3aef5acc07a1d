//===- Visitor.cpp - The T3 visit protocol and the refusing visits ---------===//
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/RefusedOperators.h>

namespace qelv {
namespace t3 {

void QELVRegisterEmitVisitorT3::visitWith(const onnc::ComputeOperator& pOp,
                                          const std::function<bool()>& pSupported,
                                          const std::function<void(const OperatorRecord&)>& pEmit) {
  if (m_Query) {
    m_Context->supportMap.emplace(&pOp, pSupported());
    return;
  }
  if (m_Context->isOperatorSupported(&pOp))
    emitWith(pOp, pEmit);
}

void QELVRegisterEmitVisitorT3::emitWith(const onnc::ComputeOperator& pOp,
                                         const std::function<void(const OperatorRecord&)>& pEmit) {
  OperatorRecord rec = newRecord();
  try {
    pEmit(rec);
  } catch (const Refusal& e) {
    QELV_LOG_W("%s[%s]: %s, fallback to CPU.", pOp.getTypeName().str().c_str(),
               qelv::quoted(pOp.getInstanceName()).c_str(), e.what());
    return;
  }
  recordIfEmitted(pOp, rec);
}

void QELVRegisterEmitVisitorT3::visit(const onnc::InputOperator& pOp) {
  if (!m_Query)
    visitInputOperator(pOp);
}

void QELVRegisterEmitVisitorT3::visit(const onnc::cxSecondary& pOp) {
  if (!m_Query && pOp.getNumOfOutputs() > 0 && pOp.getOutput(0))
    m_Context->reserveTensorMemory(*const_cast<onnc::ComputeOperator&>(
                                        static_cast<const onnc::ComputeOperator&>(pOp))
                                        .getOutputTensor(0),
                                    0);
}

// The checks fire in the query pass already (it runs first); they record no
// verdict, so the operators stay on the CPU.
void QELVRegisterEmitVisitorT3::visit(const onnc::ReduceMean& pOp) {
  checkReduceRank(pOp, "reducemean");
}

void QELVRegisterEmitVisitorT3::visit(const onnc::ReduceSum& pOp) {
  checkReduceRank(pOp, "reducesum");
}

void QELVRegisterEmitVisitorT3::visit(const onnc::cxProposal& pOp) { checkProposalBatch(pOp); }

void QELVRegisterEmitVisitorT3::visit(const onnc::RoiAlign& pOp) {
  checkRoiMode(pOp, pOp.mode.value(), "RoiAlign");
}

void QELVRegisterEmitVisitorT3::visit(const onnc::cxRoiAlign& pOp) {
  checkRoiMode(pOp, pOp.mode.value(), "cxRoiAlign");
}

void QELVRegisterEmitVisitorT3::visit(const onnc::Greater& pOp) {
  checkComparison(pOp, "Greater");
}

void QELVRegisterEmitVisitorT3::visit(const onnc::GreaterOrEqual& pOp) {
  checkComparison(pOp, "GreaterOrEqual");
}

void QELVRegisterEmitVisitorT3::visit(const onnc::Less& pOp) { checkComparison(pOp, "Less"); }

void QELVRegisterEmitVisitorT3::visit(const onnc::LessOrEqual& pOp) {
  checkComparison(pOp, "LessOrEqual");
}

// The T3 NPU has no normalisation over a vector's norm; the visit only
// reads the input the CPU kernel takes.
void QELVRegisterEmitVisitorT3::visit(const onnc::LpNormalization& pOp) { (void)pOp.getInput(0); }

// Matrix products run on the CPU on T3: the verdict is false.
void QELVRegisterEmitVisitorT3::visit(const onnc::MatMul& pOp) {
  visitWith(pOp, [] { return false; }, [](const OperatorRecord&) {});
}

} // namespace t3
} // namespace qelv
