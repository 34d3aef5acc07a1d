//===- V2LstmStepsTest.cpp - LSTM time steps and clear-pad copies ---------===//
#include <qelv/emit/v2/RecurrentSteps.h>
#include <qelv/emit/v2/V2Emitters.h>

#include "EmitTesting.h"
#include "V2TestSupport.h"

#include <qelv/QELVOperator.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/SubGraph.h>

#include <gtest/gtest.h>

using namespace qelv;
using namespace qelv::v2;
using namespace qelv::v2test;
using onnc::Value;

namespace {

typedef std::pair<std::string, int32_t> Patch;

// Tests the patching of single steps without emitting a whole layer: a test appends blank tasks,
// sets the few registers that matter, and has `configureLstmStepTasks` rewrite them for a named
// step.
struct LstmStepsTest : public ::testing::Test {
  std::unique_ptr<QELVTargetContext> ctx = makeV2Context();
  std::shared_ptr<QELVOperator> record = std::make_shared<QELVOperator>();
  qelv::testing::Graph g;
  onnc::Tensor* x = g.input("X", Value::kFloat16, {3, 1, 24});
  onnc::Tensor* w = g.weight("W", Value::kFloat16, {1, 80, 24});
  onnc::Tensor* r = g.weight("R", Value::kFloat16, {1, 80, 20});
  onnc::Tensor* b = g.weight("B", Value::kFloat, {1, 160});
  onnc::Tensor* lens = g.weight("lens", Value::kInt32, {1});
  onnc::Tensor* h0 = g.weight("h0", Value::kFloat16, {1, 1, 20});
  onnc::Tensor* c0 = g.weight("c0", Value::kFloat16, {1, 1, 20});
  onnc::Tensor* peephole = g.weight("P", Value::kFloat16, {0});
  onnc::Tensor* zone = g.tensor("zone", Value::kFloat16, {1, 1, 4096});
  onnc::Tensor* y = g.tensor("Y", Value::kFloat16, {3, 1, 1, 20});
  onnc::Tensor* yh = g.tensor("Y_h", Value::kFloat16, {1, 1, 20});
  onnc::Tensor* yc = g.tensor("Y_c", Value::kFloat16, {1, 1, 20});
  // Members are initialised in the order of their declaration, so the graph and the tensors have
  // to stay above the operator that takes them as inputs.
  onnc::LSTM* lstm = g.op<onnc::LSTM>({x, w, r, b, lens, h0, c0, peephole, zone}, {y, yh, yc});
  SubGraphManager::OpMap map = fetchRnnMap(SubGraphManager::kLstm);
  RNNStepRecord step;

  // The offsets differ from one another, so the address in a patch tells which of them was added.
  // They are not derived from the tensor shapes: a gate has 200 bytes here, although 20 x 20
  // float16 weights would take 800.
  LstmStepsTest() {
    step.batch = 1;
    step.zoneBytes = 64;
    step.seqLength = 3;
    step.hiddenSize = 20;
    step.hiddenBytes = 40;
    step.alignedInputSize = 24;
    step.computeZoneInput = 8;
    step.precision = ctx->getPrecisionInfo(Value::kFloat16);
    step.recurrentWeightOffset = 2000;
    step.recurrentWeightBytesPerGate = 200;
    step.prevCellOffset = 96;
    step.prevHiddenOffset = 48;
    step.outputOffset = 480;
  }

  std::shared_ptr<QELVRegisterTask> add(const std::string& pName = "") {
    auto t = ctx->createRegisterTask();
    t->name = pName;
    record->regTasks.push_back(t);
    return t;
  }

