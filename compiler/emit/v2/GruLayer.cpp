//===- GruLayer.cpp - V2 GRU and cxGRU layers -----------------------------===//
//
// A GRU runs on the V2 NPU as a chain of proxy steps per time step and
// direction (RecurrentChain.h), re-addressed into the layer's compute zone
// by configureGruStepTasks:
//
//   once:      fc_iz, fc_ir, fc_ih       X x W + Wb of each gate, all steps
//   each step: fc_rz, add_iz, prec_z, lut_iz      z = sigmoid(...)
//              fc_rr, add_ir, prec_r, lut_ir      r = sigmoid(...)
//              linear_r                           r (.) h_prev
//              fc_rh, add_ih, prec_h, lut_ih      h~ = tanh(...)
//              scale, update                      h = z (.) h_prev + (1 - z) (.) h~
//              copy_o (Y), copy_h (Y_h, last step only)
//
// With linear_before_reset the reset gate scales the recurrent product of
// the candidate instead: one recurrent product of all three gates (fc_rz,
// h_prev x R + Rb into zones 6-11), then per gate z and r add, prec, lut;
// prec_h (zone 10 to 4), linear_br (zone 4 (.) r into 10), add_ih, prec_h,
// lut_ih and the update as above. The three gates' products land in their
// zones only when one gate's float32 vector fills its two zones exactly
// (hidden size a multiple of 32); other sizes stay on the CPU.
//
// The chain computes in float16 with float32 sums, for one batch item. A
// layer outside what the chain covers stays on the CPU, and so does one
// whose chain an emitter refused part of: the record then keeps none of the
// layer's tasks.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/v2/V2Emitters.h>

#include "RecurrentChain.h"
#include "RecurrentCommon.h"


namespace qelv {
namespace v2 {

namespace {

using recurrent::inputOf;
using recurrent::makeView;

constexpr unsigned kInitialHidden = 5;

class GruChain : public recurrent::Chain {
public:
  GruChain(QELVTargetContext& pContext, const OperatorRecord& pRecord,
           const onnc::ComputeOperator& pOp, const RnnSubOpMap& pMap, RNNConfig& pConfig,
           const RNNStepRecord& pWhole)
      : Chain(pContext, pRecord, pOp, pMap, *inputOf(&pOp, computeZoneInputOf(pOp)), pWhole.hiddenSize,
              pWhole.seqLength),
        config(pConfig) {}

  bool emitDirection(std::vector<RNNStepRecord>& pSteps);

private:
  void configure(const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep, int32_t pFirst,
                 int32_t pGate, const std::string& pName) override {
    configureGruStepTasksOf(context, record, op, linearBeforeReset(), pProxy, pStep, map, pFirst,
                            pGate, pName);
  }
  int64_t linearBeforeReset() const { return config.kind == SubGraphManager::kGruLinearBeforeReset; }
  /// One step with linear_before_reset.
  bool emitResetAfterProduct(RNNStepRecord& pStep, onnc::Tensor& pPrevious, onnc::Tensor& pR,
                             onnc::Tensor& pB);

