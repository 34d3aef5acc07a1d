//===- GruSteps.cpp - Time steps of V2 GRU layers -------------------------===//
//
// Zone numbers are those of RNNStepRecord.h; Z is the step's zoneBytes, S'
// the sequence length rounded up to the surface alignment (the rows of one
// gate's block of input projections).
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/GruRegisters.h>
#include <qelv/emit/v2/RecurrentSteps.h>

#include "RecurrentCommon.h"

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/v2/EltwiseConfigurator.h>
#include <qelv/emit/v2/PrecisionConverter.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <vector>

namespace qelv {
namespace v2 {

namespace {

// Re-addresses the register tasks that proxy operators produced for one GRU time step, so that
// they work on numbered zones of the layer's compute tensor. configureGruStepTasksOf builds a
// GruPatch for one step and gate and hands it to patchStepTasks with the step's name and first
// task. Most address patches add an offset to what the register already holds, so a task must be
// patched exactly once. The scale and update steps have no proxy: emitGruScaleTask and
// emitGruEwTask build their tasks from nothing and append them to the record.
typedef std::shared_ptr<QELVRegisterTask> Task;
using recurrent::inputOf;
using recurrent::nameOf;
using recurrent::outputOf;

const std::string& inputName(const onnc::ComputeOperator* pOp, unsigned pIndex) {
  return nameOf(inputOf(pOp, pIndex));
}

const std::string& outputName(const onnc::ComputeOperator* pOp, unsigned pIndex) {
  return nameOf(outputOf(pOp, pIndex));
}

// Carries the operands of a single step and gate. The patch methods are const and change only the
// task they are given, so one patch can serve several tasks of the same step. The gate number
// selects the zones: for the candidate, gate 2, zoneR() is 10 and zone() is 4.
struct GruPatch : recurrent::StepPatch<GruPatch>, recurrent::StepOperands {
  GruPatch(QELVTargetContext& pContext, const onnc::ComputeOperator& pRnnOp, int64_t pLinearBeforeReset,
           const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep, int32_t pGate,
           const std::string& pStepName)
      : StepOperands{pContext, pRnnOp, pProxy, pStep, pGate, pStepName}, linearBeforeReset(pLinearBeforeReset) {}

  // Non-zero when the reset gate scales the candidate's recurrent product instead of h_prev; a
  // single fc_rz then computes the products of all three gates.
  int64_t linearBeforeReset;

  uint32_t Z() const { return static_cast<uint32_t>(step.zoneBytes); }
  /// Rows of one gate's block of input projections.
  uint32_t alignedSteps() const { return recurrent::alignedRows(context, step.seqLength); }
  // Float16 elements in one atom: atoms of 128 bits give 8.
  uint32_t A16() const { return static_cast<uint32_t>(context.atom_bits / 16); }
  // The gate's float16 sum, input of its table lookup; the same number also selects the gate's
  // block of input projections.
  uint32_t zone() const { return static_cast<uint32_t>(getRnnZoneIndex2(gate, false, false)); }
  // The gate's float32 recurrent product, which gateSum replaces in place by the full sum.
  uint32_t zoneR() const { return static_cast<uint32_t>(getRnnZoneIndex2(gate, true, false)); }
  // Where the activated gate lands. For the reset gate this has to stay zone 13, which
  // resetProduct addresses by number.
  uint32_t zoneA() const { return static_cast<uint32_t>(getRnnZoneIndex2(gate, false, true)); }
  const std::string& zoneName() const {
    return inputName(&rnnOp, static_cast<unsigned>(step.computeZoneInput));
  }

