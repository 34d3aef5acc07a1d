//===- RecurrentLayer.cpp - Emission of LSTM and GRU layers, any generation -===//
#include <qelv/emit/RecurrentLayer.h>
#include <qelv/Quoting.h>

#include <qelv/Fatal.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/IntegerRules.h>
#include <qelv/emit/QELVLut.h>
#include <qelv/QELVTargetType.h>
#include <qelv/QELVTensor.h>
#include <onnc/IR/Compute/OutputOperator.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qelv {
namespace recurrent {

namespace {

int64_t dimAt(const onnc::Tensor& pTensor, size_t pIndex) {
  return pIndex < pTensor.dims.size() ? pTensor.dims[pIndex] : 1;
}

bool isIntegerKind(onnc::Value::Type pKind) {
  return pKind == onnc::Value::kInt8 || pKind == onnc::Value::kInt16;
}

} // namespace

const onnc::Tensor* present(const onnc::Tensor* pTensor) {
  return pTensor && !RNNSetup::isOmitted(*pTensor) ? pTensor : nullptr;
}

std::string commonRefusal(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp,
                          const std::vector<unsigned>& pStates, unsigned pZoneInput,
                          const std::vector<std::string>& pActivations,
                          const std::vector<std::string>& pGateActivations, double pClip,
                          bool pIntegerLayers, bool pBatches) {
  const onnc::Tensor* x = present(inputOf(&pOp, 0));
  const bool integer = x && isIntegerKind(x->kind());
  if (!x || (x->kind() != onnc::Value::kFloat16 && !(integer && pIntegerLayers)))
    return pIntegerLayers ? "its chain computes in float16, int8 and int16 only"
                          : "its chain computes in float16 only";
  if (dimAt(*x, 1) != 1 && !pBatches)
    return "its chain takes one batch item";
  for (size_t i = 0; i < pActivations.size(); ++i)
    if (pActivations[i] != pGateActivations[i % pGateActivations.size()])
      return "its activations are not the default ones";
  if (pClip != 0.0)
    return "a clipped cell is not emitted";
  if (!present(inputOf(&pOp, 3)))
    return "it has no bias";
  if (const onnc::Tensor* lens = present(inputOf(&pOp, 4))) {
    const int32_t* v = lens->data && lens->data->data && lens->kind() == onnc::Value::kInt32
                           ? reinterpret_cast<const int32_t*>(lens->data->bytes())
                           : nullptr;
    if (!v)
      return "its sequence lengths are not constant";
    for (size_t i = 0; i < lens->data->size / sizeof(int32_t); ++i)
      if (v[i] != dimAt(*x, 0))
        return "its sequences are of different lengths";
  }
  if (integer)
    return present(inputOf(&pOp, pZoneInput)) ? integerRefusal(pContext, pOp, pStates)
                                              : "it has no compute zone";
  for (unsigned s : pStates) {
    const onnc::Tensor* state = present(inputOf(&pOp, s));
    if (!state)
      return "it has no initial state";
    // State rows are read a whole atom at a time: float16 rows of whole
    // atoms, or float constants, which the set-up converts into padded
    // float16 rows.
    const bool floatConstant =
        state->kind() == onnc::Value::kFloat && state->data && state->data->data;
    if (!floatConstant && (state->kind() != onnc::Value::kFloat16 ||
                           dimAt(*state, 2) % channelAtom(pContext, 2) != 0))
      return "its initial states are not in rows of whole float16 atoms";
  }
  if (!present(inputOf(&pOp, pZoneInput)))
    return "it has no compute zone";
  for (unsigned i : {1u, 2u}) {
    const onnc::Tensor* w = present(inputOf(&pOp, i));
    if (!w || !w->data || !w->data->data || w->dims.size() != 3 ||
        (w->kind() != onnc::Value::kFloat && w->kind() != onnc::Value::kFloat16))
      return "its weights are not float constants";
  }
  return std::string();
}

std::string integerRefusal(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp,
                           const std::vector<unsigned>& pStates) {
  const onnc::Tensor& x = *inputOf(&pOp, 0);
  const int bytes = static_cast<int>(onnc::getElementSize(x.kind()));
  auto constant = [](const onnc::Tensor* pT) { return pT && pT->data && pT->data->data; };
  if (!x.quantized || x.scale.empty())
    return "its integer input is not quantised";
  for (unsigned i : {1u, 2u}) {
    const onnc::Tensor* w = present(inputOf(&pOp, i));
    if (!constant(w) || w->dims.size() != 3 || w->kind() != x.kind() || w->scale.empty())
      return "its weights are not quantised constants of its input's kind";
    // Per channel: int8 weights of one float scale a gate row, which the
    // bias records carry (the int16 records are not checked against a
    // replay of their stages; such layers stay on the CPU).
    const bool perChannel = w->qmethod == "channel";
    if (perChannel ? w->qcoeff == 2 || bytes != 1 ||
                         static_cast<int64_t>(w->scale.size()) != dimAt(*w, 0) * dimAt(*w, 1)
                   : w->scale.size() != 1)
      return perChannel ? "its integer weights quantised per channel are not int8 of a float scale a gate row"
                        : "its integer weights are quantised per channel";
  }
  const bool perChannel = inputOf(&pOp, 1)->qmethod == "channel";
  if (perChannel != (inputOf(&pOp, 2)->qmethod == "channel"))
    return "its weights are not quantised by one method";
  const onnc::Tensor* b = present(inputOf(&pOp, 3));
  const size_t biasScales = perChannel ? 2 * inputOf(&pOp, 1)->scale.size() : 2;
  if (!constant(b) || b->kind() != onnc::Value::kInt32 || b->scale.size() != biasScales ||
      (b->qmethod == "channel") != perChannel)
    return perChannel ? "its bias is not an int32 constant of a scale a gate row"
                      : "its bias is not an int32 constant of an input and a recurrent scale";
  const float grid = 1.0f / static_cast<float>(1 << (8 * bytes - 1));
  for (unsigned s : pStates) {
    const onnc::Tensor* state = present(inputOf(&pOp, s));
    if (!state)
      return "it has no initial state";
    // The set-up lays constant states out in rows of whole atoms; a state
    // computed on the way must come in such rows.
    if (state->kind() != x.kind() || !state->quantized || state->scale.size() != 1 ||
        (!constant(state) && dimAt(*state, 2) % channelAtom(pContext, bytes) != 0))
      return "its initial states are not quantised constants or rows of whole atoms of its input's kind";
  }
  // The copies and requantisations into Y, Y_h and Y_c that are read use
  // their scales.
  for (unsigned i = 0; i < pOp.getNumOfOutputs(); ++i) {
    const onnc::Tensor* out = present(outputOf(&pOp, i));
    if (out && !out->getUses().empty() && (out->kind() != x.kind() || out->scale.empty()))
      return "its outputs are not quantised tensors of its input's kind";
  }
  // The recurrent half of the bias is on the scale of the products of the
  // later steps, which read h on the hidden grid; the first step's reads
  // the initial h.
  const onnc::Tensor* h = present(inputOf(&pOp, pStates.front()));
  if (h->scale[0] != grid || (!h->zeroPoint.empty() && h->zeroPoint[0] != 0))
    return "its initial hidden state is not on the hidden grid";
  return std::string();
}

float lstmGateScale() {
  // The gate sums' int16 grid holds +-8 (the interpreter's integer LSTM
  // reads them on 2^-12 as well): sigmoid reaches 0.99966 there.
  const double range = std::max(std::fabs(0.0), std::fabs(std::min(-6.31, -3.02)));
  const int e = std::max(1, static_cast<int>(std::trunc(std::log2(range) + 1.0)));
  return static_cast<float>(std::ldexp(1.0, -(15 - e)));
}

float lstmCellScale(const onnc::Tensor* pCellOutput, int32_t pBits, int32_t pSteps) {
  if (!pCellOutput || pCellOutput->scale.empty())
    return qelv::lstmCellScale(pBits, pSteps, false);
  return qelv::lstmCellScale(pBits, pSteps, true, pCellOutput->scale[0],
                             pCellOutput->zeroPoint.empty() ? 0 : pCellOutput->zeroPoint[0]);
}

int32_t lstmRequantChunk(const QELVTargetContext& pContext, int32_t pBatch) {
  const int32_t k = std::max(1, pContext.atom_bits / 16) * std::max(1, pBatch);
  return 8192 / k * k;
}

bool zoneHolds(const onnc::Tensor& pZone, int64_t pBytes) {
  const int64_t held = std::max<int64_t>(pZone.data ? static_cast<int64_t>(pZone.data->size) : 0,
                                         elementCount(pZone) * onnc::getElementSize(pZone.kind()));
  return held >= pBytes;
}

int64_t zoneBytesOf(const QELVTargetContext& pContext, int64_t pHidden) {
  return (alignUp(pHidden, pContext.atom_bits / 16) * 2 + 63) / 64 * 64;
}

SetUpUndo::SetUpUndo(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp)
    : m_Context(pContext), m_Known(pContext.tensorMap) {
  for (unsigned i = 0; i < pOp.getNumOfInputs(); ++i) {
    auto* t = const_cast<onnc::Tensor*>(inputOf(&pOp, i));
    if (!t)
      continue;
    Saved s{t, t->kind(), t->data, {}, t->quantized, t->scale, t->zeroPoint};
    // The bias is folded in place; the other inputs get new buffers.
    if (i == 3 && t->data && t->data->data)
      s.bytes.assign(t->data->bytes(), t->data->bytes() + t->data->size);
    m_Saved.push_back(std::move(s));
  }
}

void SetUpUndo::undo() {
  for (Saved& s : m_Saved) {
    s.tensor->setKind(s.kind);
    s.tensor->data = s.data;
    if (!s.bytes.empty() && s.data && s.data->data && s.data->size == s.bytes.size())
      std::memcpy(s.data->bytes(), s.bytes.data(), s.bytes.size());
    s.tensor->quantized = s.quantized;
    s.tensor->scale = s.scale;
    s.tensor->zeroPoint = s.zeroPoint;
  }
  m_Context.tensorMap = m_Known;
}

void makeView(onnc::Tensor& pView, const onnc::Tensor& pSource, onnc::Value::Type pKind,
              const std::vector<int64_t>& pDims) {
  aliasTensor(pSource, pView);
  pView.setKind(pKind);
  pView.dims = pDims;
}

void setUp(RNNConfig& pConfig, QELVTargetContext& pContext, const onnc::LSTM& pOp) {
  RNNSetup::initLSTM(pConfig, pContext, pOp);
}
void setUp(RNNConfig& pConfig, QELVTargetContext& pContext, const onnc::cxLSTM& pOp) {
  RNNSetup::initCxLSTM(pConfig, pContext, pOp);
}
void setUp(RNNConfig& pConfig, QELVTargetContext& pContext, const onnc::GRU& pOp) {
  RNNSetup::initGRU(pConfig, pContext, pOp);
}
void setUp(RNNConfig& pConfig, QELVTargetContext& pContext, const onnc::cxGRU& pOp) {
  RNNSetup::initCxGRU(pConfig, pContext, pOp);
}

void layoutDirection(RNNConfig& pConfig, const onnc::LSTM& pOp, int32_t pSteps, bool pReverse,
                     bool pBidirectional, std::vector<RNNStepRecord>& pRecords) {
  RNNSetup::layoutLSTMZones(pConfig, pOp, pSteps, std::max(1, pConfig.batch), pReverse, pBidirectional, pRecords,
                            false);
}
void layoutDirection(RNNConfig& pConfig, const onnc::cxLSTM& pOp, int32_t pSteps, bool pReverse,
                     bool pBidirectional, std::vector<RNNStepRecord>& pRecords) {
  RNNSetup::layoutCxLSTMZones(pConfig, pOp, pSteps, std::max(1, pConfig.batch), pReverse, pBidirectional,
                              pRecords, false);
}
void layoutDirection(RNNConfig& pConfig, const onnc::GRU& pOp, int32_t pSteps, bool pReverse,
                     bool pBidirectional, std::vector<RNNStepRecord>& pRecords) {
  RNNSetup::layoutGRUZones(pConfig, pOp, pSteps, 1, pReverse, pBidirectional, pRecords, false);
}
void layoutDirection(RNNConfig& pConfig, const onnc::cxGRU& pOp, int32_t pSteps, bool pReverse,
                     bool pBidirectional, std::vector<RNNStepRecord>& pRecords) {
  RNNSetup::layoutCxGRUZones(pConfig, pOp, pSteps, 1, pReverse, pBidirectional, pRecords, false);
}

void nameStepTasks(const std::shared_ptr<QELVOperator>& pRecord, const RNNStepRecord& pStep,
                   int32_t pFirst, const std::string& pStepName) {
  const std::string prefix = "_seq" + std::to_string(pStep.stepIndex) + "_" + pStepName;
  for (size_t i = static_cast<size_t>(pFirst < 0 ? 0 : pFirst); i < pRecord->regTasks.size(); ++i) {
    QELVRegisterTask& t = *pRecord->regTasks[i];
    t.name = prefix + t.name;
  }
}

Chain::Chain(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
             const onnc::ComputeOperator& pOp, const RnnSubOpMap& pMap, const onnc::Tensor& pZone,
             int64_t pHidden, int64_t pSteps)
    : context(pContext), record(pRecord), op(pOp), map(pMap) {
  makeView(zone16, pZone, onnc::Value::kFloat16, {1, pHidden, 1, 1});
  makeView(zone32, pZone, onnc::Value::kFloat, {1, pHidden, 1, 1});
  makeView(projections, pZone, onnc::Value::kFloat16, {1, pHidden, pSteps, 1});
}

int32_t Chain::count() const { return static_cast<int32_t>(record->regTasks.size()); }

void Chain::onScale(onnc::Tensor& pView, float pScale) const {
  if (!m_Integer || pScale <= 0.0f)
    return;
  pView.quantized = true;
  pView.scale = {pScale};
  pView.zeroPoint = {0};
}

void Chain::takeLayerKinds(const RNNConfig& pConfig) {
  if (!pConfig.quantized)
    return;
  m_Integer = true;
  // The zone itself holds int16 values of the fixed unit.
  auto* zone = const_cast<onnc::Tensor*>(inputOf(&op, static_cast<unsigned>(pConfig.computeZoneIndex)));
  if (zone) {
    zone->quantized = true;
    zone->scale = {pConfig.fixedUnit};
    zone->zeroPoint = {0};
  }
  zone16.setKind(onnc::Value::kInt16);
  zone32.setKind(onnc::Value::kInt32);
  projections.setKind(static_cast<onnc::Value::Type>(pConfig.dtype));
  for (onnc::Tensor* v : {&zone16, &zone32, &projections})
    onScale(*v, pConfig.fixedUnit);
}

void Chain::workingView(onnc::Tensor& pView, float pScale, int32_t pShape) const {
  makeView(pView, zone16, zone16.kind(), zoneDims(pShape));
  onScale(pView, pScale);
}

std::vector<int64_t> Chain::zoneDims(int32_t pShape, int64_t pChannels) const {
  const int64_t c = pChannels > 0 ? pChannels : dimAt(zone16, 1), n = items;
  switch (pShape) {
  case kRows: return {1, c, n, 1};
  case kItems: return {n, c, 1, 1};
  case kLine: return {1, n * c, 1, 1};
  default: return {1, c, 1, n};
  }
}

void Chain::name(const RNNStepRecord& pStep, int32_t pFirst, const std::string& pName) {
  nameStepTasks(record, pStep, pFirst, pName);
}

void Chain::patch(const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep, int32_t pFirst,
                  int32_t pGate, const std::string& pName) {
  configure(pProxy, pStep, pFirst, pGate, pName);
  name(pStep, pFirst, pName);
}

GruViews::GruViews(RNNConfig& pConfig, const onnc::ComputeOperator& pOp) {
  aliasTensorAs(*inputOf(&pOp, 0), xs, 1, 0, 0);
  RNNSetup::sliceWeightGate(pConfig, w, *inputOf(&pOp, 1), 0, 3, false);
  RNNSetup::sliceWeightGate(pConfig, r, *inputOf(&pOp, 2), 0, 3, false);
  RNNSetup::sliceBiasGate(pConfig, b, *inputOf(&pOp, 3), 0, 3, false);
  RNNSetup::sliceWeightGate(pConfig, rAll, *inputOf(&pOp, 2), 0, 3, true);
  RNNSetup::sliceBiasGate(pConfig, bAll, *inputOf(&pOp, 3), 0, 3, true);
}

bool GruViews::project(Chain& pChain, const RNNStepRecord& pWhole) {
  static const char* const kInput[] = {"fc_iz", "fc_ir", "fc_ih"};
  for (int32_t g = 0; g < 3; ++g)
    if (!pChain.convStep(xs, w, &b, true, pWhole, g, kInput[g]))
      return false;
  return true;
}

bool Chain::convStep(onnc::Tensor& pX, onnc::Tensor& pW, onnc::Tensor* pB, bool pProjection,
                     const RNNStepRecord& pStep, int32_t pGate, const std::string& pName,
                     int64_t pChannels, const onnc::Tensor* pInto) {
  const int32_t first = count();
  const onnc::Tensor& into = pInto ? *pInto : pProjection ? projections : zone16;
  onnc::Tensor result(into.kind());
  std::vector<int64_t> dims = pProjection ? into.dims : zoneDims(kRows);
  if (pChannels > 0)
    dims[1] = pChannels;
  makeView(result, into, into.kind(), dims);
  onnc::Conv conv;
  setupSubConv(conv, pX, pW, result, pB, false);
  conv.setInstanceName(op.getInstanceName() + "_" + pName);
  emitProjection(conv);
  if (count() == first)
    return false;
  patch(&conv, pStep, first, pGate, pName);
  return true;
}

bool Chain::sumStep(onnc::Tensor& pA, onnc::Tensor& pB, const RNNStepRecord& pStep, int32_t pGate,
                    const std::string& pName, bool pMultiply, float pScale, int32_t pView) {
  const int32_t first = count();
  onnc::Tensor result(zone16.kind());
  workingView(result, pScale, pView);
  // One region, one core: the hidden vectors of a step fit a single task.
  Region region{};
  const std::vector<int64_t> d = result.dims;
  makeRegion4d(region, 0, 0, 0, 0, static_cast<int32_t>(d[0]), static_cast<int32_t>(d[1]),
               static_cast<int32_t>(d[2]), static_cast<int32_t>(d[3]));
  onnc::Add add;
  onnc::Mul mul;
  const onnc::ComputeOperator* proxy = nullptr;
  if (pMultiply) {
    setupSubMul(mul, pA, pB, result, false);
    emitProduct(mul, region);
    proxy = &mul;
  } else {
    setupSubAdd(add, pA, pB, result, false);
    emitSum(add, region);
    proxy = &add;
  }
  if (count() == first)
    return false;
  patch(proxy, pStep, first, pGate, pName);
  return true;
}

void Chain::narrowStep(const RNNStepRecord& pStep, int32_t pGate, const std::string& pName) {
  const int32_t first = count();
  onnc::Tensor from(zone32.kind()), to(zone16.kind());
  makeView(from, zone32, zone32.kind(), zoneDims(kColumns));
  makeView(to, zone16, zone16.kind(), zoneDims(kColumns));
  emitNarrowing(from, to, pStep.hiddenSize);
  patch(nullptr, pStep, first, pGate, pName);
}

bool Chain::activationStep(bool pTanh, uint32_t pScratch, const RNNStepRecord& pStep,
                           int32_t pGate, const std::string& pName, float pScale) {
  const int32_t first = count();
  // The views outlive the proxy that reads their names.
  onnc::Tensor in(zone16.kind()), out(zone16.kind());
  workingView(in, pScale, kColumns);
  workingView(out, 0.0f, kColumns);
  onnc::Sigmoid sigmoid;
  onnc::Tanh tanh;
  const onnc::ComputeOperator* proxy = nullptr;
  if (pTanh) {
    // The tables are named after the operator kind, as the activation
    // visits name theirs: one upload serves every layer and activation of
    // a kind.
    setupSubTanh(tanh, in, out, false);
    const TanhLut table("Tanh", true);
    emitTable(tanh, table);
    proxy = &tanh;
  } else {
    setupSubSigmoid(sigmoid, in, out, false);
    const SigmoidLut table("Sigmoid", true);
    emitTable(sigmoid, table);
    proxy = &sigmoid;
  }
  if (count() == first)
    return false;
  patch(proxy, pStep, first, pGate, pName);
  if (m_Integer)
    return true;
  // The patch moves both passes of the float16 path by the zones of the
  // activation's source and result; the float32 values between them wait
  // at the scratch place instead.
  for (int32_t i = first; i + 1 < count(); i += 2) {
    record->regTasks[static_cast<size_t>(i)]->setReg4020TensorAddress(zone16.getName(), pScratch, 0,
                                                                      0, 0);
    record->regTasks[static_cast<size_t>(i) + 1]->setReg5018TensorAddress(zone16.getName(),
                                                                          pScratch, 0, 0, 0);
  }
  return true;
}

bool Chain::copyStep(const onnc::Tensor& pOutput, const RNNStepRecord& pStep, int32_t pGate,
                     const std::string& pName, const onnc::Tensor* pSource, int64_t pChannels) {
  const int32_t first = count();
  // An integer layer copies its hidden state in the layer's own kind.
  const onnc::Tensor& from = pSource ? *pSource : zone16;
  const int64_t channels = pChannels;
  onnc::Tensor source(from.kind()), destination(from.kind());
  makeView(source, from, from.kind(), zoneDims(kColumns, channels));
  makeView(destination, pOutput, from.kind(), zoneDims(kColumns, channels));
  emitCopy(source, destination, static_cast<int32_t>(channels > 0 ? channels : pStep.hiddenSize));
  if (count() == first)
    return false;
  patch(nullptr, pStep, first, pGate, pName);
  return true;
}

bool Chain::requantizeStep(onnc::Tensor& pFrom, onnc::Tensor& pTo, int32_t pChunk, const RNNStepRecord& pStep,
                           int32_t pGate, const std::string& pName) {
  const int32_t first = count();
  emitRequantize(pFrom, pTo, pChunk);
  if (count() == first)
    return false;
  patch(nullptr, pStep, first, pGate, pName);
  return true;
}

bool Chain::wideningStep(onnc::Tensor& pFrom, onnc::Tensor& pTo, const RNNStepRecord& pStep, int32_t pGate,
                         const std::string& pName) {
  const int32_t first = count();
  emitWidening(pFrom, pTo);
  if (count() == first)
    return false;
  patch(nullptr, pStep, first, pGate, pName);
  return true;
}

// The line names the layer by its first output, as the model names its
// layers' results.
void failUnsupportedCifgLstm(const std::string& pLayer) {
  fatal(1, "Not support cifg-lstm (layer '%s')", pLayer.c_str());
}

void failUnsupportedPeepholeLstm(const std::string& pLayer) {
  fatal(1, "Not support peephole-lstm (layer '%s')", pLayer.c_str());
}

void abortPeepholeCifgLstm(const std::string& pLayer) {
  fatal(1, "Not support peepholecifg-lstm (layer '%s')", pLayer.c_str());
}

namespace {

constexpr unsigned kInitialHidden = 5;
constexpr unsigned kInitialCell = 6;
constexpr unsigned kPeephole = 7;
constexpr unsigned kProjectionWeights = 9;

template <typename RnnOp>
std::string commonLstmRefusal(QELVTargetContext& pContext, const RnnOp& pOp, bool pIntegerLayers) {
  const std::string& direction = pOp.direction.value();
  if (direction != "forward" && direction != "reverse" && direction != "bidirectional")
    return "its direction '" + direction + "' is none of 'forward', 'reverse' and 'bidirectional'";
  // The generations of the integer chains run batches too.
  return commonRefusal(pContext, pOp, {kInitialHidden, kInitialCell}, computeZoneInputOf(pOp),
                       pOp.activations.value(), {"Sigmoid", "Tanh", "Tanh"}, pOp.clip.value(),
                       pIntegerLayers, pIntegerLayers);
}

} // namespace

namespace {

template <typename RnnOp>
std::string commonGruRefusal(QELVTargetContext& pContext, const RnnOp& pOp) {
  const std::string why = commonRefusal(pContext, pOp, {kInitialHidden}, computeZoneInputOf(pOp),
                                        pOp.activations.value(), {"Sigmoid", "Tanh"}, pOp.clip.value());
  if (why.empty() && pOp.linear_before_reset.value() != 0 && pOp.hidden_size.value() % 32 != 0)
    return "linear_before_reset needs a hidden size that is a multiple of 32";
  return why;
}

} // namespace

std::string gruRefusal(QELVTargetContext& pContext, const onnc::GRU& pOp) {
  return commonGruRefusal(pContext, pOp);
}

std::string gruRefusal(QELVTargetContext& pContext, const onnc::cxGRU& pOp) {
  const std::string why = commonGruRefusal(pContext, pOp);
  if (!why.empty())
    return why;
  if (pOp.has_dropout.value())
    return "dropout is not emitted";
  if (pOp.input_layout.value() != "snc" || pOp.output_layout.value() != "snc")
    return "its layouts are not the sequence-major ones";
  return std::string();
}

namespace {

/// The model holds a four-dimensional feature in atoms of its second axis
/// (for Y [S, D, N, P] the directions), which the readers of Y take, while
/// the chain writes Y in rows of P. A four-dimensional Y [S, D, N, H] of one
/// item (N = 1) whose H is whole atoms it writes as S x D rows of H, one
/// after the other. The Lite, V2 and T3 output conversions read those rows
/// (holdsRecurrentRows), so such a Y is taken where the model's outputs
/// alone read it. An NPU reader addresses Y in atoms of its directions, and
/// the chain puts several items of one step in atoms of H.
std::string fourDimensionalYRefusal(const QELVTargetContext& pContext, const onnc::ComputeOperator& pOp) {
  const onnc::Tensor* y = present(outputOf(&pOp, 0));
  if (!y || y->getUses().empty())
    return std::string();
  const int32_t atom = channelAtom(pContext, onnc::getElementSize(y->kind()));
  bool rows = (pContext.target_type == kTargetLite || pContext.target_type == kTargetV2 ||
               pContext.target_type == kTargetT3) &&
              y->dims.size() == 4 && y->dims[2] == 1 && atom > 0 && y->dims[3] % atom == 0;
  for (const onnc::Use& use : y->getUses())
    rows = rows && onnc::OutputOperator::isKind(use.getUser());
  if (rows)
    return std::string();
  return "its four-dimensional output is held in atoms of its directions, not in the rows the chain writes";
}

/// The chain holds a step's batch items in two orders: the gate sums and
/// the tables take them as columns (one line of the items per 16-bit atom
/// of the cell, rounded up to 4 positions for several items), the cell
/// products (Lite) and the one-pixel requantisations of an int8 layer
/// (Lite's "prec_yh" and "prec_yc", T3's narrowing) as one line of the
/// items' values one after the other. The two agree only where an item's
/// cell fills one 16-bit atom exactly (4 values on Lite, 8 on T3): for any
/// other cell of several items the products pair values of different items
/// and channels, and h, Y, Y_h and Y_c come out wrong (zq1410 replayed:
/// int8 3 x 8, 100 of Y's 120 values; float16 3 x 2, the third item's).
///
/// A step's copy into Y and Y_h then takes the hidden states in atoms of
/// the output's kind, one item an atom: Y's rows of whole atoms (the steps N
/// atoms apart) only where h fills one atom of that kind. A wider h
/// overwrites part of the previous step and puts the rows out of order; a
/// narrower one is the line of the items an int8 layer's "prec_yh" wrote
/// (Lite), which Y's rows take one atom an item (zq1410 int8 of 3 x 4: 35
/// of Y's 60 values wrong) and Y_h, copied once, as it stands. A 16-bit Y_c
/// [D, N, H] takes the last cell by the same copy; an int8 one is
/// requantised into it, on Lite one line of the items into another; T3's
/// narrowing of a cell of 8 values writes each item into an int8 atom of
/// its own and clears the second half of each, where Y_c's rows hold the
/// next item.
///
/// So a layer of several items whose Y, Y_h or Y_c is read stays on the CPU
/// unless its cell is one 16-bit atom (a Lite int8 layer of more than one
/// step: also whole int8 atoms, which it then never is), its h (pChannels:
/// the projection's width for a projecting layer) one atom of Y's and Y_h's
/// kind where those are read (Lite: an unprojected h of no more than an
/// atom for Y_h), and an int8 Y_c is Lite's. pCell: the cell's width;
/// pProjected: h is the projection's (which writes the items an atom each).
std::string batchCopyRefusal(const QELVTargetContext& pContext, const onnc::ComputeOperator& pOp,
                             int64_t pCell, int64_t pChannels, bool pProjected) {
  const onnc::Tensor* x = present(inputOf(&pOp, 0));
  if (!x || dimAt(*x, 1) <= 1)
    return std::string();
  auto read = [&](unsigned pIndex) {
    const onnc::Tensor* out = present(outputOf(&pOp, pIndex));
    return out && !out->getUses().empty() && !out->dims.empty() ? out : nullptr;
  };
  if (!read(0) && !read(1) && !read(2))
    return std::string();
  const int32_t cellAtom = channelAtom(pContext, 2);
  if (cellAtom <= 0 || pCell != cellAtom)
    return "its chain holds a step's batch items in 16-bit atoms of the cell, which its cell does not fill "
           "exactly";
  // Lite's "prec_yh" of an int8 layer leaves h as the line of the items (H
  // bytes an item), which the next step's recurrent products (and a
  // projection) read an int8 atom an item: with the cell of 4 values every
  // item after the first reads another item's h or padding. One step reads
  // only the initial state, laid out by the set-up (its projection, which
  // reads the line too, feeds only Y and Y_h, which such an h never takes).
  const int32_t byteAtom = channelAtom(pContext, 1);
  if (pContext.target_type == kTargetLite && x->kind() == onnc::Value::kInt8 && dimAt(*x, 0) > 1 &&
      (byteAtom <= 0 || pCell % byteAtom != 0))
    return "its chain requantises a step's batch items into one line of h, which its next step reads in atoms "
           "of the hidden state";
  for (unsigned i : {0u, 1u}) {
    const onnc::Tensor* out = read(i);
    if (!out)
      continue;
    const int32_t atom = channelAtom(pContext, onnc::getElementSize(out->kind()));
    // Lite's Y_h of an unprojected h narrower than its atom: the one copy
    // moves the requantised line of the items as it stands.
    const bool line = i == 1 && pContext.target_type == kTargetLite && !pProjected && pChannels <= atom;
    if (atom <= 0 || (pChannels != atom && !line))
      return "its chain copies a step's batch items into Y and Y_h in atoms of the hidden state, not in the "
             "rows of its outputs";
  }
  const onnc::Tensor* yc = read(2);
  if (yc && onnc::getElementSize(yc->kind()) == 1 && pContext.target_type != kTargetLite)
    return "its chain narrows a step's batch items into Y_c in atoms of the cell, not in the rows of its output";
  // A final state Y_h or Y_c [D, N, H] holds its items one after the other;
  // the model's outputs unpack it so (recurrentRows), while any other reader
  // takes it as a feature of N channels over H positions, an atom of
  // channels a position. The two keep the values in order only while the
  // items fit one atom (zq1410 float16 5 x 4 read by a Relu and then the
  // output: 16 of Y_h's 20 values out of place).
  for (unsigned i : {1u, 2u}) {
    const onnc::Tensor* state = read(i);
    if (!state)
      continue;
    bool outputs = true;
    for (const onnc::Use& use : state->getUses())
      outputs = outputs && onnc::OutputOperator::isKind(use.getUser());
    if (!outputs && dimAt(*state, 1) > channelAtom(pContext, onnc::getElementSize(state->kind())))
      return "its chain writes a final state's batch items one after the other, which an operator other than "
             "the model's outputs reads in atoms of the items";
  }
  return std::string();
}

} // namespace

void checkLstmVariant(const onnc::ComputeOperator& pOp, int64_t pInputForget) {
  const onnc::Tensor* p = present(inputOf(&pOp, kPeephole));
  const bool peephole = p && p->data && p->data->size > 0;
  const bool cifg = pInputForget != 0;
  if (!cifg && !peephole)
    return;
  const std::string layer = layerName(pOp);
  if (cifg && peephole)
    abortPeepholeCifgLstm(layer);
  if (cifg)
    failUnsupportedCifgLstm(layer);
  failUnsupportedPeepholeLstm(layer);
}

std::string lstmRefusal(QELVTargetContext& pContext, const onnc::LSTM& pOp, bool pIntegerLayers) {
  const std::string why = commonLstmRefusal(pContext, pOp, pIntegerLayers);
  if (!why.empty())
    return why;
  // Y is always [S, D, N, H]; Y_h and Y_c are rows the model describes as
  // the chain writes them.
  const std::string rows =
      batchCopyRefusal(pContext, pOp, pOp.hidden_size.value(), pOp.hidden_size.value(), false);
  return rows.empty() ? fourDimensionalYRefusal(pContext, pOp) : rows;
}

std::string lstmRefusal(QELVTargetContext& pContext, const onnc::cxLSTM& pOp, bool pIntegerLayers) {
  const std::string why = commonLstmRefusal(pContext, pOp, pIntegerLayers);
  if (!why.empty())
    return why;
  const std::string rows =
      batchCopyRefusal(pContext, pOp, pOp.hidden_size.value(),
                       pOp.has_projections.value() ? pOp.proj_size.value() : pOp.hidden_size.value(),
                       pOp.has_projections.value());
  if (!rows.empty())
    return rows;
  if (pOp.has_projections.value()) {
    // The integer chains' generations project h(t) too: by constant
    // weights [directions, P, H] of X's kind (quantised per layer), or float
    // ones for a float16 layer.
    const onnc::Tensor* x = inputOf(&pOp, 0);
    const onnc::Tensor* r = inputOf(&pOp, 2);
    const onnc::Tensor* wp = present(inputOf(&pOp, kProjectionWeights));
    const bool integer = isIntegerKind(x->kind());
    const int64_t P = pOp.proj_size.value();
    if (!pIntegerLayers)
      return "a projection is not emitted";
    if (P > pOp.hidden_size.value())
      return "its projection is wider than its hidden state";
    if (!wp || !wp->data || !wp->data->data || wp->dims.size() != 3 || P <= 0 || dimAt(*wp, 1) != P ||
        dimAt(*wp, 2) != pOp.hidden_size.value() || dimAt(*r, 2) != P)
      return "its projection weights are not constants of the projection's shape";
    if (integer ? wp->kind() != x->kind() || wp->scale.size() != 1 || wp->qmethod == "channel"
                : wp->kind() != onnc::Value::kFloat && wp->kind() != onnc::Value::kFloat16)
      return "its projection weights are not of its weights' kind, quantised per layer";
  }
  if (pOp.has_dropout.value())
    return "dropout is not emitted";
  // The chain writes Y step by step, each step's directions one after the
  // other, each direction's batch items one after the other: the order of
  // "sbnc" [S, D, N, P]. "snc" and "(sn)c" hold those elements in that order
  // for one direction or one batch item; for both directions of several
  // items they put each item's directions side by side.
  const std::string& out = pOp.output_layout.value();
  if (pOp.input_layout.value() != "snc" || (out != "sbnc" && out != "snc" && out != "(sn)c"))
    return "its layouts are not the sequence-major ones";
  if (out != "sbnc" && pOp.direction.value() == "bidirectional" && dimAt(*inputOf(&pOp, 0), 1) != 1)
    return "its output layout interleaves the directions of its batch items";
  return out == "sbnc" ? fourDimensionalYRefusal(pContext, pOp) : std::string();
}

void setStepMultiplier(QELVRegisterTask& t, float pRatio) {
  int16_t m = 0;
  int32_t s = 0;
  floatToFixed16(m, s, pRatio);
  t.setReg4080Bits0_32(0);
  t.setReg4084Bits0_16(static_cast<uint16_t>(m));
  t.setReg4088Bits0_12(static_cast<uint32_t>(s));
}

void readOperandAsOutput(QELVRegisterTask& t) {
  t.setReg5008Bits0_1(1);
  t.setReg5010Bits0_13(t.getReg4034Bits0_13());
  t.setReg500CBits0_13(t.getReg4030Bits0_13());
  t.setReg5014Bits0_13(t.getReg403CBits0_13());
  t.setReg5044Bits15_3(t.getReg4010Bits26_3());
  t.setReg5044Bits5_2(t.getReg4010Bits0_2());
}

void setCellRequantisation(QELVRegisterTask& t, float pRatio, int32_t pZeroPoint) {
  t.setReg4040Bits0_1(0);
  t.setReg4040Bits1_1_lite(0);
  t.setReg4040Bits2_2(2);
  t.setReg4044Bits0_32_lite(static_cast<uint32_t>(-pZeroPoint));
  t.setReg4040Bits8_1(0);
  setStepMultiplier(t, pRatio);
}

void placeCellOperands(QELVRegisterTask& t, const onnc::ComputeOperator* pProxy, uint32_t pA, uint32_t pB,
                       uint32_t pOut, bool pRequantise) {
  const onnc::Tensor* first = inputOf(pProxy, 0);
  const onnc::Tensor* second = inputOf(pProxy, 1);
  const onnc::Tensor* result = outputOf(pProxy, 0);
  auto scale = [](const onnc::Tensor* pT) { return pT && !pT->scale.empty() ? pT->scale[0] : 1.0f; };
  if (pRequantise)
    setCellRequantisation(t, scale(first) * scale(second) / scale(result),
                          first && !first->zeroPoint.empty() ? first->zeroPoint[0] : 0);
  t.setReg5018TensorAddress(nameOf(first), pA + t.getReg5018Bits0_32(), 0, 0, 0);
  t.setReg5020TensorAddress(nameOf(second), pB + t.getReg5020Bits0_32(), 0, 0, 0);
  t.setReg5038TensorAddress(nameOf(second), pB + t.getReg5038Bits0_32(), 0, 0, 0);
  t.setReg4020TensorAddress(nameOf(result), pOut + t.getReg4020Bits0_32(), 0, 0, 0);
}

bool emitLstmSteps(Chain& pChain, const onnc::ComputeOperator& pOp, RNNConfig& pConfig,
                   std::vector<RNNStepRecord>& pSteps) {
  const RNNStepRecord& whole = pSteps.front();
  const int64_t H = whole.hiddenSize;
  const uint32_t Z = static_cast<uint32_t>(whole.zoneBytes);
  const bool integer = pChain.integer();
  // F: the layer's features and weights; the sums of an integer layer are
  // int32 on the scales of their products.
  const onnc::Value::Type F = integer ? static_cast<onnc::Value::Type>(pConfig.dtype) : onnc::Value::kFloat16;
  const onnc::Value::Type B32 = integer ? onnc::Value::kInt32 : onnc::Value::kFloat;
  onnc::Tensor xs(F), wg(F), rg(F), bg(B32), rb(B32);
  aliasTensorAs(*inputOf(&pOp, 0), xs, 1, 0, 0);
  RNNSetup::sliceWeightGate(pConfig, wg, *inputOf(&pOp, 1), 0, 4, false);
  RNNSetup::sliceWeightGate(pConfig, rg, *inputOf(&pOp, 2), 0, 4, false);
  RNNSetup::sliceBiasGate(pConfig, bg, *inputOf(&pOp, 3), 0, 4, false);
  const float grid = pConfig.stateScale;
  const float gateScale = integer ? lstmGateScale() : 0.0f;
  if (integer) {
    RNNSetup::sliceBiasGate(pConfig, rb, *inputOf(&pOp, 3), 4, 4, false);
    if (pConfig.quantMethod == "channel") {
      // The tasks of every gate and direction share one output multiplier,
      // of the largest scale of W or R (onto which each row's record
      // multiplier brings its products), and the bias shift of the gate
      // views' first row, which the records are written for.
      wg.scale = inputOf(&pOp, 1)->scale;
      rg.scale = inputOf(&pOp, 2)->scale;
    } else {
      pChain.onScale(bg, RNNSetup::integerBiasScale(pConfig, pOp, false));
      pChain.onScale(rb, RNNSetup::integerBiasScale(pConfig, pOp, true));
    }
    // The gate sums narrow the zone's int32 sums onto the gates' scale.
    for (RNNStepRecord& step : pSteps) {
      step.requantScales[0] = pConfig.fixedUnit;
      step.requantScales[1] = gateScale;
    }
  }

  static const char* const kInput[] = {"fc_ii", "fc_io", "fc_if", "fc_ic"};
  for (int32_t g = 0; g < 4; ++g)
    if (!pChain.convStep(xs, wg, &bg, true, whole, g, kInput[g]))
      return false;

  // The previous states: this direction's rows of the initial states in
  // the first step, zones 22 (h) and 21 (c) afterwards.
  // A step of n batch items: the projections read and write the items as
  // rows, the tables, states and copies take them as columns, and the
  // generation chooses the views of its gate sums and cell products.
  const int32_t sums = pChain.gateSumShape(), products = pChain.productShape();
  // A projecting layer's h(t) (what the recurrent products read and Y and
  // Y_h hold) is the projection of o (.) tanh(c): P values an item.
  const bool projecting = whole.hasProjection && whole.projectionSize > 0;
  const int64_t P = projecting ? whole.projectionSize : H;
  onnc::Tensor hidden(F), cell(F);
  makeView(hidden, *inputOf(&pOp, kInitialHidden), F, pChain.zoneDims(Chain::kRows, P));
  makeView(cell, *inputOf(&pOp, kInitialCell), F, pChain.zoneDims(products, H));
  const onnc::Tensor* y = present(outputOf(&pOp, 0));
  const onnc::Tensor* yh = present(outputOf(&pOp, 1));
  const onnc::Tensor* yc = present(outputOf(&pOp, 2));
  auto used = [](const onnc::Tensor* pT) { return pT && !pT->getUses().empty(); };
  // An integer layer's cell state is int16 of the cell scale, its hidden
  // state (what Y, Y_h and the next step read) of X's kind on the hidden
  // grid; an int8 layer requantises both from int16.
  const float cellScale =
      integer ? lstmCellScale(yc, pConfig.precision.bits, whole.seqLength) : 0.0f;
  const bool int8 = integer && pConfig.precision.bits == 8;
  const int32_t chunk = lstmRequantChunk(pChain.zoneContext(), whole.batch);
  onnc::Tensor cellView(pChain.zone16.kind()), stateView(pChain.zone16.kind()), hView(F), previousH(F);
  pChain.workingView(cellView, cellScale, products);
  pChain.workingView(stateView, cellScale, Chain::kColumns);
  makeView(hView, pChain.zone16, F, pChain.zoneDims(Chain::kColumns));
  pChain.onScale(hView, grid);
  makeView(previousH, integer ? hView : pChain.zone16, F, pChain.zoneDims(Chain::kRows, P));
  // The projection: h before it (the recurrent-input view) by the
  // projection weights [P, H] into the projected h(t), of X's kind on the
  // hidden grid; the layer has no projection bias.
  onnc::Tensor unprojected(F), projectionWeights(F), projected(F);
  if (projecting) {
    makeView(unprojected, integer ? hView : pChain.zone16, F, pChain.zoneDims(Chain::kRows));
    makeView(projectionWeights, *inputOf(&pOp, kProjectionWeights), F, {P, H, 1, 1});
    makeView(projected, previousH, F, previousH.dims);
  }

  static const char* const kRecurrent[] = {"fc_ri", "fc_ro", "fc_rf", "fc_rc"};
  static const char* const kSum[] = {"add_ii", "add_io", "add_if", "add_ic"};
  static const char* const kNarrow[] = {"prec_i", "prec_o", "prec_f", "prec_c"};
  static const char* const kTable[] = {"lut_ii", "lut_io", "lut_if", "lut_ic"};
  onnc::Tensor& zone16 = pChain.zone16;
  for (RNNStepRecord& step : pSteps) {
    const bool first = step.stepIndex == 0;
    onnc::Tensor sumA(zone16.kind()), sumB(zone16.kind()), productA(zone16.kind()), productB(zone16.kind()),
        columnA(zone16.kind()), columnB(zone16.kind());
    for (onnc::Tensor* v : {&sumA, &sumB})
      makeView(*v, zone16, zone16.kind(), pChain.zoneDims(sums));
    for (onnc::Tensor* v : {&productA, &productB})
      makeView(*v, zone16, zone16.kind(), pChain.zoneDims(products));
    for (onnc::Tensor* v : {&columnA, &columnB})
      makeView(*v, zone16, zone16.kind(), pChain.zoneDims(Chain::kColumns));
    // A generation that widens an int8 initial cell into the cell's zone
    // multiplies that; one that appends nothing reads the int8 state.
    const bool widened = int8 && first && pChain.wideningStep(cell, cellView, step, 2, "prec_xc");
    for (int32_t g = 0; g < 4; ++g) {
      if (!pChain.convStep(first ? hidden : previousH, rg, integer ? &rb : nullptr, false, step, g,
                           kRecurrent[g]) ||
          !pChain.sumStep(sumA, sumB, step, g, kSum[g], false, gateScale, sums))
        return false;
      pChain.narrowStep(step, g, kNarrow[g]);
      // The float32 values of a table pass wait in the gate's float32 sum.
      if (!pChain.activationStep(g == 3, (8 + 2 * static_cast<uint32_t>(g)) * Z, step, g, kTable[g],
                                 gateScale))
        return false;
    }
    // f (.) c_prev into zone 0, i (.) c~ into zone 4, their sum into 21.
    onnc::Tensor& cellSumOperand = integer ? stateView : columnB;
    if (pChain.streamsCellSumOperand())
      columnA.data->category = cellSumOperand.data->category = 3;
    if (!pChain.sumStep(first && !widened ? cell : integer ? cellView : productA, productB, step, 0, "cell_f",
                        true, cellScale, products) ||
        !pChain.sumStep(productA, productB, step, 2, "cell_c", true, 0.0f, products) ||
        !pChain.sumStep(columnA, cellSumOperand, step, 0, "cell_s", false, cellScale) ||
        !pChain.activationStep(true, 8 * Z, step, 0, "lut_h", cellScale) ||
        !pChain.sumStep(productA, productB, step, 0, "cell_h", true, 0.0f, products))
      return false;
    if (int8 && !pChain.requantizeStep(productA, hView, chunk, step, 1, "prec_yh"))
      return false;
    if (projecting && !pChain.convStep(unprojected, projectionWeights, nullptr, false, step, 0, "fc_proj", P,
                                       &projected))
      return false;
    const onnc::Tensor* h = integer ? &hView : nullptr;
    const bool last = step.stepIndex + 1 == step.seqLength;
    // An unread Y (an ONNX LSTM's unused sequence output) has no memory.
    if ((used(y) && !pChain.copyStep(*y, step, 0, "copy_o", h, P)) ||
        (last && used(yh) && !pChain.copyStep(*yh, step, 0, "copy_h", h, P)))
      return false;
    if (!last || !used(yc))
      continue;
    if (int8) {
      onnc::Tensor cellOut(yc->kind());
      makeView(cellOut, *yc, yc->kind(), pChain.zoneDims(products));
      if (!pChain.requantizeStep(cellView, cellOut, chunk, step, 1, "prec_yc"))
        return false;
    } else if (!pChain.copyStep(*yc, step, 0, "copy_c", integer ? &cellView : nullptr)) {
      return false;
    }
  }
  // The layer's bias (a per-layer int32 or a per-channel layer's records)
  // holds each half on the shift its products' scale gives (a per-channel
  // half: its first row's); a generation that raised the gate projections'
  // shift (for the range of their sums) would read it on another one, a
  // power of two too large. It rewrites the views' scales when it does, and
  // the layer stays on the CPU.
  if (integer) {
    const bool channel = pConfig.quantMethod == "channel";
    const std::vector<float>& b = inputOf(&pOp, 3)->scale;
    auto kept = [](const onnc::Tensor& pView, float pScale) {
      return !pView.scale.empty() && std::fabs(pView.scale[0] / pScale - 1.0f) < 1e-5f;
    };
    if (!kept(bg, channel ? b[0] : RNNSetup::integerBiasScale(pConfig, pOp, false)) ||
        !kept(rb, channel ? b[static_cast<size_t>(4 * H)] : RNNSetup::integerBiasScale(pConfig, pOp, true))) {
      QELV_LOG_I("%s[%s]: its gate projections truncate more bits than its bias is held for; it runs on the CPU",
                 pOp.getTypeName().str().c_str(), qelv::quoted(pOp.getInstanceName()).c_str());
      return false;
    }
  }
  return true;
}

} // namespace recurrent
} // namespace qelv
