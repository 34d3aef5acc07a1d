//===- RecurrentChain.h - Proxy steps of V2 recurrent layers --------------===//
//
// The LSTM and GRU layers emit every gate computation through an ordinary
// V2 emitter on a proxy operator whose tensors are views of the layer's own
// tensors (the compute zone, the weights, the states, the outputs), then
// hand the tasks the emitter appended to their step patch, which
// re-addresses them into the compute zone, and name them
// "_seq" + step index + "_" + step name + their own name.
//
// Every step helper returns false when its emitter appended nothing; the
// layer then stays on the CPU.
//
//===----------------------------------------------------------------------===//
#ifndef QELVC_EMIT_V2_RECURRENTCHAIN_H
#define QELVC_EMIT_V2_RECURRENTCHAIN_H

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/RNNSetup.h>
#include <qelv/emit/RNNStepRecord.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/emit/v2/RecurrentSteps.h>
#include <qelv/emit/v2/V2Emitters.h>

#include "RecurrentCommon.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qelv {
namespace v2 {
namespace recurrent {

/// The tensor at that position unless it stands for an omitted input.
const onnc::Tensor* present(const onnc::Tensor* pTensor);

/// Why the chain cannot take a float16 layer's common inputs (X, constant
/// weights, bias, sequence lengths, initial states, compute zone, the
/// activations and clip); empty when it can. pStates lists the inputs of
/// the initial states, pGateActivations the activations of one direction.
std::string commonRefusal(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp,
                          const std::vector<unsigned>& pStates, unsigned pZoneInput,
                          const std::vector<std::string>& pActivations,
                          const std::vector<std::string>& pGateActivations, double pClip);

/// Whether the compute zone holds pBytes.
bool zoneHolds(const onnc::Tensor& pZone, int64_t pBytes);

/// The bytes of one zone of a layer of hidden size pHidden: a float16
/// hidden vector of whole atoms, rounded up to 64 bytes.
int64_t zoneBytesOf(const QELVTargetContext& pContext, int64_t pHidden);

/// What a layer's set-up changes (the element kind and data of its inputs,
/// its bias bytes, the context's tensors), put back by undo() for a layer
/// that stays on the CPU after its set-up: the CPU reads the layer's own
/// tensors.
class SetUpUndo {
public:
  SetUpUndo(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp);
  void undo();

private:
  struct Saved {
    onnc::Tensor* tensor;
    onnc::Value::Type kind;
    std::shared_ptr<QELVTensor> data;
    std::vector<uint8_t> bytes;
    bool quantized;
    std::vector<float> scale;
    std::vector<int32_t> zeroPoint;
  };
  QELVTargetContext& m_Context;
  std::vector<Saved> m_Saved;
  std::unordered_map<std::string, std::shared_ptr<QELVTensor>> m_Known;
};

/// A view of pSource's bytes under pSource's name, of element kind pKind
/// and dims pDims.
void makeView(onnc::Tensor& pView, const onnc::Tensor& pSource, onnc::Value::Type pKind,
              const std::vector<int64_t>& pDims);

/// The layer's set-up (RNNSetup::initLSTM and its twins): its weights
/// packed, its bias and states in the layer's form, its other tensors
/// registered.
void setUp(RNNConfig& pConfig, QELVTargetContext& pContext, const onnc::LSTM& pOp);
void setUp(RNNConfig& pConfig, QELVTargetContext& pContext, const onnc::cxLSTM& pOp);
void setUp(RNNConfig& pConfig, QELVTargetContext& pContext, const onnc::GRU& pOp);
void setUp(RNNConfig& pConfig, QELVTargetContext& pContext, const onnc::cxGRU& pOp);

/// The step records of one direction of one batch item.
void layoutDirection(RNNConfig& pConfig, const onnc::LSTM& pOp, int32_t pSteps, bool pReverse,
                     bool pBidirectional, std::vector<RNNStepRecord>& pRecords);
void layoutDirection(RNNConfig& pConfig, const onnc::cxLSTM& pOp, int32_t pSteps, bool pReverse,
                     bool pBidirectional, std::vector<RNNStepRecord>& pRecords);
void layoutDirection(RNNConfig& pConfig, const onnc::GRU& pOp, int32_t pSteps, bool pReverse,
                     bool pBidirectional, std::vector<RNNStepRecord>& pRecords);
void layoutDirection(RNNConfig& pConfig, const onnc::cxGRU& pOp, int32_t pSteps, bool pReverse,
                     bool pBidirectional, std::vector<RNNStepRecord>& pRecords);

/// Emits the layer direction after direction through ChainT (constructed
/// with the context, the record, the layer, the sub-operator map, the
/// layer's set-up and the first step record; emitDirection(steps) false
/// when a step was refused). pWhy, when not empty, and a compute zone
/// smaller than pFixedZones zones and the pGates gates' input projections
/// leave the layer to the CPU: false, the reason logged, none of the
/// layer's tasks kept and none of the NPU forms its set-up registered (the
/// CPU reads the layer's own tensors).
template <typename ChainT, typename RnnOp>
bool emitLayer(QELVTargetContext& pContext, const OperatorRecord& pRecord, const RnnOp& pOp,
               const char* pKind, const std::string& pWhy, RNNConfig& pConfig,
               unsigned pZoneInput, int64_t pFixedZones, int64_t pGates) {
  const char* failure = pWhy.empty() ? nullptr : pWhy.c_str();
  const std::string& direction = pOp.direction.value();
  const bool bidirectional = direction == "bidirectional";
  const size_t before = pRecord->regTasks.size();
  if (!failure) {
    const onnc::Tensor& x = *inputOf(&pOp, 0);
    const int64_t rows = alignedRows(pContext, x.dims.empty() ? 1 : x.dims[0]);
    if (!zoneHolds(*inputOf(&pOp, pZoneInput), (pFixedZones + 2 * pGates * rows) *
                                                  zoneBytesOf(pContext, pOp.hidden_size.value())))
      failure = "its compute zone is too small";
  }
  SetUpUndo undo(pContext, pOp);
  if (!failure)
    setUp(pConfig, pContext, pOp);
  const RnnSubOpMap map = failure ? RnnSubOpMap() : fetchRnnMap(pConfig.kind);
  for (int32_t d = 0; !failure && d < (bidirectional ? 2 : 1); ++d) {
    std::vector<RNNStepRecord> steps;
    layoutDirection(pConfig, pOp, pConfig.seqLength, direction == "reverse" || d == 1,
                    bidirectional, steps);
    if (steps.empty())
      break;
    if (!ChainT(pContext, pRecord, pOp, map, pConfig, steps.front()).emitDirection(steps))
      failure = "a step of its chain was refused";
  }
  if (failure) {
    QELV_LOG_I("%s %s runs on the CPU: %s.", pKind, pOp.getName().str().c_str(), failure);
    pRecord->regTasks.resize(before);
    undo.undo();
    return false;
  }
  return pRecord->regTasks.size() > before;
}

/// The proxy steps of one direction of one batch item.
class Chain {
public:
  Chain(QELVTargetContext& pContext, const OperatorRecord& pRecord,
        const onnc::ComputeOperator& pOp, const RnnSubOpMap& pMap, const onnc::Tensor& pZone,
        int64_t pHidden, int64_t pSteps);
  virtual ~Chain() {}

