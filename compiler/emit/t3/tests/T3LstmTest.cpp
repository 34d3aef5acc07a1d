//===- T3LstmTest.cpp - T3 recurrent copies, conversions and LSTM chains ---===//
#include "../../tests/EmitTesting.h"
#include "../../tests/V2RecurrentTestSupport.h"

#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Compute/OutputOperator.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/RNNSetup.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/emit/t3/T3Elementwise.h>

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

using namespace qelv;
using namespace qelv::testing;
using qelv::v2test::tasksNamed;
using qelv::v2test::zeroed;
using onnc::Value;

namespace {

// Checks the tasks T3 emits for recurrent layers at three levels: the pad-clearing, narrowing and
// widening copies alone, the patch that moves one step's tasks to their zone rows, and whole
// layers prepared from a graph. Small fixtures hold a context, a record and a graph; a test builds
// its tensors in the graph, runs an emitter that appends tasks to the record, then compares
// register fields and patched addresses. An address without a patch reads here as an empty name
// and offset 0, so it fails against a named tensor instead of throwing. Where a layer is refused,
// the record must stay empty.
std::pair<std::string, int32_t> patchOf(const QELVRegisterTask& pTask, uint16_t pAddress) {
  auto it = pTask.patches.find(QELVRegisterTask::patchKey(pAddress));
  if (it == pTask.patches.end())
    return {"", 0};
  return {it->second.tensorName, it->second.value};
}

// Built anew for every case, because the tests find tasks by their position in the record and
// count them from zero.
struct Support {
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  std::shared_ptr<QELVOperator> record = std::make_shared<QELVOperator>();
  Graph g;
};

// The copy with pad clearing and the narrowing: how many tasks, and the
// fields of the "_clrpad" pass over the last atom.
struct PadCase {
  const char* name;
  bool narrowing;
  Value::Type kind;
  std::vector<int64_t> dims;
  // Passed to the pad-clearing copy only; the narrowing rows carry 0 because their emitter takes
  // no channel count.
  int32_t channels;
  // With 1 there is no "_clrpad" pass, and the fields below are zeros that are not compared.
  size_t tasks;
  // For 20 int8 channels over 4 x 5 positions the second 16-byte atom (index 1) holds 4 valid
  // bytes, stored as 3; the surface is 2 atoms x 20 positions = 40, and the atom starts at byte
  // 16. The narrowing of 24 channels over 3 positions leaves 8 valid bytes, stored as 7, and a
  // surface of 2 x 3 = 6.
  uint32_t lastAtom, validBytesMinus1, surface, offset;
};

// The second pass is expected only where the int8 result ends in a partly filled atom over several
// positions: 32 channels fill two atoms exactly, and the float16 map and the single pixel also get
// one task.
TEST(T3RecurrentSupport, PadClearingOfTheLastAtom) {
  const PadCase cases[] = {
      {"int8 map, 20 channels", false, Value::kInt8, {1, 20, 4, 5}, 20, 2, 1, 3, 40, 16},
      {"int8 map, 32 channels", false, Value::kInt8, {1, 32, 4, 5}, 32, 1, 0, 0, 0, 0},
      {"float16 map", false, Value::kFloat16, {1, 20, 4, 5}, 20, 1, 0, 0, 0, 0},
      {"one pixel", false, Value::kInt8, {1, 20, 1, 1}, 20, 1, 0, 0, 0, 0},
      {"narrowing of 24 channels", true, Value::kFloat16, {1, 24, 1, 3}, 0, 2, 1, 7, 6, 16},
      {"narrowing of 32 channels", true, Value::kFloat16, {1, 32, 1, 3}, 0, 1, 0, 0, 0, 0},
  };
  for (const PadCase& c : cases) {
    Support s;
    onnc::Tensor* src = s.g.tensor("src", c.kind, c.dims);
    // The narrowing changes the element type from float16 to int8 with the same dims; the plain
    // copy keeps the source's type.
    onnc::Tensor* dst = s.g.tensor("dst", c.narrowing ? Value::kInt8 : c.kind, c.dims);
    if (c.narrowing)
      t3::emitRecurrentNarrowing(*s.ctx, s.record, *src, *dst);
    else
      t3::emitClearPadTask(*s.ctx, s.record, *src, *dst, c.channels);
    ASSERT_EQ(c.tasks, s.record->regTasks.size()) << c.name;
    const auto& first = s.record->regTasks[0];
    if (c.narrowing) {
      // The gap of half an atom: -1 in the 28-bit field.
      EXPECT_EQ(c.tasks == 2 ? 0x0FFFFFFFu : 0u, fieldOf(first, 0x504C, 4, 28)) << c.name;
      EXPECT_EQ(1u, fieldOf(first, 0x400C, 25, 1)) << c.name;
    } else if (c.dims[2] > 1) {
      // A map: every channel of the aligned count is copied.
      EXPECT_EQ(fieldOf(first, 0x403C, 0, 13), fieldOf(first, 0x403C, 16, 13)) << c.name;
    }
    // A one-task case has no second task, so going on would index past the end of the record.
    if (c.tasks < 2)
      continue;
    const auto& pad = s.record->regTasks[1];
    EXPECT_EQ("_clrpad", pad->name) << c.name;
    EXPECT_EQ(c.lastAtom, fieldOf(pad, 0x5048, 19, 13)) << c.name;
    EXPECT_EQ(c.validBytesMinus1, fieldOf(pad, 0x403C, 16, 13)) << c.name;
    EXPECT_EQ(c.lastAtom, fieldOf(pad, 0x4038, 0, 13)) << c.name;
    EXPECT_EQ(c.lastAtom, fieldOf(pad, 0x4038, 16, 13)) << c.name;
    EXPECT_EQ(c.surface, fieldOf(pad, 0x4024, 4, 28)) << c.name;
    EXPECT_EQ(c.surface, fieldOf(pad, 0x40C0, 4, 28)) << c.name;
    EXPECT_EQ(0u, fieldOf(pad, 0x504C, 4, 28)) << c.name;
    // Source and destination are the same atom of dst: the pass rewrites in place what the first
    // task wrote, so it has to come after that copy. The next check covers the destination
    // address.
    EXPECT_EQ(std::make_pair(std::string("dst"), static_cast<int32_t>(c.offset)), patchOf(*pad, 0x5018)) << c.name;
    EXPECT_EQ(std::make_pair(std::string("dst"), static_cast<int32_t>(c.offset)), patchOf(*pad, 0x4020)) << c.name;
  }
}

TEST(T3RecurrentSupport, WideningReadsSixteenChannelLines) {
  Support s;
  // 20 is a multiple of neither 8 nor 16, so the rounding shows: to 24 at 8 channels an atom,
  // which is one and a half 16-byte atoms of int8 and therefore takes two.
  onnc::Tensor* src = s.g.tensor("src", Value::kInt8, {1, 20, 1, 3});
  onnc::Tensor* dst = s.g.tensor("dst", Value::kInt16, {1, 20, 1, 3});
  t3::emitRecurrentWidening(*s.ctx, s.record, *src, *dst);
  ASSERT_EQ(1u, s.record->regTasks.size());
  const auto& t = s.record->regTasks[0];
  // align(20, 8) = 24 channels: two atoms of a line, three 8-channel groups.
  EXPECT_EQ(2u, fieldOf(t, 0x4024, 4, 28));
  EXPECT_EQ(3u, fieldOf(t, 0x40C0, 4, 28));
  EXPECT_EQ(1u, fieldOf(t, 0x400C, 25, 1));
  EXPECT_EQ(0u, fieldOf(t, 0x5048, 19, 13));
}

// Row n of the zone starts at byte n x 64, so row 21 is at 1344. Sixteen 16-bit values fill half
// of a row, sixteen 32-bit sums all of it.
constexpr int32_t kZ = 64; // zone bytes of a hidden size of 16

/// A float16 LSTM of hidden size 16 over 24 inputs on T3.
struct LstmLayer {
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  std::shared_ptr<QELVOperator> record = std::make_shared<QELVOperator>();
  Graph g;
  // These three stay null until build() runs; the cases reach through them to change a layer that
  // is already built.
  onnc::Tensor* x = nullptr;
  onnc::Tensor* zone = nullptr;
  onnc::LSTM* lstm = nullptr;

