//===- GruLayer.cpp - Lite GRU and cxGRU layers ------------------------------===//
//
// A GRU runs on the Lite NPU as a chain of proxy steps per direction and
// time step (RecurrentChain.h), each rebound into the layer's compute zone
// (S bytes a slot, T the sequence length rounded up to the surface
// alignment):
//
//   once:      fc_iz, fc_ir, fc_ih      X x W + Wb of each gate, all steps,
//                                       float32 at slots 18, 18 + 2T, 18 + 4T
//   each step: fc_rz, add_iz, lut_iz    z = sigmoid(...)          slot 12
//              fc_rr, add_ir, lut_ir    r = sigmoid(...)          slot 13
//              linear_r                 r (.) h(t-1)              slot 15
//              fc_rh, add_ih, lut_ih    h~ = tanh(...)            slot 14
//              scale, update            h(t) = z (.) h(t-1) + (1 - z) (.) h~
//                                                                 slot 17
//              copy_o (Y), copy_h (Y_h, last step, when read)
//
// The gate sums add the float32 input and recurrent parts and write the
// float16 pre-activation (slots 0, 2, 4). With linear_before_reset one
// recurrent product of all three gates fills slots 6-11 and linear_br
// scales the candidate's part in place by r; no fc_rr or fc_rh.
//
//===----------------------------------------------------------------------===//
#include "RecurrentChain.h"

#include <qelv/Fatal.h>
#include <qelv/emit/GruRegisters.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/emit/lite/EltwiseConfigurator.h>
#include <qelv/emit/lite/PrecisionConverter.h>

namespace qelv {
namespace lite {

namespace {

using recurrent::inputOf;
using recurrent::makeView;
using recurrent::nameOf;
using recurrent::outputOf;

// ONNX orders the GRU inputs X, W, R, B, sequence_lens, initial_h, so index 5 is h(0). Only step 0
// reads it; later steps take h(t-1) from the zone.
constexpr unsigned kInitialHidden = 5;

const std::string& inputName(const onnc::ComputeOperator* pOp, unsigned pIndex) {
  return nameOf(inputOf(pOp, pIndex));
}

const std::string& outputName(const onnc::ComputeOperator* pOp, unsigned pIndex) {
  return nameOf(outputOf(pOp, pIndex));
}

/// The precision fields of a step that reads the converter's input type
/// and writes its output type: the read engine's (0x5044), the stage's
/// input and output (0x4010).
void setPairPrecision(QELVRegisterTask& t, const PrecisionConverter& pConverter) {
  const uint32_t code = static_cast<uint32_t>(pConverter.inputInfo.prec_code);
  const uint32_t cls = static_cast<uint32_t>(pConverter.inputInfo.stage_code);
  t.setReg5044Bits15_3(code);
  t.setReg5044Bits5_2(cls);
  t.setReg4010Bits26_3(code);
  t.setReg4010Bits0_2(cls);
  t.setReg4010Bits29_3(static_cast<uint32_t>(pConverter.outputInfo.prec_code));
}

// Moves the tasks built for one proxy step onto the layer's weights, biases and zone slots. Most
// handlers add a layer offset to the one already in an address register, so a task must pass
// through once; a second pass would add the offset twice. The struct keeps references to the step,
// the name and the context and must not outlive them.
struct GruPatch : recurrent::StepPatch<GruPatch> {
  GruPatch(QELVTargetContext& pContext, const onnc::ComputeOperator& pLayer, bool pLinearBeforeReset,
           const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep, int32_t pGate,
           const std::string& pName)
      : context(pContext), layer(pLayer), lbr(pLinearBeforeReset), proxy(pProxy), step(pStep),
        gate(static_cast<uint32_t>(pGate)), name(pName) {}

  QELVTargetContext& context;
  const onnc::ComputeOperator& layer;
  bool lbr;
  const onnc::ComputeOperator* proxy;
  const RNNStepRecord& step;
  uint32_t gate;
  const std::string& name;

