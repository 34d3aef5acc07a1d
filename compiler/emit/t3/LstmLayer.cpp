//===- LstmLayer.cpp - T3 LSTM and cxLSTM layers --------------------------===//
//
// An LSTM runs on the T3 NPU as the LSTM chain of the emission support
// (qelv/emit/RecurrentLayer.h) on the T3 emitters: the projections are T3
// convolutions, the gate sums and products element-wise Add and Mul tasks,
// the gates Sigmoid and Tanh table passes, the copies requantising copies
// with their pad clearing. Right after each step's emitter, the step patch
// below moves the step's tasks to their rows of the compute zone (row n at
// n x batch x row bytes; gate g's rows 2g, 8 + 2g and 16 + g; the cell at
// 21, the hidden state at 22, the input projections of the whole sequence
// from row 24, lines(batch x steps) x 2g rows further for gate g), the time
// step's slice of those projections, the direction's part of the weights
// or the step's slice of an output, and sets the fields that chain the
// steps (CBUF bank split and reuse of the recurrent weights, precision of
// the projection outputs, the gate sums' fixed mode).
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/t3/T3Elementwise.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/RecurrentLayer.h>
#include <qelv/emit/t3/PrecisionConverter.h>

#include <cmath>

namespace qelv {
namespace t3 {

namespace {

using recurrent::inputOf;
using recurrent::nameOf;
using recurrent::outputOf;

uint32_t ceilDiv(uint32_t pValue, uint32_t pBy) { return pBy ? (pValue + pBy - 1) / pBy : 0; }

/// The re-addressing of one step's tasks (see the file comment).
struct LstmPatch : recurrent::StepPatch<LstmPatch> {
  LstmPatch(QELVTargetContext& pContext, const onnc::ComputeOperator& pLayer, const onnc::ComputeOperator* pProxy,
            const RNNStepRecord& pStep, int32_t pGate, const std::string& pName, int32_t pGroupSize)
      : context(pContext), layer(pLayer), proxy(pProxy), step(pStep), gate(static_cast<uint32_t>(pGate)),
        stepName(pName), groupSize(pGroupSize) {}

  QELVTargetContext& context;
  const onnc::ComputeOperator& layer;
  const onnc::ComputeOperator* proxy;
  const RNNStepRecord& step;
  uint32_t gate;
  const std::string& stepName;
  int32_t groupSize;

  uint32_t B() const { return static_cast<uint32_t>(step.batch); }
  uint32_t H() const { return static_cast<uint32_t>(step.hiddenSize); }
  uint32_t elementBytes() const { return static_cast<uint32_t>(step.precision.bytes > 0 ? step.precision.bytes : 2); }
  uint32_t bits() const { return static_cast<uint32_t>(step.precision.bits > 0 ? step.precision.bits : 16); }
  /// fp16 elements of one atom, and elements of the layer's type.
  uint32_t a8() const { return static_cast<uint32_t>(context.atom_bits / 16); }
  uint32_t A() const { return static_cast<uint32_t>(context.atom_bits / 8) / elementBytes(); }
  uint32_t lines(int64_t pRows) const { return recurrent::alignedRows(context, pRows); }
  uint32_t sequenceLines() const { return lines(static_cast<int64_t>(step.batch) * step.seqLength); }
  /// Byte offset of zone row n.
  uint32_t row(uint32_t pRow) const { return pRow * B() * static_cast<uint32_t>(step.zoneBytes); }
  uint32_t biasWords() const { return step.quantized && step.quantMethod == "channel" ? 2 : 1; }
  uint32_t alignedHidden() const {
    if (!step.quantized)
      return H();
    const uint32_t k = static_cast<uint32_t>(context.getAtomicK(static_cast<int>(bits())));
    return k ? ceilDiv(H(), k) * k : H();
  }
  const onnc::Tensor* zone() const { return inputOf(&layer, static_cast<unsigned>(step.computeZoneInput)); }

