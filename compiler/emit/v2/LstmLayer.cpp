//===- LstmLayer.cpp - V2 LSTM and cxLSTM layers --------------------------===//
//
// An LSTM runs on the V2 NPU as a chain of proxy steps per time step and
// direction (RecurrentChain.h), re-addressed into the layer's compute zone
// by configureLstmStepTasks. Gates are numbered as ONNX orders W and R:
// 0 input, 1 output, 2 forget, 3 cell.
//
//   once:      fc_ii, fc_io, fc_if, fc_ic     X x W + (Wb + Rb), all steps
//   each step: fc_r<g>, add_i<g>, prec_<g>, lut_i<g> for the four gates
//              cell_f, cell_c, cell_s         c = f (.) c_prev + i (.) c~
//              lut_h, cell_h                  h = o (.) tanh(c)
//              copy_o (Y); in the last step copy_h (Y_h), copy_c (Y_c)
//
// The layer's set-up folds the recurrent bias into the input bias, so the
// recurrent products carry none. The chain computes in
// float16 with float32 sums, for one batch item, without projection or
// dropout. A layer outside what the chain covers stays on the CPU, and so
// does one whose chain an emitter refused part of: the record then keeps
// none of the layer's tasks. The variants the NPU cannot run at all (a
// coupled input and forget gate, peephole weights) end the compilation.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/v2/V2Emitters.h>

#include "RecurrentChain.h"
#include "RecurrentCommon.h"

#include <qelv/QELVTensor.h>

namespace qelv {
namespace v2 {

namespace {

using recurrent::inputOf;
using recurrent::makeView;
using recurrent::outputOf;
using recurrent::present;

constexpr unsigned kInitialHidden = 5;
constexpr unsigned kInitialCell = 6;
constexpr unsigned kPeephole = 7;

/// The peephole input exists and holds data.
bool hasPeephole(const onnc::ComputeOperator& pOp) {
  const onnc::Tensor* p = present(inputOf(&pOp, kPeephole));
  return p && p->data && p->data->size > 0;
}

void checkLstmVariant(const onnc::ComputeOperator& pOp, int64_t pInputForget) {
  const bool cifg = pInputForget != 0;
  const bool peephole = hasPeephole(pOp);
  if (cifg && peephole)
    abortPeepholeCifgLstm();
  if (cifg)
    failUnsupportedCifgLstm();
  if (peephole)
    failUnsupportedPeepholeLstm();
}

template <typename RnnOp>
class LstmChain : public recurrent::Chain {
public:
  LstmChain(QELVTargetContext& pContext, const OperatorRecord& pRecord, const RnnOp& pOp,
            const RnnSubOpMap& pMap, RNNConfig& pConfig, const RNNStepRecord& pWhole)
      : Chain(pContext, pRecord, pOp, pMap, *inputOf(&pOp, computeZoneInputOf(pOp)), pWhole.hiddenSize,
              pWhole.seqLength),
        lstm(pOp), config(pConfig) {}

  bool emitDirection(std::vector<RNNStepRecord>& pSteps);

private:
  void configure(const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep, int32_t pFirst,
                 int32_t pGate, const std::string& pName) override;