  uint32_t S() const { return static_cast<uint32_t>(step.zoneBytes); }
  uint32_t T() const { return recurrent::alignedRows(context, step.seqLength); }
  // 16-bit lanes in one atom: 256 atom bits give 16.
  uint32_t A() const { return static_cast<uint32_t>(context.atom_bits / 16); }
  // Slot 0, 2 or 4 for z, r and h~. The same even number spaces the blocks in projections(): gate
  // 1 starts at slot 18 + 2T, because a float32 block takes two slots for each of the T rows.
  uint32_t sum() const { return static_cast<uint32_t>(getRnnZoneIndex2(gate, false, false)); }
  // Slot 6, 8 or 10. A float32 recurrent part fills two slots, hence the step of two per gate.
  uint32_t rec() const { return static_cast<uint32_t>(getRnnZoneIndex2(gate, true, false)); }
  // Slot 12, 13 or 14. An activation is float16 and fills one slot.
  uint32_t act() const { return static_cast<uint32_t>(getRnnZoneIndex2(gate, false, true)); }
  /// Start of this gate's block of input projections.
  uint32_t projections() const { return S() * (T() * sum() + 18); }

  // Makes a convolution write float32 where its proxy wrote float16, so that both parts of a gate
  // sum keep full precision until gateSum narrows the result. Only the output code changes here;
  // the input fields stay as the proxy set them.
  void widen(QELVRegisterTask& t, const RnnTask& pTask) const {
    PrecisionConverter converter(context);
    t.setReg4010Bits29_3(static_cast<uint32_t>(converter.outputInfo.prec_code));
    converter.applyToTask(pTask);
  }

  // Runs once per gate and covers every time step, so its addresses depend on the gate and the
  // direction's offsets but not on a time index. gateSum later picks out one step's column.
  void inputProjection(QELVRegisterTask& t, const RnnTask& pTask) const {
    t.setReg1080Bits0_28(1);
    // The aligned input size in whole atoms: 32 values at 16 lanes an atom give 2.
    t.setReg107CBits0_28(static_cast<uint32_t>(step.alignedInputSize) / A());
    widen(t, pTask);
    // The float32 result takes twice the proxy's float16 bytes.
    t.setReg4020TensorAddress(outputName(proxy, 0), 2 * t.getReg4020Bits0_32() + projections(), 0,
                              0, 0);
    // The proxy's offset is scaled from one atom a row to alignedInputSize lanes a row. With A()
    // 16 and an aligned size of 32, offset 64 becomes 128. Multiplying before dividing keeps the
    // ratio from being truncated first.
    t.setReg1070TensorAddress(inputName(proxy, 0),
                              static_cast<uint32_t>(step.alignedInputSize) * t.getReg1070Bits0_32() / A(),
                              0, 0, 0);
    // The gate number also indexes the weights, because ONNX stores W in the order z, r, h.
    // Renumbering the gates would pair a gate with another gate's weights.
    t.setReg1110TensorAddress(inputName(proxy, 1),
                              t.getReg1110Bits0_32() + gate * static_cast<uint32_t>(step.weightBytesPerGate) +
                                  static_cast<uint32_t>(step.weightOffset),
                              0, 0, 0);
    // Biases take four bytes a value: with a hidden size of 64, gate 2 starts 512 bytes after gate
    // 0.
    t.setReg5020TensorAddress(inputName(proxy, 2),
                              t.getReg5020Bits0_32() + gate * static_cast<uint32_t>(step.hiddenSize) * 4 +
                                  static_cast<uint32_t>(step.biasOffset),
                              0, 0, 0);
  }

