//===- LstmLayer.cpp - Lite LSTM and cxLSTM layers ---------------------------===//
//
// An LSTM runs on the Lite NPU as the LSTM walk of the shared recurrent
// template (recurrent::emitLstmLayer) on the Lite chain, each step's tasks
// rebound into the layer's compute zone (rows of bs bytes):
//
//   rows 0, 2, 4, 6     float16 gate sums of i, o, f, c (4: f (.) c_prev,
//                       6: i (.) c~)
//   rows 8 .. 15        float32 recurrent products, two rows a gate
//   rows 16 .. 19       the activated gates
//   row 21              the new cell state c = f (.) c_prev + i (.) c~
//   row 22              tanh(c), then h = o (.) tanh(c)
//   from 24             float32 input projections, S rows a gate
//
// The gate sums narrow their own results, so the walk's narrowing steps
// have no task on Lite.
//
//===----------------------------------------------------------------------===//
#include "RecurrentChain.h"

#include <qelv/emit/lite/EltwiseConfigurator.h>
#include <qelv/emit/lite/PrecisionConverter.h>

namespace qelv {
namespace lite {

namespace {

using recurrent::inputOf;
using recurrent::nameOf;
using recurrent::outputOf;

struct LstmPatch : recurrent::StepPatch<LstmPatch> {
  LstmPatch(QELVTargetContext& pContext, const OperatorRecord& pRecord,
            const onnc::ComputeOperator& pLayer, const onnc::ComputeOperator* pProxy,
            const RNNStepRecord& pStep, int32_t pFirst, int32_t pGate, const std::string& pName)
      : context(pContext), record(pRecord), layer(pLayer), proxy(pProxy), step(pStep),
        first(pFirst < 0 ? 0 : pFirst), gate(static_cast<uint32_t>(pGate)), name(pName) {}

  QELVTargetContext& context;
  const OperatorRecord& record;
  const onnc::ComputeOperator& layer;
  const onnc::ComputeOperator* proxy;
  const RNNStepRecord& step;
  int32_t first;
  uint32_t gate;
  const std::string& name;

  const std::string& in(unsigned pIndex) const { return nameOf(inputOf(proxy, pIndex)); }
  const std::string& out() const { return nameOf(outputOf(proxy, 0)); }
  static uint32_t up(uint32_t pValue, uint32_t pMultiple) {
    return pMultiple ? (pValue + pMultiple - 1) / pMultiple * pMultiple : pValue;
  }
  uint32_t A() const { return static_cast<uint32_t>(context.atom_bits); }
  uint32_t A16() const { return A() / 16; }
  uint32_t bytes() const { return static_cast<uint32_t>(step.precision.bytes > 0 ? step.precision.bytes : 2); }
  uint32_t bits() const { return 8 * bytes(); }
  uint32_t batch() const { return static_cast<uint32_t>(step.batch > 0 ? step.batch : 1); }
  uint32_t rowBytes() const { return static_cast<uint32_t>(step.zoneBytes); }
  uint32_t bs() const { return batch() * rowBytes(); }
  /// The channel atom and the hidden size rounded up to it, to the kernel
  /// atom and to the atom's float16 elements.
  uint32_t C() const { return bytes() == 4 ? A16() : A() / 8 / bytes(); }
  uint32_t H() const { return static_cast<uint32_t>(step.hiddenSize); }
  uint32_t hC() const { return up(H(), C()); }
  uint32_t hK() const { return up(H(), static_cast<uint32_t>(context.getAtomicK(static_cast<int>(bits())))); }
  uint32_t h16() const { return up(H(), A16()); }
  uint32_t T() const { return batch() * static_cast<uint32_t>(step.seqLength); }
  uint32_t S() const { return T() <= 1 ? T() : up(T(), static_cast<uint32_t>(context.surface_align)); }
  uint32_t Z() const { return static_cast<uint32_t>(getRnnZoneIndex(static_cast<int32_t>(gate), false, false)); }
  uint32_t ZR() const { return static_cast<uint32_t>(getRnnZoneIndex(static_cast<int32_t>(gate), true, false)); }
  uint32_t ZA() const { return static_cast<uint32_t>(getRnnZoneIndex(static_cast<int32_t>(gate), false, true)); }
  /// Position of the task among this call's tasks.
  uint32_t j(const RnnTask& pTask) const {
    for (size_t i = static_cast<size_t>(first); i < record->regTasks.size(); ++i)
      if (record->regTasks[i] == pTask)
        return static_cast<uint32_t>(i) - static_cast<uint32_t>(first);
    return 0;
  }
  /// Start of this gate's block of input projections.
  uint32_t projections() const { return (S() * Z() + 24 * batch()) * rowBytes(); }
  bool quantized() const { return step.quantized; }
  bool int8Layer() const { return step.quantized && bits() == 8; }
  /// A cxLSTM with its per-time-step operand (input 8).
  bool stepOperand() const { return step.hasDropout && onnc::cxLSTM::isKind(&layer); }
  /// Per-channel biases hold two words a channel.
  uint32_t m() const { return step.quantized && step.quantMethod == "channel" ? 2 : 1; }
  const std::string& zone() const {
    return nameOf(inputOf(&layer, static_cast<unsigned>(step.computeZoneInput)));
  }
  int32_t dataType() const {
    return !step.quantized ? onnc::Value::kFloat16 : bits() == 8 ? onnc::Value::kInt8 : onnc::Value::kInt16;
  }

