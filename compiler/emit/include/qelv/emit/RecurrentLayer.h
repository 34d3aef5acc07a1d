//===- RecurrentLayer.h - Emission of LSTM and GRU layers, any generation -===//
//
// A recurrent layer has no task type of its own on any generation. Its
// emitter runs the generation's ordinary emitters on small proxy operators
// (a Conv per matrix product, Add, Mul, a narrowing, Sigmoid and Tanh
// tables, a copy) whose tensors are views of the layer's own tensors (the
// compute zone, the weights, the states, the outputs), then re-addresses
// the tasks each proxy appended into the layer's compute zone, the time
// step's slice of the input projections, the gate's block of the weights or
// the layer's outputs, and names them "_seq" + step index + "_" + step name
// + their own name.
//
// What a generation writes:
//
//   - a chain class derived from recurrent::Chain, which runs the proxies
//     through the generation's emitters (the emitProjection ... emitCopy
//     hooks) and re-addresses each step's tasks (configure), usually through
//     a step patch:
//
//         struct MyPatch : recurrent::StepPatch<MyPatch> {
//           // only the step kinds this layer has; the others change nothing
//           void gateSum(QELVRegisterTask& t, const RnnTask& pTask) const;
//           void copy(QELVRegisterTask& t, const RnnTask& pTask) const;
//         };
//         recurrent::patchStepTasks(record, map, stepName, first, MyPatch{...});
//
//   - the step sequence of one direction (emitDirection(steps), false when
//     a step was refused), and
//   - the layer's visit, which calls
//
//         recurrent::emitLayer<MyChain>(context, record, op, "LSTM", why, config,
//                                       computeZoneInputOf(op), 24, 4);
//
//     with the refusal the generation found (recurrent::commonRefusal
//     covers the inputs every chain needs).
//
// The V2 emitter's chains (emit/v2/GruLayer.cpp, LstmLayer.cpp) are the
// worked example.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_EMIT_RECURRENTLAYER_H
#define QELV_EMIT_RECURRENTLAYER_H

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/QELVLut.h>
#include <qelv/emit/RNNSetup.h>
#include <qelv/emit/RNNStepRecord.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qelv {

/// Step name -> (sub-operator class code, step kind), as fetchRnnMap gives
/// it.
typedef std::map<std::string, std::pair<int32_t, int32_t>> RnnSubOpMap;

/// Step kinds of the sub-operator map.
enum RnnStepKind : int32_t {
  kRnnInputProjection = 1,
  kRnnRecurrentProjection = 2,
  kRnnGateSum = 3,
  kRnnPrecision = 4,
  kRnnResetProduct = 5,
  kRnnActivation = 6,
  kRnnCell = 7,
  kRnnCopy = 8,
};

typedef std::shared_ptr<QELVRegisterTask> RnnTask;

