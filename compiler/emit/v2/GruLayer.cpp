//===- GruLayer.cpp - V2 GRU and cxGRU layers -----------------------------===//
//
// A GRU runs on the V2 NPU as a chain of proxy steps per time step and
// direction. Each step is emitted by an ordinary V2 emitter on proxy
// operators whose tensors are views of the layer's own tensors, then
// re-addressed into the layer's compute zone by configureGruStepTasks:
//
//   once:      fc_iz, fc_ir, fc_ih       X x W + Wb of each gate, all steps
//   each step: fc_rz, add_iz, prec_z, lut_iz      z = sigmoid(...)
//              fc_rr, add_ir, prec_r, lut_ir      r = sigmoid(...)
//              linear_r                           r (.) h_prev
//              fc_rh, add_ih, prec_h, lut_ih      h~ = tanh(...)
//              scale, update                      h = z (.) h_prev + (1 - z) (.) h~
//              copy_o (Y), copy_h (Y_h, last step only)
//
// The chain computes in float16 with float32 sums, for one batch item. A
// layer outside what the chain covers stays on the CPU, and so does one
// whose chain an emitter refused part of: the record then keeps none of the
// layer's tasks.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/v2/V2Emitters.h>

#include "RecurrentCommon.h"

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/QELVLut.h>
#include <qelv/emit/RNNSetup.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/emit/v2/EltwiseConfigurator.h>
#include <qelv/emit/v2/PrecisionConverter.h>
#include <qelv/emit/v2/RecurrentSteps.h>
#include <qelv/emit/v2/V2Elementwise.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qelv {
namespace v2 {

namespace {

using recurrent::inputOf;
using recurrent::outputOf;

/// A named tensor at that position (an omitted optional one has no name).
const onnc::Tensor* present(const onnc::Tensor* pTensor) {
  return pTensor && !pTensor->getName().empty() ? pTensor : nullptr;
}

int64_t dimAt(const onnc::Tensor& pTensor, size_t pIndex) {
  return pIndex < pTensor.dims.size() ? pTensor.dims[pIndex] : 1;
}

/// Bytes the chain uses of the compute zone: zones 0-17, the three gates'
/// input projections and nothing else.
int64_t zoneBytesNeeded(const RNNStepRecord& pStep, uint32_t pAlignedSteps) {
  return (18 + 6 * static_cast<int64_t>(pAlignedSteps)) * pStep.zoneBytes;
}

/// Why the chain cannot take the layer; empty when it can.
std::string refusal(QELVTargetContext& pContext, const onnc::ComputeOperator& pOp,
                    int64_t pLinearBeforeReset, const std::vector<std::string>& pActivations,
                    double pClip) {
  const onnc::Tensor* x = present(inputOf(&pOp, 0));
  if (!x || x->kind() != onnc::Value::kFloat16)
    return "its chain computes in float16 only";
  if (dimAt(*x, 1) != 1)
    return "its chain takes one batch item";
  if (pLinearBeforeReset != 0)
    return "linear_before_reset is not emitted";
  for (size_t i = 0; i < pActivations.size(); ++i) {
    const char* expected = i % 2 == 0 ? "Sigmoid" : "Tanh";
    if (pActivations[i] != expected)
      return "its activations are not Sigmoid and Tanh";
  }
  if (pClip != 0.0)
    return "a clipped cell is not emitted";
  if (!present(inputOf(&pOp, 3)))
    return "it has no bias";
  if (const onnc::Tensor* lens = present(inputOf(&pOp, 4))) {
    const int32_t* v = lens->data && lens->data->data && lens->kind() == onnc::Value::kInt32
                           ? reinterpret_cast<const int32_t*>(lens->data->bytes())
                           : nullptr;
    const size_t n = v ? lens->data->size / sizeof(int32_t) : 0;
    if (!v)
      return "its sequence lengths are not constant";
    for (size_t i = 0; i < n; ++i)
      if (v[i] != dimAt(*x, 0))
        return "its sequences are of different lengths";
  }
  const onnc::Tensor* h0 = present(inputOf(&pOp, 5));
  if (!h0)
    return "it has no initial hidden state";
  // Its rows are read a whole atom at a time.
  if (h0->kind() != onnc::Value::kFloat16 ||
      dimAt(*h0, 2) % channelAtom(pContext, 2) != 0)
    return "its initial hidden state is not in rows of whole float16 atoms";
  if (!present(inputOf(&pOp, 6)))
    return "it has no compute zone";
  for (unsigned i : {1u, 2u})
    if (!pContext.findTensor(inputOf(&pOp, i)->getName()))
      return "its weights are not packed for the NPU";
  return std::string();
}

void wireUnary(onnc::Sigmoid& pOp, onnc::Tensor& pX, onnc::Tensor& pY) {
  setupSubSigmoid(pOp, pX, pY, false);
}
void wireUnary(onnc::Tanh& pOp, onnc::Tensor& pX, onnc::Tensor& pY) {
  setupSubTanh(pOp, pX, pY, false);
}
/// The tables are named after the operator kind, as the activation visits
/// name theirs: one upload serves both.
const char* tableName(const onnc::Sigmoid&) { return "Sigmoid"; }
const char* tableName(const onnc::Tanh&) { return "Tanh"; }

/// A view of pSource's bytes under pSource's name, of element kind pKind
/// and dims pDims.
void makeView(onnc::Tensor& pView, const onnc::Tensor& pSource, onnc::Value::Type pKind,
              const std::vector<int64_t>& pDims) {
  aliasTensor(pSource, pView);
  pView.setKind(pKind);
  pView.dims = pDims;
}

/// The chain of one direction.
class GruChain {
public:
  GruChain(QELVTargetContext& pContext, const OperatorRecord& pRecord,
           const onnc::ComputeOperator& pOp, int64_t pLinearBeforeReset, RNNConfig& pConfig,
           const RnnSubOpMap& pMap)
      : context(pContext), record(pRecord), op(pOp), lbr(pLinearBeforeReset), config(pConfig),
        map(pMap) {}

