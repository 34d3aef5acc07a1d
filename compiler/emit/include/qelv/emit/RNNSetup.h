//===- RNNSetup.h - Set-up of a recurrent layer before its emission --------===//
//
// Before an LSTM, GRU, cxLSTM or cxGRU is emitted, the emitter fills one
// RNNConfig per layer and, per direction, one RNNStepRecord per time step
// (the byte offsets and sizes of the step's tasks, RNNStepRecord.h). The
// same set-up serves every generation's recurrent emitter:
//
//     qelv::RNNConfig config(qelv::RNNConfig::kLstmKind, false);
//     config.context = &context;
//     qelv::RNNSetup::initFromInput(config, x);
//     std::vector<qelv::RNNStepRecord> steps;
//     qelv::RNNSetup::layoutLSTMZones(config, lstm, seq, batch, reverse, bidi, steps, peephole);
//
// The views (aliasTensorAs, sliceWeightGate, sliceBiasGate) make tensors
// over parts of another tensor's bytes for the proxy operators of a step.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_RNNSETUP_H
#define QELV_EMIT_RNNSETUP_H

#include <qelv/QELVTargetContext.h>
#include <qelv/emit/RNNStepRecord.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace onnc {
class ComputeOperator;
class GRU;
class LSTM;
class Tensor;
class cxGRU;
class cxLSTM;
} // namespace onnc

namespace qelv {

class QELVTensor;

/// The set-up of one recurrent layer.
struct RNNConfig {
  enum Kind : int32_t { kLstmKind = 0, kGruKind = 4 };

  /// Kinds 0-3 are the LSTM family (4 gates, compute zone at input 8), 4-5
  /// the GRU family (3 gates, compute zone at input 6); another kind keeps
  /// 4 gates, type 0 and zone index 0.
  RNNConfig(int32_t pKind, bool pCustom);