namespace recurrent {

inline const onnc::Tensor* inputOf(const onnc::ComputeOperator* pOp, unsigned pIndex) {
  return pOp && pIndex < pOp->getNumOfInputs()
             ? static_cast<const onnc::Tensor*>(pOp->getInput(pIndex))
             : nullptr;
}

inline const onnc::Tensor* outputOf(const onnc::ComputeOperator* pOp, unsigned pIndex) {
  return pOp && pIndex < pOp->getNumOfOutputs()
             ? static_cast<const onnc::Tensor*>(pOp->getOutput(pIndex))
             : nullptr;
}

/// The tensor's name; "" for none (an address patch then names no tensor).
inline const std::string& nameOf(const onnc::Tensor* pTensor) {
  static const std::string s_None;
  return pTensor ? pTensor->getName() : s_None;
}

/// Rows of one gate's block of input projections: pRows rounded up to the
/// surface alignment, unless it is 1 or less.
inline uint32_t alignedRows(const QELVTargetContext& pContext, int64_t pRows) {
  const int64_t a = pContext.surface_align > 0 ? pContext.surface_align : 1;
  return static_cast<uint32_t>(pRows <= 1 ? pRows : ((pRows + a - 1) / a) * a);
}

/// The tensor at that position unless it stands for an omitted input.
const onnc::Tensor* present(const onnc::Tensor* pTensor);

/// Why a chain cannot take a layer's common inputs (X, constant weights,
/// bias, sequence lengths, initial states, compute zone, the activations
/// and clip); empty when it can. pStates lists the inputs of the initial
/// states, pGateActivations the activations of one direction. A chain
/// takes float16 layers, and with pIntegerLayers also int8 and int16 ones
/// (see integerRefusal); one batch item, or with pBatches any number.
std::string commonRefusal(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp,
                          const std::vector<unsigned>& pStates, unsigned pZoneInput,
                          const std::vector<std::string>& pActivations,
                          const std::vector<std::string>& pGateActivations, double pClip,
                          bool pIntegerLayers = false, bool pBatches = false);

/// Why a chain cannot take the int8 or int16 layer pOp (empty when it
/// can): weights of X's kind quantised per layer, an int32 bias of the two
/// per-layer scales (input and recurrent half), initial states of X's kind
/// (constants, or rows of whole atoms), outputs of X's kind with their scales, the
/// initial hidden state on the hidden grid 2^-(bits-1) (the recurrent bias
/// serves every step).
std::string integerRefusal(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp,
                           const std::vector<unsigned>& pStates);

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

/// The step records of one direction (of the layer's batch for an LSTM, of one
/// batch item for a GRU, whose chains take one).
void layoutDirection(RNNConfig& pConfig, const onnc::LSTM& pOp, int32_t pSteps, bool pReverse,
                     bool pBidirectional, std::vector<RNNStepRecord>& pRecords);
void layoutDirection(RNNConfig& pConfig, const onnc::cxLSTM& pOp, int32_t pSteps, bool pReverse,
                     bool pBidirectional, std::vector<RNNStepRecord>& pRecords);
void layoutDirection(RNNConfig& pConfig, const onnc::GRU& pOp, int32_t pSteps, bool pReverse,
                     bool pBidirectional, std::vector<RNNStepRecord>& pRecords);
void layoutDirection(RNNConfig& pConfig, const onnc::cxGRU& pOp, int32_t pSteps, bool pReverse,
                     bool pBidirectional, std::vector<RNNStepRecord>& pRecords);

/// Prefixes the names of the record's tasks [pFirst, end) with
/// "_seq" + step index + "_" + pStepName.
void nameStepTasks(const std::shared_ptr<QELVOperator>& pRecord, const RNNStepRecord& pStep,
                   int32_t pFirst, const std::string& pStepName);

/// The step patch of a layer: Derived defines the step kinds its layer
/// has, each as void kind(QELVRegisterTask& t, const RnnTask& pTask) const;
/// a kind it leaves out changes nothing.
template <typename Derived>
struct StepPatch {
  void inputProjection(QELVRegisterTask&, const RnnTask&) const {}
  void recurrentProjection(QELVRegisterTask&, const RnnTask&) const {}
  void gateSum(QELVRegisterTask&, const RnnTask&) const {}
  void precision(QELVRegisterTask&, const RnnTask&) const {}
  void resetProduct(QELVRegisterTask&, const RnnTask&) const {}
  void activation(QELVRegisterTask&, const RnnTask&) const {}
  void cell(QELVRegisterTask&, const RnnTask&) const {}
  void copy(QELVRegisterTask&, const RnnTask&) const {}