  /// The products accumulate in 32 bits: int32 for an integer layer.
  void widen(QELVRegisterTask& t, const RnnTask& pTask, uint32_t* pBits = nullptr) const {
    PrecisionConverter converter(context, dataType(), step.quantized ? onnc::Value::kInt32 : onnc::Value::kFloat);
    t.setReg4010Bits29_3(static_cast<uint32_t>(converter.outputInfo.prec_code));
    converter.applyToTask(pTask);
    if (pBits)
      *pBits = static_cast<uint32_t>(converter.outputInfo.bits);
  }

  /// The operand the cxLSTM's per-time-step input streams into the task.
  void streamStepOperand(QELVRegisterTask& t, uint32_t pOffset) const {
    t.setReg4060Bits0_1(0);
    t.setReg4060Bits4_1(0);
    t.setReg4068Bits0_1(1);
    t.setReg5028Bits0_1(0);
    t.setReg5028Bits1_3(4);
    t.setReg5030Bits0_32(16 * hC() / A() - 1);
    t.setReg502CTensorAddress(nameOf(inputOf(&layer, 8)), pOffset, 0, 0, 0);
  }

  void inputProjection(QELVRegisterTask& t, const RnnTask& pTask) const {
    const uint32_t groups = up(static_cast<uint32_t>(step.alignedInputSize), C()) / C();
    const uint32_t M = groups * t.getReg1070Bits0_32();
    t.setReg1080Bits0_28(1);
    t.setReg107CBits0_28(groups);
    widen(t, pTask);
    uint32_t v = t.getReg4020Bits0_32();
    if (record->regTasks.size() - static_cast<size_t>(first) > 1) {
      // The proxy's tiles address float16 results: their offsets move to
      // the float32 layout.
      const bool timeSplit = static_cast<uint32_t>(step.seqLength) - 1 > t.getReg4034Bits0_13() ||
                             static_cast<uint32_t>(step.batchCount) - 1 > t.getReg4030Bits0_13();
      const bool channelSplit = H() > t.getReg1038Bits0_14();
      if (timeSplit && !channelSplit) {
        v = 2 * v;
      } else if (channelSplit && !timeSplit) {
        v = v * (32 / bits());
      } else if (C() * T() * bytes() > v) {
        v = 2 * v;
      } else {
        const uint32_t U = S() * C() * bytes();
        v = (v / U) * U * (32 / bits()) + (v % U) * 2;
      }
    }
    t.setReg4020TensorAddress(out(), projections() + v, 0, 0, 0);
    t.setReg1070TensorAddress(in(0), M, 0, 0, 0);
    t.setReg1110TensorAddress(in(1),
                              static_cast<uint32_t>(step.weightOffset) +
                                  gate * static_cast<uint32_t>(step.weightBytesPerGate) + t.getReg1110Bits0_32(),
                              0, 0, 0);
    t.setReg5020TensorAddress(in(2),
                              static_cast<uint32_t>(step.biasOffset) + 4 * m() * (quantized() ? hK() : H()) * gate +
                                  t.getReg5020Bits0_32(),
                              0, 0, 0);
  }