  const RnnOp& lstm;
  RNNConfig& config;
};

template <>
void LstmChain<onnc::LSTM>::configure(const onnc::ComputeOperator* pProxy,
                                      const RNNStepRecord& pStep, int32_t pFirst, int32_t pGate,
                                      const std::string& pName) {
  configureLstmStepTasks(context, record, lstm, pProxy, pStep, map, pFirst, pGate, pName);
}

template <>
void LstmChain<onnc::cxLSTM>::configure(const onnc::ComputeOperator* pProxy,
                                        const RNNStepRecord& pStep, int32_t pFirst, int32_t pGate,
                                        const std::string& pName) {
  configureCxLstmStepTasks(context, record, lstm, pProxy, pStep, map, pFirst, pGate, pName);
}

template <typename RnnOp>
bool LstmChain<RnnOp>::emitDirection(std::vector<RNNStepRecord>& pSteps) {
  const RNNStepRecord& whole = pSteps.front();
  const int64_t H = whole.hiddenSize;
  const uint32_t Z = static_cast<uint32_t>(whole.zoneBytes);
  onnc::Tensor xs(onnc::Value::kFloat16), wg(onnc::Value::kFloat16), rg(onnc::Value::kFloat16),
      bg(onnc::Value::kFloat);
  aliasTensorAs(*inputOf(&op, 0), xs, 1, 0, 0);
  RNNSetup::sliceWeightGate(config, wg, *inputOf(&op, 1), 0, 4, false);
  RNNSetup::sliceWeightGate(config, rg, *inputOf(&op, 2), 0, 4, false);
  RNNSetup::sliceBiasGate(config, bg, *inputOf(&op, 3), 0, 4, false);

  static const char* const kInput[] = {"fc_ii", "fc_io", "fc_if", "fc_ic"};
  for (int32_t g = 0; g < 4; ++g)
    if (!convStep(xs, wg, &bg, true, whole, g, kInput[g]))
      return false;

  // The previous states: this direction's rows of the initial states in
  // the first step, zones 22 (h) and 21 (c) afterwards.
  onnc::Tensor hidden(onnc::Value::kFloat16), cell(onnc::Value::kFloat16);
  makeView(hidden, *inputOf(&op, kInitialHidden), onnc::Value::kFloat16, {1, H, 1, 1});
  makeView(cell, *inputOf(&op, kInitialCell), onnc::Value::kFloat16, {1, H, 1, 1});
  const onnc::Tensor* y = present(outputOf(&op, 0));
  const onnc::Tensor* yh = present(outputOf(&op, 1));
  const onnc::Tensor* yc = present(outputOf(&op, 2));
  auto used = [](const onnc::Tensor* pT) { return pT && !pT->getUses().empty(); };

  static const char* const kRecurrent[] = {"fc_ri", "fc_ro", "fc_rf", "fc_rc"};
  static const char* const kSum[] = {"add_ii", "add_io", "add_if", "add_ic"};
  static const char* const kNarrow[] = {"prec_i", "prec_o", "prec_f", "prec_c"};
  static const char* const kTable[] = {"lut_ii", "lut_io", "lut_if", "lut_ic"};
  for (RNNStepRecord& step : pSteps) {
    const bool first = step.stepIndex == 0;
    onnc::Tensor zoneA(onnc::Value::kFloat16), zoneB(onnc::Value::kFloat16);
    makeView(zoneA, zone16, onnc::Value::kFloat16, zone16.dims);
    makeView(zoneB, zone16, onnc::Value::kFloat16, zone16.dims);
    for (int32_t g = 0; g < 4; ++g) {
      if (!convStep(first ? hidden : zone16, rg, nullptr, false, step, g, kRecurrent[g]) ||
          !sumStep(zoneA, zoneB, step, g, kSum[g], false))
        return false;
      narrowStep(step, g, kNarrow[g]);
      // The float32 values of a table pass wait in the gate's float32 sum.
      if (!activationStep(g == 3, (8 + 2 * static_cast<uint32_t>(g)) * Z, step, g, kTable[g]))
        return false;
    }
    // f (.) c_prev into zone 0, i (.) c~ into zone 4, their sum into 21.
    if (!sumStep(first ? cell : zoneA, zoneB, step, 0, "cell_f", true) ||
        !sumStep(zoneA, zoneB, step, 2, "cell_c", true) ||
        !sumStep(zoneA, zoneB, step, 0, "cell_s", false) ||
        !activationStep(true, 8 * Z, step, 0, "lut_h") ||
        !sumStep(zoneA, zoneB, step, 0, "cell_h", true))
      return false;
    const bool last = step.stepIndex + 1 == step.seqLength;
    if ((y && !copyStep(*y, step, 0, "copy_o")) ||
        (last && used(yh) && !copyStep(*yh, step, 0, "copy_h")) ||
        (last && used(yc) && !copyStep(*yc, step, 0, "copy_c")))
      return false;
  }
  return true;
}

std::string customRefusal(const onnc::LSTM&) { return std::string(); }
std::string customRefusal(const onnc::cxLSTM& pOp) {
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

template <typename RnnOp>
bool prepareLstmLayer(QELVTargetContext& pContext, const OperatorRecord& pRecord, const RnnOp& pOp,
                      const char* pKind, bool pCustom) {
  checkLstmVariant(pOp, pOp.input_forget.value());
  const unsigned zone = computeZoneInputOf(pOp);
  std::string why = recurrent::commonRefusal(pContext, pOp, {kInitialHidden, kInitialCell},
                                             zone, pOp.activations.value(),
                                             {"Sigmoid", "Tanh", "Tanh"}, pOp.clip.value());
  if (why.empty())
    why = customRefusal(pOp);
  RNNConfig config(RNNConfig::kLstmKind, pCustom);
  // Zones 0-23 and the four gates' input projections. The set-up folds the
  // recurrent bias into the input bias, so the recurrent products carry
  // none.
  return recurrent::emitLayer<LstmChain<RnnOp>>(pContext, pRecord, pOp, pKind, why, config, zone,
                                                24, 4);
}

} // namespace

bool prepareLstm(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::LSTM& pOp) {
  return prepareLstmLayer(pContext, pRecord, pOp, "LSTM", false);
}

bool prepareCxLstm(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   const onnc::cxLSTM& pOp) {
  return prepareLstmLayer(pContext, pRecord, pOp, "cxLSTM", true);
}

} // namespace v2
} // namespace qelv