  /// One task of a step of kind pKind (RnnStepKind; another kind changes
  /// nothing).
  void apply(int32_t pKind, const RnnTask& pTask) const {
    const Derived& self = static_cast<const Derived&>(*this);
    QELVRegisterTask& t = *pTask;
    switch (pKind) {
    case kRnnInputProjection: self.inputProjection(t, pTask); break;
    case kRnnRecurrentProjection: self.recurrentProjection(t, pTask); break;
    case kRnnGateSum: self.gateSum(t, pTask); break;
    case kRnnPrecision: self.precision(t, pTask); break;
    case kRnnResetProduct: self.resetProduct(t, pTask); break;
    case kRnnActivation: self.activation(t, pTask); break;
    case kRnnCell: self.cell(t, pTask); break;
    case kRnnCopy: self.copy(t, pTask); break;
    default: break;
    }
  }
};

/// Hands the record's tasks [pFirstTask, count) to pPatch as tasks of the
/// step kind pMap gives pStepName (none when the map lacks it). A negative
/// pFirstTask is 0. Returns the record's task count (0 for no record).
template <typename Patch>
int32_t patchStepTasks(const std::shared_ptr<QELVOperator>& pRecord, const RnnSubOpMap& pMap,
                       const std::string& pStepName, int32_t pFirstTask, const Patch& pPatch) {
  const int32_t count = static_cast<int32_t>(getRegTaskCount(pRecord));
  const auto found = pMap.find(pStepName);
  const int32_t kind = found == pMap.end() ? 0 : found->second.second;
  for (int32_t i = pFirstTask < 0 ? 0 : pFirstTask; i < count; ++i)
    pPatch.apply(kind, pRecord->regTasks[static_cast<size_t>(i)]);
  return count;
}

/// The proxy steps of one direction (of `items` batch items). A generation's
/// chain runs each proxy through its own emitters (the emit* hooks, each
/// appending to the record) and re-addresses the tasks of a step
/// (configure). Every step helper returns false when its emitter appended
/// nothing; the layer then stays on the CPU.
class Chain {
public:
  Chain(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
        const onnc::ComputeOperator& pOp, const RnnSubOpMap& pMap, const onnc::Tensor& pZone,
        int64_t pHidden, int64_t pSteps);
  virtual ~Chain() {}

  /// X x W (+ bias) of gate pGate into the projections view, or a
  /// recurrent product of pX into the zone (of pChannels outputs, the
  /// hidden size when 0; into a view of pInto's kind and scale when given);
  /// pB may be null.
  bool convStep(onnc::Tensor& pX, onnc::Tensor& pW, onnc::Tensor* pB, bool pProjection,
                const RNNStepRecord& pStep, int32_t pGate, const std::string& pName,
                int64_t pChannels = 0, const onnc::Tensor* pInto = nullptr);
  /// pA + pB or pA x pB into the zone (an integer layer's result on scale
  /// pScale, the zone's when 0), over the zone view pView.
  bool sumStep(onnc::Tensor& pA, onnc::Tensor& pB, const RNNStepRecord& pStep, int32_t pGate,
               const std::string& pName, bool pMultiply, float pScale = 0.0f, int32_t pView = kColumns);
  /// A float32 hidden vector of the zone narrowed to float16.
  void narrowStep(const RNNStepRecord& pStep, int32_t pGate, const std::string& pName);
  /// A Sigmoid (or with pTanh a Tanh) table pass of the zone; the float32
  /// values of the float16 path wait at pScratch bytes into the zone; an
  /// integer layer's table reads values of scale pScale and writes the
  /// zone's scale.
  bool activationStep(bool pTanh, uint32_t pScratch, const RNNStepRecord& pStep, int32_t pGate,
                      const std::string& pName, float pScale = 0.0f);
  /// A copy of the zone's hidden vector (or of pSource, a view of it in
  /// another kind) into pOutput, of pChannels values an item (the hidden
  /// size when 0).
  bool copyStep(const onnc::Tensor& pOutput, const RNNStepRecord& pStep, int32_t pGate,
                const std::string& pName, const onnc::Tensor* pSource = nullptr, int64_t pChannels = 0);
  /// The requantisation of pFrom into pTo (an integer layer's int16 h into
  /// its int8 hidden state, its int16 cell state into an int8 Y_c), in
  /// chunks of at most pChunk channels. False when the generation appended
  /// nothing.
  bool requantizeStep(onnc::Tensor& pFrom, onnc::Tensor& pTo, int32_t pChunk, const RNNStepRecord& pStep,
                      int32_t pGate, const std::string& pName);
  /// The widening of an int8 initial cell state pFrom into the int16 cell
  /// pTo before the first step; a generation whose cell product reads the
  /// int8 state itself appends nothing. Whether tasks were appended.
  bool wideningStep(onnc::Tensor& pFrom, onnc::Tensor& pTo, const RNNStepRecord& pStep, int32_t pGate,
                    const std::string& pName);
  /// Names the tasks appended since pFirst after their step.
  void name(const RNNStepRecord& pStep, int32_t pFirst, const std::string& pName);
  int32_t count() const;