  void recurrentProjection(QELVRegisterTask& t, const RnnTask& pTask) const {
    widen(t, pTask);
    // Each gate's recurrent weights keep banks of their own, so every step
    // after the first reuses them.
    const uint32_t wb = t.getReg1040Bits4_3();
    const uint32_t bytes = t.getReg1030Bits0_32();
    const uint32_t B = static_cast<uint32_t>(context.getCbufBankBytes());
    const uint32_t later = step.stepIndex != 0 ? 1 : 0;
    // With linear_before_reset a single convolution serves all gates, so nothing has to be shared
    // out. Reuse is set up only if the banks hold the whole weight block; otherwise the proxy's
    // setting stays.
    if (lbr) {
      if (wb * B >= bytes)
        t.setReg1040Bits13_1(later);
    } else if (B) {
      const uint32_t db = t.getReg1040Bits0_3();
      // Banks one gate's weights need, rounded up: 40000 bytes in banks of 32768 need 2.
      const uint32_t need = (bytes + B - 1) / B;
      // The strict test leaves gate 2 more than its own need. With db 1, wb 7 and need 2 the gates
      // get the pairs 1/7, 3/5 and 5/3, whose sum stays 8. With wb 6 the test fails and all fields
      // keep the proxy's values.
      if (need * 3 < wb) {
        t.setReg1040Bits0_3(db + gate * need);
        t.setReg1040Bits4_3(wb - gate * need);
        // Step 0 has to load the weights, so the reuse bit is written as 0 there and as 1 from
        // step 1 on.
        t.setReg1040Bits13_1(later);
        t.setReg1040Bits12_1(step.stepIndex == 0 && gate != 0 ? 1 : 0);
      }
    }
    // The candidate's product reads r (.) h(t-1), which linear_r must already have left in slot
    // 15. The other products read h(t-1) itself, at an offset within whichever tensor the proxy is
    // bound to: the initial state or the zone.
    const uint32_t source = name == "fc_rh" ? 15 * S() : static_cast<uint32_t>(step.prevHiddenOffset);
    t.setReg1070TensorAddress(inputName(proxy, 0), t.getReg1070Bits0_32() + source, 0, 0, 0);
    t.setReg1110TensorAddress(inputName(proxy, 1),
                              t.getReg1110Bits0_32() +
                                  gate * static_cast<uint32_t>(step.recurrentWeightBytesPerGate) +
                                  static_cast<uint32_t>(step.recurrentWeightOffset),
                              0, 0, 0);
    // The recurrent biases lie recurrentBiasDistance bytes after the input biases and follow the
    // same gate order.
    t.setReg5020TensorAddress(inputName(proxy, 2),
                              t.getReg5020Bits0_32() + gate * static_cast<uint32_t>(step.hiddenSize) * 4 +
                                  static_cast<uint32_t>(step.biasOffset) +
                                  static_cast<uint32_t>(step.recurrentBiasDistance),
                              0, 0, 0);
    // The linear_before_reset product runs as gate 0, so it starts at slot 6 and its 3 x H float32
    // values run on through slot 11.
    t.setReg4020TensorAddress(outputName(proxy, 0), t.getReg4020Bits0_32() + S() * rec(), 0, 0, 0);
  }

