//===- LstmSteps.cpp - Time steps of V2 LSTM layers, clear-pad copies -----===//
//
// Zone numbers are those of RNNStepRecord.h; S is one zone of the step's
// batch (batch x zoneBytes). The input projections of every time step lie
// from zone 24 x batch on, one block per gate of align(batch x steps, 4)
// rows.
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/v2/RecurrentSteps.h>

#include "RecurrentCommon.h"

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Fatal.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/emit/v2/EltwiseConfigurator.h>
#include <qelv/emit/v2/PrecisionConverter.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <vector>

namespace qelv {
namespace v2 {

namespace {

typedef std::shared_ptr<QELVRegisterTask> Task;

using recurrent::inputOf;
using recurrent::nameOf;
using recurrent::outputOf;

// Rounds down to a whole power: 32 gives 5, 40 also gives 5. Zero, one and negative values skip
// the loop and give 0.
uint32_t log2Of(int32_t pValue) {
  uint32_t n = 0;
  for (; pValue > 1; pValue >>= 1)
    ++n;
  return n;
}

// Moves the register tasks of one step and gate from their own offsets to their places in the
// compute zone. Most address writes add to the offset the task already holds, so tile offsets
// survive, but patching the same task twice would shift it twice. In the register accessors the
// first number is the lowest bit and the second the width: Bits29_3 covers bits 29 to 31.
struct LstmPatch : recurrent::StepPatch<LstmPatch>, recurrent::StepOperands {
  LstmPatch(QELVTargetContext& pContext, const onnc::ComputeOperator& pRnnOp, bool pCustom,
            const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep, int32_t pGate,
            const std::string& pStepName)
      : StepOperands{pContext, pRnnOp, pProxy, pStep, pGate, pStepName}, custom(pCustom) {}

  // Set for cxLSTM and clear for LSTM. It guards the dropout operand, which is read from input 8
  // of the layer.
  bool custom;

  // In units of S, zones 0, 2, 4 and 6 take the narrowed gate sums, 8, 10, 12 and 14 the recurrent
  // products and then the wide sums written over them, 16 to 19 the activated gates, 21 the cell
  // state and 22 the hidden state. Zones 20 and 23 are stops on the way to the hidden state.
  // Changing a zone in one method means changing the methods that read it.
  uint32_t S() const { return static_cast<uint32_t>(step.batch * step.zoneBytes); }
  uint32_t g() const { return static_cast<uint32_t>(gate); }
  // For such a layer cell_f reads the previous cell state from zone 21, where prec_xc puts it, and
  // cell_h writes zone 20, from which prec_yh reads.
  bool int8Layer() const { return step.quantized && step.precision.bits == 8; }
  /// Elements of one atom of the layer's element type.
  uint32_t atomElements() const {
    // Falls back to two bytes when the precision is not filled in, so the division below cannot be
    // by zero. With 128-bit atoms that makes 8 elements.
    const int32_t bytes = step.precision.bytes > 0 ? step.precision.bytes : 2;
    return static_cast<uint32_t>(context.atom_bits / 8 / bytes);
  }
  // Rounds up, so a partly filled atom counts: 20 elements at 8 per atom take 3.
  uint32_t inAtoms(int32_t pElements) const {
    const uint32_t a = atomElements();
    return (static_cast<uint32_t>(pElements) + a - 1) / a;
  }
  /// Per-channel biases take two words per output.
  uint32_t biasWords() const { return step.quantMethod == "channel" ? 2 : 1; }
  uint32_t alignedHidden() const {
    // A precision without a bit width is treated as 16 bits. A hidden size of 20 with a K of 16
    // becomes 32; a K of zero or less leaves the size as it is.
    const int32_t k = context.getAtomicK(step.precision.bits > 0 ? step.precision.bits : 16);
    return static_cast<uint32_t>(k > 0 ? ((step.hiddenSize + k - 1) / k) * k : step.hiddenSize);
  }
  /// Start of gate g's block of input projections.
  uint32_t projectionBlock() const {
    // Each row takes two zones. For a batch of 1 and 5 time steps the rows are aligned to 8, so
    // gate 1 starts at zone 24 + 8 * 2 = 40. gateSum() reads through this same offset, which keeps
    // writer and reader in step.
    return (24 * static_cast<uint32_t>(step.batch) +
            recurrent::alignedRows(context, static_cast<int64_t>(step.batch) * step.seqLength) * 2 * g()) *
           static_cast<uint32_t>(step.zoneBytes);
  }
  // The compute zone is an input of the recurrent layer itself, so it is looked up on rnnOp and
  // not on the proxy operator.
  const onnc::Tensor* zone() const {
    return inputOf(&rnnOp, static_cast<unsigned>(step.computeZoneInput));
  }

