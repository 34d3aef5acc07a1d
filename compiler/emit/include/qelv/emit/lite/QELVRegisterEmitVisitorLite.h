//===- QELVRegisterEmitVisitorLite.h - The Lite register emitter ----------===//
//
// The register-emit visitor of the Lite generation (target code 0, the
// zq1410 and zq1420 chips). The backend keeps two over one context: the
// support-query visitor (query flag set), which runs first and only records
// the Transpose verdicts in QELVTargetContext::supportMap, and the emission
// visitor. A visit of the emission pass either emits (one new
// qelv::QELVOperator, filled by an emitter with the tasks that compute the
// operator's outputs and filed with QELVTargetContext::recordOperator),
// records nothing (the operator then runs on the CPU), or ends the
// compilation for a configuration that neither the NPU nor the CPU fallback
// can take.
//
// The visits are spread over compiler/emit/lite/ by the family of the
// operator: Frame.cpp (kinds that never emit, the model input, the checks
// that only validate), ConvVisits.cpp, DataMovement*.cpp, PoolVisits.cpp,
// ArithVisits.cpp, ModelEnds.cpp, and ActivationVisits.cpp /
// RecurrentVisits.cpp for the clamping and table activations and the
// recurrent layers. Kinds without a visit here do nothing: they run on the
// CPU.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_LITE_QELVREGISTEREMITVISITORLITE_H
#define QELV_EMIT_LITE_QELVREGISTEREMITVISITORLITE_H

#include <qelv/emit/QELVRegisterEmitVisitor.h>

#include <memory>

namespace onnc {
class ComputeOperator;
}

namespace qelv {

class QELVOperator;

namespace lite {

class QELVRegisterEmitVisitorLite : public QELVRegisterEmitVisitor {
public:
  QELVRegisterEmitVisitorLite(QELVTargetContext& pContext, bool pQuery)
      : QELVRegisterEmitVisitor(pContext, pQuery) {}
  ~QELVRegisterEmitVisitorLite() override {}

  using QELVRegisterEmitVisitor::visit;

  /// The visit of the kinds the Lite NPU never runs (both passes).
  void visitNothing(const onnc::ComputeOperator& pOp);

  // ---- Frame.cpp: kinds that never emit, the model input, validation.
  void visit(const onnc::Initializer& pOp) override;
  void visit(const onnc::Cast& pOp) override;
  void visit(const onnc::Equal& pOp) override;
  void visit(const onnc::Exp& pOp) override;
  void visit(const onnc::Flatten& pOp) override;
  void visit(const onnc::InstanceNormalization& pOp) override;
  void visit(const onnc::MaxRoiPool& pOp) override;
  void visit(const onnc::MaxUnpool& pOp) override;
  void visit(const onnc::Sqrt& pOp) override;
  void visit(const onnc::cxSoftmax13& pOp) override;
  void visit(const onnc::cxSecondary& pOp) override;

  void visit(const onnc::InputOperator& pOp) override;
  void visit(const onnc::LpNormalization& pOp) override;
  void visit(const onnc::Softmax& pOp) override;
  void visit(const onnc::ReduceMean& pOp) override;
  void visit(const onnc::ReduceSum& pOp) override;
  void visit(const onnc::cxProposal& pOp) override;
  void visit(const onnc::RoiAlign& pOp) override;
  void visit(const onnc::cxRoiAlign& pOp) override;
  void visit(const onnc::Greater& pOp) override;
  void visit(const onnc::GreaterOrEqual& pOp) override;
  void visit(const onnc::Less& pOp) override;
  void visit(const onnc::LessOrEqual& pOp) override;

  // ---- ConvVisits.cpp: convolutions, plain and fused.
  void visit(const onnc::Conv& pOp) override;
  void visit(const ConvActivation& pOp) override;
  void visit(const onnc::ConvTranspose& pOp) override;
  void visit(const ConvTransposeActivation& pOp) override;

  // ---- PoolVisits.cpp: pooling.
  void visit(const onnc::AveragePool& pOp) override;
  void visit(const onnc::MaxPool& pOp) override;
  void visit(const onnc::GlobalAveragePool& pOp) override;
  void visit(const onnc::GlobalMaxPool& pOp) override;

  // ---- DataMovement*.cpp: shape and data-movement operators.
  void visit(const onnc::Concat& pOp) override;
  void visit(const onnc::Split& pOp) override;
  void visit(const onnc::Slice& pOp) override;
  void visit(const onnc::Pad& pOp) override;
  void visit(const onnc::Resize& pOp) override;
  void visit(const onnc::Tile& pOp) override;
  void visit(const onnc::Transpose& pOp) override;
  void visit(const onnc::Reshape& pOp) override;

  // ---- ModelEnds.cpp: data conversion and the model's outputs.
  void visit(const onnc::cxDataConvert& pOp) override;
  void visit(const onnc::OutputOperator& pOp) override;
  void visit(const onnc::cxAfterProc& pOp) override;

  // ---- ArithVisits.cpp: element-wise arithmetic, BatchNormalization, the
  // MatMul constants and layer normalisation.
  void visit(const onnc::BatchNormalization& pOp) override;
  void visit(const onnc::MatMul& pOp) override;
  void visit(const onnc::Add& pOp) override;
  void visit(const onnc::Mul& pOp) override;
  void visit(const onnc::Sub& pOp) override;
  void visit(const onnc::Div& pOp) override;
  void visit(const onnc::Max& pOp) override;
  void visit(const onnc::Min& pOp) override;
  void visit(const ArithActivation& pOp) override;
  void visit(const onnc::cxLayerNorm& pOp) override;
  void visitMin(const onnc::ComputeOperator& pOp);

  // ---- ActivationVisits.cpp: clamping activations (block tiling) and
  // look-up-table activations.
  void visit(const onnc::Relu& pOp) override;
  void visit(const onnc::ThresholdedRelu& pOp) override;
  void visit(const onnc::LeakyRelu& pOp) override;
  void visit(const onnc::Clip& pOp) override;
  void visit(const onnc::PRelu& pOp) override;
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

  // ---- RecurrentVisits.cpp: recurrent layers.
  void visit(const onnc::GRU& pOp) override;
  void visit(const onnc::cxGRU& pOp) override;
  void visit(const onnc::LSTM& pOp) override;
  void visit(const onnc::cxLSTM& pOp) override;
};

} // namespace lite
} // namespace qelv

#endif