  // Configures the last task of the record alone, as `first` is its index; a step of two tasks has
  // to call `configureLstmStepTasks` directly. This method hides the free function of the same
  // name, so the tests write `v2test::patch` to read an address.
  int32_t patch(const onnc::ComputeOperator* pProxy, int32_t pGate, const std::string& pName) {
    const int32_t first = static_cast<int32_t>(record->regTasks.size()) - 1;
    return configureLstmStepTasks(*ctx, record, *lstm, pProxy, step, map, first, pGate, pName);
  }
};

TEST_F(LstmStepsTest, StepNames) {
  // One Sigmoid serves as the proxy for all four names, so the _tanh ending of `lut_ic` comes from
  // the step name and not from the operator. The output and forget gates keep the task's own
  // suffix.
  onnc::Sigmoid* sig = g.op<onnc::Sigmoid>({zone}, {zone});
  step.stepIndex = 3;
  const std::pair<const char*, const char*> cases[] = {
      {"lut_ic", "_seq3_lut_ic_tanh"},
      {"lut_ii", "_seq3_lut_ii_sigmoid"},
      {"lut_io", "_seq3_lut_io_lut"},
      {"lut_if", "_seq3_lut_if_lut"},
  };
  for (const auto& c : cases) {
    auto t = add("_lut");
    // The returned index is one past the last configured task, here the size of the record.
    EXPECT_EQ(static_cast<int32_t>(record->regTasks.size()), patch(sig, 0, c.first));
    EXPECT_EQ(c.second, t->name);
  }
  step.stepIndex = 0;
  auto pad = add("_clrpad");
  // Copy steps have no proxy operator and pass null. The step name goes in front of the suffix the
  // task already had.
  patch(nullptr, 2, "copy_h");
  EXPECT_EQ("_seq0_copy_h_clrpad", pad->name);
}

TEST_F(LstmStepsTest, RecurrentProjectionKeepsWeightsAfterTheFirstStep) {
  onnc::Conv* conv = g.op<onnc::Conv>({zone, r, b}, {g.tensor("sum", Value::kFloat, {1})});
  struct Case {
    int32_t gate, stepIndex;
    uint32_t banks, bytes, data, weight, bit13, bit12;
  };
  // 40000 bytes: b = 2 banks; 4 x 2 < 9 keeps the four gates side by side.
  const Case cases[] = {
      {0, 0, 9, 40000, 1, 9, 0, 0},
      {2, 0, 9, 40000, 5, 5, 0, 1},
      {1, 4, 9, 40000, 3, 7, 1, 1},
      {1, 4, 8, 40000, 1, 8, 0, 0}, // 4 x 2 >= 8: untouched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.gate << " " << c.stepIndex << " " << c.banks);
    step.stepIndex = c.stepIndex;
    auto t = add();
    t->setReg1040Bits0_3(1);
    t->setReg1040Bits4_3(c.banks);
    t->setReg1030Bits0_32(c.bytes);
    // The task's own offset is rescaled from an atom of 8 elements to the hidden size: 16 x 20 / 8
    // = 40. Added to the previous hidden offset of 48 it gives 88.
    t->setReg1070TensorAddress("in", 16, 0, 0, 0);
    patch(conv, c.gate, "fc_ri");
    EXPECT_EQ(c.data, field(*t, 0x1040, 0, 4));
    EXPECT_EQ(c.weight, field(*t, 0x1040, 4, 4));
    EXPECT_EQ(c.bit13, field(*t, 0x1040, 13, 1));
    EXPECT_EQ(c.bit12, field(*t, 0x1040, 12, 1));
    EXPECT_EQ(5u, field(*t, 0x4010, 29, 3));
    EXPECT_EQ(1u, field(*t, 0x100C, 29, 1));
    EXPECT_EQ(3u, field(*t, 0x107C, 0, 28)); // 20 elements in atoms of 8
    EXPECT_EQ(Patch("zone", 48 + 20 * 16 / 8), v2test::patch(*t, 0x1070));
    EXPECT_EQ(Patch("R", 2000 + 200 * c.gate), v2test::patch(*t, 0x1110));
    // Each gate's sum takes two zones from zone 8 on, so gate 2 writes to zone 12, at byte 768.
    EXPECT_EQ(Patch("sum", (8 + 2 * c.gate) * 64), v2test::patch(*t, 0x4020));
  }
}

TEST_F(LstmStepsTest, GateSumRowsOfTheInputProjections) {
  onnc::Add* sum = g.op<onnc::Add>({zone, zone}, {g.tensor("sum", Value::kFloat, {1})});
  struct Case {
    int32_t seqLength, timeIndex;
    uint32_t rows; // rows of one gate's block
  };
  // The rows of a block are rounded up to a multiple of 4, except that a single time step stays at
  // 1: 3 and 4 steps take 4 rows, 5 steps take 8.
  const Case cases[] = {{1, 0, 1}, {3, 2, 4}, {4, 1, 4}, {5, 4, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seqLength);
    step.seqLength = c.seqLength;
    step.timeIndex = c.timeIndex;
    auto t = add();
    t->setReg5018TensorAddress("a", 4, 0, 0, 0);
    patch(sum, 1, "add_io");
    EXPECT_EQ(c.rows - 1, field(*t, 0x504C, 4, 28));
    // The input projections start at zone 24, each gate's block takes two zones per row, and a
    // time step moves on by 16 bytes. With 3 steps, gate 1 at time 2 reads at (24 + 8) x 64 + 32 +
    // 4 = 2084, the final 4 being the offset the task already had.
    EXPECT_EQ(Patch("zone", (24 + c.rows * 2) * 64 + c.timeIndex * 16 + 4), v2test::patch(*t, 0x5018));
    // The other operand is the recurrent sum of gate 1, in zone 8 + 2 x 1 = 10. The result goes
    // back to the same zone, so the addition works in place.
    EXPECT_EQ(Patch("zone", 10 * 64), v2test::patch(*t, 0x5038));
    EXPECT_EQ(Patch("sum", 10 * 64), v2test::patch(*t, 0x4020));
    EXPECT_EQ(5u, field(*t, 0x4010, 26, 3));
    EXPECT_EQ(5u, field(*t, 0x4010, 29, 3));
    EXPECT_EQ(5u, field(*t, 0x5044, 15, 3));
    EXPECT_EQ(1u, field(*t, 0x5040, 4, 28));
    EXPECT_EQ(3u, field(*t, 0x4070, 22, 2));
    EXPECT_EQ(3u, field(*t, 0x5034, 2, 2));
    EXPECT_EQ(2u, field(*t, 0x4070, 16, 4));
    EXPECT_EQ(1u, field(*t, 0x4070, 28, 2));
    EXPECT_EQ(1u, field(*t, 0x5034, 30, 2));
  }
}

TEST_F(LstmStepsTest, ActivationZones) {
  onnc::Tanh* tanh = g.op<onnc::Tanh>({zone}, {zone});
  auto gateTask = add();
  gateTask->setReg4030Bits0_13(3);
  gateTask->setReg4034Bits0_13(5);
  gateTask->setReg4050Bits2_3(1);
  patch(tanh, 3, "lut_ic");
  // The sizes come from the values set in 0x4030 and 0x4034 above, so those must be in place
  // before the step is configured.
  EXPECT_EQ(3u, field(*gateTask, 0x405C, 16, 13));
  EXPECT_EQ(5u, field(*gateTask, 0x405C, 0, 13));
  EXPECT_EQ(2u, field(*gateTask, 0x4038, 0, 13)); // ceil(20 / 8) - 1
  EXPECT_EQ(2u, field(*gateTask, 0x4038, 16, 13));
  EXPECT_EQ(1u, field(*gateTask, 0x4024, 4, 28));
  EXPECT_EQ(2u, field(*gateTask, 0x40C0, 4, 28));
  // A gate's lookup reads zone 2 x gate and writes zone 16 + gate: 6 and 19 for gate 3. The cell
  // steps later fetch the finished gates from zones 16 to 19.
  EXPECT_EQ(Patch("zone", 6 * 64), v2test::patch(*gateTask, 0x5018));
  EXPECT_EQ(Patch("zone", 19 * 64), v2test::patch(*gateTask, 0x4020));

  auto cellTask = add();
  // With this bit set, the destination is expected in register 0x6070 instead of 0x4020. The tanh
  // of the cell reads the cell state in zone 21 and writes zone 22.
  cellTask->setReg6008Bits0_1(1);
  patch(tanh, 0, "lut_h");
  EXPECT_EQ(Patch("zone", 21 * 64), v2test::patch(*cellTask, 0x5018));
  EXPECT_EQ(Patch("zone", 22 * 64), v2test::patch(*cellTask, 0x6070));
  EXPECT_EQ(Patch("", 0), v2test::patch(*cellTask, 0x4020));
  EXPECT_EQ(0u, field(*cellTask, 0x4038, 0, 13));
}

TEST_F(LstmStepsTest, CellArithmetic) {
  onnc::Tensor* a = g.tensor("a", Value::kInt8, {1});
  onnc::Tensor* c = g.tensor("c", Value::kInt8, {1});
  onnc::Tensor* o = g.tensor("o", Value::kInt8, {1});
  a->scale = {0.5f};
  a->zeroPoint = {3};
  c->scale = {0.25f};
  o->scale = {0.0625f};
  onnc::Mul* mul = g.op<onnc::Mul>({a, c}, {o});
  struct Case {
    const char* step;
    bool int8, projection;
    int32_t gate;
    uint32_t a, b, o;
  };
  // The products land in zone 2 x gate, 4 and 6 here, and `cell_s` adds those two into the cell
  // state in zone 21. A float16 `cell_f` reads the previous state at its offset of 96, an int8 one
  // in zone 21. `cell_h` overwrites its tanh operand in zone 22 unless a projection follows; then
  // the result goes to zone 23, or to 20 for int8.
  const Case cases[] = {
      {"cell_f", false, false, 2, 96, 18 * 64, 4 * 64}, // previous cell state
      {"cell_f", true, false, 2, 21 * 64, 18 * 64, 4 * 64},
      {"cell_c", false, false, 3, 19 * 64, 16 * 64, 6 * 64},
      {"cell_s", false, false, 3, 6 * 64, 4 * 64, 21 * 64},
      {"cell_h", false, false, 0, 17 * 64, 22 * 64, 22 * 64},
      {"cell_h", false, true, 0, 17 * 64, 22 * 64, 23 * 64},
      {"cell_h", true, true, 0, 17 * 64, 22 * 64, 20 * 64},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.step << " " << k.int8 << " " << k.projection);
    // The quantized flag, the precision and the projection flag are set for each case, since
    // `step` is shared and would carry the previous values over.
    step.quantized = k.int8;
    step.precision = ctx->getPrecisionInfo(k.int8 ? Value::kInt8 : Value::kFloat16);
    step.hasProjection = k.projection;
    auto t = add();
    // The second operand is patched in two registers. 0x5020 keeps the offset of 2 that the task
    // already had, while 0x5038 gets the bare start of the zone.
    t->setReg5020TensorAddress("c", 2, 0, 0, 0);
    patch(mul, k.gate, k.step);
    EXPECT_EQ(Patch("a", k.a), v2test::patch(*t, 0x5018));
    EXPECT_EQ(Patch("c", k.b + 2), v2test::patch(*t, 0x5020));
    EXPECT_EQ(Patch("c", k.b), v2test::patch(*t, 0x5038));
    EXPECT_EQ(Patch("o", k.o), v2test::patch(*t, 0x4020));
    const bool requantised = k.int8 && std::string(k.step) != "cell_s";
    // 0.5 x 0.25 / 0.0625 = 2 = 16384 x 2^-13, after - zero point 3.
    auto fresh = ctx->createRegisterTask();
    // Where no requantisation is due, the scale, shift and offset must equal those of an untouched
    // task, so the step must not write them at all.
    EXPECT_EQ(requantised ? 16384u : field(*fresh, 0x4084, 0, 16), field(*t, 0x4084, 0, 16));
    EXPECT_EQ(requantised ? 13u : field(*fresh, 0x4088, 0, 12), field(*t, 0x4088, 0, 12));
    EXPECT_EQ(requantised ? uint32_t(-3) : reg(*fresh, 0x4044), reg(*t, 0x4044));
  }
}