  /// False when an emitter appended nothing for a step.
  bool emitDirection(std::vector<RNNStepRecord>& pSteps);

private:
  int32_t count() const { return static_cast<int32_t>(record->regTasks.size()); }
  /// Re-addresses the step's tasks, then names them as the LSTM's are:
  /// "_seq" + step index + "_" + step name + their own name.
  int32_t patch(const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep, int32_t pFirst,
                int32_t pGate, const std::string& pName) {
    const int32_t n = configureGruStepTasksOf(context, record, op, lbr, pProxy, pStep, map, pFirst,
                                              pGate, pName);
    name(pStep, pFirst, pName);
    return n;
  }
  void name(const RNNStepRecord& pStep, int32_t pFirst, const std::string& pName) {
    const std::string prefix = "_seq" + std::to_string(pStep.stepIndex) + "_" + pName;
    for (int32_t i = pFirst; i < count(); ++i)
      record->regTasks[static_cast<size_t>(i)]->name =
          prefix + record->regTasks[static_cast<size_t>(i)]->name;
  }

  bool emitConvStep(onnc::Tensor& pX, onnc::Tensor& pW, onnc::Tensor& pB, onnc::Tensor& pY,
                    const RNNStepRecord& pStep, int32_t pGate, const std::string& pName);
  bool emitSum(onnc::Tensor& pA, onnc::Tensor& pB, const RNNStepRecord& pStep, int32_t pGate,
               const std::string& pName, bool pMultiply);
  void emitPrecision(const RNNStepRecord& pStep, int32_t pGate, const std::string& pName);
  template <typename Activation, typename Table>
  bool emitActivation(const RNNStepRecord& pStep, int32_t pGate, const std::string& pName);
  bool emitCopy(const onnc::Tensor* pOutput, const RNNStepRecord& pStep, const std::string& pName);

  QELVTargetContext& context;
  const OperatorRecord& record;
  const onnc::ComputeOperator& op;
  int64_t lbr;
  RNNConfig& config;
  const RnnSubOpMap& map;