  // Adds one step's input projection to the gate's recurrent part. The first operand is a single
  // column of a block T columns wide, the second lies in the zone, and the float16 sum goes to the
  // slot that activation reads.
  void gateSum(QELVRegisterTask& t, const RnnTask& pTask) const {
    // One column in T is wanted, so the reader skips the T - 1 others after each position: 7 when
    // T is 8.
    t.setReg5048Bits19_13(T() - 1);
    t.setReg504CBits3_29(T() - 1);
    PrecisionConverter narrow(context, onnc::Value::kFloat16);
    // The channel field stores the count less one.
    const uint32_t c = t.getReg403CBits0_13() + 1;
    setPairPrecision(t, narrow);
    t.setReg4070Bits0_1(1);
    t.setReg5034Bits0_1(1);
    t.setReg4040Bits0_1(0);
    t.setReg4040Bits1_1_lite(0);
    t.setReg4040Bits2_2(2);
    t.setReg4040Bits8_1(1);
    t.setReg501CBits0_1(0);
    t.setReg501CBits1_3(1);
    // Atoms of the float32 operand, less one: 64 channels of 32 bits in 256-bit atoms make 8,
    // stored as 7.
    t.setReg5024Bits0_32(c * static_cast<uint32_t>(narrow.inputInfo.bits) /
                             static_cast<uint32_t>(context.atom_bits) -
                         1);
    // The offset comes from 0x5038, which is itself rebound further down. This line must stay
    // ahead of that one, or the recurrent slot would be added twice.
    t.setReg5020TensorAddress(inputName(proxy, 1), t.getReg5038Bits0_32() + S() * rec(), 0, 0, 0);
    keepOperandStrides(pTask);
    narrow.setSurfaceFactor(pTask);
    // This step's column of the gate's input projections.
    t.setReg5018TensorAddress(inputName(proxy, 0),
                              t.getReg5018Bits0_32() + A() * static_cast<uint32_t>(step.timeIndex) * 4 +
                                  projections(),
                              0, 0, 0);
    t.setReg5038TensorAddress(inputName(proxy, 1), t.getReg5038Bits0_32() + S() * rec(), 0, 0, 0);
    t.setReg4020TensorAddress(outputName(proxy, 0), t.getReg4020Bits0_32() + S() * sum(), 0, 0, 0);
  }

  // Both forms need r in slot 13, so they come after lut_ir. Any name but linear_r takes the
  // linear_br path.
  void resetProduct(QELVRegisterTask& t, const RnnTask& pTask) const {
    if (name == "linear_r") {
      // The product's inputs are the zone (r) and h(t-1), in that order:
      // h(t-1) is the stream, r the multiplier that read channel 1 streams
      // (0x5020, which the product's stage reads) and the last stage's row.
      t.setReg5018TensorAddress(inputName(proxy, 1),
                                t.getReg5018Bits0_32() + static_cast<uint32_t>(step.prevHiddenOffset),
                                0, 0, 0);
      // Computed once before either register is written, since the second write replaces the
      // offset read here.
      const uint32_t r = t.getReg5038Bits0_32() + 13 * S();
      t.setReg5020TensorAddress(inputName(proxy, 0), r, 0, 0, 0);
      t.setReg5038TensorAddress(inputName(proxy, 0), r, 0, 0, 0);
      t.setReg4020TensorAddress(outputName(proxy, 0), t.getReg4020Bits0_32() + 15 * S(), 0, 0, 0);
      return;
    }
    // linear_br: r scales the candidate's float32 recurrent part in place
    // (r the multiplier of read channel 1, as for linear_r).
    PrecisionConverter same(context, onnc::Value::kFloat, onnc::Value::kFloat);
    setPairPrecision(t, same);
    keepOperandStrides(pTask);
    same.doubleSurfaceStrides(pTask);
    same.setSurfaceFactor(pTask);
    // Slot 10 is spelled out because this step runs as gate 1, for which rec() would give 8.
    // Source and destination are the same slot, so add_ih finds the scaled values where it expects
    // the candidate's recurrent part.
    t.setReg5018TensorAddress(inputName(proxy, 0), t.getReg5018Bits0_32() + 10 * S(), 0, 0, 0);
    const uint32_t r = t.getReg5038Bits0_32() + 13 * S();
    t.setReg5020TensorAddress(inputName(proxy, 1), r, 0, 0, 0);
    t.setReg5038TensorAddress(inputName(proxy, 1), r, 0, 0, 0);
    t.setReg4020TensorAddress(outputName(proxy, 0), t.getReg4020Bits0_32() + 10 * S(), 0, 0, 0);
  }

