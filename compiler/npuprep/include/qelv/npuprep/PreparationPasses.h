//===- PreparationPasses.h - The NPU preparation of the compute graph -----===//
//
// Passes the backend runs between tensor selection and emission (and, for
// the last two, after it), each under its own name:
//
//   QELVAddFirstConv    leaves the graph alone: the compiled model's
//                       normalisation record normalises and quantises the
//                       inputs (no convolution needs adding).
//   QELVAddReshapeAfterRNN  leaves the graph alone: recurrent layers keep
//                       their ONNX output shapes on the NPU and the host.
//   QELVPerChannelPrep  turns the constants of integer layers into their
//                       integer codes, per channel where the table says so
//                       (ConstantQuantization.cpp).
//   QELVProfileAnalysisPass  reports each operator's multiply-accumulates,
//                       constant and feature bytes, and the totals.
//   QELVMultiSurfacePass  keeps every tensor on one surface (the entry
//                       points compile without multi-surface layouts); with
//                       the option on it refuses surface counts the NPU
//                       cannot lay out.
//   QELVCPUWeightTransposePass  leaves CPU operators their constants in
//                       plain order and refuses a weight that an NPU
//                       convolution and a CPU operator share.
//   QELVInitRNNConst    gives every recurrent layer its compute zone, the
//                       scratch input its NPU chain works in.
//   QELVInitCastConst   gives every float-to-integer data conversion the
//                       buffer its scaled values wait in.
//   QELVEliminateQATDataConvert  drops data conversions between equal types.
//   QELVAddConvBias     gives every convolution without a bias (or with an
//                       empty one) a zero bias.
//   QELVFuseOptimizerPass  fuses a Conv and its activation, an Add or Mul
//                       and its Relu, and Transpose/Reshape pairs into the
//                       fused operators the emitters know.
//   QELVBnQuant         folds a BatchNormalization's mean and variance into
//                       its scale and bias (mean 0, variance 1, epsilon 0);
//                       for integer input the two become int16 and int32
//                       codes as the NPU multiplies and adds them.
//   QELVTurnAutoPad     writes the pads an auto_pad string stands for.
//   QELVAddSecondaryNode  gives the operators the target generation asks for
//                       (graph outputs, T3 Softmax) the output of a
//                       cxSecondary as a further input.
//   QELVLayerLimitCheck  ends the compilation at a convolution outside the
//                       generation's limits or a reflect or edge Pad of the
//                       channels (LayerLimitCheck.cpp), naming it.
//   QELVOperatorIdGenPass  numbers the compiled operators in graph order.
//   QELVWeightTransposePass  writes the weights of NPU convolution-engine
//                       operators in the NPU's element type and kernel order
//                       (WeightLayout.h), then weighs (and, with the compress
//                       option, compresses) every weight the emitters and it
//                       prepared. Made for a build, it lets a weight's graph
//                       data go once its NPU form is made, where nothing
//                       else reads them (see the class).
//   QELVMemStatisticsPass  reports the compiled model's memory.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_NPUPREP_PREPARATIONPASSES_H
#define QELV_NPUPREP_PREPARATIONPASSES_H

#include <onnc/Core/Pass.h>

#include <cstdint>

struct QELVTargetContext;

namespace onnc {
class Tensor;
}

namespace qelv {

/// The frame of the preparation passes: the target context (null for the
/// passes the backend makes without one) and a per-graph run.
template <typename P> class QELVPlainPreparation : public onnc::CustomPass<P> {
public:
  explicit QELVPlainPreparation(QELVTargetContext* pContext = nullptr) : m_Context(pContext) {}

protected:
  QELVTargetContext* m_Context;
};

#define QELV_PREPARATION_PASS(NAME)                                                            \
  class NAME : public QELVPlainPreparation<NAME> {                                             \
  public:                                                                                      \
    using QELVPlainPreparation<NAME>::QELVPlainPreparation;                                    \
    ReturnType runOnComputeGraph(onnc::ComputeGraph& pGraph) override;                         \
  }

QELV_PREPARATION_PASS(QELVAddFirstConv);
QELV_PREPARATION_PASS(QELVEliminateQATDataConvert);
QELV_PREPARATION_PASS(QELVAddReshapeAfterRNN);
QELV_PREPARATION_PASS(QELVAddConvBias);
QELV_PREPARATION_PASS(QELVPerChannelPrep);
QELV_PREPARATION_PASS(QELVFuseOptimizerPass);
QELV_PREPARATION_PASS(QELVBnQuant);

/// A batch normalisation's mean and variance folded into its scale and bias
/// (of pChannels values each) in place: the scale over sqrt(variance +
/// epsilon) in double precision, the bias less the mean times it, then
/// mean 0 and variance 1 (the layer's epsilon becomes 0).
void foldBatchNorm(float* pScale, float* pBias, float* pMean, float* pVar, uint64_t pChannels, double pEpsilon);

/// The folded float scale and bias (pChannels values each) of a batch
/// normalisation of int8 or int16 input pX made the codes the NPU and the
/// CPU kernel multiply and add: the scale int16 codes of one scale (the
/// largest |scale| at 32767), the bias int32 codes at X's scale times the
/// scale's with X's zero point taken out. Other inputs are left as they are.
void quantizeBatchNorm(const onnc::Tensor& pX, onnc::Tensor& pScale, onnc::Tensor& pBias, uint64_t pChannels);
QELV_PREPARATION_PASS(QELVTurnAutoPad);
QELV_PREPARATION_PASS(QELVInitRNNConst);
QELV_PREPARATION_PASS(QELVInitCastConst);
QELV_PREPARATION_PASS(QELVMultiSurfacePass);
QELV_PREPARATION_PASS(QELVAddSecondaryNode);
QELV_PREPARATION_PASS(QELVProfileAnalysisPass);
QELV_PREPARATION_PASS(QELVOperatorIdGenPass);
QELV_PREPARATION_PASS(QELVCPUWeightTransposePass);
QELV_PREPARATION_PASS(QELVLayerLimitCheck);

#undef QELV_PREPARATION_PASS

/// With pReleaseGraphData (a build: the compiled model is all that is kept,
/// and no pass interprets the graph) a weight's graph data go as soon as the
/// pass has made its NPU form, so the two are not held together. Only data
/// the pass can prove unread afterwards go: the tensor holds the only
/// reference to them, and every reader of the tensor is an NPU
/// convolution-engine operator taking it as its weight (the model build,
/// the exports and the bias records read the NPU form and the tensor's
/// quantisation, never its data). A weight that a CPU operator, a graph
/// output or another input position reads, one whose data another owner
/// shares, and one an emitter registered keep their data; dimensions and
/// quantisation always stay.
class QELVWeightTransposePass : public QELVPlainPreparation<QELVWeightTransposePass> {
public:
  explicit QELVWeightTransposePass(QELVTargetContext* pContext = nullptr,
                                   bool pReleaseGraphData = false)
      : QELVPlainPreparation<QELVWeightTransposePass>(pContext),
        m_ReleaseGraphData(pReleaseGraphData) {}
  ReturnType runOnComputeGraph(onnc::ComputeGraph& pGraph) override;

private:
  bool m_ReleaseGraphData;
};

/// Runs on the whole module: it reads the compiled model, not the graph.
class QELVMemStatisticsPass : public onnc::CustomPass<QELVMemStatisticsPass> {
public:
  explicit QELVMemStatisticsPass(QELVTargetContext* pContext) : m_Context(pContext) {}
  ReturnType runOnModule(onnc::Module& pModule) override;

private:
  QELVTargetContext* m_Context;
};

} // namespace qelv

#endif