  /// An int8 or int16 layer (pConfig.quantized): the zone's views become
  /// int16 and int32 ones of the zone's scale 2^-15 (pConfig.fixedUnit),
  /// the input projections of X's kind on the same scale. A float16 layer
  /// keeps its views.
  void takeLayerKinds(const RNNConfig& pConfig);
  /// A view of the zone's hidden vector in the working kind, of scale
  /// pScale when the layer is an integer one (the zone's own otherwise),
  /// shaped as the zone view pShape.
  void workingView(onnc::Tensor& pView, float pScale = 0.0f, int32_t pShape = kColumns) const;

  /// The shapes of the zone's views of one step of the chain's batch
  /// items (all [1, H, 1, 1] for one item): the items as rows [1, H, n, 1]
  /// (what a projection writes and reads), as columns [1, H, 1, n] (gates,
  /// tables, states, copies), as images [n, H, 1, 1] and as one line
  /// [1, n x H, 1, 1]. pChannels replaces H when not 0.
  enum ZoneShape : int32_t { kRows, kColumns, kItems, kLine };
  std::vector<int64_t> zoneDims(int32_t pShape, int64_t pChannels = 0) const;
  /// The views a generation's gate sums and cell products take.
  virtual int32_t gateSumShape() const { return kColumns; }
  virtual int32_t productShape() const { return kColumns; }
  /// Whether the cell sum reads f (.) c_prev as a second stream of the
  /// element-wise stage (element by element, as wide as it is stored)
  /// rather than as a per-channel operand of a front stage.
  virtual bool streamsCellSumOperand() const { return false; }
  /// Batch items of one step (1 unless a generation's LSTM chain runs a
  /// batch).
  int64_t items = 1;
  /// pView on scale pScale (zero point 0) when the layer is an integer one.
  void onScale(onnc::Tensor& pView, float pScale) const;
  bool integer() const { return m_Integer; }
  const QELVTargetContext& zoneContext() const { return context; }

  /// The hidden vector of the zone in the working kind: float16, or int16
  /// for an integer layer.
  onnc::Tensor zone16{onnc::Value::kFloat16};

protected:
  /// The layer's step patch.
  virtual void configure(const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep,
                         int32_t pFirst, int32_t pGate, const std::string& pName) = 0;

  /// The generation's emitters: a Conv proxy (no fused
  /// activation), an Add or Mul proxy over one region, the narrowing of
  /// pFrom (float32) into pTo (float16) of pElements values, a table pass
  /// of a Sigmoid or Tanh proxy, a copy of pSource into pDestination of
  /// pChannels channels.
  virtual void emitProjection(const onnc::Conv& pConv) = 0;
  virtual void emitSum(const onnc::Add& pAdd, const Region& pRegion) = 0;
  virtual void emitProduct(const onnc::Mul& pMul, const Region& pRegion) = 0;
  virtual void emitNarrowing(onnc::Tensor& pFrom, onnc::Tensor& pTo, int32_t pElements) = 0;
  virtual void emitTable(const onnc::Sigmoid& pOp, const QELVLut& pTable) = 0;
  virtual void emitTable(const onnc::Tanh& pOp, const QELVLut& pTable) = 0;
  virtual void emitCopy(onnc::Tensor& pSource, onnc::Tensor& pDestination, int32_t pChannels) = 0;
  /// Integer layers: the requantisation of pFrom (int16) into pTo (int8)
  /// in chunks of at most pChunk channels, and the widening of an int8
  /// initial cell state into int16. A generation without integer chains
  /// keeps these, which append nothing.
  virtual void emitRequantize(onnc::Tensor& /*pFrom*/, onnc::Tensor& /*pTo*/, int32_t /*pChunk*/) {}
  virtual void emitWidening(onnc::Tensor& /*pFrom*/, onnc::Tensor& /*pTo*/) {}

/// The generation's emitters above, declared in a chain that defines them
/// out of line (in its own source file).
#define QELV_RECURRENT_CHAIN_EMITTERS                                                                             \
  void emitProjection(const onnc::Conv& pConv) override;                                                          \
  void emitSum(const onnc::Add& pAdd, const Region& pRegion) override;                                            \
  void emitProduct(const onnc::Mul& pMul, const Region& pRegion) override;                                        \
  void emitNarrowing(onnc::Tensor& pFrom, onnc::Tensor& pTo, int32_t pElements) override;                         \
  void emitTable(const onnc::Sigmoid& pOp, const QELVLut& pTable) override;                                       \
  void emitTable(const onnc::Tanh& pOp, const QELVLut& pTable) override;                                          \
  void emitCopy(onnc::Tensor& pSource, onnc::Tensor& pDestination, int32_t pChannels) override;