  // Builds the whole node with one batch item and one direction. The step count goes both into the
  // first dimension of X and into the sequence length, so no step is cut off.
  void build(int64_t pSteps, int64_t pInputForget = 0) {
    x = g.input("X", Value::kFloat16, {pSteps, 1, 24});
    // 64 rows are 4 gates x 16 hidden units; the bias holds 128 values, 64 for the input half and
    // 64 for the recurrent half.
    onnc::Tensor* w = zeroed(g.weight("W", Value::kFloat16, {1, 64, 24}));
    onnc::Tensor* r = zeroed(g.weight("R", Value::kFloat16, {1, 64, 16}));
    onnc::Tensor* b = zeroed(g.weight("B", Value::kFloat, {1, 128}));
    onnc::Tensor* h0 = zeroed(g.weight("h0", Value::kFloat16, {1, 1, 16}));
    onnc::Tensor* c0 = zeroed(g.weight("c0", Value::kFloat16, {1, 1, 16}));
    // No elements: the layer has no peephole weights, but the input keeps its place so that the
    // zone stays the ninth input.
    onnc::Tensor* p = g.weight("P", Value::kFloat16, {0});
    onnc::Tensor* lens = g.weight("lens", Value::kInt32, {1});
    // The buffer needs its 4 bytes before the int32 length is written through the cast pointer.
    lens->data->resize(4);
    *reinterpret_cast<int32_t*>(lens->data->bytes()) = static_cast<int32_t>(pSteps);
    // 4096 values of 2 bytes are 8192 bytes, or 128 rows of 64 bytes.
    zone = g.tensor("zone", Value::kFloat16, {1, 1, 4096});
    onnc::Tensor* y = g.tensor("Y", Value::kFloat16, {pSteps, 1, 1, 16});
    onnc::Tensor* yh = g.tensor("Y_h", Value::kFloat16, {1, 1, 16});
    onnc::Tensor* yc = g.tensor("Y_c", Value::kFloat16, {1, 1, 16});
    lstm = g.op<onnc::LSTM>({x, w, r, b, lens, h0, c0, p, zone}, {y, yh, yc});
    lstm->hidden_size.value() = 16;
    lstm->input_forget.value() = pInputForget;
    // Only the two final states get a reader; Y is left without one.
    g.cg->addOperator<onnc::OutputOperator>()->addInput(*yh);
    g.cg->addOperator<onnc::OutputOperator>()->addInput(*yc);
  }