  /// Views of the compute zone: one hidden vector in float16 and float32,
  /// the input projections of all time steps.
  onnc::Tensor zone16{onnc::Value::kFloat16};
  onnc::Tensor zone32{onnc::Value::kFloat};
  onnc::Tensor projections{onnc::Value::kFloat16};
};

bool GruChain::emitConvStep(onnc::Tensor& pX, onnc::Tensor& pW, onnc::Tensor& pB,
                            onnc::Tensor& pY, const RNNStepRecord& pStep, int32_t pGate,
                            const std::string& pName) {
  const int32_t first = count();
  onnc::Conv conv;
  setupSubConv(conv, pX, pW, pY, &pB, false);
  conv.setInstanceName(op.getInstanceName() + "_" + pName);
  emitConv(context, record, conv, nullptr, nullptr, true, false);
  if (count() == first)
    return false;
  patch(&conv, pStep, first, pGate, pName);
  return true;
}

bool GruChain::emitSum(onnc::Tensor& pA, onnc::Tensor& pB, const RNNStepRecord& pStep,
                       int32_t pGate, const std::string& pName, bool pMultiply) {
  const int32_t first = count();
  const int32_t H = pStep.hiddenSize;
  onnc::Tensor result(onnc::Value::kFloat16);
  makeView(result, zone16, onnc::Value::kFloat16, zone16.dims);
  // One region, one core: the hidden vector fits a single task.
  Region region{};
  makeRegion4d(region, 0, 0, 0, 0, 1, H, 1, 1);
  onnc::Add add;
  onnc::Mul mul;
  onnc::ComputeOperator* proxy = nullptr;
  if (pMultiply) {
    setupSubMul(mul, pA, pB, result, false);
    emitMul(context, record, mul, nullptr, 0, false, region, true);
    proxy = &mul;
  } else {
    setupSubAdd(add, pA, pB, result, false);
    AddRegion whole;
    whole.region = region;
    whole.available = true;
    emitAdd(context, record, add, nullptr, 0, false, whole);
    proxy = &add;
  }
  if (count() == first)
    return false;
  patch(proxy, pStep, first, pGate, pName);
  return true;
}

void GruChain::emitPrecision(const RNNStepRecord& pStep, int32_t pGate, const std::string& pName) {
  const int32_t first = count();
  PrecisionConverter narrow(context, onnc::Value::kFloat, onnc::Value::kFloat16);
  narrow.emitTransformTask(record, context.createRegisterTask(), &zone32, &zone16, true, 0, 0, 0,
                           pStep.hiddenSize);
  patch(nullptr, pStep, first, pGate, pName);
}

template <typename Activation, typename Table>
bool GruChain::emitActivation(const RNNStepRecord& pStep, int32_t pGate, const std::string& pName) {
  const int32_t first = count();
  onnc::Tensor in(onnc::Value::kFloat16), out(onnc::Value::kFloat16);
  makeView(in, zone16, onnc::Value::kFloat16, zone16.dims);
  makeView(out, zone16, onnc::Value::kFloat16, zone16.dims);
  Activation proxy;
  wireUnary(proxy, in, out);
  Table table(tableName(proxy), true);
  emitLutActivation<Activation>(context, record, proxy, table);
  if (count() == first)
    return false;
  patch(&proxy, pStep, first, pGate, pName);
  // The float32 values of each table pass wait for its scaling pass in the
  // gate's float32 zone, free once the gate sum has been narrowed.
  const uint32_t scratch = static_cast<uint32_t>(getRnnZoneIndex2(pGate, true, false) * pStep.zoneBytes);
  for (int32_t i = first; i + 1 < count(); i += 2) {
    record->regTasks[i]->setReg4020TensorAddress(zone16.getName(), scratch, 0, 0, 0);
    record->regTasks[i + 1]->setReg5018TensorAddress(zone16.getName(), scratch, 0, 0, 0);
  }
  return true;
}

bool GruChain::emitCopy(const onnc::Tensor* pOutput, const RNNStepRecord& pStep,
                        const std::string& pName) {
  const int32_t first = count();
  onnc::Tensor source(onnc::Value::kFloat16), destination(onnc::Value::kFloat16);
  makeView(source, zone16, onnc::Value::kFloat16, zone16.dims);
  makeView(destination, *pOutput, onnc::Value::kFloat16, zone16.dims);
  emitClearPadTask(context, record, source, destination, pStep.hiddenSize);
  if (count() == first)
    return false;
  patch(nullptr, pStep, first, 2, pName);
  return true;
}

bool GruChain::emitDirection(std::vector<RNNStepRecord>& pSteps) {
  const onnc::Tensor& x = *inputOf(&op, 0);
  const onnc::Tensor& w = *inputOf(&op, 1);
  const onnc::Tensor& r = *inputOf(&op, 2);
  const onnc::Tensor& b = *inputOf(&op, 3);
  const onnc::Tensor& h0 = *inputOf(&op, 5);
  const onnc::Tensor& zone = *inputOf(&op, static_cast<unsigned>(config.computeZoneIndex));
  const onnc::Tensor* y = present(outputOf(&op, 0));
  const onnc::Tensor* yh = present(outputOf(&op, 1));
  const RNNStepRecord& whole = pSteps.front();
  const int64_t H = whole.hiddenSize;
  const int64_t S = whole.seqLength;

  makeView(zone16, zone, onnc::Value::kFloat16, {1, H, 1, 1});
  makeView(zone32, zone, onnc::Value::kFloat, {1, H, 1, 1});
  makeView(projections, zone, onnc::Value::kFloat16, {1, H, S, 1});

  onnc::Tensor xs(onnc::Value::kFloat16), wg(onnc::Value::kFloat16), rg(onnc::Value::kFloat16),
      bg(onnc::Value::kFloat);
  aliasTensorAs(x, xs, 1, 0, 0);
  RNNSetup::sliceWeightGate(config, wg, w, 0, 3, false);
  RNNSetup::sliceWeightGate(config, rg, r, 0, 3, false);
  RNNSetup::sliceBiasGate(config, bg, b, 0, 3, false);

  static const char* const kInput[] = {"fc_iz", "fc_ir", "fc_ih"};
  for (int32_t g = 0; g < 3; ++g)
    if (!emitConvStep(xs, wg, bg, projections, whole, g, kInput[g]))
      return false;

  // The previous hidden state: this direction's row of the initial state in
  // the first step, zone 17 afterwards.
  onnc::Tensor initial(onnc::Value::kFloat16);
  makeView(initial, h0, onnc::Value::kFloat16, {1, H, 1, 1});

  static const char* const kRecurrent[] = {"fc_rz", "fc_rr", "fc_rh"};
  static const char* const kSum[] = {"add_iz", "add_ir", "add_ih"};
  static const char* const kPrecision[] = {"prec_z", "prec_r", "prec_h"};
  for (RNNStepRecord& step : pSteps) {
    onnc::Tensor& previous = step.stepIndex == 0 ? initial : zone16;
    for (int32_t g = 0; g < 3; ++g) {
      if (g == 2) {
        // r (.) h_prev: the proxy's first input is h_prev, read at the
        // step's previous-hidden offset, the second the zone holding r.
        onnc::Tensor resetGate(onnc::Value::kFloat16);
        makeView(resetGate, zone16, onnc::Value::kFloat16, zone16.dims);
        if (!emitSum(previous, resetGate, step, 1, "linear_r", true))
          return false;
      }
      onnc::Tensor& feature = g == 2 ? zone16 : previous;
      onnc::Tensor product(onnc::Value::kFloat16);
      makeView(product, zone16, onnc::Value::kFloat16, zone16.dims);
      if (!emitConvStep(feature, rg, bg, product, step, g, kRecurrent[g]))
        return false;
      // The projection of time step t (first operand) and the product.
      onnc::Tensor projection(onnc::Value::kFloat16), sumIn(onnc::Value::kFloat16);
      makeView(projection, zone16, onnc::Value::kFloat16, zone16.dims);
      makeView(sumIn, zone16, onnc::Value::kFloat16, zone16.dims);
      if (!emitSum(projection, sumIn, step, g, kSum[g], false))
        return false;
      emitPrecision(step, g, kPrecision[g]);
      const bool ok = g == 2 ? emitActivation<onnc::Tanh, TanhLut>(step, g, "lut_ih")
                             : emitActivation<onnc::Sigmoid, SigmoidLut>(step, g,
                                                                         g ? "lut_ir" : "lut_iz");
      if (!ok)
        return false;
    }
    const int32_t update = count();
    emitGruScaleTask(context, record, zone16, step);
    name(step, update, "scale");
    const int32_t blend = count();
    emitGruEwTask(context, record, zone16, previous, step);
    name(step, blend, "update");
    if (y && !emitCopy(y, step, "copy_o"))
      return false;
    if (yh && !yh->getUses().empty() && step.stepIndex + 1 == step.seqLength &&
        !emitCopy(yh, step, "copy_h"))
      return false;
  }
  return true;
}

/// The step records of one direction of one batch item.
void layoutZones(RNNConfig& pConfig, const onnc::GRU& pOp, int32_t pSteps, bool pReverse,
                 bool pBidirectional, std::vector<RNNStepRecord>& pRecords) {
  RNNSetup::layoutGRUZones(pConfig, pOp, pSteps, 1, pReverse, pBidirectional, pRecords, false);
}
void layoutZones(RNNConfig& pConfig, const onnc::cxGRU& pOp, int32_t pSteps, bool pReverse,
                 bool pBidirectional, std::vector<RNNStepRecord>& pRecords) {
  RNNSetup::layoutCxGRUZones(pConfig, pOp, pSteps, 1, pReverse, pBidirectional, pRecords, false);
}

template <typename RnnOp>
bool prepareGruLayer(QELVTargetContext& pContext, const OperatorRecord& pRecord, const RnnOp& pOp,
                     const char* pKind, bool pCustom) {
  const std::string why = refusal(pContext, pOp, pOp.linear_before_reset.value(),
                                  pOp.activations.value(), pOp.clip.value());
  if (!why.empty()) {
    QELV_LOG_I("%s %s runs on the CPU: %s.", pKind, pOp.getName().str().c_str(), why.c_str());
    return false;
  }
  const std::string& direction = pOp.direction.value();
  const bool bidirectional = direction == "bidirectional";
  const bool reverse = direction == "reverse";

  RNNConfig config(RNNConfig::kGruKind, pCustom);
  config.context = &pContext;
  config.direction = direction;
  const onnc::Tensor& x = *inputOf(&pOp, 0);
  RNNSetup::initFromInput(config, x);
  const int32_t S = static_cast<int32_t>(dimAt(x, 0));
  config.seqLength = S;
  config.batch = 1;
  const RnnSubOpMap map = fetchRnnMap(RNNConfig::kGruKind);

  const size_t before = pRecord->regTasks.size();
  for (int32_t d = 0; d < (bidirectional ? 2 : 1); ++d) {
    std::vector<RNNStepRecord> steps;
    layoutZones(config, pOp, S, reverse || d == 1, bidirectional, steps);
    if (steps.empty())
      break;
    const onnc::Tensor& zone = *inputOf(&pOp, static_cast<unsigned>(config.computeZoneIndex));
    const int64_t held = std::max<int64_t>(zone.data ? static_cast<int64_t>(zone.data->size) : 0,
                                           elementCount(zone) * onnc::getElementSize(zone.kind()));
    if (held < zoneBytesNeeded(steps.front(), recurrent::alignedRows(pContext, S))) {
      QELV_LOG_I("%s %s runs on the CPU: its compute zone is too small.", pKind,
                 pOp.getName().str().c_str());
      pRecord->regTasks.resize(before);
      return false;
    }
    GruChain chain(pContext, pRecord, pOp, pOp.linear_before_reset.value(), config, map);
    if (!chain.emitDirection(steps)) {
      QELV_LOG_I("%s %s runs on the CPU: a step of its chain was refused.", pKind,
                 pOp.getName().str().c_str());
      pRecord->regTasks.resize(before);
      return false;
    }
  }
  return pRecord->regTasks.size() > before;
}

} // namespace

bool prepareGru(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::GRU& pOp) {
  return prepareGruLayer(pContext, pRecord, pOp, "GRU", false);
}

bool prepareCxGru(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                  const onnc::cxGRU& pOp) {
  return prepareGruLayer(pContext, pRecord, pOp, "cxGRU", true);
}

} // namespace v2
} // namespace qelv