  /// The projection's output in the accumulator kind: int32 for a
  /// quantised layer, else float32.
  void widenOutput(QELVRegisterTask& t, const Task& pTask) const {
    const int from = step.quantized ? (bits() == 8 ? onnc::Value::kInt8 : onnc::Value::kInt16) : onnc::Value::kFloat16;
    const int to = step.quantized ? onnc::Value::kInt32 : onnc::Value::kFloat;
    PrecisionConverter converter(context, from, to);
    t.setReg4010Bits29_3(static_cast<uint32_t>(converter.outPrecision.prec_code));
    t.setReg4010Bits22_3(static_cast<uint32_t>(context.getPrecisionClass(converter.outPrecision)));
    converter.applyToTask(pTask, 3);
  }

  void inputProjection(QELVRegisterTask& t, const Task& pTask) const;
  void recurrentProjection(QELVRegisterTask& t, const Task& pTask) const;
  void gateSum(QELVRegisterTask& t, const Task& pTask) const;
  void precision(QELVRegisterTask& t, const Task& pTask) const;
  void activation(QELVRegisterTask& t, const Task& pTask) const;
  void cell(QELVRegisterTask& t, const Task& pTask) const;
  void copy(QELVRegisterTask& t, const Task& pTask) const;
};

void LstmPatch::inputProjection(QELVRegisterTask& t, const Task& pTask) const {
  const uint32_t n = ceilDiv(static_cast<uint32_t>(step.alignedInputSize), A());
  const uint32_t in = n * t.getReg1070Bits0_32();
  t.setReg100CBits29_1(1);
  t.setReg1080Bits0_28(1);
  t.setReg107CBits0_28(n);
  widenOutput(t, pTask);

  // A convolution split into tiles: the tile's output offset was counted in
  // the layer's elements over its own plane.
  uint32_t out = t.getReg4020Bits0_32();
  if (groupSize > 1) {
    const uint32_t ch = t.getReg1038Bits0_14(), w = t.getReg4034Bits0_13(), h = t.getReg4030Bits0_13();
    const uint32_t f = 32 / bits();
    const uint32_t T = static_cast<uint32_t>(step.seqLength);
    auto planeRule = [&] {
      if (out >= A() * B() * T * elementBytes()) {
        const uint32_t P = sequenceLines() * A() * elementBytes();
        out = (out / P) * P * f + out % P;
      }
    };
    if (w + 1 < T || h + 1 < B()) {
      if (ch < H())
        planeRule();
    } else if (ch < H()) {
      out *= f;
    } else {
      planeRule();
    }
  }
  t.setReg4020TensorAddress(nameOf(outputOf(proxy, 0)),
                            (sequenceLines() * 2 * gate + 24 * B()) * static_cast<uint32_t>(step.zoneBytes) + out, 0,
                            0, 0);
  t.setReg1070TensorAddress(nameOf(inputOf(proxy, 0)), in, 0, 0, 0);
  t.setReg1110TensorAddress(nameOf(inputOf(proxy, 1)),
                            static_cast<uint32_t>(step.weightOffset) +
                                static_cast<uint32_t>(step.weightBytesPerGate) * gate + t.getReg1110Bits0_32(),
                            0, 0, 0);
  t.setReg5020TensorAddress(nameOf(inputOf(proxy, 2)),
                            static_cast<uint32_t>(step.biasOffset) + biasWords() * alignedHidden() * gate * 4 +
                                t.getReg5020Bits0_32(),
                            0, 0, 0);
}

void LstmPatch::recurrentProjection(QELVRegisterTask& t, const Task& pTask) const {
  // The four gates' products accumulate in 32 bits (what the gate sums
  // read), a projecting layer's too; the projection keeps its own output.
  const bool projection = stepName == "fc_proj";
  if (!projection) {
    widenOutput(t, pTask);
    if (t.getReg400CBits25_1() != 0)
      t.setReg400CBits9_16(((t.getReg403CBits0_13() + 1) * 32) / static_cast<uint32_t>(context.atom_bits));
    if (step.quantized)
      t.setReg5020TensorAddress(nameOf(inputOf(proxy, 2)),
                                static_cast<uint32_t>(step.biasOffset) +
                                    static_cast<uint32_t>(step.recurrentBiasDistance) +
                                    biasWords() * alignedHidden() * gate * 4 + t.getReg5020Bits0_32(),
                                0, 0, 0);
  }

  // The four gates' recurrent weights (and the projection's) stay side by
  // side in the convolution buffer; every step after the first reuses them.
  const uint32_t bank = static_cast<uint32_t>(context.getCbufBankBytes());
  const uint32_t nb = ceilDiv(t.getReg1030Bits0_32(), bank);
  const uint32_t pb =
      step.hasProjection ? ceilDiv(static_cast<uint32_t>(step.projectionSize * step.hiddenBytes), bank) : 0;
  const uint32_t d = t.getReg1040Bits0_3(), w = t.getReg1040Bits4_3();
  if (pb + 4 * nb < w) {
    const uint32_t skip = projection ? 4 * nb : nb * gate;
    t.setReg1040Bits0_3(skip + d);
    t.setReg1040Bits4_3(w - skip);
    t.setReg1040Bits13_1(step.stepIndex != 0 ? 1 : 0);
    t.setReg1040Bits12_1(!projection && gate != 0 ? 1 : 0);
  }

  t.setReg100CBits29_1(1);
  t.setReg1080Bits0_28(1);
  t.setReg107CBits0_28(ceilDiv(H(), A()));

  const uint32_t out = t.getReg4020Bits0_32();
  if (projection) {
    t.setReg1070TensorAddress(nameOf(inputOf(proxy, 0)), row(23), 0, 0, 0);
    t.setReg1110TensorAddress(nameOf(inputOf(proxy, 1)),
                              static_cast<uint32_t>(step.projectionWeightOffset) + t.getReg1110Bits0_32(), 0, 0, 0);
    t.setReg4020TensorAddress(nameOf(outputOf(proxy, 0)), out + row(22), 0, 0, 0);
    return;
  }
  const uint32_t v = H() * t.getReg1070Bits0_32();
  t.setReg1070TensorAddress(nameOf(inputOf(proxy, 0)), static_cast<uint32_t>(step.prevHiddenOffset) + v / a8(), 0,
                            0, 0);
  t.setReg1110TensorAddress(nameOf(inputOf(proxy, 1)),
                            static_cast<uint32_t>(step.recurrentWeightOffset) +
                                static_cast<uint32_t>(step.recurrentWeightBytesPerGate) * gate + t.getReg1110Bits0_32(),
                            0, 0, 0);
  t.setReg4020TensorAddress(nameOf(outputOf(proxy, 0)), out + row(8 + 2 * gate), 0, 0, 0);
}

void LstmPatch::gateSum(QELVRegisterTask& t, const Task&) const {
  const uint32_t o = row(8 + 2 * gate);
  const uint32_t L = sequenceLines();
  t.setReg504CBits3_29(L - B());
  const int kind = step.quantized ? onnc::Value::kInt32 : onnc::Value::kFloat;
  PrecisionConverter same(context, kind, kind);
  const uint32_t k = static_cast<uint32_t>(std::trunc(std::log2(static_cast<double>(same.inPrecision.bits)) - 2.0));
  t.setReg5044Bits15_3(static_cast<uint32_t>(same.inPrecision.prec_code));
  t.setReg5044Bits5_2(static_cast<uint32_t>(same.inPrecision.stage_code));
  t.setReg4010Bits26_3(static_cast<uint32_t>(same.inPrecision.prec_code));
  t.setReg4010Bits0_2(static_cast<uint32_t>(same.inPrecision.stage_code));
  t.setReg4010Bits29_3(static_cast<uint32_t>(same.outPrecision.prec_code));
  t.setReg4010Bits22_3(static_cast<uint32_t>(context.getPrecisionClass(same.outPrecision)));
  t.setReg4040Bits0_1(1);
  t.setReg4060Bits0_1(1);
  t.setReg4070Bits0_1(0);
  t.setReg4070Bits1_1(0);
  t.setReg4070Bits2_1(0);
  t.setReg4070Bits24_1(0);
  t.setReg4070Bits15_1(1);
  t.setReg4070Bits3_2(2);
  t.setReg4070Bits28_2(1);
  t.setReg501CBits1_3(0);
  t.setReg5028Bits1_3(0);
  t.setReg5034Bits0_1(0);
  t.setReg5040Bits3_29(B());
  t.setReg5034Bits30_2(1);
  // 0x4070 holds the low bit of the width code (one bit on T3), 0x5034 all of it.
  t.setReg4070Bits22_2(k & 1u);
  t.setReg5034Bits2_1(k);
  t.setReg4070Bits8_1(1);

  t.setReg4020TensorAddress(nameOf(outputOf(proxy, 0)), t.getReg4020Bits0_32() + o, 0, 0, 0);
  // The B lines of time t inside the gate's block of input projections.
  t.setReg5018TensorAddress(nameOf(inputOf(proxy, 0)),
                            static_cast<uint32_t>(step.timeIndex) * B() * 2 * a8() +
                                static_cast<uint32_t>(step.zoneBytes) * (24 * B() + L * 2 * gate) +
                                t.getReg5018Bits0_32(),
                            0, 0, 0);
  t.setReg5038TensorAddress(nameOf(inputOf(proxy, 1)), o + t.getReg5038Bits0_32(), 0, 0, 0);
  if (step.quantized)
    recurrent::setStepMultiplier(t, step.requantScales[0] / step.requantScales[1]);
}

void LstmPatch::precision(QELVRegisterTask& t, const Task&) const {
  const onnc::Tensor* source = zone();
  uint32_t i = 0, o = 0;
  if (stepName == "prec_yh") {
    o = row(step.hasProjection ? 23 : 22);
    i = t.name == "_clrpad" ? o : row(20);
  } else if (stepName == "prec_xc") {
    i = static_cast<uint32_t>(step.prevCellOffset);
    o = row(21);
    source = inputOf(&layer, 6);
  } else if (stepName == "prec_yc") {
    // The cell of row 21 into this direction's Y_c; the pad clearing
    // rewrites Y_c in place.
    const onnc::Tensor* cell = outputOf(&layer, 2);
    o = static_cast<uint32_t>(step.directionIndex) * B() * H() * elementBytes();
    i = t.name == "_clrpad" ? o : row(21);
    if (t.name == "_clrpad")
      source = cell;
    t.setReg5018TensorAddress(nameOf(source), t.getReg5018Bits0_32() + i, 0, 0, 0);
    t.setReg5038TensorAddress(nameOf(source), t.getReg5038Bits0_32() + i, 0, 0, 0);
    t.setReg4020TensorAddress(nameOf(cell), t.getReg4020Bits0_32() + o, 0, 0, 0);
    return;
  } else {
    i = row(8 + 2 * gate);
    o = row(2 * gate);
  }
  t.setReg5018TensorAddress(nameOf(source), t.getReg5018Bits0_32() + i, 0, 0, 0);
  t.setReg5038TensorAddress(nameOf(source), t.getReg5038Bits0_32() + i, 0, 0, 0);
  t.setReg4020TensorAddress(nameOf(zone()), t.getReg4020Bits0_32() + o, 0, 0, 0);
}

void LstmPatch::activation(QELVRegisterTask& t, const Task&) const {
  if (stepName == "lut_ic")
    t.name = "_tanh";
  else if (stepName == "lut_ii")
    t.name = "_sigmoid";
  uint32_t i = row(21), o = row(22);
  if (stepName != "lut_h") {
    i = row(2 * gate);
    o = row(16 + gate);
    // One hidden vector a line: the pass reads the gate's atoms of every
    // batch line one after the other.
    t.setReg405CBits16_13(t.getReg4030Bits0_13());
    t.setReg405CBits0_13(t.getReg4034Bits0_13());
    const uint32_t c = ceilDiv(H(), a8()) - 1;
    t.setReg4038Bits0_13(c);
    t.setReg4038Bits16_13(c);
    t.setReg4024Bits3_29(1);
    t.setReg40C0Bits3_29(t.getReg4024Bits3_29() * (t.getReg4050Bits2_3() + 1));
  }
  t.setReg5018TensorAddress(nameOf(inputOf(proxy, 0)), i + t.getReg5018Bits0_32(), 0, 0, 0);
  if (t.queryBlock6Enabled())
    t.setReg6070TensorAddress(nameOf(outputOf(proxy, 0)), o + t.getReg6070Bits0_32(), 0, 0, 0);
  else
    t.setReg4020TensorAddress(nameOf(outputOf(proxy, 0)), o + t.getReg4020Bits0_32(), 0, 0, 0);
}

void LstmPatch::cell(QELVRegisterTask& t, const Task&) const {
  const bool int8Layer = step.quantized && bits() == 8;
  uint32_t a = 0, b = 0, o = row(2 * gate);
  bool requantise = false;
  if (stepName == "cell_f") {
    a = int8Layer ? row(21) : static_cast<uint32_t>(step.prevCellOffset);
    b = row(18);
    requantise = true;
  } else if (stepName == "cell_c") {
    a = row(19);
    b = row(16);
    requantise = true;
  } else if (stepName == "cell_s") {
    // f (.) c_prev is the first operand, i (.) c~ the stream the last
    // stage adds; the stages the Add programmed stay.
    a = o;
    b = row(4);
    o = row(21);
  } else if (stepName == "cell_h") {
    a = row(17);
    b = row(22);
    o = row(int8Layer ? 20 : step.hasProjection ? 23 : 22);
    requantise = true;
  } else {
    return;
  }
  recurrent::placeCellOperands(t, proxy, a, b, o, step.quantized && requantise);
}

void LstmPatch::copy(QELVRegisterTask& t, const Task&) const {
  const bool clearPad = t.name == "_clrpad";
  const onnc::Tensor* source = zone();
  if (stepName == "copy_o" || stepName == "copy_h") {
    const bool hidden = stepName == "copy_h";
    const onnc::Tensor* destination = outputOf(&layer, hidden ? 1 : 0);
    const uint32_t to = hidden ? static_cast<uint32_t>(step.directionIndex) * B() *
                                     static_cast<uint32_t>(step.projectionSize > 0 ? step.projectionSize
                                                                                   : step.hiddenSize) *
                                     elementBytes()
                               : static_cast<uint32_t>(step.outputOffset);
    // The pad clearing rewrites the copy's own result in place.
    const uint32_t from = clearPad ? to : row(22);
    if (clearPad)
      source = destination;
    t.setReg5018TensorAddress(nameOf(source), from + t.getReg5018Bits0_32(), 0, 0, 0);
    t.setReg4020TensorAddress(nameOf(destination), to + t.getReg4020Bits0_32(), 0, 0, 0);
  } else if (stepName == "copy_c") {
    t.setReg5018TensorAddress(nameOf(source), row(21) + t.getReg5018Bits0_32(), 0, 0, 0);
    t.setReg4020TensorAddress(nameOf(outputOf(&layer, 2)),
                              static_cast<uint32_t>(step.directionIndex) * B() * H() * elementBytes() +
                                  t.getReg4020Bits0_32(),
                              0, 0, 0);
    t.setReg403CBits16_13(t.getReg403CBits0_13());
  }
}

/// The step patch of the tasks [pFirst, end) of the record.
int32_t patchLstmGroup(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                       const onnc::ComputeOperator& pLayer, const onnc::ComputeOperator* pProxy,
                       const RNNStepRecord& pStep, const RnnSubOpMap& pMap, int32_t pFirst, int32_t pGate,
                       const std::string& pName) {
  const int32_t group = static_cast<int32_t>(pRecord->regTasks.size()) - (pFirst < 0 ? 0 : pFirst);
  return recurrent::patchStepTasks(pRecord, pMap, pName, pFirst,
                                   LstmPatch(pContext, pLayer, pProxy, pStep, pGate, pName, group));
}

/// The T3 emitters behind the LSTM chain's steps. An emitter's refusal
/// drops what it appended: the step then holds no task and the layer stays
/// on the CPU.
class Chain : public recurrent::Chain {
public:
  using recurrent::Chain::Chain;
  /// The cell sum adds i (.) c~ from the last stage's stream, as the
  /// element-wise Add of two activations does.
  bool streamsCellSumOperand() const override { return true; }

protected:
  void configureLstm(const onnc::LSTM& pLayer, const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep,
                     int32_t pFirst, int32_t pGate, const std::string& pName) {
    patchLstmGroup(context, record, pLayer, pProxy, pStep, map, pFirst, pGate, pName);
  }
  void configureLstm(const onnc::cxLSTM& pLayer, const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep,
                     int32_t pFirst, int32_t pGate, const std::string& pName) {
    patchLstmGroup(context, record, pLayer, pProxy, pStep, map, pFirst, pGate, pName);
  }

