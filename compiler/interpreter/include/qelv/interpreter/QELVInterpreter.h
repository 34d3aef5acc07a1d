//===- QELVInterpreter.h - The NPU target's host interpreter --------------===//
//
// What the NPU backend's createInterpreter returns: a qelv::QELVInterpreter
// owning a qelv::QELVInterpreterVisitor of the backend's generation. The
// derived visitor adds the executing visits of the fused operators: each runs
// the visits of the operators it was made from, in order.
//
// This layer installs the maker in the backend's services
// (backendServices().createInterpreter) and registers the pipeline step
// "InterpreterPass".
//
//===----------------------------------------------------------------------===//
#ifndef QELV_INTERPRETER_QELVINTERPRETER_H
#define QELV_INTERPRETER_QELVINTERPRETER_H

#include <onnc/Interpreter/Interpreter.h>
#include <qelv/interpreter/QELVBaseInterpreterVisitor.h>

namespace onnc {
class TargetBackend;
}

namespace qelv {

class QELVInterpreterVisitor : public QELVBaseInterpreterVisitor {
public:
  explicit QELVInterpreterVisitor(uint32_t pGeneration)
      : QELVBaseInterpreterVisitor(pGeneration) {}
  ~QELVInterpreterVisitor() override;

  using QELVBaseInterpreterVisitor::visit;

  /// Runs an activation (Relu, Clip, PRelu, LeakyRelu, Elu) or the Add or
  /// Mul a fused convolution may end with; any other kind ends the run with
  /// "Meet unsupported activation:" and its type name.
  void visitActivation(onnc::ComputeOperator& pOp) override;

  /// The convolution, then its activation(s).
  void visit(ConvActivation& pOp) override;
  /// The transposed convolution, then its activation.
  void visit(ConvTransposeActivation& pOp) override;
  /// The Transpose only (the Reshape after it moves no data).
  void visit(TransposeReshape& pOp) override;
  /// The Add or Mul ("Meet unsupported arith:" otherwise), then the
  /// activation.
  void visit(ArithActivation& pOp) override;
};

class QELVInterpreter : public onnc::Interpreter {
public:
  explicit QELVInterpreter(QELVInterpreterVisitor* pVisitor) : onnc::Interpreter(pVisitor) {}
  ~QELVInterpreter() override;
};

/// A new interpreter of generation pGeneration (owned by the caller).
onnc::Interpreter* createQELVInterpreter(onnc::TargetBackend& pBackend, uint32_t pGeneration);

} // namespace qelv

#endif
