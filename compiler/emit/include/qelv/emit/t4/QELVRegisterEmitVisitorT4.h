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

  // The model's inputs: the row alignment of an image input.
  void visit(const onnc::InputOperator& pOp) override;

  // Guards: CPU operators whose forms are checked in the emit pass.
  void visit(const onnc::ReduceMean& pOp) override;
  void visit(const onnc::ReduceSum& pOp) override;
  void visit(const onnc::cxProposal& pOp) override;
  void visit(const onnc::RoiAlign& pOp) override;
  void visit(const onnc::cxRoiAlign& pOp) override;
  void visit(const onnc::MaxUnpool& pOp) override;
  void visit(const onnc::Div& pOp) override;
  void visit(const onnc::Greater& pOp) override;
  void visit(const onnc::GreaterOrEqual& pOp) override;
  void visit(const onnc::Less& pOp) override;
  void visit(const onnc::LessOrEqual& pOp) override;

  // The element-wise stage: two-input operators, batch normalisation and
  // the piecewise-linear activations.
  void visit(const onnc::Add& pOp) override;
  void visit(const onnc::Sub& pOp) override;
  void visit(const onnc::Mul& pOp) override;
  void visit(const onnc::Max& pOp) override;
  void visit(const ArithActivation& pOp) override;
  void visit(const onnc::BatchNormalization& pOp) override;
  void visit(const onnc::Relu& pOp) override;
  void visit(const onnc::LeakyRelu& pOp) override;
  void visit(const onnc::PRelu& pOp) override;
  void visit(const onnc::ThresholdedRelu& pOp) override;
  void visit(const onnc::Clip& pOp) override;
  // The look-up-table activations.
  void visit(const onnc::Sigmoid& pOp) override;
  void visit(const onnc::Tanh& pOp) override;
  void visit(const onnc::Softplus& pOp) override;
  void visit(const onnc::HardSigmoid& pOp) override;
  void visit(const onnc::HardSwish& pOp) override;
  void visit(const onnc::cxHardSwish& pOp) override;
  void visit(const onnc::Elu& pOp) override;
  void visit(const onnc::cxGelu& pOp) override;

  // The pooling block.
  void visit(const onnc::MaxPool& pOp) override;
  void visit(const onnc::AveragePool& pOp) override;
  void visit(const onnc::GlobalMaxPool& pOp) override;
  void visit(const onnc::GlobalAveragePool& pOp) override;

  // Convolutions, tile by tile.
  void visit(const onnc::Conv& pOp) override;
  void visit(const ConvActivation& pOp) override;
  void visit(const onnc::ConvTranspose& pOp) override;
  void visit(const ConvTransposeActivation& pOp) override;

  // Data movement.
  void visit(const onnc::Concat& pOp) override;
  void visit(const onnc::Slice& pOp) override;
  void visit(const onnc::Split& pOp) override;
  void visit(const onnc::Pad& pOp) override;
  void visit(const onnc::Resize& pOp) override;
  void visit(const onnc::cxAfterProc& pOp) override;
  void visit(const onnc::cxDataConvert& pOp) override;
  // Shape operators run on the CPU; their visits size the output's memory,
  // which the memory plan takes from the emitter for these kinds.
  void visit(const onnc::Reshape& pOp) override;
  void visit(const onnc::Transpose& pOp) override;

  // Normalisation over an axis.
  void visit(const onnc::LpNormalization& pOp) override;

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
