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

  // Operators the V2 NPU never runs; each visit stops the compilation for a
  // form the compiled model cannot handle at all and records nothing.
  void visit(const onnc::ReduceMean& pOp) override;
  void visit(const onnc::ReduceSum& pOp) override;
  void visit(const onnc::cxProposal& pOp) override;
  void visit(const onnc::RoiAlign& pOp) override;
  void visit(const onnc::cxRoiAlign& pOp) override;
  void visit(const onnc::Greater& pOp) override;
  void visit(const onnc::GreaterOrEqual& pOp) override;
  void visit(const onnc::Less& pOp) override;
  void visit(const onnc::LessOrEqual& pOp) override;
  void visit(const onnc::LpNormalization& pOp) override;

  // Convolutions (following the tiling pass's plan).
  void visit(const onnc::Conv& pOp) override;
  void visit(const ConvActivation& pOp) override;
  void visit(const onnc::ConvTranspose& pOp) override;
  void visit(const ConvTransposeActivation& pOp) override;

  // MatMul as a chain of stages around a convolution.
  void visit(const onnc::MatMul& pOp) override;

  // Data conversion.
  void visit(const onnc::cxDataConvert& pOp) override;

  // Shape operators (left to the CPU where the NPU cannot take them).
  void visit(const onnc::Pad& pOp) override;
  void visit(const onnc::BatchNormalization& pOp) override;
  void visit(const onnc::Resize& pOp) override;
  void visit(const onnc::Split& pOp) override;
  void visit(const onnc::Slice& pOp) override;
  void visit(const onnc::Concat& pOp) override;
  void visit(const onnc::Transpose& pOp) override;
  void visit(const onnc::Reshape& pOp) override;

  // The model's ends: an image input's row padding, the unpacking and
  // float32 conversion of results.
  void visit(const onnc::InputOperator& pOp) override;
  void visit(const onnc::OutputOperator& pOp) override;
  void visit(const onnc::cxAfterProc& pOp) override;

  // Table activations (one look-up table per kind) and recurrent layers.
  void visit(const onnc::Sigmoid& pOp) override;
  void visit(const onnc::Tanh& pOp) override;
  void visit(const onnc::Softplus& pOp) override;
  void visit(const onnc::HardSigmoid& pOp) override;
  void visit(const onnc::HardSwish& pOp) override;
  void visit(const onnc::cxHardSwish& pOp) override;
  void visit(const onnc::Elu& pOp) override;
  void visit(const onnc::cxSwish& pOp) override;
  void visit(const onnc::cxMish& pOp) override;
  void visit(const onnc::cxGelu& pOp) override;
  void visit(const onnc::LSTM& pOp) override;
  void visit(const onnc::cxLSTM& pOp) override;
  void visit(const onnc::GRU& pOp) override;
  void visit(const onnc::cxGRU& pOp) override;

  // Piece-wise linear activations, tile by tile.
  void visit(const onnc::Relu& pOp) override;
  void visit(const onnc::ThresholdedRelu& pOp) override;
  void visit(const onnc::LeakyRelu& pOp) override;
  void visit(const onnc::Clip& pOp) override;
  void visit(const onnc::PRelu& pOp) override;

  // Pooling (the kinds of input and output agree).
  void visit(const onnc::GlobalAveragePool& pOp) override;
  void visit(const onnc::GlobalMaxPool& pOp) override;
  void visit(const onnc::AveragePool& pOp) override;
  void visit(const onnc::MaxPool& pOp) override;

  // Element-wise arithmetic; the fused Add or Mul with its activation.
  void visit(const onnc::Add& pOp) override;
  void visit(const onnc::Mul& pOp) override;
  void visit(const onnc::Sub& pOp) override;
  void visit(const onnc::Div& pOp) override;
  void visit(const onnc::Max& pOp) override;
  void visit(const onnc::Min& pOp) override;
  void visit(const ArithActivation& pOp) override;

  // Layer normalisation as a chain of NPU steps.
  void visit(const onnc::cxLayerNorm& pOp) override;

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