  void activation(QELVRegisterTask& t, const RnnTask&) const {
    if (name == "lut_ih")
      t.name = "tanh";
    else if (name == "lut_iz")
      t.name = "sigmoid";
    t.setReg5018TensorAddress(inputName(proxy, 0), t.getReg5018Bits0_32() + S() * sum(), 0, 0, 0);
    // The result leaves through block 6 when that block is on and through 0x4020 otherwise, so the
    // activation slot has to go into the register in use.
    if (t.queryBlock6Enabled())
      t.setReg6070TensorAddress(outputName(proxy, 0), t.getReg6070Bits0_32() + S() * act(), 0, 0, 0);
    else
      t.setReg4020TensorAddress(outputName(proxy, 0), t.getReg4020Bits0_32() + S() * act(), 0, 0, 0);
  }

  // Copies h(t) out of the zone. It addresses the layer's own operands instead of the proxy's, and
  // a step of another name gets only the two stride fields at the end.
  void copy(QELVRegisterTask& t, const RnnTask&) const {
    const std::string& zone = inputName(&layer, static_cast<unsigned>(step.computeZoneInput));
    if (name == "copy_o" || name == "copy_h") {
      t.setReg5018TensorAddress(zone, t.getReg5018Bits0_32() + 17 * S(), 0, 0, 0);
      // Y is placed by the step's own offset. Y_h holds one state per direction, so with 128
      // hidden bytes the backward state starts at byte 128.
      const uint32_t at = name == "copy_o"
                              ? static_cast<uint32_t>(step.outputOffset)
                              : static_cast<uint32_t>(step.directionIndex * step.hiddenBytes);
      t.setReg4020TensorAddress(outputName(&layer, name == "copy_o" ? 0 : 1),
                                t.getReg4020Bits0_32() + at, 0, 0, 0);
    }
    t.setReg400CBits25_1(1);
    // Hidden size in atoms: 64 values at 16 lanes give 4. The quotient is exact only for a
    // multiple of A().
    t.setReg400CBits9_16(static_cast<uint32_t>(step.hiddenSize) / A());
  }
};

// Orders the steps of one direction. The base class supplies convStep, sumStep and activationStep,
// and configure() is the hook through which their tasks reach GruPatch.
class GruChain : public RecurrentChain {
public:
  GruChain(QELVTargetContext& pContext, const OperatorRecord& pRecord,
           const onnc::ComputeOperator& pOp, const RnnSubOpMap& pMap, RNNConfig& pConfig,
           const RNNStepRecord& pWhole)
      : RecurrentChain(pContext, pRecord, pOp, pMap, *inputOf(&pOp, computeZoneInputOf(pOp)),
                       pWhole.hiddenSize, pWhole.seqLength),
        config(pConfig) {}

  bool emitDirection(std::vector<RNNStepRecord>& pSteps);

private:
  // Selects the form of the chain and is handed on to GruPatch, whose bank handling must match the
  // number of recurrent products emitted.
  bool lbr() const { return config.kind == SubGraphManager::kGruLinearBeforeReset; }
  void configure(const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep, int32_t pFirst,
                 int32_t pGate, const std::string& pName) override {
    rebindGruSubTasks(context, record, op, lbr(), pProxy, pStep, map, pFirst, pGate, pName);
  }
  /// The float32 value of a table's float16 path waits in the gate's
  /// recurrent slot, read by its sum already.
  uint32_t scratch(const RNNStepRecord& pStep, int32_t pGate) const {
    return static_cast<uint32_t>(getRnnZoneIndex2(pGate, true, false) * pStep.zoneBytes);
  }
  // The sum must come before the table, which may overwrite the recurrent slot the sum reads. Each
  // gate's scratch covers its own two slots, so with linear_before_reset the parts of later gates
  // survive: gate 0 uses 6 and 7, not 8 to 11.
  bool gate(RNNStepRecord& pStep, int32_t pGate, const char* pSum, const char* pTable) {
    onnc::Tensor a(onnc::Value::kFloat16), b(onnc::Value::kFloat16);
    makeView(a, zone16, onnc::Value::kFloat16, zone16.dims);
    makeView(b, zone16, onnc::Value::kFloat16, zone16.dims);
    return sumStep(a, b, pStep, pGate, pSum, false) &&
           activationStep(pGate == 2, scratch(pStep, pGate), pStep, pGate, pTable);
  }

