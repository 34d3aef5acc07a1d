//===- QELVBaseInterpreterVisitor.h - Executing operators on the host -----===//
//
// The visitor the interpreter pass hands every operator of a compiled graph
// to, in node order. Its visit of an operator kind runs the executor that is
// registered for the kind (qelv/interpreter/Dispatch.h): the kernel chosen by
// the element types of the operator's tensors. The visitor itself holds only
// the target generation code, which the kernels that follow a generation's
// arithmetic receive.
//
// Graph inputs, graph outputs, initializers and secondary nodes compute
// nothing (the pass fills the inputs; initializers keep their data). Any
// other operator whose kind has no executor, or whose element types no row
// takes, fails the run with onnc::FatalError naming it.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_INTERPRETER_QELVBASEINTERPRETERVISITOR_H
#define QELV_INTERPRETER_QELVBASEINTERPRETERVISITOR_H

#include <onnc/IR/Compute/Operators.h>
#include <qelv/emit/QELVComputeVisitor.h>

#include <cstdint>

namespace qelv {

namespace interp {
class WeightPacks;
} // namespace interp

class QELVBaseInterpreterVisitor
    : public onnc::CustomVisitor<QELVBaseInterpreterVisitor, QELVComputeVisitor, void> {
public:
  explicit QELVBaseInterpreterVisitor(uint32_t pGeneration);
  ~QELVBaseInterpreterVisitor() override;

  using QELVComputeVisitor::visit;

#define ONNC_OPERATOR_KIND(K) void visit(onnc::K& pOp) override;
#include <onnc/IR/OperatorKinds.inc>
#undef ONNC_OPERATOR_KIND

  /// The fused Reshape and Transpose: the Transpose applied to the
  /// Reshape's input seen in the shape the Transpose expects.
  void visit(ReshapeTranspose& pOp) override;

  uint32_t getTargetGeneration() const { return static_cast<uint32_t>(generation); }

  /// Runs the operator's executor (nothing for the graph's boundary
  /// operators, initializers and secondary nodes).
  void execute(onnc::ComputeOperator& pOp);

  /// The packed convolution weights the kernels keep across runs (set by
  /// the interpreter pass; none: each convolution packs its own).
  interp::WeightPacks* weightPacks = nullptr;
};

} // namespace qelv

#endif