  void inputProjection(QELVRegisterTask& t, const Task& pTask) const;
  void recurrentProjection(QELVRegisterTask& t, const Task& pTask) const;
  void gateSum(QELVRegisterTask& t, const Task&) const;
  void precision(QELVRegisterTask& t, const Task&) const;
  void resetProduct(QELVRegisterTask& t, const Task&) const;
  void activation(QELVRegisterTask& t, const Task&) const;
  void copy(QELVRegisterTask& t, const Task&) const;
};

// Projects the input for all time steps at once. The gate's block of results starts S' x zone()
// zones after zone 18: with S' = 8 the candidate's block begins at (8 x 4 + 18) Z = 50 Z. gateSum
// rebuilds the same address to read it, so the two expressions must change together.
void GruPatch::inputProjection(QELVRegisterTask& t, const Task& pTask) const {
  t.setReg100CBits29_1(1);
  t.setReg1080Bits0_28(0);
  // An input row spans alignedInputSize / A16 atoms: 40 aligned elements at 8 per atom give 5. The
  // source offset below is scaled by the same ratio, so a proxy offset of 48 bytes (row 3, one
  // 16-byte atom a row) becomes 40 x 48 / 8 = 240, three rows of 80 bytes.
  t.setReg107CBits0_28(static_cast<uint32_t>(step.alignedInputSize) / A16());
  PrecisionConverter widen(context, onnc::Value::kFloat16, onnc::Value::kFloat);
  t.setReg4010Bits29_3(static_cast<uint32_t>(widen.outputInfo.prec_code));
  widen.applyToTask(pTask);
  const uint32_t g = static_cast<uint32_t>(gate);
  t.setReg4020TensorAddress(outputName(proxy, 0),
                            t.getReg4020Bits0_32() + (alignedSteps() * zone() + 18) * Z(), 0, 0, 0);
  // The proxy read the input from its first row: the row offset is scaled
  // from its atoms to the aligned input's.
  t.setReg1070TensorAddress(inputName(proxy, 0),
                            (static_cast<uint32_t>(step.alignedInputSize) * t.getReg1070Bits0_32()) / A16(),
                            0, 0, 0);
  t.setReg1110TensorAddress(inputName(proxy, 1),
                            t.getReg1110Bits0_32() + static_cast<uint32_t>(step.weightOffset) +
                                g * static_cast<uint32_t>(step.weightBytesPerGate),
                            0, 0, 0);
  // Biases are float32, hiddenSize of them per gate: with hidden size 64, gate 2 starts 4 x 2 x 64
  // = 512 bytes after gate 0.
  t.setReg5020TensorAddress(inputName(proxy, 2),
                            t.getReg5020Bits0_32() + static_cast<uint32_t>(step.biasOffset) +
                                4 * g * static_cast<uint32_t>(step.hiddenSize),
                            0, 0, 0);
}

// Multiplies the hidden state by the gate's recurrent weights and leaves a float32 product in
// zoneR(). With linear_before_reset it runs once per step as gate 0, so the gate offsets are zero
// and the product fills the zones of all three gates from zoneR() on.
void GruPatch::recurrentProjection(QELVRegisterTask& t, const Task& pTask) const {
  PrecisionConverter widen(context, onnc::Value::kFloat16, onnc::Value::kFloat);
  t.setReg4010Bits29_3(static_cast<uint32_t>(widen.outputInfo.prec_code));
  widen.applyToTask(pTask);

  // The recurrent weights of the three gates stay side by side in the
  // convolution buffer: every step after the first reuses them.
  const uint32_t w = t.getReg1040Bits4_3();
  const uint32_t B = static_cast<uint32_t>(context.getCbufBankBytes());
  const uint32_t v = t.getReg1030Bits0_32();
  const uint32_t later = step.stepIndex != 0 ? 1 : 0;
  // One weight block serves all three gates here, so nothing has to be divided: the weights are
  // reused from the second step on if the w banks hold all v bytes.
  if (linearBeforeReset != 0) {
    if (w * B >= v)
      t.setReg1040Bits13_1(later);
  } else {
    const uint32_t s = t.getReg1040Bits0_3();
    // Banks one gate's weights need, rounded up: 40000 bytes in banks of 32768 take 2. The mask
    // only rounds correctly when B is a power of two; B = 0 gives 0 instead of a division by zero.
    const uint32_t n = B ? ((v + B - 1) & ~(B - 1)) / B : 0;
    const uint32_t g = static_cast<uint32_t>(gate);
    // Each gate's weights start n banks after the previous gate's, and the bank count shrinks by
    // the same amount so that the end stays put. With n = 2 and w = 7, gate 2 starts 4 banks later
    // and keeps 3. When three blocks do not fit with a bank to spare, the proxy's allocation
    // stands and no reuse is set.
    if (3 * n < w) {
      t.setReg1040Bits0_3(s + g * n);
      t.setReg1040Bits4_3(w - g * n);
      t.setReg1040Bits13_1(later);
      t.setReg1040Bits12_1(step.stepIndex == 0 && gate != 0 ? 1 : 0);
    }
  }
  t.setReg100CBits29_1(1);
  t.setReg1080Bits0_28(0);
  t.setReg107CBits0_28(1);

  const uint32_t g = static_cast<uint32_t>(gate);
  // The candidate multiplies r (.) h_prev, which linear_r must already have left in zone 15; the
  // other products read h_prev itself.
  const uint32_t source = stepName == "fc_rh" ? 15 * Z() : static_cast<uint32_t>(step.prevHiddenOffset);
  t.setReg1070TensorAddress(inputName(proxy, 0), t.getReg1070Bits0_32() + source, 0, 0, 0);
  t.setReg1110TensorAddress(inputName(proxy, 1),
                            t.getReg1110Bits0_32() + static_cast<uint32_t>(step.recurrentWeightOffset) +
                                g * static_cast<uint32_t>(step.recurrentWeightBytesPerGate),
                            0, 0, 0);
  // recurrentBiasDistance leads from the input biases Wb to the recurrent biases Rb, which are
  // again laid out gate by gate.
  t.setReg5020TensorAddress(inputName(proxy, 2),
                            t.getReg5020Bits0_32() + static_cast<uint32_t>(step.biasOffset) +
                                static_cast<uint32_t>(step.recurrentBiasDistance) +
                                4 * g * static_cast<uint32_t>(step.hiddenSize),
                            0, 0, 0);
  t.setReg4020TensorAddress(outputName(proxy, 0), t.getReg4020Bits0_32() + zoneR() * Z(), 0, 0, 0);
}

// Adds the input projection of one time step to the recurrent product, both float32, and writes
// the sum over the product. The recurrent projection of this gate must therefore have run, and
// precision must read the sum before the next step overwrites it.
void GruPatch::gateSum(QELVRegisterTask& t, const Task&) const {
  PrecisionConverter same(context, onnc::Value::kFloat, onnc::Value::kFloat);
  const uint32_t regCode = static_cast<uint32_t>(same.inputInfo.prec_code);
  const uint32_t precCode = static_cast<uint32_t>(same.inputInfo.stage_code);
  uint32_t sizeCode = 0;
  // Size code is log2(bits) - 2: 32 bits count to 5 and give 3, 16 bits would give 2. Fewer than 4
  // bits would wrap below zero.
  for (int32_t bits = same.inputInfo.bits; bits > 1; bits >>= 1)
    ++sizeCode;
  sizeCode -= 2;

  // The projection block interleaves S' time steps, so consecutive atoms of one step's vector lie
  // S' atoms apart; S' - 1 is the gap to skip.
  t.setReg5048Bits19_13(alignedSteps() - 1);
  t.setReg504CBits3_29(alignedSteps() - 1);
  t.setReg5044Bits15_3(regCode);
  t.setReg5044Bits5_2(precCode);
  t.setReg4010Bits26_3(regCode);
  t.setReg4010Bits0_2(precCode);
  t.setReg4010Bits29_3(static_cast<uint32_t>(same.outputInfo.prec_code));
  t.setReg4070Bits22_2(sizeCode);
  t.setReg5034Bits2_1(sizeCode);
  t.setReg4070Bits8_1(1);
  t.setReg4020TensorAddress(outputName(proxy, 0), t.getReg4020Bits0_32() + zoneR() * Z(), 0, 0, 0);
  // Within the gate's block the time step is selected by timeIndex, one atom per step; stepIndex
  // only tells whether this is the first step processed.
  t.setReg5018TensorAddress(inputName(proxy, 0),
                            t.getReg5018Bits0_32() + (18 + alignedSteps() * zone()) * Z() +
                                static_cast<uint32_t>(step.timeIndex) *
                                    static_cast<uint32_t>(context.atom_bits / 8),
                            0, 0, 0);
  t.setReg5038TensorAddress(inputName(proxy, 1), t.getReg5038Bits0_32() + zoneR() * Z(), 0, 0, 0);
}

// Narrows the float32 sum in zoneR() to float16 in zone(). Both operand streams must point at the
// same source. With linear_before_reset the candidate passes here twice, each time from zone 10 to
// 4: before linear_br and after add_ih.
void GruPatch::precision(QELVRegisterTask& t, const Task&) const {
  const std::string& zoneTensor = zoneName();
  t.setReg5018TensorAddress(zoneTensor, t.getReg5018Bits0_32() + zoneR() * Z(), 0, 0, 0);
  t.setReg5038TensorAddress(zoneTensor, t.getReg5038Bits0_32() + zoneR() * Z(), 0, 0, 0);
  t.setReg4020TensorAddress(zoneTensor, t.getReg4020Bits0_32() + zone() * Z(), 0, 0, 0);
}

void GruPatch::resetProduct(QELVRegisterTask& t, const Task&) const {
  // "linear_r": r (.) h_prev into zone 15, the proxy's input 0 holding
  // h_prev (the initial hidden state in the first step), input 1 the zone.
  // "linear_br": zone 4 (.) r into zone 10, as float32.
  uint32_t first = static_cast<uint32_t>(step.prevHiddenOffset);
  uint32_t result = 15 * Z();
  // The linear_br result feeds add_ih, which sums in float32, so the product is widened on output.
  if (stepName != "linear_r") {
    first = 4 * Z();
    result = 10 * Z();
    PrecisionConverter widen(context, onnc::Value::kFloat16, onnc::Value::kFloat);
    t.setReg5044Bits15_3(static_cast<uint32_t>(widen.inputInfo.prec_code));
    t.setReg5044Bits5_2(static_cast<uint32_t>(widen.inputInfo.stage_code));
    t.setReg4010Bits26_3(static_cast<uint32_t>(widen.inputInfo.prec_code));
    t.setReg4010Bits0_2(static_cast<uint32_t>(widen.inputInfo.stage_code));
    t.setReg4010Bits29_3(static_cast<uint32_t>(widen.outputInfo.prec_code));
    // The field holds a size minus one, so doubling the element size maps x to 2x + 1: 1 becomes
    // 3, 3 becomes 7. It must be updated before the two fields below copy it.
    t.setReg4050Bits2_3((2 * t.getReg4050Bits2_3() + 1) & 7);
    t.setReg4050Bits5_3(t.getReg4050Bits2_3());
    t.setReg4050Bits8_3(t.getReg4050Bits2_3());
    // Float32 output takes twice the surface stride of the proxy's float16 result.
    t.setReg40C0Bits3_29(2 * t.getReg40C0Bits3_29());
  }
  // The product moves from stage 3, where the Mul emitter put it, to the
  // stage-1 multiplier fed from memory.
  const uint32_t operand = t.getReg5038Bits0_32();
  t.setReg5018TensorAddress(inputName(proxy, 0), t.getReg5018Bits0_32() + first, 0, 0, 0);
  t.setReg4070Bits0_1(1);
  t.setReg4070Bits6_1(0);
  t.setReg5034Bits0_1(1);
  t.setReg4040Bits0_1(0);
  t.setReg4040Bits4_1_lite(0);
  t.setReg4048Bits0_1_lite(1);
  t.setReg501CBits1_3(4);
  // The second factor keeps the offset that the Mul proxy had put in 0x5038 and moves to zone 13,
  // the activated reset gate, so lut_ir must have run before.
  t.setReg5020TensorAddress(inputName(proxy, 1), operand + 13 * Z(), 0, 0, 0);
  t.setReg4020TensorAddress(outputName(proxy, 0), t.getReg4020Bits0_32() + result, 0, 0, 0);
}

// Applies the table lookup from zone() to zoneA().
void GruPatch::activation(QELVRegisterTask& t, const Task&) const {
  if (stepName == "lut_ih")
    t.name = "tanh";
  else if (stepName == "lut_iz")
    t.name = "sigmoid";
  t.setReg5018TensorAddress(inputName(proxy, 0), t.getReg5018Bits0_32() + zone() * Z(), 0, 0, 0);
  // When block 6 is enabled it writes the result, so its destination register has to be moved
  // instead of 0x4020.
  if (t.queryBlock6Enabled())
    t.setReg6070TensorAddress(outputName(proxy, 0), t.getReg6070Bits0_32() + zoneA() * Z(), 0, 0, 0);
  else
    t.setReg4020TensorAddress(outputName(proxy, 0), t.getReg4020Bits0_32() + zoneA() * Z(), 0, 0, 0);
}

// Copies the new hidden state from zone 17 to the layer's outputs, so it must follow the update
// step. Y takes it at the step's outputOffset, Y_h in the row of the step's direction.
void GruPatch::copy(QELVRegisterTask& t, const Task&) const {
  const std::string& zoneTensor = zoneName();
  if (stepName == "copy_o") {
    t.setReg5018TensorAddress(zoneTensor, t.getReg5018Bits0_32() + 17 * Z(), 0, 0, 0);
    t.setReg4020TensorAddress(outputName(&rnnOp, 0),
                              t.getReg4020Bits0_32() + static_cast<uint32_t>(step.outputOffset), 0, 0, 0);
  } else if (stepName == "copy_h") {
    t.setReg5018TensorAddress(zoneTensor, t.getReg5018Bits0_32() + 17 * Z(), 0, 0, 0);
    t.setReg4020TensorAddress(outputName(&rnnOp, 1),
                              t.getReg4020Bits0_32() +
                                  static_cast<uint32_t>(step.directionIndex * step.hiddenBytes),
                              0, 0, 0);
  }
  t.setReg400CBits25_1(1);
  // Length in atoms: hidden size 64 at 8 elements per atom gives 8.
  t.setReg400CBits9_16(static_cast<uint32_t>(step.hiddenSize) / A16());
}

} // namespace

// Patches the tasks that the proxy step appended to the record, from pFirstTask on; tasks of
// earlier steps before that index already have their final addresses.
int32_t configureGruStepTasksOf(QELVTargetContext& pContext,
                                const std::shared_ptr<QELVOperator>& pRecord,
                                const onnc::ComputeOperator& pRnnOp, int64_t pLinearBeforeReset,
                                const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep,
                                const RnnSubOpMap& pMap, int32_t pFirstTask, int32_t pGate,
                                const std::string& pStepName) {
  return recurrent::patchStepTasks(
      pRecord, pMap, pStepName, pFirstTask,
      GruPatch(pContext, pRnnOp, pLinearBeforeReset, pProxy, pStep, pGate, pStepName));
}

// First half of the hidden state update; emitDirection issues it ahead of emitGruEwTask. Zone
// tensor in and out keeps the data type unchanged.
void emitGruScaleTask(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                      onnc::Tensor& pZone, const RNNStepRecord& pStep) {
  Task task = pContext.createRegisterTask();
  EltwiseConfigurator config(pContext, task, 0);
  config.setRequantize(&pZone, &pZone, 0);
  recurrent::writeGruScaleRegisters(*task, pZone.getName(), static_cast<uint32_t>(pStep.zoneBytes));
  pRecord->regTasks.push_back(task);
}

// Blends the previous hidden state with the candidate into the new one. pPrevHidden is the initial
// state in the first step and the zone tensor afterwards, which is why its name is passed apart
// from pZone.
void emitGruEwTask(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                   onnc::Tensor& pZone, onnc::Tensor& pPrevHidden, const RNNStepRecord& pStep) {
  Task task = pContext.createRegisterTask();
  EltwiseConfigurator config(pContext, task, 0);
  config.setRequantize(&pZone, &pZone, 0);
  QELVRegisterTask& t = *task;
  recurrent::writeGruBlendRegisters(t, pZone.getName(), static_cast<uint32_t>(pStep.zoneBytes),
                                    pPrevHidden.getName(), static_cast<uint32_t>(pStep.prevHiddenOffset));
  // V2 reads the element-wise operand in wider atoms, and its first unit
  // and the operand stream take the operand's surface as their stride.
  t.setReg4070Bits22_2(2);
  t.setReg5034Bits2_1(2);
  // Reads back the stride that writeGruBlendRegisters has just set, so these lines must stay after
  // that call; a stride of 8 gives 7 in both fields.
  t.setReg506CBits4_28(t.getReg5040Bits3_29() - 1);
  t.setReg5010Bits16_13(t.getReg5040Bits3_29() - 1);
  pRecord->regTasks.push_back(task);
}

} // namespace v2
} // namespace qelv