  /// The projection's output widened to the accumulator (int32 for a
  /// quantised layer, else float32).
  void widen(QELVRegisterTask& t, const Task& pTask) const {
    // Any quantised width other than 16 bits is handled as int8.
    const int32_t from = step.quantized ? (step.precision.bits == 16 ? onnc::Value::kInt16 : onnc::Value::kInt8)
                                        : onnc::Value::kFloat16;
    const int32_t to = step.quantized ? onnc::Value::kInt32 : onnc::Value::kFloat;
    PrecisionConverter converter(context, from, to);
    t.setReg4010Bits29_3(static_cast<uint32_t>(converter.outputInfo.prec_code));
    converter.applyToTask(pTask);
  }

  void inputProjection(QELVRegisterTask& t, const Task& pTask) const;
  void recurrentProjection(QELVRegisterTask& t, const Task& pTask) const;
  void gateSum(QELVRegisterTask& t, const Task&) const;
  void precision(QELVRegisterTask& t, const Task&) const;
  void activation(QELVRegisterTask& t, const Task&) const;
  void cell(QELVRegisterTask& t, const Task&) const;
  void copy(QELVRegisterTask& t, const Task&) const;
};

// Points the input product of one gate at its weights, its bias and its block of projections. No
// time index enters the addresses, since the block holds the rows of every time step; gateSum()
// later picks out the rows of one step.
void LstmPatch::inputProjection(QELVRegisterTask& t, const Task& pTask) const {
  t.setReg100CBits29_1(1);
  t.setReg1080Bits0_28(0);
  t.setReg107CBits0_28(inAtoms(step.alignedInputSize));
  widen(t, pTask);
  t.setReg4020TensorAddress(nameOf(outputOf(proxy, 0)), t.getReg4020Bits0_32() + projectionBlock(), 0, 0,
                            0);
  // The stored input offset is scaled here, not shifted: it is multiplied by the atoms of one
  // input vector. With 3 atoms per vector an offset of 32 becomes 96.
  t.setReg1070TensorAddress(nameOf(inputOf(proxy, 0)),
                            t.getReg1070Bits0_32() * inAtoms(step.alignedInputSize), 0, 0, 0);
  // Weights lie gate after gate, weightBytesPerGate apart, from weightOffset on. The offset
  // already in the register selects the part of the gate's weights that this task uses.
  t.setReg1110TensorAddress(nameOf(inputOf(proxy, 1)),
                            g() * static_cast<uint32_t>(step.weightBytesPerGate) +
                                static_cast<uint32_t>(step.weightOffset) + t.getReg1110Bits0_32(),
                            0, 0, 0);
  // Bias entries are 4-byte words, padded to the aligned hidden size. With 32 aligned outputs and
  // per-channel quantisation a gate takes 2 * 32 * 4 = 256 bytes, so gate 3 starts 768 bytes after
  // biasOffset.
  t.setReg5020TensorAddress(nameOf(inputOf(proxy, 2)),
                            g() * biasWords() * alignedHidden() * 4 +
                                static_cast<uint32_t>(step.biasOffset) + t.getReg5020Bits0_32(),
                            0, 0, 0);
}

// Serves both the four recurrent gate products and, under the step name fc_proj, the projection of
// the hidden state. The two share the buffer and input-size settings and part ways at the
// addresses.
void LstmPatch::recurrentProjection(QELVRegisterTask& t, const Task& pTask) const {
  const bool projection = stepName == "fc_proj";
  // With a projection the output is not widened here and the bias address is left alone.
  if (!step.hasProjection) {
    widen(t, pTask);
    // Only quantised layers have a recurrent bias to address. It has the same gate layout as the
    // input bias, recurrentBiasDistance bytes further on.
    if (step.quantized)
      t.setReg5020TensorAddress(nameOf(inputOf(proxy, 2)),
                                g() * biasWords() * alignedHidden() * 4 +
                                    static_cast<uint32_t>(step.biasOffset) +
                                    static_cast<uint32_t>(step.recurrentBiasDistance) +
                                    t.getReg5020Bits0_32(),
                                0, 0, 0);
  }

  // The four gates' recurrent weights (and the projection's) stay side by
  // side in the convolution buffer; every step after the first reuses them.
  const uint32_t bank = static_cast<uint32_t>(context.getCbufBankBytes());
  // Banks taken by one gate's weights, rounded up. A bank size of 0 gives 0, which makes the skip
  // below 0 as well.
  const uint32_t b = bank ? (t.getReg1030Bits0_32() + bank - 1) / bank : 0;
  const uint32_t p =
      step.hasProjection && bank
          ? (static_cast<uint32_t>(step.projectionSize * step.hiddenBytes) + bank - 1) / bank
          : 0;
  const uint32_t weightBanks = t.getReg1040Bits4_3();
  // The test asks for the weights of all four gates and the projection to fit with at least one
  // bank to spare. Otherwise the task keeps its own bank split and sets no reuse bits, so it does
  // not rely on weights left by an earlier step.
  if (4 * b + p < weightBanks) {
    // Gate g starts after the banks of the gates before it, the projection after all four. What is
    // added to bits 0-2 is taken from bits 4-6, so their sum stays the same: with b = 1 and 6
    // weight banks, gate 3 moves up by 3 and keeps 3.
    const uint32_t skip = projection ? 4 * b : g() * b;
    t.setReg1040Bits0_3(t.getReg1040Bits0_3() + skip);
    t.setReg1040Bits4_3(weightBanks - skip);
    t.setReg1040Bits13_1(step.stepIndex != 0 ? 1 : 0);
    // Gates 1 to 3 read the same hidden state as gate 0: the address written to 0x1070 further
    // down has no gate term.
    t.setReg1040Bits12_1(!projection && gate != 0 ? 1 : 0);
  }

  // The dropout data belongs to the layer and not to the proxy, hence the lookup of input 8 on
  // rnnOp.
  if (custom && step.hasDropout) {
    t.setReg4060Bits0_1(0);
    t.setReg4060Bits4_1(0);
    t.setReg4068Bits0_1(1);
    recurrent::readOperandAsOutput(t);
    t.setReg5028Bits1_3(4);
    t.setReg502CTensorAddress(nameOf(inputOf(&rnnOp, 8)), static_cast<uint32_t>(step.dropoutOffset), 0,
                              0, 0);
  }

  t.setReg100CBits29_1(1);
  t.setReg1080Bits0_28(0);
  t.setReg107CBits0_28(inAtoms(step.hiddenSize));

  const uint32_t Z = static_cast<uint32_t>(step.zoneBytes);
  if (projection) {
    t.setReg1070TensorAddress(nameOf(inputOf(proxy, 0)), t.getReg1070Bits0_32() + 23 * Z, 0, 0, 0);
    t.setReg1110TensorAddress(nameOf(inputOf(proxy, 1)),
                              t.getReg1110Bits0_32() + static_cast<uint32_t>(step.projectionWeightOffset),
                              0, 0, 0);
    t.setReg4020TensorAddress(nameOf(outputOf(proxy, 0)), t.getReg4020Bits0_32() + 22 * Z, 0, 0, 0);
    // Leaving here keeps the gate addresses below from replacing those of the projection.
    return;
  }
  // The stored offset is scaled by hiddenSize / 8. Multiplying first keeps the fraction: hidden
  // size 20 and offset 16 give 320 / 8 = 40, while 20 / 8 taken first would be cut to 2 and give
  // 32.
  t.setReg1070TensorAddress(nameOf(inputOf(proxy, 0)),
                            static_cast<uint32_t>(step.prevHiddenOffset) +
                                static_cast<uint32_t>(step.hiddenSize) * t.getReg1070Bits0_32() / 8,
                            0, 0, 0);
  t.setReg1110TensorAddress(nameOf(inputOf(proxy, 1)),
                            t.getReg1110Bits0_32() + g() * static_cast<uint32_t>(step.recurrentWeightBytesPerGate) +
                                static_cast<uint32_t>(step.recurrentWeightOffset),
                            0, 0, 0);
  // Gate 3, for example, writes to zone 14. gateSum() takes the product from there as its second
  // operand.
  t.setReg4020TensorAddress(nameOf(outputOf(proxy, 0)), t.getReg4020Bits0_32() + (8 + 2 * g()) * S(), 0,
                            0, 0);
}

// Adds one time step's rows of the input projection to the recurrent product of the same gate. The
// recurrent product must have been written first, because the sum replaces it.
void LstmPatch::gateSum(QELVRegisterTask& t, const Task&) const {
  const int32_t kind = step.quantized ? onnc::Value::kInt32 : onnc::Value::kFloat;
  // Nothing is converted here; source and target kind are equal, and the converter serves to look
  // up the register codes of the accumulator type.
  PrecisionConverter same(context, kind, kind);
  const uint32_t regCode = static_cast<uint32_t>(same.inputInfo.prec_code);
  const uint32_t precCode = static_cast<uint32_t>(same.inputInfo.stage_code);
  t.setReg5044Bits15_3(regCode);
  t.setReg4010Bits26_3(regCode);
  t.setReg5044Bits5_2(precCode);
  t.setReg4010Bits0_2(precCode);
  t.setReg4010Bits29_3(static_cast<uint32_t>(same.outputInfo.prec_code));

  const int64_t rows = static_cast<int64_t>(step.batch) * step.seqLength;
  // For the 32-bit accumulators this is 5 - 2 = 3.
  const uint32_t sizeCode = log2Of(same.inputInfo.bits) - 2;
  // The projection block holds the rows of all time steps, while one step reads just batch rows.
  // The rest is skipped: with a batch of 1 and 8 aligned rows the gap is 7.
  t.setReg504CBits3_29(recurrent::alignedRows(context, rows) - static_cast<uint32_t>(step.batch));
  t.setReg4040Bits0_1(1);
  t.setReg4060Bits0_1(1);
  t.setReg4070Bits0_1(0);
  t.setReg4070Bits1_1(0);
  t.setReg4070Bits2_1(0);
  t.setReg4070Bits6_1(1);
  t.setReg4070Bits3_2(2);
  t.setReg4070Bits28_2(1);
  t.setReg501CBits1_3(0);
  t.setReg5028Bits1_3(0);
  t.setReg5034Bits0_1(0);
  t.setReg5040Bits3_29(static_cast<uint32_t>(step.batch));
  t.setReg5034Bits30_2(1);
  t.setReg4070Bits22_2(sizeCode);
  t.setReg5034Bits2_1(sizeCode);
  t.setReg4070Bits8_1(1);

  // Same zone as the second operand in 0x5038, so the sum is formed in place and precision() finds
  // it there.
  t.setReg4020TensorAddress(nameOf(outputOf(proxy, 0)), t.getReg4020Bits0_32() + (8 + 2 * g()) * S(), 0,
                            0, 0);
  // One row advances by a 16-byte atom, so time step 3 with a batch of 2 starts 3 * 2 * 16 = 96
  // bytes into the gate's block.
  t.setReg5018TensorAddress(nameOf(inputOf(proxy, 0)),
                            projectionBlock() +
                                static_cast<uint32_t>(step.timeIndex * step.batch * 16) +
                                t.getReg5018Bits0_32(),
                            0, 0, 0);
  t.setReg5038TensorAddress(nameOf(inputOf(proxy, 1)), t.getReg5038Bits0_32() + (8 + 2 * g()) * S(), 0,
                            0, 0);
  // Float sums need no multiplier. A quantised layer must supply at least two requantisation
  // scales, the second of them not zero.
  if (step.quantized)
    recurrent::setStepMultiplier(t, step.requantScales[0] / step.requantScales[1]);
}

// Handles the conversions around the wide sums: the previous cell state into zone 21, the hidden
// state out of zone 20, and for other step names a gate's sum from its wide zone to its narrow
// one, for gate 2 from zone 12 to zone 4.
void LstmPatch::precision(QELVRegisterTask& t, const Task&) const {
  const onnc::Tensor* source = zone();
  const onnc::Tensor* destination = zone();
  uint32_t from = 0, to = 0;
  // The previous cell state comes from input 6 of the layer, so source has to change along with
  // the offset.
  if (stepName == "prec_xc") {
    source = inputOf(&rnnOp, 6);
    from = static_cast<uint32_t>(step.prevCellOffset);
    to = 21 * S();
  } else if (stepName == "prec_yh") {
    // With a projection the result stops in zone 23, the projection's input; without one it goes
    // straight to zone 22.
    to = (step.hasProjection ? 23 : 22) * S();
    // A clear-pad pass works on the converted result, so it reads where it writes. The test
    // depends on the task still carrying the name _clrpad.
    from = t.name == "_clrpad" ? to : 20 * S();
  } else {
    from = (8 + 2 * g()) * S();
    to = 2 * g() * S();
  }
  t.setReg5018TensorAddress(nameOf(source), from + t.getReg5018Bits0_32(), 0, 0, 0);
  t.setReg5038TensorAddress(nameOf(source), from + t.getReg5038Bits0_32(), 0, 0, 0);
  t.setReg4020TensorAddress(nameOf(destination), to + t.getReg4020Bits0_32(), 0, 0, 0);
}

void LstmPatch::activation(QELVRegisterTask& t, const Task&) const {
  if (stepName == "lut_ic")
    t.name = "_tanh";
  else if (stepName == "lut_ii")
    t.name = "_sigmoid";
  // These defaults serve lut_h, which reads the cell state and leaves its activated value for
  // cell_h in zone 22.
  uint32_t from = 21 * S(), to = 22 * S();
  if (stepName != "lut_h") {
    // One hidden vector per row: the pass reads the gate's atoms of every
    // batch row one after the other.
    t.setReg405CBits16_13(t.getReg4030Bits0_13());
    t.setReg405CBits0_13(t.getReg4034Bits0_13());
    // Atoms between two neighbouring atoms of the same vector, at 8 elements per atom: hidden size
    // 20 takes 3 atoms, so the gap is 2.
    const uint32_t rowGap = static_cast<uint32_t>((step.hiddenSize + 7) / 8) - 1;
    t.setReg4038Bits0_13(rowGap);
    t.setReg4038Bits16_13(rowGap);
    t.setReg4024Bits3_29(1);
    // Reads back the value written to 0x4024 just above, so the two writes must stay in this
    // order.
    t.setReg40C0Bits3_29((t.getReg4050Bits2_3() + 1) * t.getReg4024Bits3_29());
    from = 2 * g() * S();
    // The gates land side by side in zones 16 to 19, where cell() looks for them.
    to = (16 + g()) * S();
  }
  t.setReg5018TensorAddress(nameOf(inputOf(proxy, 0)), from + t.getReg5018Bits0_32(), 0, 0, 0);
  // When block 6 is enabled the task's output address is in 0x6070, otherwise in 0x4020.
  if (t.queryBlock6Enabled())
    t.setReg6070TensorAddress(nameOf(outputOf(proxy, 0)), to + t.getReg6070Bits0_32(), 0, 0, 0);
  else
    t.setReg4020TensorAddress(nameOf(outputOf(proxy, 0)), to + t.getReg4020Bits0_32(), 0, 0, 0);
}

// Combines gates and state: cell_f takes the previous cell state and gate 2, cell_c takes gates 3
// and 0, cell_s joins the two results into the new cell state, and cell_h takes gate 1 and the
// activated cell state.
void LstmPatch::cell(QELVRegisterTask& t, const Task&) const {
  const uint32_t defaultOut = static_cast<uint32_t>(getRnnZoneIndex(gate, false, false)) * S();
  uint32_t a = 0, b = 0, o = defaultOut;
  bool requantise = false;
  if (stepName == "cell_f") {
    // An int8 layer reads the copy that prec_xc converted; other layers read the previous cell
    // state directly at its own offset.
    a = int8Layer() ? 21 * S() : static_cast<uint32_t>(step.prevCellOffset);
    b = 18 * S();
    requantise = true;
  } else if (stepName == "cell_c") {
    a = 19 * S();
    b = 16 * S();
    requantise = true;
  } else if (stepName == "cell_s") {
    a = defaultOut;
    // precision() gives zone 4 to gate 2's narrowed sum as well, so that gate's activation has to
    // be done before a cell result is put there.
    b = 4 * S();
    o = 21 * S();
  } else if (stepName == "cell_h") {
    a = 17 * S();
    b = 22 * S();
    // Int8 results go to zone 20 for prec_yh to convert. Otherwise they go to the projection's
    // input in zone 23 or, without a projection, over the activated cell state in zone 22, which
    // this step has then consumed.
    o = (int8Layer() ? 20 : step.hasProjection ? 23 : 22) * S();
    requantise = true;
  }

  // cell_s leaves requantise false, and float layers never request it.
  recurrent::placeCellOperands(t, proxy, a, b, o, step.quantized && requantise);

  if (custom && step.hasDropout && stepName == "cell_f") {
    t.setReg4060Bits0_1(0);
    t.setReg4060Bits4_1(0);
    t.setReg4068Bits0_1(1);
    t.setReg5028Bits1_3(4);
    t.setReg502CTensorAddress(nameOf(inputOf(&rnnOp, 8)),
                              static_cast<uint32_t>(step.dropoutOffset) + t.getReg502CBits0_32(), 0, 0, 0);
  }
}

void LstmPatch::copy(QELVRegisterTask& t, const Task&) const {
  const bool clearPad = t.name == "_clrpad";
  // Bytes of the directions stored before this one: with 2-byte elements, a batch of 1 and hidden
  // size 32, direction 1 starts at byte 64.
  const uint32_t sliceOfDirection = static_cast<uint32_t>(step.precision.bytes * step.batch *
                                                          step.directionIndex * step.hiddenSize);
  const onnc::Tensor* source = zone();
  const onnc::Tensor* destination = nullptr;
  uint32_t from = 0, to = 0;
  // The full output sequence and the final hidden state both come from zone 22, the final cell
  // state from zone 21. Only copy_o uses the step's outputOffset; the other two keep one slice per
  // direction.
  if (stepName == "copy_o") {
    destination = outputOf(&rnnOp, 0);
    to = static_cast<uint32_t>(step.outputOffset);
    from = 22 * S();
  } else if (stepName == "copy_h") {
    destination = outputOf(&rnnOp, 1);
    to = sliceOfDirection;
    from = 22 * S();
  } else {
    destination = outputOf(&rnnOp, 2);
    to = sliceOfDirection;
    from = 21 * S();
  }
  if (clearPad && stepName != "copy_c") {
    // The clear-pad pass rewrites the copy's own result in place.
    source = destination;
    from = to;
  }
  t.setReg5018TensorAddress(nameOf(source), from + t.getReg5018Bits0_32(), 0, 0, 0);
  t.setReg4020TensorAddress(nameOf(destination), to + t.getReg4020Bits0_32(), 0, 0, 0);
  // Bits 16-28 give the channels to keep, less one, as in makeClearPadTask(). Taking over bits
  // 0-12 keeps the full channel count of the cell copy.
  if (stepName == "copy_c")
    t.setReg403CBits16_13(t.getReg403CBits0_13());
}

int32_t configureStepTasks(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                           const onnc::ComputeOperator& pOp, bool pCustom,
                           const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep,
                           const RnnSubOpMap& pMap, int32_t pFirstTask, int32_t pGate,
                           const std::string& pStepName) {
  // Naming has to come after patching, because precision() and copy() recognise clear-pad tasks by
  // the name they arrive with.
  const int32_t count = recurrent::patchStepTasks(
      pRecord, pMap, pStepName, pFirstTask,
      LstmPatch(pContext, pOp, pCustom, pProxy, pStep, pGate, pStepName));
  recurrent::nameStepTasks(pRecord, pStep, pFirstTask, pStepName);
  return count;
}

/// A tensor of kind pKind over pSource's bytes, under its name and
/// quantisation, with other dims.
std::unique_ptr<onnc::Tensor> viewOf(const onnc::Tensor& pSource, onnc::Value::Type pKind,
                                     const onnc::Tensor::Dimensions& pDims) {
  std::unique_ptr<onnc::Tensor> view(new onnc::Tensor(pSource.getName(), pKind));
  aliasTensor(pSource, *view);
  // Set after aliasing, so the requested dims stand in place of the source's shape.
  view->dims = pDims;
  return view;
}

// Missing trailing dims count as 1, so a two-dimensional tensor has height and width 1.
int64_t dimOf(const onnc::Tensor& pTensor, size_t pIndex) {
  return pIndex < pTensor.dims.size() ? pTensor.dims[pIndex] : 1;
}

/// 0x400C bits 9-24: the atoms of the cube the task writes at pBits.
uint32_t cubeAtoms(const QELVTargetContext& pContext, QELVRegisterTask& t, int32_t pBits) {
  // The extent fields hold the size less one. The cast comes first so that the whole product is
  // 64-bit: three 13-bit extents can reach 2^39 elements. Call this after the extents have been
  // configured.
  const uint64_t elements = static_cast<uint64_t>(t.getReg4030Bits0_13() + 1) *
                            (t.getReg4034Bits0_13() + 1) * (t.getReg403CBits0_13() + 1);
  const uint64_t atomBits = static_cast<uint64_t>(pContext.atom_bits > 0 ? pContext.atom_bits : 128);
  return static_cast<uint32_t>((elements * static_cast<uint64_t>(pBits) + atomBits - 1) / atomBits);
}

/// A pass over the last 16-byte atom of every position of pDestination
/// (pAtoms atoms per position, pPositions positions), keeping pValidBytes.
Task makeClearPadTask(QELVTargetContext& pContext, onnc::Tensor& pDestination, uint32_t pAtoms,
                      int64_t pPositions, uint32_t pValidBytes) {
  Task task = pContext.createRegisterTask();
  std::unique_ptr<onnc::Tensor> view = viewOf(pDestination, onnc::Value::kInt8, {1, 16, pPositions, 1});
  EltwiseConfigurator config(pContext, task, 0);
  config.setRequantize(view.get(), &pDestination, 0);
  QELVRegisterTask& t = *task;
  // pAtoms must be at least 1, and pValidBytes below from 1 to 16, since the fields store the
  // value less one and a zero would wrap around.
  t.setReg5048Bits19_13(pAtoms - 1);
  t.setReg504CBits3_29(0);
  t.setReg403CBits16_13(pValidBytes - 1);
  t.setReg4014Bits0_16(0);
  t.setReg4038Bits0_13(pAtoms - 1);
  t.setReg4038Bits16_13(pAtoms - 1);
  t.setReg4024Bits3_29(pAtoms * static_cast<uint32_t>(pPositions));
  t.setReg40C0Bits3_29(pAtoms * static_cast<uint32_t>(pPositions));
  // Source and destination are the same bytes, so the pass works in place. With 2 atoms per
  // position it starts at byte 16, the second atom of the first position.
  t.setReg5018TensorAddress(pDestination.getName(), 16 * (pAtoms - 1), 0, 0, 0);
  t.setReg4020TensorAddress(pDestination.getName(), 16 * (pAtoms - 1), 0, 0, 0);
  t.name = "_clrpad";
  return task;
}

} // namespace

int32_t configureLstmStepTasks(QELVTargetContext& pContext,
                               const std::shared_ptr<QELVOperator>& pRecord, const onnc::LSTM& pOp,
                               const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep,
                               const RnnSubOpMap& pMap, int32_t pFirstTask, int32_t pGate,
                               const std::string& pStepName) {
  return configureStepTasks(pContext, pRecord, pOp, false, pProxy, pStep, pMap, pFirstTask, pGate,
                            pStepName);
}

int32_t configureCxLstmStepTasks(QELVTargetContext& pContext,
                                 const std::shared_ptr<QELVOperator>& pRecord,
                                 const onnc::cxLSTM& pOp, const onnc::ComputeOperator* pProxy,
                                 const RNNStepRecord& pStep, const RnnSubOpMap& pMap,
                                 int32_t pFirstTask, int32_t pGate, const std::string& pStepName) {
  return configureStepTasks(pContext, pRecord, pOp, true, pProxy, pStep, pMap, pFirstTask, pGate,
                            pStepName);
}

// Appends a copy of pSource to the record and, for int8 or int16 features with a partly filled
// last atom, a second pass that clears the rest of that atom. The order matters, as the second
// pass works on what the copy wrote.
void emitClearPadTask(QELVTargetContext& pContext, const std::shared_ptr<QELVOperator>& pRecord,
                      onnc::Tensor& pSource, onnc::Tensor& pDestination, int32_t pChannels) {
  const QELVPrecisionInfo p = pContext.getPrecisionInfo(pSource.kind());
  const int32_t perAtom = pContext.atom_bits / 8 / p.bytes;
  const int64_t height = dimOf(pSource, 2);
  const int64_t width = dimOf(pSource, 3);
  const bool spatial = height > 1 || width > 1;
  {
    Task task = pContext.createRegisterTask();
    EltwiseConfigurator config(pContext, task, 0);
    // Without height or width the channel count goes to the copy itself, and no clear-pad pass
    // follows.
    config.setRequantize(&pSource, &pDestination, spatial ? 0 : pChannels);
    if (spatial)
      task->setReg403CBits16_13(task->getReg403CBits0_13());
    pRecord->regTasks.push_back(task);
  }
  const bool narrow = pSource.kind() == onnc::Value::kInt8 || pSource.kind() == onnc::Value::kInt16;
  // The check of perAtom precedes the remainder and keeps it from dividing by zero.
  if (!spatial || !narrow || perAtom <= 0 || pChannels % perAtom == 0)
    return;
  const uint32_t bytes = static_cast<uint32_t>(pChannels * p.bytes);
  const uint32_t atoms = (bytes + 15) / 16;
  // 20 int8 channels are 20 bytes, so 2 atoms with 4 valid bytes in the last. With 16-byte atoms
  // the remainder is not zero here, because full atoms returned above.
  pRecord->regTasks.push_back(makeClearPadTask(pContext, pDestination, atoms, height * width, bytes % 16));
}

// Converts the output with each position of the width as one surface of 8-element atoms, so that a
// position's atoms are read one after another. Channels are rounded up to 16, and a clear-pad pass
// removes the surplus.
void emitRnnOutputConvertTask(QELVTargetContext& pContext,
                              const std::shared_ptr<QELVOperator>& pRecord, onnc::Tensor& pSource,
                              onnc::Tensor& pDestination) {
  const int64_t channels = dimOf(pSource, 1);
  const int64_t width = dimOf(pSource, 3);
  const int64_t c16 = ((channels + 15) / 16) * 16;
  PrecisionConverter converter(pContext, pSource.kind(), pDestination.kind());
  Task task = pContext.createRegisterTask();
  {
    std::unique_ptr<onnc::Tensor> view = viewOf(pSource, pSource.kind(), {1, 8 * width, 1, c16 / 8});
    EltwiseConfigurator config(pContext, task, 0);
    config.setRequantize(view.get(), &pDestination, 0);
    QELVRegisterTask& t = *task;
    // Either 0 or -1. 20 channels fill 3 groups of 8 but are written as 4, so the gap is 3 - 4 =
    // -1 and the next position starts one atom earlier; the unsigned cast carries this as a
    // wrapped value. 32 channels give 4 - 4 = 0.
    t.setReg504CBits3_29(static_cast<uint32_t>((channels + 7) / 8 - c16 / 8));
    t.setReg4010Bits29_3(static_cast<uint32_t>(converter.outputInfo.prec_code));
    t.setReg400CBits25_1(1);
    // Uses the output width, and needs the extents that setRequantize() has put into the task.
    t.setReg400CBits9_16(cubeAtoms(pContext, t, converter.outputInfo.bits));
    pRecord->regTasks.push_back(task);
  }
  // No gap means the number of 8-channel groups is even, and no surplus was read. Otherwise the
  // last 16-byte atom holds 8 valid bytes and 8 that came from beyond the position.
  if (task->getReg504CBits3_29() == 0)
    return;
  const uint32_t atoms = static_cast<uint32_t>(c16 / 16);
  pRecord->regTasks.push_back(makeClearPadTask(pContext, pDestination, atoms, width, 8));
}

// Converts a state tensor whose positions are padded to 8 channels on the output side, while the
// source is read in atoms of 16. No clear-pad pass is added.
void emitRnnStateConvertTask(QELVTargetContext& pContext,
                             const std::shared_ptr<QELVOperator>& pRecord, onnc::Tensor& pSource,
                             onnc::Tensor& pDestination) {
  const int64_t channels = dimOf(pSource, 1);
  const int64_t width = dimOf(pSource, 3);
  const int64_t c8 = ((channels + 7) / 8) * 8;
  const int64_t atoms = (c8 + 15) / 16;
  PrecisionConverter converter(pContext, pSource.kind(), pDestination.kind());
  Task task = pContext.createRegisterTask();
  std::unique_ptr<onnc::Tensor> view = viewOf(pSource, pSource.kind(), {1, 16 * width, 1, atoms});
  EltwiseConfigurator config(pContext, task, 0);
  config.setRequantize(view.get(), &pDestination, 0);
  QELVRegisterTask& t = *task;
  t.setReg4010Bits29_3(static_cast<uint32_t>(converter.outputInfo.prec_code));
  converter.applyToTask(task);
  // For 20 channels c8 is 24 and atoms is 2, so this field gets 2 and the next one 24 / 8 = 3.
  // Both are written after applyToTask(), so these values are the ones that remain.
  t.setReg4024Bits3_29(static_cast<uint32_t>(atoms));
  t.setReg40C0Bits3_29(static_cast<uint32_t>(c8 / 8));
  t.setReg400CBits25_1(1);
  t.setReg400CBits9_16(cubeAtoms(pContext, t, converter.outputInfo.bits));
  t.setReg5048Bits19_13(0);
  t.setReg504CBits3_29(0);
  pRecord->regTasks.push_back(task);
}

} // namespace v2
} // namespace qelv