  RNNConfig& config;
};

bool GruChain::emitResetAfterProduct(RNNStepRecord& pStep, onnc::Tensor& pPrevious,
                                     onnc::Tensor& pR, onnc::Tensor& pB) {
  const int64_t H = pStep.hiddenSize;
  // The product reads the three gates' blocks of R as one weight: they must
  // follow each other without padding rows.
  const int64_t line = H + context.getLinePadding(false, static_cast<int>(H), 2);
  if (pStep.recurrentWeightBytesPerGate != H * line * 2)
    return false;
  onnc::Tensor zoneA(onnc::Value::kFloat16), zoneB(onnc::Value::kFloat16);
  makeView(zoneA, zone16, onnc::Value::kFloat16, zone16.dims);
  makeView(zoneB, zone16, onnc::Value::kFloat16, zone16.dims);
  if (!convStep(pPrevious, pR, &pB, false, pStep, 0, "fc_rz", 3 * H))
    return false;
  static const char* const kSum[] = {"add_iz", "add_ir"};
  static const char* const kNarrow[] = {"prec_z", "prec_r"};
  static const char* const kTable[] = {"lut_iz", "lut_ir"};
  for (int32_t g = 0; g < 2; ++g) {
    if (!sumStep(zoneA, zoneB, pStep, g, kSum[g], false))
      return false;
    narrowStep(pStep, g, kNarrow[g]);
    const uint32_t scratch = static_cast<uint32_t>(getRnnZoneIndex2(g, true, false) * pStep.zoneBytes);
    if (!activationStep(false, scratch, pStep, g, kTable[g]))
      return false;
  }
  narrowStep(pStep, 2, "prec_h");
  if (!sumStep(zoneA, zoneB, pStep, 1, "linear_br", true) ||
      !sumStep(zoneA, zoneB, pStep, 2, "add_ih", false))
    return false;
  narrowStep(pStep, 2, "prec_h");
  const uint32_t scratch = static_cast<uint32_t>(getRnnZoneIndex2(2, true, false) * pStep.zoneBytes);
  return activationStep(true, scratch, pStep, 2, "lut_ih");
}

bool GruChain::emitDirection(std::vector<RNNStepRecord>& pSteps) {
  const RNNStepRecord& whole = pSteps.front();
  const int64_t H = whole.hiddenSize;
  recurrent::GruViews views(config, op);
  if (!views.project(*this, whole))
    return false;

  // The previous hidden state: this direction's row of the initial state in
  // the first step, zone 17 afterwards.
  onnc::Tensor initial(onnc::Value::kFloat16);
  makeView(initial, *inputOf(&op, kInitialHidden), onnc::Value::kFloat16, {1, H, 1, 1});

  static const char* const kRecurrent[] = {"fc_rz", "fc_rr", "fc_rh"};
  static const char* const kSum[] = {"add_iz", "add_ir", "add_ih"};
  static const char* const kNarrow[] = {"prec_z", "prec_r", "prec_h"};
  static const char* const kTable[] = {"lut_iz", "lut_ir", "lut_ih"};
  for (RNNStepRecord& step : pSteps) {
    onnc::Tensor& previous = step.stepIndex == 0 ? initial : zone16;
    if (linearBeforeReset() && !emitResetAfterProduct(step, previous, views.rAll, views.bAll))
      return false;
    for (int32_t g = 0; g < 3 && !linearBeforeReset(); ++g) {
      onnc::Tensor zoneA(onnc::Value::kFloat16), zoneB(onnc::Value::kFloat16);
      makeView(zoneA, zone16, onnc::Value::kFloat16, zone16.dims);
      makeView(zoneB, zone16, onnc::Value::kFloat16, zone16.dims);
      // r (.) h_prev: the product's first input is h_prev, read at the
      // step's previous-hidden offset, the second the zone holding r.
      if (g == 2 && !sumStep(previous, zoneA, step, 1, "linear_r", true))
        return false;
      if (!convStep(g == 2 ? zone16 : previous, views.r, &views.b, false, step, g, kRecurrent[g]))
        return false;
      // The projection of time step t and the product.
      if (!sumStep(zoneA, zoneB, step, g, kSum[g], false))
        return false;
      narrowStep(step, g, kNarrow[g]);
      const uint32_t scratch =
          static_cast<uint32_t>(getRnnZoneIndex2(g, true, false) * step.zoneBytes);
      if (!activationStep(g == 2, scratch, step, g, kTable[g]))
        return false;
    }
    if (!recurrent::finishGruStep(
            *this, op, step, [&] { emitGruScaleTask(context, record, zone16, step); },
            [&] { emitGruEwTask(context, record, zone16, previous, step); }))
      return false;
  }
  return true;
}

} // namespace

bool prepareGru(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::GRU& pOp) {
  return qelv::recurrent::emitGruLayer<GruChain>(pContext, pRecord, pOp, "GRU", false);
}

bool prepareCxGru(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                  const onnc::cxGRU& pOp) {
  return qelv::recurrent::emitGruLayer<GruChain>(pContext, pRecord, pOp, "cxGRU", true);
}

} // namespace v2
} // namespace qelv