TEST_F(LstmStepsTest, PrecisionAndCopySteps) {
  step.directionIndex = 1;
  auto xc = add();
  // The initial cell state is converted from `c0` into zone 21, the zone where the cell state is
  // kept. Both source registers get the same address.
  patch(nullptr, 0, "prec_xc");
  EXPECT_EQ(Patch("c0", 96), v2test::patch(*xc, 0x5018));
  EXPECT_EQ(Patch("c0", 96), v2test::patch(*xc, 0x5038));
  EXPECT_EQ(Patch("zone", 21 * 64), v2test::patch(*xc, 0x4020));
  auto yhTask = add();
  auto yhPad = add("_clrpad");
  // The step consists of a conversion and a clear-pad pass, so the first index lies two before the
  // end. The conversion moves zone 20 to zone 22, and the pass then works in place on zone 22.
  configureLstmStepTasks(*ctx, record, *lstm, nullptr, step, map,
                         static_cast<int32_t>(record->regTasks.size()) - 2, 0, "prec_yh");
  EXPECT_EQ(Patch("zone", 20 * 64), v2test::patch(*yhTask, 0x5018));
  EXPECT_EQ(Patch("zone", 22 * 64), v2test::patch(*yhTask, 0x4020));
  EXPECT_EQ(Patch("zone", 22 * 64), v2test::patch(*yhPad, 0x5018));

  struct Case {
    const char* step;
    const char* name;
    Patch from, to;
  };
  // The backward slice of Y_h and Y_c: 2 bytes x batch 1 x 20.
  const Case cases[] = {
      {"copy_o", "", {"zone", 22 * 64}, {"Y", 480}},
      {"copy_o", "_clrpad", {"Y", 480}, {"Y", 480}},
      {"copy_h", "", {"zone", 22 * 64}, {"Y_h", 40}},
      {"copy_h", "_clrpad", {"Y_h", 40}, {"Y_h", 40}},
      {"copy_c", "", {"zone", 21 * 64}, {"Y_c", 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.step << c.name);
    auto t = add(c.name);
    t->setReg403CBits0_13(15);
    patch(nullptr, 2, c.step);
    EXPECT_EQ(c.from, v2test::patch(*t, 0x5018));
    EXPECT_EQ(c.to, v2test::patch(*t, 0x4020));
    if (std::string(c.step) == "copy_c") {
      // `copy_c` repeats the channel count of the lower field in the upper one: 15, as set above,
      // is expected in both.
      EXPECT_EQ(15u, field(*t, 0x403C, 16, 13));
    }
  }
}

TEST_F(LstmStepsTest, ClearPadCopies) {
  struct Case {
    int kind;
    int64_t channels, height, width;
    size_t tasks;
    uint32_t atoms, valid;
  };
  // An atom is 16 bytes. 20 int8 channels fill one atom and 4 bytes of a second; 20 int16 channels
  // take 40 bytes, so the third atom has 8 valid ones. Whole atoms need no second task, and
  // neither does float16, even though its 40 bytes end inside an atom.
  const Case cases[] = {
      {Value::kInt8, 16, 2, 3, 1, 0, 0},
      {Value::kInt8, 32, 1, 3, 1, 0, 0},
      {Value::kInt8, 20, 2, 3, 2, 2, 4},  // the second atom keeps 4 bytes
      {Value::kInt16, 20, 1, 5, 2, 3, 8}, // 40 bytes: the third keeps 8
      {Value::kInt8, 20, 1, 1, 1, 0, 0},  // one position: no pass
      {Value::kFloat16, 20, 2, 3, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kind << " " << c.channels << " " << c.height << "x" << c.width);
    record->regTasks.clear();
    auto src = makeTensor({"src", Value::Type(c.kind), {1, c.channels, c.height, c.width}});
    auto dst = makeTensor({"dst", Value::Type(c.kind), {1, c.channels, c.height, c.width}});
    emitClearPadTask(*ctx, record, *src, *dst, static_cast<int32_t>(c.channels));
    ASSERT_EQ(c.tasks, record->regTasks.size());
    const QELVRegisterTask& copy = *record->regTasks[0];
    EXPECT_EQ("src", v2test::patch(copy, 0x5018).first);
    EXPECT_EQ("dst", v2test::patch(copy, 0x4020).first);
    // With several positions the copy moves the padding along and a second pass clears it. A
    // single position needs no pass, because the copy itself is limited to the real channels: 20
    // are stored as 19.
    if (c.height * c.width > 1)
      EXPECT_EQ(field(copy, 0x403C, 0, 13), field(copy, 0x403C, 16, 13));
    else
      EXPECT_EQ(uint32_t(c.channels - 1), field(copy, 0x403C, 16, 13));
    if (c.tasks < 2)
      continue;
    const QELVRegisterTask& pad = *record->regTasks[1];
    const uint32_t positions = static_cast<uint32_t>(c.height * c.width);
    EXPECT_EQ("_clrpad", pad.name);
    // The pass handles the last atom of each position and skips the others, so the gap between two
    // positions is one atom less than the count: 1 for int8, 2 for int16.
    EXPECT_EQ(c.atoms - 1, field(pad, 0x5048, 19, 13));
    EXPECT_EQ(0u, field(pad, 0x504C, 4, 28));
    // Valid data is counted in bytes here, even for int16.
    EXPECT_EQ(c.valid - 1, field(pad, 0x403C, 16, 13));
    EXPECT_EQ(0u, field(pad, 0x4014, 0, 16));
    EXPECT_EQ(c.atoms - 1, field(pad, 0x4038, 0, 13));
    EXPECT_EQ(c.atoms - 1, field(pad, 0x4038, 16, 13));
    EXPECT_EQ(c.atoms * positions, field(pad, 0x4024, 4, 28));
    EXPECT_EQ(c.atoms * positions, field(pad, 0x40C0, 4, 28));
    // Source and destination are the same address, the last atom of the first position: byte 16
    // for 2 atoms and byte 32 for 3.
    EXPECT_EQ(Patch("dst", 16 * (c.atoms - 1)), v2test::patch(pad, 0x5018));
    EXPECT_EQ(Patch("dst", 16 * (c.atoms - 1)), v2test::patch(pad, 0x4020));
  }
}

TEST_F(LstmStepsTest, OutputAndStateConversions) {
  struct Case {
    int64_t channels;
    size_t tasks;
  };
  // ceil(C / 8) - C16 / 8 is -1 for 1 to 8 channels past a multiple of 16.
  const Case cases[] = {{20, 2}, {16, 1}, {28, 1}, {17, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    record->regTasks.clear();
    auto src = makeTensor({"h", Value::kFloat16, {1, c.channels, 1, 2}});
    auto dst = makeTensor({"y", Value::kInt8, {1, c.channels, 1, 2}, false, {0.1f}, {0}});
    emitRnnOutputConvertTask(*ctx, record, *src, *dst);
    ASSERT_EQ(c.tasks, record->regTasks.size());
    const QELVRegisterTask& t = *record->regTasks[0];
    EXPECT_EQ(0u, field(t, 0x4010, 29, 3));
    EXPECT_EQ(1u, field(t, 0x400C, 25, 1));
    const uint32_t cube = (field(t, 0x4030, 0, 13) + 1) * (field(t, 0x4034, 0, 13) + 1) *
                          (field(t, 0x403C, 0, 13) + 1);
    // The length counts 8-bit output elements in units of 128 bits, rounded up. The three size
    // fields hold counts minus one, hence the additions above.
    EXPECT_EQ((cube * 8 + 127) / 128, field(t, 0x400C, 9, 16));
    if (c.tasks == 2) {
      const QELVRegisterTask& pad = *record->regTasks[1];
      const uint32_t atoms = static_cast<uint32_t>((c.channels + 15) / 16);
      EXPECT_EQ("_clrpad", pad.name);
      EXPECT_EQ(7u, field(pad, 0x403C, 16, 13));
      EXPECT_EQ(atoms * 2, field(pad, 0x4024, 4, 28));
      // The pass starts at the second int8 atom, byte 16 for 17 or 20 channels. There the first 8
      // bytes are kept, stored as 7.
      EXPECT_EQ(Patch("y", 16 * (atoms - 1)), v2test::patch(pad, 0x4020));
    }
  }

  record->regTasks.clear();
  auto state = makeTensor({"c0", Value::kFloat16, {1, 20, 1, 1}});
  // The state is widened from float16 to float, and the target already has its channels rounded up
  // from 20 to 24. One task is enough, with no clear-pad pass.
  auto target = makeTensor({"zone", Value::kFloat, {1, 24, 1, 1}});
  emitRnnStateConvertTask(*ctx, record, *state, *target);
  ASSERT_EQ(1u, record->regTasks.size());
  const QELVRegisterTask& t = *record->regTasks[0];
  EXPECT_EQ(5u, field(t, 0x4010, 29, 3));
  EXPECT_EQ(2u, field(t, 0x4024, 4, 28)); // ceil(24 / 16) atoms
  EXPECT_EQ(3u, field(t, 0x40C0, 4, 28)); // 24 / 8
  EXPECT_EQ(1u, field(t, 0x400C, 25, 1));
  EXPECT_EQ(0u, field(t, 0x5048, 19, 13));
  EXPECT_EQ(0u, field(t, 0x504C, 4, 28));
  EXPECT_EQ("c0", v2test::patch(t, 0x5018).first);
  EXPECT_EQ("zone", v2test::patch(t, 0x4020).first);
}

} // namespace

namespace {

TEST_F(LstmStepsTest, LayersTheNpuCannotRun) {
  // A layer the recurrent chain does not cover stays on the CPU: nothing
  // is appended.
  EXPECT_FALSE(prepareLstm(*ctx, record, *lstm));
  EXPECT_TRUE(record->regTasks.empty());
  // An uncovered layer just returns false, but coupled gates and peepholes end in a fatal error.
  // The settings build on each other: the flag alone, then the flag with peephole weights, then
  // the weights alone, each with its own message.
  lstm->input_forget.value() = 1;
  qelv::testing::expectFatal([&] { prepareLstm(*ctx, record, *lstm); }, "Not support cifg-lstm");
  // 60 values are 3 peephole vectors of the hidden size 20. They stay in the tensor for the last
  // check, which only resets the flag.
  setData(*peephole, std::vector<uint16_t>(60, 0));
  qelv::testing::expectFatal([&] { prepareLstm(*ctx, record, *lstm); },
                             "Not support peepholecifg-lstm");
  lstm->input_forget.value() = 0;
  qelv::testing::expectFatal([&] { prepareLstm(*ctx, record, *lstm); },
                             "Not support peephole-lstm");
}

} // namespace