  /// The recurrent products and the projection of h.
  void recurrentProjection(QELVRegisterTask& t, const RnnTask& pTask) const {
    const bool projection = name == "fc_proj";
    if (!projection) {
      uint32_t wide = 32;
      widen(t, pTask, &wide);
      if (t.getReg400CBits25_1())
        t.setReg400CBits9_16((t.getReg403CBits0_13() + 1) * wide / A());
      // An integer layer's recurrent products add the recurrent half of
      // the bias.
      if (quantized())
        t.setReg5020TensorAddress(in(2),
                                  static_cast<uint32_t>(step.biasOffset + step.recurrentBiasDistance) +
                                      4 * m() * hK() * gate + t.getReg5020Bits0_32(),
                                  0, 0, 0);
    }
    // The four gates' recurrent weights keep banks of their own, the
    // projection's the banks behind them.
    const uint32_t wb = t.getReg1040Bits4_3();
    const uint32_t db = t.getReg1040Bits0_3();
    const uint32_t w = t.getReg1030Bits0_32();
    const uint32_t B = static_cast<uint32_t>(context.getCbufBankBytes());
    const uint32_t k = B ? up(w, B) / B : 0;
    const uint32_t p =
        B && step.hasProjection
            ? up(static_cast<uint32_t>(step.projectionSize) * static_cast<uint32_t>(step.hiddenBytes), B) / B
            : 0;
    if (B && 4 * k + p < wb) {
      const uint32_t before = projection ? 4 * k : gate * k;
      t.setReg1040Bits0_3(db + before);
      t.setReg1040Bits4_3(wb - before);
      t.setReg1040Bits13_1(step.stepIndex != 0 ? 1 : 0);
      t.setReg1040Bits12_1(!projection && gate != 0 ? 1 : 0);
    }
    if (stepOperand()) {
      recurrent::readOperandAsOutput(t);
      streamStepOperand(t, static_cast<uint32_t>(step.dropoutOffset));
    }
    t.setReg1080Bits0_28(1);
    t.setReg107CBits0_28(hC() / C());
    const uint32_t e = 2 * up(hK(), A16()) / A16() - 2;
    t.setReg4038Bits0_13(e);
    t.setReg4038Bits16_13(e);
    t.setReg4024Bits3_29(2);
    t.setReg40C0Bits3_29((t.getReg4050Bits2_3() + 1) * t.getReg4024Bits3_29());
    if (projection) {
      // h before the projection waits in row 23; the projected h is the
      // step's new hidden state in row 22 (rows of every batch item, as
      // prec_yh and cell_h write them and the recurrent products read them).
      // (A projection of our cxLSTM has no bias: nothing to point at.)
      if (quantized() && !in(2).empty())
        t.setReg5020TensorAddress(in(2), static_cast<uint32_t>(step.projectionBiasOffset) + t.getReg5020Bits0_32(),
                                  0, 0, 0);
      t.setReg1070TensorAddress(in(0), 23 * bs(), 0, 0, 0);
      t.setReg1110TensorAddress(in(1), static_cast<uint32_t>(step.projectionWeightOffset) + t.getReg1110Bits0_32(),
                                0, 0, 0);
      t.setReg4020TensorAddress(out(), 22 * bs() + t.getReg4020Bits0_32(), 0, 0, 0);
      return;
    }
    t.setReg1070TensorAddress(in(0),
                              static_cast<uint32_t>(step.prevHiddenOffset) + H() * t.getReg1070Bits0_32() / C(),
                              0, 0, 0);
    t.setReg1110TensorAddress(in(1),
                              static_cast<uint32_t>(step.recurrentWeightOffset) +
                                  gate * static_cast<uint32_t>(step.recurrentWeightBytesPerGate) +
                                  t.getReg1110Bits0_32(),
                              0, 0, 0);
    t.setReg4020TensorAddress(out(), ZR() * bs() + t.getReg4020Bits0_32() * (32 / bits()), 0, 0, 0);
  }

