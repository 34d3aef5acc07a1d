//===- QELVBaseInterpreterVisitor.cpp - Executing operators on the host ---===//
#include <qelv/interpreter/QELVBaseInterpreterVisitor.h>

#include <onnc/IR/Compute/Initializer.h>
#include <onnc/IR/Compute/InputOperator.h>
#include <onnc/IR/Compute/OutputOperator.h>
#include <qelv/interpreter/Dispatch.h>

namespace qelv {

QELVBaseInterpreterVisitor::QELVBaseInterpreterVisitor(uint32_t pGeneration) {
  generation = static_cast<int32_t>(pGeneration);
}

QELVBaseInterpreterVisitor::~QELVBaseInterpreterVisitor() {}

void QELVBaseInterpreterVisitor::execute(onnc::ComputeOperator& pOp) {
  // The pass fills the graph inputs; initializers keep the data they were
  // loaded with; graph outputs and secondary nodes compute nothing.
  if (onnc::Initializer::isKind(&pOp) || onnc::InputOperator::isKind(&pOp) ||
      onnc::OutputOperator::isKind(&pOp) || onnc::cxSecondary::isKind(&pOp))
    return;
  interp::Context context;
  context.generation = getTargetGeneration();
  context.packs = weightPacks;
  interp::execute(pOp, context);
}

#define ONNC_OPERATOR_KIND(K) \
  void QELVBaseInterpreterVisitor::visit(onnc::K& pOp) { execute(pOp); }
#include <onnc/IR/OperatorKinds.inc>
#undef ONNC_OPERATOR_KIND

} // namespace qelv