  RNNConfig& config;
};

// Emits the input projections once, then the steps in record order, since each step reads the
// hidden state left by the one before. The first record also stands for the whole direction, so
// the vector must not be empty. The first step that fails ends the emission with false.
bool GruChain::emitDirection(std::vector<RNNStepRecord>& pSteps) {
  const RNNStepRecord& whole = pSteps.front();
  const int64_t H = whole.hiddenSize;
  recurrent::GruViews views(config, op);
  if (!views.project(*this, whole))
    return false;

  onnc::Tensor initial(onnc::Value::kFloat16);
  makeView(initial, *inputOf(&op, kInitialHidden), onnc::Value::kFloat16, {1, H, 1, 1});
  for (RNNStepRecord& step : pSteps) {
    // From the second step on h(t-1) is in the zone. The patch adds prevHiddenOffset in either
    // case, so the rest of the loop need not tell them apart.
    onnc::Tensor& previous = step.stepIndex == 0 ? initial : zone16;
    onnc::Tensor zoneA(onnc::Value::kFloat16), zoneB(onnc::Value::kFloat16);
    makeView(zoneA, zone16, onnc::Value::kFloat16, zone16.dims);
    makeView(zoneB, zone16, onnc::Value::kFloat16, zone16.dims);
    if (lbr()) {
      // The one product fills all three recurrent parts, so it goes first. linear_br has to follow
      // lut_ir, which makes r, and precede add_ih, which reads the scaled part.
      if (!convStep(previous, views.rAll, &views.bAll, false, step, 0, "fc_rz", 3 * H) ||
          !gate(step, 0, "add_iz", "lut_iz") || !gate(step, 1, "add_ir", "lut_ir") ||
          !sumStep(zoneA, zoneB, step, 1, "linear_br", true) || !gate(step, 2, "add_ih", "lut_ih"))
        return false;
    } else {
      // Here r is applied to the state before the candidate's product, so linear_r sits between
      // lut_ir and fc_rh, and fc_rh reads the zone instead of the previous state.
      if (!convStep(previous, views.r, &views.b, false, step, 0, "fc_rz") ||
          !gate(step, 0, "add_iz", "lut_iz") ||
          !convStep(previous, views.r, &views.b, false, step, 1, "fc_rr") ||
          !gate(step, 1, "add_ir", "lut_ir") ||
          !sumStep(zoneA, previous, step, 1, "linear_r", true) ||
          !convStep(zone16, views.r, &views.b, false, step, 2, "fc_rh") || !gate(step, 2, "add_ih", "lut_ih"))
        return false;
    }
    // z and h~ must both be ready by now. For z 0.25, h(t-1) 0.8 and h~ 0.4 the new state is 0.2 +
    // 0.3 = 0.5.
    if (!recurrent::finishGruStep(
            *this, op, step, [&] { emitGruScaleTask(context, record, zone16, step); },
            [&] { emitGruEwTask(context, record, zone16, previous, step); }))
      return false;
  }
  return true;
}

template <typename RnnOp>
bool prepareGruLayer(QELVTargetContext& pContext, const OperatorRecord& pRecord, const RnnOp& pOp,
                     const char* pKind, bool pCustom) {
  // An index, so the input count must exceed it: a zone at index 6 needs at least 7 inputs.
  const unsigned zone = computeZoneInputOf(pOp);
  // A layer without its compute zone, or of another direction than the
  // three, has no programme at all (the zone pass gives every layer one).
  if (pOp.getNumOfInputs() < zone + 1)
    fatal(1, "Gru: compute zone absence");
  const std::string& direction = pOp.direction.value();
  if (direction != "forward" && direction != "reverse" && direction != "bidirectional")
    fatal(1, "Gru: Invalid direction of %s. Must be a string in ['forward', 'reverse', 'bidirectional']",
          direction.c_str());
  // This branch only logs; the passes themselves are run by emitGruLayer below.
  if (direction == "bidirectional") {
    // The forward pass is emitted whole before the backward one.
    QELV_LOG_D("Gru: bidirectional: forward.");
    QELV_LOG_D("Gru: bidirectional: backward.");
  }
  return recurrent::emitGruLayer<GruChain>(pContext, pRecord, pOp, pKind, pCustom);
}

} // namespace

// The patch is a temporary that lives until patchStepTasks returns, which keeps the references it
// holds valid for the whole walk over the tasks.
int32_t rebindGruSubTasks(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                          const onnc::ComputeOperator& pLayer, bool pLinearBeforeReset,
                          const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep,
                          const RnnSubOpMap& pMap, int32_t pFirst, int32_t pGate,
                          const std::string& pName) {
  return recurrent::patchStepTasks(
      pRecord, pMap, pName, pFirst,
      GruPatch(pContext, pLayer, pLinearBeforeReset, pProxy, pStep, pGate, pName));
}

int32_t emitCxGruGates(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                       const onnc::cxGRU& pLayer, const onnc::ComputeOperator* pProxy,
                       const RNNStepRecord& pStep, const RnnSubOpMap& pMap, int32_t pFirst,
                       int32_t pGate, const std::string& pName) {
  // Any nonzero attribute value selects the linear_before_reset form.
  return rebindGruSubTasks(pContext, pRecord, pLayer, pLayer.linear_before_reset.value() != 0,
                           pProxy, pStep, pMap, pFirst, pGate, pName);
}

// Built directly rather than from a proxy, so no GruPatch runs on it and the zone offsets are
// written here in full. The blend of emitGruEwTask follows it in the step.
void emitGruScaleTask(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                      const onnc::Tensor& pZone, const RNNStepRecord& pStep) {
  TaskPtr task = pContext.createRegisterTask();
  EltwiseConfigurator config(pContext, task);
  config.setRequantize(&pZone, &pZone, 0);
  QELVRegisterTask& t = *task;
  recurrent::writeGruScaleRegisters(t, pZone.getName(), static_cast<uint32_t>(pStep.zoneBytes));
  t.setReg5028Bits0_1(0);
  const uint32_t channels = t.getReg403CBits0_13() + 1;
  // Channel groups less one: 64 channels at 16 lanes an atom give 3.
  t.setReg5030Bits0_32(channels / static_cast<uint32_t>(pContext.atom_bits / 16) - 1);
  pRecord->regTasks.push_back(task);
}

// Produces h(t) from the zone and the previous state. The previous tensor is passed by name along
// with its offset because step 0 reads the initial state and later steps the zone.
void emitGruEwTask(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                   const onnc::Tensor& pZone, const onnc::Tensor& pPrevious,
                   const RNNStepRecord& pStep) {
  TaskPtr task = pContext.createRegisterTask();
  EltwiseConfigurator config(pContext, task);
  config.setRequantize(&pZone, &pZone, 0);
  QELVRegisterTask& t = *task;
  recurrent::writeGruBlendRegisters(t, pZone.getName(), static_cast<uint32_t>(pStep.zoneBytes),
                                    pPrevious.getName(), static_cast<uint32_t>(pStep.prevHiddenOffset));
  // Lite reads the element-wise operand with a stride of its own and the
  // first unit's channel groups.
  t.setReg501CBits0_1(0);
  const uint32_t channels = t.getReg403CBits0_13() + 1;
  t.setReg5024Bits0_32(channels / static_cast<uint32_t>(pContext.atom_bits / 16) - 1);
  t.setReg5034Bits2_1(1);
  // Derived from the stride in 0x4024, so that register must have its final value first.
  t.setReg503CBits3_29(t.getReg4024Bits3_29() - 1);
  pRecord->regTasks.push_back(task);
}

// Copies the tensor, then, for int8 or int16 data whose last channel group is only partly used,
// goes over the last atom of each position in place with just the used bytes counted.
void emitClearPadTask(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                      const onnc::Tensor& pSource, const onnc::Tensor& pDestination,
                      int32_t pChannels) {
  const QELVPrecisionInfo p = precisionOf(pContext, &pSource);
  // A byte size of 0 would divide by zero in the next line.
  const int32_t bytes = p.bytes > 0 ? p.bytes : 1;
  const int32_t c2 = bytes == 4 ? pContext.atom_bits / 16 : pContext.atom_bits / 8 / bytes;
  auto dim = [&](size_t i) { return i < pSource.dims.size() ? pSource.dims[i] : int64_t(1); };
  const int64_t H = dim(2), W = dim(3);
  const bool clearLine = H >= 2 || W > 1;
  // Only a 1 x 1 plane passes its real channel count; a larger plane passes 0 and is copied in
  // whole groups.
  const int32_t count = H >= 2 || W >= 2 ? 0 : pChannels;
  {
    TaskPtr task = pContext.createRegisterTask();
    EltwiseConfigurator config(pContext, task);
    config.setRequantize(&pSource, &pDestination, count);
    if (clearLine)
      task->setReg403CBits16_13(task->getReg403CBits0_13());
    pRecord->regTasks.push_back(task);
  }
  const bool narrow = pSource.kind() == onnc::Value::kInt8 || pSource.kind() == onnc::Value::kInt16;
  // A channel count that fills its last group has no padding. This return also guarantees that
  // used % L below is not zero.
  if (!clearLine || !narrow || pChannels <= 0 || pChannels % c2 == 0)
    return;
  const uint32_t L = static_cast<uint32_t>(pContext.atom_bits / 8);
  const uint32_t used = static_cast<uint32_t>(pChannels * bytes);
  // Atoms per position, rounded up: 40 int8 channels in 32-byte atoms take 2.
  const uint32_t k = (used + L - 1) / L;
  const uint32_t plane = static_cast<uint32_t>(H * W);
  onnc::Tensor view(onnc::Value::kInt8);
  aliasTensor(pDestination, view);
  // Viewed as bytes, int8 and int16 data share the same arithmetic, with L lanes to an atom.
  view.setKind(onnc::Value::kInt8);
  view.dims = {1, static_cast<int64_t>(L), static_cast<int64_t>(plane), 1};
  TaskPtr task = pContext.createRegisterTask();
  EltwiseConfigurator config(pContext, task);
  config.setRequantize(&view, &pDestination, 0);
  QELVRegisterTask& t = *task;
  // Only the last of each position's k atoms is visited, so the reader skips k - 1 between rows;
  // the writer's gaps below must match.
  t.setReg5048Bits19_13(k - 1);
  t.setReg504CBits3_29(0);
  // For 40 used bytes and L 32, 8 bytes of the last atom are live, stored as 7.
  t.setReg403CBits16_13(used % L - 1);
  t.setReg4014Bits0_16(0);
  t.setReg4038Bits0_13(k - 1);
  t.setReg4038Bits16_13(k - 1);
  t.setReg4024Bits3_29(k * plane);
  t.setReg40C0Bits3_29(k * plane);
  // Source and destination are both the last atom of the first position, at byte 32 for k 2 and L
  // 32. The task works on the copy's result, so it must be queued after it.
  t.setReg5018TensorAddress(pDestination.getName(), L * (k - 1), 0, 0, 0);
  t.setReg4020TensorAddress(pDestination.getName(), L * (k - 1), 0, 0, 0);
  t.name = "_clrpad";
  pRecord->regTasks.push_back(task);
}

bool prepareGru(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::GRU& pOp) {
  return prepareGruLayer(pContext, pRecord, pOp, "GRU", false);
}

// cxGRU takes the same path as GRU; only the kind string and the custom flag differ.
bool prepareCxGru(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                  const onnc::cxGRU& pOp) {
  return prepareGruLayer(pContext, pRecord, pOp, "cxGRU", true);
}

} // namespace lite
} // namespace qelv