  void gateSum(QELVRegisterTask& t, const RnnTask& pTask) const {
    t.setReg5048Bits19_13(S() - 1);
    t.setReg504CBits3_29(S() - 1);
    PrecisionConverter narrow = quantized() ? PrecisionConverter(context, onnc::Value::kInt32, onnc::Value::kInt16)
                                            : PrecisionConverter(context, onnc::Value::kFloat16);
    const uint32_t code = static_cast<uint32_t>(narrow.inputInfo.prec_code);
    const uint32_t cls = static_cast<uint32_t>(narrow.inputInfo.stage_code);
    t.setReg5044Bits15_3(code);
    t.setReg5044Bits5_2(cls);
    t.setReg4010Bits26_3(code);
    t.setReg4010Bits0_2(cls);
    t.setReg4010Bits29_3(static_cast<uint32_t>(narrow.outputInfo.prec_code));
    t.setReg4070Bits0_1(1);
    t.setReg5034Bits0_1(1);
    t.setReg4060Bits0_1(1);
    t.setReg5028Bits0_1(1);
    t.setReg4040Bits0_1(0);
    t.setReg4040Bits1_1_lite(0);
    t.setReg4040Bits2_2(2);
    t.setReg4040Bits8_1(1);
    t.setReg501CBits0_1(0);
    t.setReg501CBits1_3(1);
    t.setReg5024Bits0_32((t.getReg403CBits0_13() + 1) * static_cast<uint32_t>(narrow.inputInfo.bits) / A() - 1);
    const uint32_t n = j(pTask);
    const uint32_t R = ZR() * bs() + 4 * n * hK();
    t.setReg5020TensorAddress(in(1), R, 0, 0, 0);
    keepOperandStrides(pTask);
    narrow.setSurfaceFactor(pTask);
    t.setReg5018TensorAddress(in(0),
                              projections() + 4 * A16() *
                                                  (static_cast<uint32_t>(step.timeIndex) * batch() + n),
                              0, 0, 0);
    t.setReg5038TensorAddress(in(1), R, 0, 0, 0);
    t.setReg4020TensorAddress(out(), Z() * bs() + 2 * n * h16(), 0, 0, 0);
    if (quantized())
      recurrent::setStepMultiplier(t, step.requantScales[0] / step.requantScales[1]);
  }

  /// The int8 layer's requantisations: h from row 20 into its row, the
  /// cell state from row 21 into Y_c.
  void precision(QELVRegisterTask& t, const RnnTask&) const {
    uint32_t from = 0;
    if (name == "prec_yh") {
      t.setReg4020TensorAddress(zone(), (step.hasProjection ? 23 : 22) * bs() + t.getReg4020Bits0_32(), 0, 0, 0);
      from = 20 * bs();
    } else if (name == "prec_yc") {
      t.setReg4020TensorAddress(nameOf(outputOf(&layer, 2)),
                                static_cast<uint32_t>(step.directionIndex) * batch() * H() * bytes() +
                                    t.getReg4020Bits0_32(),
                                0, 0, 0);
      from = 21 * bs();
    } else {
      return;
    }
    t.setReg5018TensorAddress(zone(), from + t.getReg5018Bits0_32(), 0, 0, 0);
    t.setReg5038TensorAddress(zone(), from + t.getReg5038Bits0_32(), 0, 0, 0);
  }

  void activation(QELVRegisterTask& t, const RnnTask&) const {
    if (name == "lut_ic")
      t.name = "_tanh";
    else if (name == "lut_ii")
      t.name = "_sigmoid";
    const bool cell = name == "lut_h";
    const uint32_t from = cell ? 21 : Z(), to = cell ? 22 : ZA();
    t.setReg5018TensorAddress(in(0), from * bs() + t.getReg5018Bits0_32(), 0, 0, 0);
    if (t.queryBlock6Enabled())
      t.setReg6070TensorAddress(out(), to * bs() + t.getReg6070Bits0_32(), 0, 0, 0);
    else
      t.setReg4020TensorAddress(out(), to * bs() + t.getReg4020Bits0_32(), 0, 0, 0);
  }