  void patch(const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep, int32_t pFirst,
             int32_t pGate, const std::string& pName);

  QELVTargetContext& context;
  const std::shared_ptr<QELVOperator>& record;
  const onnc::ComputeOperator& op;
  const RnnSubOpMap& map;
  onnc::Tensor zone32{onnc::Value::kFloat};
  onnc::Tensor projections{onnc::Value::kFloat16};

private:
  bool m_Integer = false;
};

/// The views of one GRU direction: X by time steps, one gate's block of
/// W, R and the bias, and R and the bias whole (the combined recurrent
/// product of linear_before_reset). project() runs the three input
/// projections fc_iz, fc_ir, fc_ih of the whole sequence on pChain (false
/// when one was refused).
struct GruViews {
  GruViews(RNNConfig& pConfig, const onnc::ComputeOperator& pOp);
  bool project(Chain& pChain, const RNNStepRecord& pWhole);

  onnc::Tensor xs{onnc::Value::kFloat16}, w{onnc::Value::kFloat16}, r{onnc::Value::kFloat16};
  onnc::Tensor b{onnc::Value::kFloat}, rAll{onnc::Value::kFloat16}, bAll{onnc::Value::kFloat};
};

/// The end of a GRU step on pChain: the generation's two hidden-state
/// update tasks (pScale, then pUpdate; named "scale" and "update"), the copy
/// of h(t) into Y when it is read and, in the last step, into Y_h when it
/// is read (an omitted output has no memory in the model). False when a
/// copy was refused.
template <typename Scale, typename Update>
bool finishGruStep(Chain& pChain, const onnc::ComputeOperator& pOp, const RNNStepRecord& pStep,
                   Scale pScale, Update pUpdate) {
  const int32_t update = pChain.count();
  pScale();
  pChain.name(pStep, update, "scale");
  const int32_t blend = pChain.count();
  pUpdate();
  pChain.name(pStep, blend, "update");
  auto read = [](const onnc::Tensor* pT) {
    const onnc::Tensor* t = present(pT);
    return t && !t->getUses().empty() ? t : nullptr;
  };
  const onnc::Tensor* y = read(outputOf(&pOp, 0));
  const onnc::Tensor* yh = read(outputOf(&pOp, 1));
  if (y && !pChain.copyStep(*y, pStep, 2, "copy_o"))
    return false;
  return !(yh && pStep.stepIndex + 1 == pStep.seqLength && !pChain.copyStep(*yh, pStep, 2, "copy_h"));
}

/// Emits the layer direction after direction through ChainT (constructed
/// with the context, the record, the layer, the sub-operator map, the
/// layer's set-up and the first step record; emitDirection(steps) false
/// when a step was refused). pWhy, when not empty, and a compute zone
/// smaller than pFixedZones zones and the pGates gates' input projections
/// leave the layer to the CPU: false, the reason logged, none of the
/// layer's tasks kept and none of the NPU forms its set-up registered (the
/// CPU reads the layer's own tensors).
template <typename ChainT, typename RnnOp>
bool emitLayer(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
               const RnnOp& pOp, const char* pKind, const std::string& pWhy, RNNConfig& pConfig,
               unsigned pZoneInput, int64_t pFixedZones, int64_t pGates) {
  const char* failure = pWhy.empty() ? nullptr : pWhy.c_str();
  const std::string& direction = pOp.direction.value();
  const bool bidirectional = direction == "bidirectional";
  const size_t before = pRecord->regTasks.size();
  if (!failure) {
    // Zone n of a step holds one row a batch item; the input projections
    // of every step and item follow.
    const onnc::Tensor& x = *inputOf(&pOp, 0);
    const int64_t n = x.dims.size() > 1 ? std::max<int64_t>(1, x.dims[1]) : 1;
    const int64_t rows = alignedRows(pContext, (x.dims.empty() ? 1 : x.dims[0]) * n);
    if (!zoneHolds(*inputOf(&pOp, pZoneInput), (pFixedZones * n + 2 * pGates * rows) *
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
    QELV_LOG_I("%s %s runs on the CPU: %s.", pKind, qelv::quoted(pOp.getName().str()).c_str(), failure);
    pRecord->regTasks.resize(before);
    undo.undo();
    return false;
  }
  return pRecord->regTasks.size() > before;
}

/// Why the GRU chain cannot take the layer (empty when it can): the
/// common refusals, linear_before_reset with a hidden size that is not a
/// multiple of 32 (the combined recurrent product lands gate by gate in its
/// zones only when one gate's float32 vector fills its two zones exactly)
/// and, for cxGRU, dropout or layouts other than the sequence-major ones.
std::string gruRefusal(QELVTargetContext& pContext, const onnc::GRU& pOp);
std::string gruRefusal(QELVTargetContext& pContext, const onnc::cxGRU& pOp);

/// The LSTM variants no generation runs end the compilation, naming the
/// layer pLayer.
[[noreturn]] void failUnsupportedCifgLstm(const std::string& pLayer);
[[noreturn]] void failUnsupportedPeepholeLstm(const std::string& pLayer);
[[noreturn]] void abortPeepholeCifgLstm(const std::string& pLayer);
/// Ends the compilation for a coupled input and forget gate (a non-zero
/// pInputForget) or peephole weights.
void checkLstmVariant(const onnc::ComputeOperator& pOp, int64_t pInputForget);

/// Why the LSTM chain cannot take the layer (empty when it can): the
/// common refusals (integer layers only with pIntegerLayers), a read
/// four-dimensional Y (every LSTM's, a cxLSTM's "sbnc" one) and, for
/// cxLSTM, a projection, dropout or layouts other than the sequence-major
/// ones.
std::string lstmRefusal(QELVTargetContext& pContext, const onnc::LSTM& pOp, bool pIntegerLayers = false);
std::string lstmRefusal(QELVTargetContext& pContext, const onnc::cxLSTM& pOp, bool pIntegerLayers = false);

/// The view scales of an integer LSTM step: the gate sums and gates
/// 2^-(15 - e), e = max(1, trunc(log2 R + 1)) for R = 6.31 (2^-12: +-8, the
/// grid the interpreter's integer LSTM reads; the tables reach further); the cell
/// scale of the integer rules (qelv::lstmCellScale) from Y_c (pCellOutput,
/// none where the layer gives no Y_c) or the step count.
float lstmGateScale();
float lstmCellScale(const onnc::Tensor* pCellOutput, int32_t pBits, int32_t pSteps);
/// The channel chunk of an integer step's requantisations: the largest
/// multiple of (atom / 16) x pBatch not above the element-wise limit 8192.
int32_t lstmRequantChunk(const QELVTargetContext& pContext, int32_t pBatch);

/// A quantised step's output multiplier: pRatio as a 16-bit multiplier and
/// shift (0x4084, 0x4088) with no offset (0x4080).
void setStepMultiplier(QELVRegisterTask& t, float pRatio);
/// Read channel 2 takes the cube and the element type of the task's
/// output: the shape of a cxLSTM's per-time-step operand streamed beside it.
void readOperandAsOutput(QELVRegisterTask& t);
/// The requantisation of a quantised cell product: the first operand's zero
/// point pZeroPoint removed, then the multiplier of pRatio.
void setCellRequantisation(QELVRegisterTask& t, float pRatio, int32_t pZeroPoint);

/// The operands of a cell product or sum: the proxy's first input at pA,
/// its second at pB, its result at pOut (each added to the task's own
/// offset), with the requantisation of a quantised product when
/// pRequantise (first scale x second scale / result scale).
void placeCellOperands(QELVRegisterTask& t, const onnc::ComputeOperator* pProxy, uint32_t pA, uint32_t pB,
                       uint32_t pOut, bool pRequantise);

/// The steps of one LSTM direction (pSteps from layoutDirection) on
/// pChain: the four input projections of the whole sequence, then per time
/// step the recurrent products, gate sums, narrowings and tables of the
/// gates i, o, f, c (0 to 3, as ONNX orders W and R), the cell
/// c = f (.) c_prev + i (.) c~, h = o (.) tanh(c), the copy of h into Y and,
/// in the last step, into Y_h and c into Y_c when they are read. False when
/// a step was refused.
bool emitLstmSteps(Chain& pChain, const onnc::ComputeOperator& pOp, RNNConfig& pConfig,
                   std::vector<RNNStepRecord>& pSteps);

/// The LSTM chain on a generation's hooks: Hooks derives from Chain and
/// gives configureLstm(layer, proxy, step, first, gate, name), its step
/// patch of an LSTM or cxLSTM.
template <typename Hooks, typename RnnOp>
class LstmChain : public Hooks {
public:
  LstmChain(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord, const RnnOp& pOp,
            const RnnSubOpMap& pMap, RNNConfig& pConfig, const RNNStepRecord& pWhole)
      : Hooks(pContext, pRecord, pOp, pMap, *inputOf(&pOp, computeZoneInputOf(pOp)), pWhole.hiddenSize,
              int64_t(pWhole.seqLength) * std::max(1, pWhole.batch)),
        lstm(pOp), config(pConfig) {
    this->items = std::max(1, pWhole.batch);
    this->takeLayerKinds(pConfig);
  }

  bool emitDirection(std::vector<RNNStepRecord>& pSteps) { return emitLstmSteps(*this, lstm, config, pSteps); }

private:
  void configure(const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep, int32_t pFirst,
                 int32_t pGate, const std::string& pName) override {
    this->configureLstm(lstm, pProxy, pStep, pFirst, pGate, pName);
  }

  const RnnOp& lstm;
  RNNConfig& config;
};

/// The whole LSTM or cxLSTM layer on a generation's hooks (see LstmChain):
/// the variants no chain runs end the compilation; a layer the chain does
/// not take stays on the CPU (false). pIntegerLayers: the generation's
/// hooks emit int8 and int16 layers too (emitRequantize, emitWidening and
/// a step patch of the integer steps).
template <typename Hooks, typename RnnOp>
bool emitLstmLayer(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord, const RnnOp& pOp,
                   const char* pKind, bool pCustom, bool pIntegerLayers = false) {
  checkLstmVariant(pOp, pOp.input_forget.value());
  RNNConfig config(RNNConfig::kLstmKind, pCustom);
  // Zones 0-23 and the four gates' input projections. The set-up folds the
  // recurrent bias of a float16 layer into the input bias, so its
  // recurrent products carry none; an integer layer's carry the recurrent
  // half of the set-up's merged bias.
  return emitLayer<LstmChain<Hooks, RnnOp>>(pContext, pRecord, pOp, pKind,
                                            lstmRefusal(pContext, pOp, pIntegerLayers), config,
                                            computeZoneInputOf(pOp), 24, 4);
}

/// The whole GRU or cxGRU layer through a generation's ChainT: its set-up
/// by linear_before_reset; a layer the chain does not take (gruRefusal)
/// stays on the CPU (false).
template <typename ChainT, typename RnnOp>
bool emitGruLayer(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord, const RnnOp& pOp,
                  const char* pKind, bool pCustom) {
  const std::string why = gruRefusal(pContext, pOp);
  RNNConfig config(pOp.linear_before_reset.value() != 0 ? SubGraphManager::kGruLinearBeforeReset
                                                         : RNNConfig::kGruKind,
                   pCustom);
  // Zones 0-17 and the three gates' input projections.
  return emitLayer<ChainT>(pContext, pRecord, pOp, pKind, why, config, computeZoneInputOf(pOp), 18, 3);
}

} // namespace recurrent
} // namespace qelv

#endif
