//===- RecurrentLayer.cpp - Emission of LSTM and GRU layers, any generation -===//
#include <qelv/emit/RecurrentLayer.h>

#include <qelv/Fatal.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/QELVTensor.h>

#include <algorithm>
#include <cstring>

namespace qelv {
namespace recurrent {

namespace {

int64_t dimAt(const onnc::Tensor& pTensor, size_t pIndex) {
  return pIndex < pTensor.dims.size() ? pTensor.dims[pIndex] : 1;
}

} // namespace

const onnc::Tensor* present(const onnc::Tensor* pTensor) {
  return pTensor && !RNNSetup::isOmitted(*pTensor) ? pTensor : nullptr;
}

std::string commonRefusal(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp,
                          const std::vector<unsigned>& pStates, unsigned pZoneInput,
                          const std::vector<std::string>& pActivations,
                          const std::vector<std::string>& pGateActivations, double pClip) {
  const onnc::Tensor* x = present(inputOf(&pOp, 0));
  if (!x || x->kind() != onnc::Value::kFloat16)
    return "its chain computes in float16 only";
  if (dimAt(*x, 1) != 1)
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
  RNNSetup::layoutLSTMZones(pConfig, pOp, pSteps, 1, pReverse, pBidirectional, pRecords, false);
}
void layoutDirection(RNNConfig& pConfig, const onnc::cxLSTM& pOp, int32_t pSteps, bool pReverse,
                     bool pBidirectional, std::vector<RNNStepRecord>& pRecords) {
  RNNSetup::layoutCxLSTMZones(pConfig, pOp, pSteps, 1, pReverse, pBidirectional, pRecords, false);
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
                     int64_t pChannels) {
  const int32_t first = count();
  onnc::Tensor result(onnc::Value::kFloat16);
  std::vector<int64_t> dims = pProjection ? projections.dims : zone16.dims;
  if (pChannels > 0)
    dims[1] = pChannels;
  makeView(result, pProjection ? projections : zone16, onnc::Value::kFloat16, dims);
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
                    const std::string& pName, bool pMultiply) {
  const int32_t first = count();
  onnc::Tensor result(onnc::Value::kFloat16);
  makeView(result, zone16, onnc::Value::kFloat16, zone16.dims);
  // One region, one core: a hidden vector fits a single task.
  Region region{};
  makeRegion4d(region, 0, 0, 0, 0, 1, static_cast<int32_t>(dimAt(zone16, 1)), 1, 1);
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
  emitNarrowing(zone32, zone16, pStep.hiddenSize);
  patch(nullptr, pStep, first, pGate, pName);
}

bool Chain::activationStep(bool pTanh, uint32_t pScratch, const RNNStepRecord& pStep,
                           int32_t pGate, const std::string& pName) {
  const int32_t first = count();
  // The views outlive the proxy that reads their names.
  onnc::Tensor in(onnc::Value::kFloat16), out(onnc::Value::kFloat16);
  makeView(in, zone16, onnc::Value::kFloat16, zone16.dims);
  makeView(out, zone16, onnc::Value::kFloat16, zone16.dims);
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
                     const std::string& pName) {
  const int32_t first = count();
  onnc::Tensor source(onnc::Value::kFloat16), destination(onnc::Value::kFloat16);
  makeView(source, zone16, onnc::Value::kFloat16, zone16.dims);
  makeView(destination, pOutput, onnc::Value::kFloat16, zone16.dims);
  emitCopy(source, destination, pStep.hiddenSize);
  if (count() == first)
    return false;
  patch(nullptr, pStep, first, pGate, pName);
  return true;
}

void failUnsupportedCifgLstm() { fatal(1, "Not support cifg-lstm"); }

void failUnsupportedPeepholeLstm() { fatal(1, "Not support peephole-lstm"); }

void abortPeepholeCifgLstm() { fatal(1, "Not support peepholecifg-lstm"); }

namespace {

constexpr unsigned kInitialHidden = 5;
constexpr unsigned kInitialCell = 6;
constexpr unsigned kPeephole = 7;

template <typename RnnOp>
std::string commonLstmRefusal(QELVTargetContext& pContext, const RnnOp& pOp) {
  const std::string& direction = pOp.direction.value();
  if (direction != "forward" && direction != "reverse" && direction != "bidirectional")
    return "its direction '" + direction + "' is none of 'forward', 'reverse' and 'bidirectional'";
  return commonRefusal(pContext, pOp, {kInitialHidden, kInitialCell}, computeZoneInputOf(pOp),
                       pOp.activations.value(), {"Sigmoid", "Tanh", "Tanh"}, pOp.clip.value());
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

void checkLstmVariant(const onnc::ComputeOperator& pOp, int64_t pInputForget) {
  const onnc::Tensor* p = present(inputOf(&pOp, kPeephole));
  const bool peephole = p && p->data && p->data->size > 0;
  const bool cifg = pInputForget != 0;
  if (cifg && peephole)
    abortPeepholeCifgLstm();
  if (cifg)
    failUnsupportedCifgLstm();
  if (peephole)
    failUnsupportedPeepholeLstm();
}

std::string lstmRefusal(QELVTargetContext& pContext, const onnc::LSTM& pOp) {
  return commonLstmRefusal(pContext, pOp);
}

std::string lstmRefusal(QELVTargetContext& pContext, const onnc::cxLSTM& pOp) {
  const std::string why = commonLstmRefusal(pContext, pOp);
  if (!why.empty())
    return why;
  if (pOp.has_projections.value())
    return "a projection is not emitted";
  if (pOp.has_dropout.value())
    return "dropout is not emitted";
  // The chain takes one batch item (commonRefusal), for which the output
  // layouts "sbnc", "snc" and "(sn)c" hold the same elements in one order.
  const std::string& out = pOp.output_layout.value();
  if (pOp.input_layout.value() != "snc" || (out != "sbnc" && out != "snc" && out != "(sn)c"))
    return "its layouts are not the sequence-major ones";
  return std::string();
}

void setStepMultiplier(QELVRegisterTask& t, float pRatio) {
  int16_t m = 0;
  int32_t s = 0;
  floatToFixed16(m, s, pRatio);
  t.setReg4080Bits0_32(0);
  t.setReg4084Bits0_16(static_cast<uint16_t>(m));
  t.setReg4088Bits0_12(static_cast<uint32_t>(s) & 0xFFF);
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
  onnc::Tensor xs(onnc::Value::kFloat16), wg(onnc::Value::kFloat16), rg(onnc::Value::kFloat16),
      bg(onnc::Value::kFloat);
  aliasTensorAs(*inputOf(&pOp, 0), xs, 1, 0, 0);
  RNNSetup::sliceWeightGate(pConfig, wg, *inputOf(&pOp, 1), 0, 4, false);
  RNNSetup::sliceWeightGate(pConfig, rg, *inputOf(&pOp, 2), 0, 4, false);
  RNNSetup::sliceBiasGate(pConfig, bg, *inputOf(&pOp, 3), 0, 4, false);

  static const char* const kInput[] = {"fc_ii", "fc_io", "fc_if", "fc_ic"};
  for (int32_t g = 0; g < 4; ++g)
    if (!pChain.convStep(xs, wg, &bg, true, whole, g, kInput[g]))
      return false;

  // The previous states: this direction's rows of the initial states in
  // the first step, zones 22 (h) and 21 (c) afterwards.
  onnc::Tensor hidden(onnc::Value::kFloat16), cell(onnc::Value::kFloat16);
  makeView(hidden, *inputOf(&pOp, kInitialHidden), onnc::Value::kFloat16, {1, H, 1, 1});
  makeView(cell, *inputOf(&pOp, kInitialCell), onnc::Value::kFloat16, {1, H, 1, 1});
  const onnc::Tensor* y = present(outputOf(&pOp, 0));
  const onnc::Tensor* yh = present(outputOf(&pOp, 1));
  const onnc::Tensor* yc = present(outputOf(&pOp, 2));
  auto used = [](const onnc::Tensor* pT) { return pT && !pT->getUses().empty(); };

  static const char* const kRecurrent[] = {"fc_ri", "fc_ro", "fc_rf", "fc_rc"};
  static const char* const kSum[] = {"add_ii", "add_io", "add_if", "add_ic"};
  static const char* const kNarrow[] = {"prec_i", "prec_o", "prec_f", "prec_c"};
  static const char* const kTable[] = {"lut_ii", "lut_io", "lut_if", "lut_ic"};
  onnc::Tensor& zone16 = pChain.zone16;
  for (RNNStepRecord& step : pSteps) {
    const bool first = step.stepIndex == 0;
    onnc::Tensor zoneA(onnc::Value::kFloat16), zoneB(onnc::Value::kFloat16);
    makeView(zoneA, zone16, onnc::Value::kFloat16, zone16.dims);
    makeView(zoneB, zone16, onnc::Value::kFloat16, zone16.dims);
    for (int32_t g = 0; g < 4; ++g) {
      if (!pChain.convStep(first ? hidden : zone16, rg, nullptr, false, step, g, kRecurrent[g]) ||
          !pChain.sumStep(zoneA, zoneB, step, g, kSum[g], false))
        return false;
      pChain.narrowStep(step, g, kNarrow[g]);
      // The float32 values of a table pass wait in the gate's float32 sum.
      if (!pChain.activationStep(g == 3, (8 + 2 * static_cast<uint32_t>(g)) * Z, step, g, kTable[g]))
        return false;
    }
    // f (.) c_prev into zone 0, i (.) c~ into zone 4, their sum into 21.
    if (!pChain.sumStep(first ? cell : zoneA, zoneB, step, 0, "cell_f", true) ||
        !pChain.sumStep(zoneA, zoneB, step, 2, "cell_c", true) ||
        !pChain.sumStep(zoneA, zoneB, step, 0, "cell_s", false) ||
        !pChain.activationStep(true, 8 * Z, step, 0, "lut_h") ||
        !pChain.sumStep(zoneA, zoneB, step, 0, "cell_h", true))
      return false;
    const bool last = step.stepIndex + 1 == step.seqLength;
    if ((y && !pChain.copyStep(*y, step, 0, "copy_o")) ||
        (last && used(yh) && !pChain.copyStep(*yh, step, 0, "copy_h")) ||
        (last && used(yc) && !pChain.copyStep(*yc, step, 0, "copy_c")))
      return false;
  }
  return true;
}

} // namespace recurrent
} // namespace qelv