  void emitProjection(const onnc::Conv& pConv) override {
    guarded([&] { emitConv(context, record, pConv, nullptr, nullptr, true, false); });
  }
  void emitSum(const onnc::Add& pAdd, const Region& pRegion) override {
    guarded([&] { emitAdd(context, record, pAdd, nullptr, 0, false, pRegion, false); });
  }
  void emitProduct(const onnc::Mul& pMul, const Region& pRegion) override {
    guarded([&] { emitMul(context, record, pMul, nullptr, 0, false, pRegion, false); });
  }
  /// float32 gate sums to float16, or an integer layer's int32 sums to its
  /// int16 gates.
  void emitNarrowing(onnc::Tensor& pFrom, onnc::Tensor& pTo, int32_t pElements) override {
    PrecisionConverter narrow(context, pFrom.kind(), pTo.kind());
    narrow.emitTransformTask(record, newTask(context), &pFrom, &pTo, true, 0, 0, 0, pElements);
  }
  /// An int8 layer's int16 hidden state (or final cell) into int8: one
  /// conversion of the whole vector, whatever the chunk.
  void emitRequantize(onnc::Tensor& pFrom, onnc::Tensor& pTo, int32_t) override {
    emitRecurrentNarrowing(context, record, pFrom, pTo);
  }
  /// An int8 layer's initial cell state into the int16 cell of row 21.
  void emitWidening(onnc::Tensor& pFrom, onnc::Tensor& pTo) override {
    emitRecurrentWidening(context, record, pFrom, pTo);
  }
  void emitTable(const onnc::Sigmoid& pOp, const QELVLut& pTable) override { emitTableOf(pOp, pTable); }
  void emitTable(const onnc::Tanh& pOp, const QELVLut& pTable) override { emitTableOf(pOp, pTable); }
  void emitCopy(onnc::Tensor& pSource, onnc::Tensor& pDestination, int32_t pChannels) override {
    emitClearPadTask(context, record, pSource, pDestination, pChannels);
  }

private:
  void emitTableOf(const onnc::ComputeOperator& pOp, const QELVLut& pTable) {
    guarded([&] { emitLutActivation(context, record, *inputOf(&pOp, 0), *outputOf(&pOp, 0), pTable); });
  }
  template <typename Emit>
  void guarded(Emit pEmit) {
    const size_t before = record->regTasks.size();
    try {
      pEmit();
    } catch (const Refusal& e) {
      QELV_LOG_W("%s[%s]: a step was refused: %s.", op.getTypeName().str().c_str(), qelv::quoted(op.getInstanceName()).c_str(),
                 e.what());
      record->regTasks.resize(before);
    }
  }
};

} // namespace

bool prepareLstm(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::LSTM& pOp) {
  return recurrent::emitLstmLayer<Chain>(pContext, pRecord, pOp, "LSTM", false, true);
}

bool prepareCxLstm(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::cxLSTM& pOp) {
  return recurrent::emitLstmLayer<Chain>(pContext, pRecord, pOp, "cxLSTM", true, true);
}

int32_t adjustLstmStepTasks(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::LSTM& pOp,
                            const onnc::ComputeOperator* pProxy, const RNNStepRecord& pStep, const RnnSubOpMap& pMap,
                            int32_t pFirstTask, int32_t pGate, const std::string& pStepName) {
  const int32_t count = patchLstmGroup(pContext, pRecord, pOp, pProxy, pStep, pMap, pFirstTask, pGate, pStepName);
  recurrent::nameStepTasks(pRecord, pStep, pFirstTask, pStepName);
  return count;
}

} // namespace t3
} // namespace qelv