  void cell(QELVRegisterTask& t, const RnnTask& pTask) const {
    uint32_t a = 0, b = 0, o = Z() * bs();
    if (name == "cell_f") {
      a = static_cast<uint32_t>(step.prevCellOffset), b = 18 * bs(), o = 4 * bs();
    } else if (name == "cell_c") {
      a = 19 * bs(), b = 16 * bs(), o = 6 * bs();
    } else if (name == "cell_s") {
      a = 6 * bs(), b = 4 * bs(), o = 21 * bs();
    } else if (name == "cell_h") {
      a = 17 * bs(), b = 22 * bs(), o = (int8Layer() ? 20 : step.hasProjection ? 23 : 22) * bs();
    } else {
      return;
    }
    // The int8 initial cell state is read as int16.
    if (name == "cell_f" && step.stepIndex == 0 && int8Layer()) {
      PrecisionConverter widenCell(context, onnc::Value::kInt8, onnc::Value::kInt16);
      t.setReg4010Bits29_3(static_cast<uint32_t>(widenCell.outputInfo.prec_code));
      widenCell.applyToTask(pTask);
    }
    if (stepOperand())
      streamStepOperand(t, static_cast<uint32_t>(step.dropoutOffset) + t.getReg502CBits0_32());
    // The cell sum keeps the stages its Add programmed (the first operand
    // brought onto the working scale, f (.) c_prev added from the last
    // stage's stream, the conversion onto the cell's scale); only its rows
    // move.
    if (name == "cell_s") {
      recurrent::placeCellOperands(t, proxy, a, b, o, false);
      return;
    }
    // Unit 1 multiplies (or adds) the first operand by the one it reads
    // from memory; the element-wise unit passes it on.
    t.setReg4070Bits0_1(1);
    t.setReg4070Bits1_1(1);
    t.setReg4040Bits0_1(0);
    t.setReg4040Bits4_1_lite(0);
    t.setReg4048Bits0_1_lite(1);
    t.setReg5034Bits0_1(1);
    t.setReg501CBits0_1(0);
    t.setReg501CBits1_3(4);
    t.setReg5024Bits0_32(hC() * batch() * 16 / A() - 1);
    t.setReg4040Bits0_1(0);
    recurrent::placeCellOperands(t, proxy, a, b, o, quantized());
  }

  void copy(QELVRegisterTask& t, const RnnTask&) const {
    const std::string& zone = this->zone();
    const uint32_t dir = static_cast<uint32_t>(step.directionIndex);
    const bool clearPad = t.name == "_clrpad";
    if (name == "copy_o" || name == "copy_h") {
      const bool o = name == "copy_o";
      const std::string& target = nameOf(outputOf(&layer, o ? 0 : 1));
      const uint32_t at = o ? static_cast<uint32_t>(step.outputOffset)
                            : dir * batch() * static_cast<uint32_t>(step.projectionSize) * bytes();
      t.setReg4020TensorAddress(target, at + t.getReg4020Bits0_32(), 0, 0, 0);
      if (clearPad)
        t.setReg5018TensorAddress(target, at + t.getReg5018Bits0_32(), 0, 0, 0);
      else
        t.setReg5018TensorAddress(zone, 22 * bs() + t.getReg5018Bits0_32(), 0, 0, 0);
    } else if (name == "copy_c") {
      t.setReg5018TensorAddress(zone, 21 * bs() + t.getReg5018Bits0_32(), 0, 0, 0);
      t.setReg4020TensorAddress(nameOf(outputOf(&layer, 2)), batch() * dir * H() * bytes() + t.getReg4020Bits0_32(),
                                0, 0, 0);
      t.setReg403CBits16_13(t.getReg403CBits0_13());
    }
  }
};

class LstmHooks : public RecurrentChain {
public:
  using RecurrentChain::RecurrentChain;

  /// A gate sum of a batch is one task a batch item; the cell products
  /// take the batch's hidden vectors as one line.
  int32_t gateSumShape() const override { return kItems; }
  int32_t productShape() const override { return kLine; }
  bool streamsCellSumOperand() const override { return true; }

protected:
  void configureLstm(const onnc::ComputeOperator& pLayer, const onnc::ComputeOperator* pProxy,
                     const RNNStepRecord& pStep, int32_t pFirst, int32_t pGate, const std::string& pName) {
    rebindLstmSubTasks(context, record, pLayer, pProxy, pStep, map, pFirst, pGate, pName);
  }
};

} // namespace

int32_t rebindLstmSubTasks(QELVTargetContext& pContext, const OperatorRecord& pRecord,
                           const onnc::ComputeOperator& pLayer, const onnc::ComputeOperator* pProxy,
                           const RNNStepRecord& pStep, const RnnSubOpMap& pMap, int32_t pFirst,
                           int32_t pGate, const std::string& pName) {
  return recurrent::patchStepTasks(pRecord, pMap, pName, pFirst,
                                   LstmPatch(pContext, pRecord, pLayer, pProxy, pStep, pFirst, pGate, pName));
}

bool prepareLstm(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::LSTM& pOp) {
  return recurrent::emitLstmLayer<LstmHooks>(pContext, pRecord, pOp, "LSTM", false, true);
}

bool prepareCxLstm(QELVTargetContext& pContext, const OperatorRecord& pRecord, const onnc::cxLSTM& pOp) {
  return recurrent::emitLstmLayer<LstmHooks>(pContext, pRecord, pOp, "cxLSTM", true, true);
}

} // namespace lite
} // namespace qelv
