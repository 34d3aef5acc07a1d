//===- QELVComputeVisitor.h - The visitor family of the system ------------===//
//
// qelv::QELVComputeVisitor extends the compute visitor by the operations of
// the system's own operator classes: an activation visit and one visit pair
// per fused operator (ConvActivation, ConvTransposeActivation,
// TransposeReshape, ReshapeTranspose, ArithActivation). The register
// emitters of every generation and the interpreter derive from it.
//
//     class MyEmitter : public qelv::QELVComputeVisitor {
//     public:
//       using qelv::QELVComputeVisitor::visit;
//       void visit(const onnc::Conv& pConv) override;
//       void visit(const qelv::ConvActivation& pOp) override;
//     };
//
// A fused operator visits only visitors of this family (the family name
// of getName() and the class); any other visitor sees nothing.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_QELVCOMPUTEVISITOR_H
#define QELV_EMIT_QELVCOMPUTEVISITOR_H

#include <onnc/IR/ComputeVisitor.h>

#include <cstdint>

namespace onnc {
class ComputeOperator;
}

namespace qelv {

class ConvActivation;
class ConvTransposeActivation;
class TransposeReshape;
class ReshapeTranspose;
class ArithActivation;

class QELVComputeVisitor
    : public onnc::CustomVisitor<QELVComputeVisitor, onnc::ComputeVisitor, void> {
public:
  using onnc::ComputeVisitor::visit;

  ~QELVComputeVisitor() override {}

  virtual void visitActivation(const onnc::ComputeOperator& pOp) { (void)pOp; }
  virtual void visitActivation(onnc::ComputeOperator& pOp) { (void)pOp; }

  virtual void visit(const ConvActivation& pOp) { (void)pOp; }
  virtual void visit(ConvActivation& pOp) { (void)pOp; }
  virtual void visit(const ConvTransposeActivation& pOp) { (void)pOp; }
  virtual void visit(ConvTransposeActivation& pOp) { (void)pOp; }
  virtual void visit(const TransposeReshape& pOp) { (void)pOp; }
  virtual void visit(TransposeReshape& pOp) { (void)pOp; }
  virtual void visit(const ReshapeTranspose& pOp) { (void)pOp; }
  virtual void visit(ReshapeTranspose& pOp) { (void)pOp; }
  virtual void visit(const ArithActivation& pOp) { (void)pOp; }
  virtual void visit(ArithActivation& pOp) { (void)pOp; }

  /// Read by the interpreter; the register emitters neither set nor read it.
  int32_t generation = 0;
};

/// The visitor as one of this family, or null (another family's visitor).
QELVComputeVisitor* asQELVVisitor(onnc::ComputeVisitor& pVisitor);

} // namespace qelv

#endif