  /// X x W (+ bias) of gate pGate into the projections view, or a
  /// recurrent product of pX into the zone (of pChannels outputs, the
  /// hidden size when 0); pB may be null.
  bool convStep(onnc::Tensor& pX, onnc::Tensor& pW, onnc::Tensor* pB, bool pProjection,
                const RNNStepRecord& pStep, int32_t pGate, const std::string& pName,
                int64_t pChannels = 0);
  /// pA + pB or pA x pB into the zone.
  bool sumStep(onnc::Tensor& pA, onnc::Tensor& pB, const RNNStepRecord& pStep, int32_t pGate,
               const std::string& pName, bool pMultiply);
  /// A float32 hidden vector of the zone narrowed to float16.
  void narrowStep(const RNNStepRecord& pStep, int32_t pGate, const std::string& pName);
  /// A Sigmoid (or with pTanh a Tanh) table pass of the zone; the float32
  /// values of the float16 path wait at pScratch bytes into the zone.
  bool activationStep(bool pTanh, uint32_t pScratch, const RNNStepRecord& pStep, int32_t pGate,
                      const std::string& pName);
  /// A copy of the zone's hidden vector into pOutput.
  bool copyStep(const onnc::Tensor& pOutput, const RNNStepRecord& pStep, int32_t pGate,
                const std::string& pName);
  /// Names the tasks appended since pFirst after their step.
  void name(const RNNStepRecord& pStep, int32_t pFirst, const std::string& pName);
  int32_t count() const;

  /// The hidden vector of the zone in float16.
  onnc::Tensor zone16{onnc::Value::kFloat16};

protected:
  /// The layer's step patch.
  virtual void configure(const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep,
                         int32_t pFirst, int32_t pGate, const std::string& pName) = 0;
  void patch(const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep, int32_t pFirst,
             int32_t pGate, const std::string& pName);

  QELVTargetContext& context;
  const OperatorRecord& record;
  const onnc::ComputeOperator& op;
  const RnnSubOpMap& map;
  onnc::Tensor zone32{onnc::Value::kFloat};
  onnc::Tensor projections{onnc::Value::kFloat16};
};

} // namespace recurrent
} // namespace v2
} // namespace qelv

#endif