  // Needs build() first, since it dereferences lstm.
  bool prepare() { return t3::prepareLstm(*ctx, record, *lstm); }
};

// Lets a TEST_F body call build() and prepare() directly, with a new layer for each test.
struct T3LstmLayer : public ::testing::Test, public LstmLayer {};

// The step patch on tasks as the step's emitter left them: a float16 or an
// int8 layer of hidden size 16 over 24 inputs, one batch item, five steps.
struct AdjustCase {
  const char* name;
  const char* step;
  // Gates are numbered i 0, o 1, f 2, c 3, the order of the rows in the weights.
  int32_t gate;
  // The time index picks the line of the sequence, the step index counts the steps as they run and
  // gives the "_seqN_" prefix. They can differ: the last step of the backward pass is time 0, step
  // 4.
  int32_t timeIndex, stepIndex;
  // The suffix the emitter left on the task. "_clrpad" and "_prectrans" stay at the end of the new
  // name, while "_lut" gives way to the table's own ending, such as "_tanh".
  const char* taskName;
  std::vector<std::pair<uint16_t, uint32_t>> before; ///< registers the emitter wrote
  std::string expectedName;
  // Register, lowest bit, width and expected value.
  std::vector<std::tuple<uint16_t, unsigned, unsigned, uint32_t>> fields;
  // Address register, tensor name and byte offset within that tensor.
  std::vector<std::tuple<uint16_t, std::string, int32_t>> patches;
  bool int8;
  int32_t direction; ///< 1: the backward pass of a bidirectional layer
};

// In the first case gate i's projections start at row 24 and time step 2 lies two 16-byte lines
// in, so the sum reads a at 24 x 64 + 32 = 1568 and adds it to accumulator row 8 at byte 512. In
// the input projections of gate o, the 3 already in 0x1070 becomes 9 for the float layer, whose 24
// inputs are three atoms of 8, and 6 for the int8 layer, whose 32 aligned inputs are two atoms of
// 16.
TEST(T3LstmSteps, TheStepPatchMovesEachTaskToItsZone) {
  const int32_t Z = 64;
  const AdjustCase cases[] = {
      {"gate sum at t = 2 of 5 steps", "add_ii", 0, 2, 2, "", {}, "_seq2_add_ii",
       {{0x504C, 4, 28, 7}, {0x4070, 15, 1, 1}, {0x4084, 0, 16, 1}}, // a float layer keeps the multiplier
       {{0x5018, "a", 2 * 16 + 24 * Z}, {0x4020, "y", 8 * Z}, {0x5038, "b", 8 * Z}}, false, 0},
      {"recurrent product of gate f after the first step", "fc_rf", 2, 1, 1, "", {{0x1070, 8}}, "_seq1_fc_rf",
       {{0x100C, 29, 1, 1}, {0x107C, 0, 28, 2}},
       {{0x1070, "a", 22 * Z + 16 * 8 / 8}, {0x4020, "y", 12 * Z}}, false, 0},
      {"input projection of gate o", "fc_io", 1, 0, 0, "", {{0x1070, 3}}, "_seq0_fc_io",
       {{0x1080, 0, 28, 1}, {0x107C, 0, 28, 3}, {0x100C, 29, 1, 1}},
       {{0x1070, "a", 9}, {0x4020, "y", (8 * 2 + 24) * Z}}, false, 0},
      {"a table of gate c is named after it", "lut_ic", 3, 0, 0, "_lut", {}, "_seq0_lut_ic_tanh",
       {{0x4038, 0, 13, 1}, {0x4038, 16, 13, 1}},
       {{0x5018, "a", 6 * Z}, {0x4020, "y", 19 * Z}}, false, 0},
      {"the pad clearing of the output copy", "copy_o", 1, 3, 0, "_clrpad", {}, "_seq0_copy_o_clrpad", {},
       {{0x5018, "Y", 3 * 32}, {0x4020, "Y", 3 * 32}}, false, 0},
      {"the cell sum", "cell_s", 3, 0, 0, "", {}, "_seq0_cell_s", {},
       {{0x5018, "a", 6 * Z}, {0x5020, "b", 4 * Z}, {0x4020, "y", 21 * Z}}, false, 0},
      {"a float layer's forget product reads the initial cell and keeps its multiplier", "cell_f", 2, 0, 0, "", {},
       "_seq0_cell_f", {{0x4084, 0, 16, 1}, {0x4088, 0, 12, 0}},
       {{0x5018, "a", 0}, {0x5020, "b", 18 * Z}, {0x4020, "y", 4 * Z}}, false, 0},
      // int8: the projections write int32 (code 4), the gate sums requantise
      // 2^-15 to the gate scale 2^-12 (16384 x 2^-17), the cell products by
      // first x second / result scale (2^-13 x 2^-15 / 2^-13: 16384 x 2^-29).
      {"int8 gate sum of gate o at t = 2", "add_io", 1, 2, 2, "", {}, "_seq2_add_io",
       {{0x504C, 4, 28, 7}, {0x4084, 0, 16, 16384}, {0x4088, 0, 12, 17}, {0x4080, 0, 32, 0},
        {0x5044, 15, 3, 4}, {0x4010, 29, 3, 4}},
       {{0x5018, "a", 2 * 16 + (24 + 8 * 2) * Z}, {0x4020, "y", 10 * Z}, {0x5038, "b", 10 * Z}}, true, 0},
      {"int8 recurrent product of gate f carries the recurrent half of the bias", "fc_rf", 2, 1, 1, "",
       {{0x1070, 8}}, "_seq1_fc_rf", {{0x4010, 29, 3, 4}, {0x107C, 0, 28, 1}, {0x100C, 29, 1, 1}},
       {{0x1070, "a", 22 * Z + 16 * 8 / 8}, {0x4020, "y", 12 * Z}, {0x1110, "w", 2 * 256},
        {0x5020, "bias", 256 + 16 * 2 * 4}},
       true, 0},
      {"int8 input projection of gate o", "fc_io", 1, 0, 0, "", {{0x1070, 3}}, "_seq0_fc_io",
       {{0x4010, 29, 3, 4}, {0x107C, 0, 28, 2}, {0x1080, 0, 28, 1}},
       {{0x1070, "a", 2 * 3}, {0x4020, "y", (8 * 2 + 24) * Z}, {0x1110, "w", 384}, {0x5020, "bias", 16 * 4}}, true,
       0},
      {"int8 forget product reads the widened cell of row 21", "cell_f", 2, 0, 0, "", {}, "_seq0_cell_f",
       {{0x4084, 0, 16, 16384}, {0x4088, 0, 12, 29}, {0x4080, 0, 32, 0}},
       {{0x5018, "a", 21 * Z}, {0x5020, "b", 18 * Z}, {0x5038, "b", 18 * Z}, {0x4020, "y", 4 * Z}}, true, 0},
      {"int8 hidden product writes row 20 for the narrowing", "cell_h", 1, 0, 0, "", {}, "_seq0_cell_h",
       {{0x4084, 0, 16, 16384}, {0x4088, 0, 12, 29}},
       {{0x5018, "a", 17 * Z}, {0x5020, "b", 22 * Z}, {0x4020, "y", 20 * Z}}, true, 0},
      {"int8 widening of the initial cell", "prec_xc", 2, 0, 0, "", {}, "_seq0_prec_xc", {},
       {{0x5018, "c0", 0}, {0x5038, "c0", 0}, {0x4020, "zone", 21 * Z}}, true, 0},
      {"int8 narrowing of the gate sum of gate i", "prec_i", 0, 0, 0, "_prectrans", {}, "_seq0_prec_i_prectrans", {},
       {{0x5018, "zone", 8 * Z}, {0x4020, "zone", 0}}, true, 0},
      {"int8 narrowing of the hidden state", "prec_yh", 1, 0, 0, "", {}, "_seq0_prec_yh", {},
       {{0x5018, "zone", 20 * Z}, {0x4020, "zone", 22 * Z}}, true, 0},
      {"its pad clearing rewrites row 22 in place", "prec_yh", 1, 0, 0, "_clrpad", {}, "_seq0_prec_yh_clrpad", {},
       {{0x5018, "zone", 22 * Z}, {0x4020, "zone", 22 * Z}}, true, 0},
      {"int8 final cell of the backward pass", "copy_c", 1, 0, 4, "", {{0x403C, 15}}, "_seq4_copy_c",
       {{0x403C, 16, 13, 15}}, {{0x5018, "zone", 21 * Z}, {0x4020, "Y_c", 16}}, true, 1},
      {"int8 final hidden state of the backward pass", "copy_h", 1, 0, 4, "", {}, "_seq4_copy_h", {},
       {{0x5018, "zone", 22 * Z}, {0x4020, "Y_h", 16}}, true, 1},
      {"int8 final cell narrowed into Y_c of the backward pass", "prec_yc", 1, 0, 4, "_prectrans", {},
       "_seq4_prec_yc_prectrans", {}, {{0x5018, "zone", 21 * Z}, {0x4020, "Y_c", 16}}, true, 1},
      {"its pad clearing rewrites Y_c in place", "prec_yc", 1, 0, 4, "_clrpad", {}, "_seq4_prec_yc_clrpad", {},
       {{0x5018, "Y_c", 16}, {0x4020, "Y_c", 16}}, true, 1},
  };
  for (const AdjustCase& c : cases) {
    LstmLayer layer;
    layer.build(5);
    // The operands have names of their own, so an expected patch also proves which operand an
    // address register was given.
    onnc::Tensor* a = layer.g.tensor("a", Value::kFloat16, {1, 16, 1, 1});
    onnc::Tensor* b = layer.g.tensor("b", Value::kFloat16, {1, 16, 1, 1});
    onnc::Tensor* y = layer.g.tensor("y", Value::kFloat16, {1, 16, 1, 1});
    onnc::Tensor* w = layer.g.tensor("w", Value::kFloat16, {64, 16, 1, 1});
    onnc::Tensor* bias = layer.g.tensor("bias", Value::kInt32, {64});
    if (c.int8) {
      // The int8 cell products take their multiplier from these operand scales, while the gate
      // sums take theirs from the step's requantScales; different ratios keep the two sources
      // apart.
      a->scale = {1.0f / 8192};
      b->scale = {1.0f / 32768};
      y->scale = {1.0f / 8192};
      a->zeroPoint = b->zeroPoint = y->zeroPoint = {0};
    }
    // Both operators are set up for every case, and the step's name decides below which one is
    // handed over: the convolution for "fc_" steps, the addition for sums, tables and cell
    // products.
    onnc::Add add;
    setupSubAdd(add, *a, *b, *y, false);
    onnc::Conv conv;
    setupSubConv(conv, *a, *w, *y, bias, false);
    const std::string stepName = c.step;
    const onnc::ComputeOperator* proxy = stepName.compare(0, 3, "fc_") == 0 ? static_cast<onnc::ComputeOperator*>(&conv)
                                                                           : &add;
    // Copies and conversions have no operator of their own. Their expected patches name the
    // layer's tensors instead: zone, c0, Y, Y_h and Y_c.
    if (stepName.compare(0, 5, "copy_") == 0 || stepName.compare(0, 5, "prec_") == 0)
      proxy = nullptr;
    RNNStepRecord step;
    step.timeIndex = c.timeIndex;
    step.stepIndex = c.stepIndex;
    step.seqLength = 5;
    step.hiddenSize = 16;
    step.hiddenBytes = 32;
    step.zoneBytes = Z;
    step.alignedInputSize = 24;
    // Y has one row of 32 bytes for each time step, so time 3 is at byte 96.
    step.outputOffset = c.timeIndex * 32;
    // The first step reads the initial hidden state at the start of its tensor; later steps read
    // row 22 of the zone, where the step before left its result.
    step.prevHiddenOffset = c.stepIndex ? 22 * Z : 0;
    // Spaces the projections of the gates, in zone rows: with 8, gate o's start at row 24 + 8 x 2
    // = 40, byte 2560.
    step.computeZoneInput = 8;
    step.precision = layer.ctx->getPrecisionInfo(c.int8 ? Value::kInt8 : Value::kFloat16);
    // The backward pass writes its final states behind those of the forward pass: 16 int8 values
    // further, hence offset 16 in Y_h and Y_c.
    step.directionIndex = c.direction;
    if (c.int8) {
      step.quantized = true;
      // 24 inputs already fill whole atoms of 8 float16 values, but int8 atoms hold 16, which
      // rounds them up to 32.
      step.alignedInputSize = 32;
      // 16 x 24 input weights and 16 x 16 recurrent weights a gate, one byte each. Gate o's input
      // weights therefore start at 384 and gate f's recurrent weights at 2 x 256 = 512.
      step.weightBytesPerGate = 384;
      step.recurrentWeightBytesPerGate = 256;
      // The input half of the bias: 4 gates of 16 int32 words (the 8-bit
      // kernel atom), then the recurrent half.
      step.recurrentBiasDistance = 4 * 16 * 4;
      // From the scale of the int32 sums to that of the gate value: 2^-15 / 2^-12 = 2^-3, which
      // the task holds as 16384 x 2^-17.
      step.requantScales[0] = 1.0f / 32768;
      step.requantScales[1] = 1.0f / 4096;
    }
    // The task starts without the emitter's full programme; only the registers that the patch
    // reads back and rescales are filled in from the case.
    auto task = layer.ctx->createRegisterTask();
    task->name = c.taskName;
    for (const auto& r : c.before)
      task->setRegister(r.first, r.second);
    layer.record->regTasks.push_back(task);
    const auto map = fetchRnnMap(RNNConfig::kLstmKind);
    // The patch starts at task 0 and returns the index after the last task it handled, here 1.
    EXPECT_EQ(1, t3::adjustLstmStepTasks(*layer.ctx, layer.record, *layer.lstm, proxy, step, map, 0, c.gate,
                                         c.step))
        << c.name;
    EXPECT_EQ(c.expectedName, task->name) << c.name;
    for (const auto& f : c.fields)
      EXPECT_EQ(std::get<3>(f), fieldOf(task, std::get<0>(f), std::get<1>(f), std::get<2>(f)))
          << c.name << " 0x" << std::hex << std::get<0>(f) << std::dec << " bit " << std::get<1>(f);
    for (const auto& p : c.patches)
      EXPECT_EQ(std::make_pair(std::get<1>(p), std::get<2>(p)), patchOf(*task, std::get<0>(p)))
          << c.name << " 0x" << std::hex << std::get<0>(p);
  }
}

// The start index 1 equals the number of tasks, so the range is empty: the same index comes back
// and the task before it keeps its empty name.
TEST(T3LstmSteps, AGroupWithoutTasksIsLeftAlone) {
  LstmLayer layer;
  layer.build(2);
  layer.record->regTasks.push_back(layer.ctx->createRegisterTask());
  RNNStepRecord step;
  EXPECT_EQ(1, t3::adjustLstmStepTasks(*layer.ctx, layer.record, *layer.lstm, nullptr, step,
                                       fetchRnnMap(RNNConfig::kLstmKind), 1, 0, "copy_o"));
  EXPECT_EQ("", layer.record->regTasks[0]->name);
}

TEST_F(T3LstmLayer, LayersOutsideTheChainStayOnTheCpu) {
  const std::pair<const char*, std::function<void(LstmLayer&)>> cases[] = {
      // The T3 convolution takes int8 and int16 features: the float16
      // chain's first projection is refused.
      {"float16 input", [](LstmLayer&) {}},
      {"int8 input", [](LstmLayer& t) { t.x->setKind(Value::kInt8); }},
      {"two batch items", [](LstmLayer& t) { t.x->dims[1] = 2; }},
      {"a small compute zone", [](LstmLayer& t) { t.zone->dims[2] = 16; }},
  };
  // Every case has its own layer, as a change to the tensors or a task left in the record would
  // otherwise carry over into the next one.
  for (const auto& c : cases) {
    LstmLayer t;
    t.build(2);
    c.second(t);
    // The refusal must come without tasks: a layer left to the CPU may not leave part of a chain
    // in the record.
    EXPECT_FALSE(t.prepare()) << c.first;
    EXPECT_TRUE(t.record->regTasks.empty()) << c.first;
  }
}

/// An int8 (or int16) layer of hidden size 16 over 24 inputs, quantised per
/// layer, its initial hidden state on the hidden grid 2^-(bits-1); Y, Y_h
/// and Y_c read.
struct IntegerLstmLayer {
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  std::shared_ptr<QELVOperator> record = std::make_shared<QELVOperator>();
  Graph g;
  onnc::cxLSTM* lstm = nullptr;