  QELVTargetContext* context = nullptr;
  int32_t kind;
  int32_t rnnType = 0;   ///< 0 LSTM family, 1 GRU family
  int32_t gateCount = 4;
  std::string direction = "forward";
  bool ready = true;
  bool custom;
  bool dropout = false;
  bool projection = false;
  int32_t seqLength = 1;
  int32_t batch = 1;
  int32_t computeZoneIndex = 0;
  int32_t dtype = 10;    ///< the layer's element kind (float16 until set)
  bool quantized = false;
  std::string quantMethod = "layer";
  float fixedUnit = 1.0f / 32768.0f;
  int32_t stateZeroPoint = 0;
  float stateScale = 0.0f;
  QELVPrecisionInfo precision;
};

/// Sum over the six-extent block records of a packed weight's dims of the
/// product of the six (0 for no record).
int32_t getZoneElementCount(const std::shared_ptr<QELVTensor>& pTensor);

/// aliasTensor, then the target's dims by the view code (d the source
/// dims, a pCount, b pDivisor): 0 [d0 d1, d2, 1, 1]; 1 [1, d2, d0 d1, 1];
/// 2, 3 [d1 / b, d2, 1, 1]; 4 [a, d2, 1, 1]; 5 [1, d2, a, 1]; 6 [1, d2, 1, a];
/// 7 [1, a d2, 1, 1]; 9 [1, d3, 1, 1]; 10 [1, d3, a, 1]; 11 [1, d3, 1, a];
/// 12 [a, d3, 1, 1]; 13 [1, a d3, 1, 1]; any other code keeps the dims.
void aliasTensorAs(const onnc::Tensor& pSource, onnc::Tensor& pTarget, int32_t pCode,
                   int32_t pDivisor, int32_t pCount);

/// Appends each source scale x pFactor to pScales and a 0 to pZeroPoints.
void scaleList(std::vector<float>& pScales, std::vector<int32_t>& pZeroPoints,
               const std::vector<float>& pSource, float pFactor);

/// The input position of a recurrent operator's compute zone: 8 for LSTM,
/// 11 for cxLSTM (behind its dropout operand and projection), 6 for GRU,
/// 7 for a cxGRU with dropout and 6 without; 0 for any other operator.
unsigned computeZoneInputOf(const onnc::ComputeOperator& pOp);

namespace RNNSetup {

/// Whether a layer input stands for an omitted optional one: it has no
/// name, or it is a constant without data.
bool isOmitted(const onnc::Tensor& pTensor);

/// The whole set-up of one layer before its emission: the config from the
/// layer and its input X, W and R packed for the NPU, the bias in the
/// layer's form, the initial states in the layer's element kind and every
/// other input and output registered with the context as a view.
void initLSTM(RNNConfig& pConfig, QELVTargetContext& pContext, const onnc::LSTM& pOp);
void initCxLSTM(RNNConfig& pConfig, QELVTargetContext& pContext, const onnc::cxLSTM& pOp);
void initGRU(RNNConfig& pConfig, QELVTargetContext& pContext, const onnc::GRU& pOp);
void initCxGRU(RNNConfig& pConfig, QELVTargetContext& pContext, const onnc::cxGRU& pOp);

/// Packs a [dirs, gates x H, K] weight, brought into the layer's element
/// kind, into pTarget: pChunks x dirs blocks of one gate each, laid out as
/// the convolution reads an [H, K, 1, 1] weight (rows of K padded by the
/// line padding, H padded to the output atom), each block zeroed behind its
/// data. pTarget's dims are its block record ([blocks x block elements, 1,
/// 1, 1, 1, 1]); it is registered under the weight's name.
void InitRNNConst(RNNConfig& pConfig, const std::shared_ptr<QELVTensor>& pTarget,
                  onnc::Tensor& pWeight, int32_t pChunks);

/// The bias in the layer's form: a float16 layer's float bias (the LSTM's
/// recurrent half folded into its input half) registered as a flat view;
/// an integer layer's int32 bias (per-layer scales: input half, recurrent
/// half) requantised chunk by chunk onto the scales of the products it is
/// added to (integerBiasScale), each gate's chunk padded to the atomic K,
/// registered under the bias's name. The layer's own bias is unchanged.
void InitRNNBias(RNNConfig& pConfig, onnc::Tensor& pBias, int32_t pHidden, bool pBidirectional);

/// The scale of an integer layer's merged bias: X's scale x W's for the
/// input half, the hidden grid (stateScale) x R's for the recurrent half.
float integerBiasScale(const RNNConfig& pConfig, const onnc::ComputeOperator& pOp, bool pRecurrent);

/// The layer's element kind, precision, quantisation method (of W, input 1
/// of X's first user) and state scale 1 / 2^(bits - 1) from its input X.
void initFromInput(RNNConfig& pConfig, const onnc::Tensor& pInput);

/// Registers a view of the tensor's bytes under its name (element type 10;
/// with pFlatten the dims [d0 d1], category 4, float32 or int32).
void registerRnnTensor(RNNConfig& pConfig, const onnc::Tensor& pTensor, int32_t pCategory,
                       bool pFlatten);

/// An initial state in the layer's element kind, its innermost dim padded
/// to the atom with zeros, registered under its name.
void InitRNNStat(RNNConfig& pConfig, onnc::Tensor& pState);

/// Gate pIndex of a [dirs, gates x H, K] weight (all of it with pWhole):
/// [rows, K, 1, 1] over its bytes, with the gate's scales.
void sliceWeightGate(RNNConfig& pConfig, onnc::Tensor& pTarget, const onnc::Tensor& pWeight,
                     int32_t pIndex, int32_t pDivisor, bool pWhole);
/// Chunk pIndex of a [dirs, 2 x gates x H] bias: [H] over its bytes.
void sliceBiasGate(RNNConfig& pConfig, onnc::Tensor& pTarget, const onnc::Tensor& pBias,
                   int32_t pIndex, int32_t pGates, bool pWhole);

/// Folds the recurrent half of a float bias into its input half (LSTM).
void foldRecurrentBias(RNNConfig& pConfig, onnc::Tensor& pBias, int32_t pHidden, bool pBidirectional);

/// Appends the pSteps step records of one direction; the packed W and R
/// (and, with a projection, the packed input 9) are looked up in the
/// context by name.
void layoutLSTMZones(RNNConfig& pConfig, const onnc::LSTM& pOp, int32_t pSteps, int32_t pBatch,
                     bool pReverse, bool pBidirectional, std::vector<RNNStepRecord>& pRecords,
                     bool pPeephole);
void layoutCxLSTMZones(RNNConfig& pConfig, const onnc::cxLSTM& pOp, int32_t pSteps,
                       int32_t pBatch, bool pReverse, bool pBidirectional,
                       std::vector<RNNStepRecord>& pRecords, bool pPeephole);
void layoutGRUZones(RNNConfig& pConfig, const onnc::GRU& pOp, int32_t pSteps, int32_t pBatch,
                    bool pReverse, bool pBidirectional, std::vector<RNNStepRecord>& pRecords,
                    bool pPeephole);
void layoutCxGRUZones(RNNConfig& pConfig, const onnc::cxGRU& pOp, int32_t pSteps, int32_t pBatch,
                      bool pReverse, bool pBidirectional, std::vector<RNNStepRecord>& pRecords,
                      bool pPeephole);

} // namespace RNNSetup
} // namespace qelv

#endif