  static onnc::Tensor* on(onnc::Tensor* pTensor, std::vector<float> pScales) {
    pTensor->quantized = true;
    // One zero point for each scale. The size has to be read here, before the next line moves the
    // scales away.
    pTensor->zeroPoint.assign(pScales.size(), 0);
    pTensor->scale = std::move(pScales);
    return pTensor;
  }

  /// pRead: Y, Y_h and Y_c feed outputs.
  explicit IntegerLstmLayer(int64_t pSteps, Value::Type pKind = Value::kInt8, int64_t pBatch = 1,
                            bool pRead = true) {
    // 2^-7 for int8 and 2^-15 for int16, so the hidden state spans -1 to just below 1 in either
    // type.
    const float grid = pKind == Value::kInt8 ? 1.0f / 128 : 1.0f / 32768;
    onnc::Tensor* x = on(g.input("X", pKind, {pSteps, pBatch, 24}), {1.0f / 64});
    onnc::Tensor* w = on(zeroed(g.weight("W", pKind, {1, 64, 24})), {1.0f / 128});
    onnc::Tensor* r = on(zeroed(g.weight("R", pKind, {1, 64, 16})), {1.0f / 128});
    // One scale for each half of the bias. In the int8 layer they are the products of what the
    // halves are added to: X by W, 1/64 x 1/128 = 1/8192, and hidden state by R, 1/128 x 1/128 =
    // 1/16384.
    onnc::Tensor* b = on(zeroed(g.weight("B", Value::kInt32, {1, 128})), {1.0f / 8192, 1.0f / 16384});
    onnc::Tensor* lens = g.weight("lens", Value::kInt32, {1});
    lens->data->resize(4);
    *reinterpret_cast<int32_t*>(lens->data->bytes()) = static_cast<int32_t>(pSteps);
    onnc::Tensor* h0 = on(zeroed(g.weight("h0", pKind, {1, pBatch, 16})), {grid});
    onnc::Tensor* c0 = on(zeroed(g.weight("c0", pKind, {1, pBatch, 16})), {1.0f / 64});
    onnc::Tensor* p = g.weight("P", pKind, {0});
    // Grows with the batch, because each zone row holds the values of all batch items side by
    // side.
    onnc::Tensor* zone = g.tensor("zone", Value::kFloat16, {1, pBatch, 4096});
    onnc::Tensor* y = on(g.tensor("Y", pKind, {pSteps, pBatch, 16}), {1.0f / 128});
    onnc::Tensor* yh = on(g.tensor("Y_h", pKind, {1, pBatch, 16}), {1.0f / 128});
    onnc::Tensor* yc = on(g.tensor("Y_c", pKind, {1, pBatch, 16}), {1.0f / 32});
    // One empty tensor fills the three input places between P and the zone, which makes the zone
    // the twelfth input of this operator.
    onnc::Tensor* none = g.weight("", Value::kFloat, {0});
    lstm = g.op<onnc::cxLSTM>({x, w, r, b, lens, h0, c0, p, none, none, none, zone}, {y, yh, yc});
    lstm->hidden_size.value() = 16;
    // Step, batch, channels: Y has no direction dimension here, unlike the four-dimensional Y of
    // the float layer.
    lstm->output_layout.value() = "snc";
    // Without readers the three outputs are dead, and the chain is expected to leave out the
    // copies into them.
    if (!pRead)
      return;
    for (onnc::Tensor* out : {y, yh, yc})
      g.cg->addOperator<onnc::OutputOperator>()->addInput(*out);
  }
};

/// The step names of an integer layer's chain.
const std::vector<const char*> kIntegerSteps = {
    "fc_ii",  "fc_io",  "fc_if",  "fc_ic", "prec_xc", "fc_ri",  "add_ii", "prec_i", "lut_ii", "fc_ro", "add_io",
    "prec_o", "lut_io", "fc_rf",  "add_if", "prec_f", "lut_if", "fc_rc",  "add_ic", "prec_c", "lut_ic", "cell_f",
    "cell_c", "cell_s", "lut_h",  "cell_h", "prec_yh", "copy_o", "copy_h", "prec_yc", "copy_c"};

// Builds the expected list of steps for two time steps and compares it whole, so a missing, extra
// or misplaced step fails.
TEST(T3IntegerLstm, AnInt8LayerWidensTheCellFirstAndNarrowsItsStates) {
  IntegerLstmLayer layer(2);
  ASSERT_TRUE(t3::prepareCxLstm(*layer.ctx, layer.record, *layer.lstm));
  const std::vector<const char*>& steps = kIntegerSteps;
  // The input projections cover all time steps at once, so they appear a single time, under the
  // first step's prefix.
  std::vector<std::string> want = {"_seq0_fc_ii", "_seq0_fc_io", "_seq0_fc_if", "_seq0_fc_ic"};
  // Within a step each gate runs its recurrent product, sum, narrowing and table before the next
  // gate starts; the cell steps follow because they need all four gate values.
  for (int k = 0; k < 2; ++k) {
    const std::string seq = "_seq" + std::to_string(k) + "_";
    if (k == 0)
      want.push_back(seq + "prec_xc");
    for (const char* g : {"i", "o", "f", "c"})
      for (const std::string& s : {std::string("fc_r") + g, std::string(g == std::string("i") ? "add_ii"
                                                                       : g == std::string("o") ? "add_io"
                                                                       : g == std::string("f") ? "add_if"
                                                                                               : "add_ic"),
                                   std::string("prec_") + g,
                                   std::string(g == std::string("c") ? "lut_ic" : std::string("lut_i") + g)})
        want.push_back(seq + s);
    for (const char* s : {"cell_f", "cell_c", "cell_s", "lut_h", "cell_h", "prec_yh", "copy_o"})
      want.push_back(seq + s);
  }
  // The last step's final states: Y_h copied, the int16 cell narrowed into
  // Y_c (no plain copy of it).
  want.push_back("_seq1_copy_h");
  want.push_back("_seq1_prec_yc");
  EXPECT_EQ(want, v2test::stepRuns(*layer.record, steps));

  // The first step's forget product multiplies the widened cell of row 21
  // of the zone (64-byte rows), not the int8 initial cell.
  const auto forget = tasksNamed(*layer.record, "_seq0_cell_f");
  ASSERT_EQ(1u, forget.size());
  EXPECT_EQ(std::make_pair(std::string("zone"), 21 * kZ), patchOf(*forget[0], 0x5018));
  // The widening must write the very row that the forget product reads: c0 goes to row 21, byte
  // 1344, ahead of the first cell product.
  const auto widen = tasksNamed(*layer.record, "_seq0_prec_xc");
  ASSERT_EQ(1u, widen.size());
  EXPECT_EQ(std::make_pair(std::string("c0"), 0), patchOf(*widen[0], 0x5018));
  EXPECT_EQ(std::make_pair(std::string("zone"), 21 * kZ), patchOf(*widen[0], 0x4020));
}

// Two batch items: the steps of one item, each over both items (rows of
// 2 x 64 bytes); a gate sum reads the two lines of its time step. The
// items' cells of 16 values (two 16-bit atoms) come out of the narrowing
// out of their rows: with Y, Y_h and Y_c read the layer is left to the CPU;
// read by nothing, it runs.
TEST(T3IntegerLstm, ABatchOfTwoRunsOneChainOverBothItems) {
  IntegerLstmLayer read(2, Value::kInt8, 2);
  EXPECT_FALSE(t3::prepareCxLstm(*read.ctx, read.record, *read.lstm));
  EXPECT_TRUE(read.record->regTasks.empty());
  // The same layer with one and with two items, both unread, so that each difference below comes
  // from the batch alone.
  IntegerLstmLayer one(2, Value::kInt8, 1, false), two(2, Value::kInt8, 2, false);
  ASSERT_TRUE(t3::prepareCxLstm(*one.ctx, one.record, *one.lstm));
  ASSERT_TRUE(t3::prepareCxLstm(*two.ctx, two.record, *two.lstm));
  const std::vector<const char*>& steps = kIntegerSteps;
  EXPECT_EQ(v2test::stepRuns(*one.record, steps), v2test::stepRuns(*two.record, steps));
  // A larger batch makes each task bigger instead of adding tasks.
  EXPECT_EQ(one.record->regTasks.size(), two.record->regTasks.size());
  auto field = [](const std::shared_ptr<QELVRegisterTask>& t, uint32_t a, uint32_t b, uint32_t w) {
    return qelv::testing::fieldOf(t, a, b, w);
  };
  for (const char* name : {"_seq1_fc_ro", "_seq1_add_io", "_seq1_lut_io", "_seq1_cell_f", "_seq1_cell_s",
                           "_seq1_cell_h"}) {
    const auto tasks = tasksNamed(*two.record, name);
    ASSERT_FALSE(tasks.empty()) << name;
    // The three size fields hold their value minus one. Multiplying them checks for 32 values, 16
    // for each of two items, however the emitter spreads them over width, height and channels.
    EXPECT_EQ(2u * 16, (field(tasks[0], 0x4030, 0, 13) + 1) * (field(tasks[0], 0x4034, 0, 13) + 1) *
                           (field(tasks[0], 0x403C, 0, 13) + 1))
        << name;
  }
  // Both items share a zone row, so offsets double: accumulator row 10 moves from byte 640 to
  // 1280.
  const int32_t row = 2 * kZ;
  const auto sum = tasksNamed(*two.record, "_seq1_add_io");
  // The sum steps over two lines of its time step where one item has one,
  // into gate 1's accumulator row 10.
  EXPECT_EQ(2 * field(tasksNamed(*one.record, "_seq1_add_io")[0], 0x5040, 3, 29), field(sum[0], 0x5040, 3, 29));
  EXPECT_EQ(std::make_pair(std::string("zone"), 10 * row), patchOf(*sum[0], 0x4020));
  EXPECT_EQ(std::make_pair(std::string("zone"), 21 * row), patchOf(*tasksNamed(*two.record, "_seq0_prec_xc")[0], 0x4020));
  // The second step's recurrent product reads the hidden state of the first from row 22, now at 22
  // x 128 = 2816.
  EXPECT_EQ(std::make_pair(std::string("zone"), 22 * row), patchOf(*tasksNamed(*two.record, "_seq1_fc_ri")[0], 0x1070));
  EXPECT_TRUE(tasksNamed(*two.record, "_seq1_copy_o").empty());
}

// Cell and hidden state are 16-bit from the start, so the three conversions drop out and plain
// copies deliver the final states.
TEST(T3IntegerLstm, AnInt16LayerReadsItsInitialCellAndCopiesItsStates) {
  IntegerLstmLayer layer(2, Value::kInt16);
  ASSERT_TRUE(t3::prepareCxLstm(*layer.ctx, layer.record, *layer.lstm));
  EXPECT_TRUE(tasksNamed(*layer.record, "_seq0_prec_xc").empty());
  EXPECT_TRUE(tasksNamed(*layer.record, "_seq0_prec_yh").empty());
  EXPECT_TRUE(tasksNamed(*layer.record, "_seq1_prec_yc").empty());
  EXPECT_FALSE(tasksNamed(*layer.record, "_seq1_copy_h").empty());
  EXPECT_FALSE(tasksNamed(*layer.record, "_seq1_copy_c").empty());
  const auto forget = tasksNamed(*layer.record, "_seq0_cell_f");
  ASSERT_EQ(1u, forget.size());
  // With no widened copy in row 21, the first forget product has to read the initial cell from c0
  // itself.
  EXPECT_EQ(std::make_pair(std::string("c0"), 0), patchOf(*forget[0], 0x5018));
  // The hidden product writes h(t) of an int16 layer straight into row 22.
  const auto hidden = tasksNamed(*layer.record, "_seq0_cell_h");
  ASSERT_EQ(1u, hidden.size());
  EXPECT_EQ(std::make_pair(std::string("zone"), 22 * kZ), patchOf(*hidden[0], 0x4020));
}

TEST_F(T3LstmLayer, ACoupledInputAndForgetGateEndsTheCompilation) {
  // Built outside the lambda, so that the expected failure can only come from prepare().
  build(2, 1);
  expectFatal([&] { prepare(); }, "Not support cifg-lstm");
}

} // namespace
