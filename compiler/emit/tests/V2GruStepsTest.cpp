//===- V2GruStepsTest.cpp - Re-addressing the tasks of GRU time steps -----===//
#include <qelv/emit/v2/RecurrentSteps.h>

#include "EmitTesting.h"
#include "V2TestSupport.h"

#include <qelv/QELVOperator.h>

#include <gtest/gtest.h>

using namespace qelv;
using namespace qelv::v2;
using namespace qelv::v2test;
using onnc::Value;

namespace {

// Checks how tasks already recorded for one GRU step are re-addressed: each test presets
// registers, runs the step through the fixture's patch() and reads back registers and the tensor
// names tied to them. Most of the data lives in one compute zone tensor cut into 64-byte slots, so
// an expected offset such as 13 * 64 means slot 13. Inputs and recurrent products fill the low
// slots, the activations slots 12 to 14, the reset product slot 15, and the final update slots 16
// and 17. The last test instead calls the two emitters that append new tasks. This table gives the
// pair of numbers looked up for each step name.
const RnnSubOpMap kGruMap = {
    {"fc_iz", {1, 1}},   {"fc_ir", {1, 1}},   {"fc_ih", {1, 1}},   {"fc_rz", {1, 2}},
    {"fc_rr", {1, 2}},   {"fc_rh", {1, 2}},   {"fc_rh_lbr", {1, 2}}, {"linear_r", {2, 5}},
    {"linear_br", {2, 5}}, {"add_iz", {3, 3}}, {"add_ir", {3, 3}},  {"add_ih", {3, 3}},
    {"prec_z", {7, 4}},  {"prec_r", {7, 4}},  {"prec_h", {7, 4}},  {"lut_iz", {5, 6}},
    {"lut_ir", {5, 6}},  {"lut_ih", {4, 6}},  {"copy_o", {7, 8}},  {"copy_h", {7, 8}},
};

// The base offsets and the distances between gates are all different round numbers, so a wrong sum
// shows which term was mixed up. Gate 1 of the input weights must land at 1000 + 100 = 1100, and
// gate 2 of the recurrent weights at 2000 + 2 x 200 = 2400. Tests change single fields of step
// before they patch.
struct GruStepsTest : public ::testing::Test {
  std::unique_ptr<QELVTargetContext> ctx = makeV2Context();
  std::shared_ptr<QELVOperator> record = std::make_shared<QELVOperator>();
  qelv::testing::Graph g;
  onnc::Tensor* x = g.input("X", Value::kFloat16, {4, 1, 24});
  onnc::Tensor* w = g.weight("W", Value::kFloat16, {1, 60, 24});
  onnc::Tensor* r = g.weight("R", Value::kFloat16, {1, 60, 20});
  onnc::Tensor* b = g.weight("B", Value::kFloat, {1, 120});
  onnc::Tensor* lens = g.weight("lens", Value::kInt32, {1});
  onnc::Tensor* h0 = g.weight("h0", Value::kFloat16, {1, 1, 20});
  onnc::Tensor* zone = g.tensor("zone", Value::kFloat16, {1, 1, 2048});
  onnc::Tensor* y = g.tensor("Y", Value::kFloat16, {4, 1, 1, 20});
  onnc::Tensor* yh = g.tensor("Y_h", Value::kFloat16, {1, 1, 20});
  onnc::GRU* gru = g.op<onnc::GRU>({x, w, r, b, lens, h0, zone}, {y, yh});
  RNNStepRecord step;

  GruStepsTest() {
    step.zoneBytes = 64;
    step.seqLength = 4;
    step.hiddenSize = 20;
    // 20 hidden values of 2 bytes in float16. The bias is 32-bit float instead, so one gate of it
    // spans 20 x 4 = 80 bytes.
    step.hiddenBytes = 40;
    step.alignedInputSize = 24;
    step.computeZoneInput = 6;
    step.weightOffset = 1000;
    step.weightBytesPerGate = 100;
    step.recurrentWeightOffset = 2000;
    step.recurrentWeightBytesPerGate = 200;
    step.biasOffset = 3000;
    step.recurrentBiasDistance = 300;
    step.prevHiddenOffset = 48;
    step.outputOffset = 480;
  }

  // The task is shared with the record, so changes made through the record are visible in the
  // returned pointer.
  std::shared_ptr<QELVRegisterTask> add() {
    auto t = ctx->createRegisterTask();
    record->regTasks.push_back(t);
    return t;
  }

  // Runs the code under test on the tasks from index pFirst to the end of the record and returns
  // the index after the last one. This member hides the v2test function of the same name inside
  // the tests, which is why they write v2test::patch to read an address.
  int32_t patch(const onnc::ComputeOperator* pProxy, int32_t pFirst, int32_t pGate,
                const std::string& pName) {
    return configureGruStepTasks(*ctx, record, *gru, pProxy, step, kGruMap, pFirst, pGate, pName);
  }
};

TEST_F(GruStepsTest, NoTasksNoChange) {
  auto t = add();
  t->setReg4020TensorAddress("zone", 16, 0, 0, 0);
  // Index 1 is already past the single task, so the call has nothing to process: it returns 1 and
  // must leave task 0 with its old offset and name.
  EXPECT_EQ(1, patch(nullptr, 1, 0, "prec_z"));
  EXPECT_EQ(16u, reg(*t, 0x4020));
  EXPECT_EQ("zone", v2test::patch(*t, 0x4020).first);
}

TEST_F(GruStepsTest, InputProjectionOfEveryTileAndSequenceAlignment) {
  onnc::Conv* conv = g.op<onnc::Conv>({x, w, b}, {zone});
  // Gate r's block starts at (S' x 2 + 18) zones: S' = 1, 4, 4, 8.
  const std::pair<int32_t, uint32_t> cases[] = {{1, 1280}, {3, 1664}, {4, 1664}, {5, 2176}};
  // Lengths 3 and 4 both round up to S' = 4 and give (4 x 2 + 18) x 64 = 1664, length 5 rounds to
  // 8 and gives 34 x 64 = 2176, while length 1 stays 1 and gives 20 x 64 = 1280.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    record->regTasks.clear();
    step.seqLength = c.first;
    auto t0 = add(), t1 = add();
    // The second task plays a later tile of the same convolution. Its preset offsets are distances
    // inside the old tensors: they must survive as addends to the new bases, while the old tensor
    // names are replaced.
    t1->setReg4020TensorAddress("conv_out", 32, 0, 0, 0);
    t1->setReg1070TensorAddress("conv_in", 16, 0, 0, 0);
    t1->setReg1110TensorAddress("conv_w", 8, 0, 0, 0);
    t1->setReg5020TensorAddress("conv_b", 4, 0, 0, 0);
    EXPECT_EQ(2, patch(conv, 0, 1, "fc_ir"));
    EXPECT_EQ(c.second, reg(*t0, 0x4020));
    EXPECT_EQ(c.second + 32, reg(*t1, 0x4020));
    EXPECT_EQ("zone", v2test::patch(*t1, 0x4020).first);
    // The row offset is scaled from atoms of 8 to the aligned input (24).
    EXPECT_EQ(0u, reg(*t0, 0x1070));
    // 16 bytes are one atom of 8 float16 values, so this is row 1; a row of the aligned input
    // holds 24 values, or 48 bytes.
    EXPECT_EQ(48u, reg(*t1, 0x1070));
    EXPECT_EQ("X", v2test::patch(*t1, 0x1070).first);
    EXPECT_EQ(1100u + 8, reg(*t1, 0x1110));
    EXPECT_EQ("W", v2test::patch(*t1, 0x1110).first);
    // Gate 1 of the bias starts 20 floats after 3000, at 3080, and the tile's own 4 bytes come on
    // top.
    EXPECT_EQ(3080u + 4, reg(*t1, 0x5020));
    EXPECT_EQ("B", v2test::patch(*t1, 0x5020).first);
    for (const auto& t : {t0, t1}) {
      EXPECT_EQ(1u, field(*t, 0x100C, 29, 1));
      EXPECT_EQ(0u, field(*t, 0x1080, 0, 28));
      EXPECT_EQ(3u, field(*t, 0x107C, 0, 28));
      EXPECT_EQ(5u, field(*t, 0x4010, 29, 3));
    }
  }
}

TEST_F(GruStepsTest, GateSumReadsItsTimeRow) {
  onnc::Add* add_ = g.op<onnc::Add>({zone, zone}, {zone});
  step.timeIndex = 2;
  auto t = add();
  t->setReg5018TensorAddress("a", 4, 0, 0, 0);
  t->setReg5038TensorAddress("b", 8, 0, 0, 0);
  t->setReg4020TensorAddress("c", 12, 0, 0, 0);
  patch(add_, 0, 1, "add_ir");
  // The gate r block starts at 1664 as in the input projection for length 4. Time index 2 moves on
  // by 32 bytes, so consecutive time steps lie 16 bytes apart, and the preset 4 is kept.
  EXPECT_EQ(1664u + 32 + 4, reg(*t, 0x5018));
  EXPECT_EQ(8u * 64 + 8, reg(*t, 0x5038));
  // The sum goes back into slot 8, the slot its second operand is read from, so the recurrent
  // product is overwritten in place.
  EXPECT_EQ(8u * 64 + 12, reg(*t, 0x4020));
  EXPECT_EQ("zone", v2test::patch(*t, 0x5018).first);
  EXPECT_EQ(3u, field(*t, 0x5048, 19, 13));
  EXPECT_EQ(3u, field(*t, 0x504C, 4, 28));
  EXPECT_EQ(5u, field(*t, 0x5044, 15, 3));
  EXPECT_EQ(5u, field(*t, 0x5044, 5, 3));
  EXPECT_EQ(5u, field(*t, 0x4010, 26, 3));
  EXPECT_EQ(5u, field(*t, 0x4010, 0, 3));
  EXPECT_EQ(5u, field(*t, 0x4010, 29, 3));
  EXPECT_EQ(3u, field(*t, 0x4070, 22, 2));
  EXPECT_EQ(3u, field(*t, 0x5034, 2, 2));
  EXPECT_EQ(1u, field(*t, 0x4070, 8, 1));
}

TEST_F(GruStepsTest, RecurrentProductBanks) {
  onnc::Conv* conv = g.op<onnc::Conv>({h0, r, b}, {zone});
  // banks and bytes are preset in the task, while data, weight, bit13 and bit12 are the expected
  // results. Where the banks suffice, gate g moves its data up and its weights down by g x n: for
  // gate 2 with n = 2 the data bank becomes 1 + 4 = 5 and the weight count 8 - 4 = 4.
  struct Case {
    int64_t lbr;
    uint32_t banks, bytes;
    int32_t gate, stepIndex;
    uint32_t data, weight, bit13, bit12;
  };
  // 40000 bytes take n = 2 banks of 32768; data banks start at 1.
  const Case cases[] = {
      {0, 8, 40000, 1, 0, 3, 6, 0, 1}, // gate r, first step
      {0, 8, 40000, 0, 0, 1, 8, 0, 0}, // gate z, first step
      {0, 8, 40000, 2, 3, 5, 4, 1, 0}, // a later step reuses the weights
      {0, 6, 40000, 1, 3, 1, 6, 0, 0}, // 3 x 2 >= 6: untouched
      {1, 2, 65536, 0, 3, 1, 2, 1, 0}, // 2 x 32768 >= 65536
      {1, 2, 65537, 0, 3, 1, 2, 0, 0},
      {1, 2, 40000, 1, 0, 1, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.lbr << " " << c.banks << " " << c.gate << " " << c.stepIndex);
    record->regTasks.clear();
    // With linear_before_reset the bank numbers stay as preset for every gate tried here, and the
    // reuse bit depends on whether the weights fit: 65536 bytes fill two banks exactly, one byte
    // more does not fit.
    gru->linear_before_reset.value() = c.lbr;
    // The bank choice follows stepIndex, not timeIndex: weights can be reused only after a first
    // step has loaded them.
    step.stepIndex = c.stepIndex;
    auto t = add();
    t->setReg1040Bits0_3(1);
    t->setReg1040Bits4_3(c.banks);
    t->setReg1030Bits0_32(c.bytes);
    patch(conv, 0, c.gate, "fc_rr");
    EXPECT_EQ(c.data, field(*t, 0x1040, 0, 4));
    EXPECT_EQ(c.weight, field(*t, 0x1040, 4, 4));
    EXPECT_EQ(c.bit13, field(*t, 0x1040, 13, 1));
    EXPECT_EQ(c.bit12, field(*t, 0x1040, 12, 1));
    EXPECT_EQ(5u, field(*t, 0x4010, 29, 3));
    EXPECT_EQ(1u, field(*t, 0x107C, 0, 28));
    EXPECT_EQ(1u, field(*t, 0x100C, 29, 1));
  }
}

TEST_F(GruStepsTest, RecurrentProductSources) {
  onnc::Conv* first = g.op<onnc::Conv>({h0, r, b}, {zone});
  onnc::Conv* later = g.op<onnc::Conv>({zone, r, b}, {g.tensor("sum", Value::kFloat, {1})});
  auto t = add();
  patch(first, 0, 2, "fc_rh_lbr");
  // The first step takes the previous hidden state from the h0 tensor at prevHiddenOffset, not
  // from the compute zone.
  EXPECT_EQ((std::pair<std::string, int32_t>{"h0", 48}), v2test::patch(*t, 0x1070));
  EXPECT_EQ(2400u, reg(*t, 0x1110));
  // The recurrent half of the bias begins recurrentBiasDistance after the input half, and gate 2
  // adds 2 x 80 = 160 bytes.
  EXPECT_EQ(3000u + 300 + 160, reg(*t, 0x5020));
  EXPECT_EQ(10u * 64, reg(*t, 0x4020));
  auto u = add();
  // Starting at index 1 leaves the first task alone, since patching it again would add the base
  // offsets twice.
  patch(later, 1, 2, "fc_rh"); // reads r (.) h_prev from zone 15
  EXPECT_EQ((std::pair<std::string, int32_t>{"zone", 960}), v2test::patch(*u, 0x1070));
}

TEST_F(GruStepsTest, ResetProductPairsEachOffsetWithItsTensor) {
  // In the first step h_prev is the initial hidden state: the product
  // reads it at prevHiddenOffset and r from zone 13 of the compute zone.
  onnc::Mul* mul = g.op<onnc::Mul>({h0, zone}, {zone});
  auto t = add();
  t->setReg5018TensorAddress("h0", 2, 0, 0, 0);
  // The second operand is preset in register 0x5038 but expected in 0x5020: the step moves it to
  // the multiplier's source and must carry the offset 6 along, giving 6 + 832 = 838.
  t->setReg5038TensorAddress("zone", 6, 0, 0, 0);
  t->setReg4020TensorAddress("zone", 4, 0, 0, 0);
  t->setReg4050Bits2_3(1);
  t->setReg40C0Bits3_29(5);
  patch(mul, 0, 1, "linear_r");
  EXPECT_EQ((std::pair<std::string, int32_t>{"h0", 50}), v2test::patch(*t, 0x5018));
  EXPECT_EQ((std::pair<std::string, int32_t>{"zone", 6 + 13 * 64}), v2test::patch(*t, 0x5020));
  EXPECT_EQ((std::pair<std::string, int32_t>{"zone", 4 + 15 * 64}), v2test::patch(*t, 0x4020));
  EXPECT_EQ(1u, field(*t, 0x4070, 0, 1));
  EXPECT_EQ(0u, field(*t, 0x4070, 6, 1));
  EXPECT_EQ(1u, field(*t, 0x5034, 0, 1));
  EXPECT_EQ(0u, field(*t, 0x4040, 0, 1));
  EXPECT_EQ(0u, field(*t, 0x4040, 4, 1));
  EXPECT_EQ(1u, field(*t, 0x4048, 0, 1));
  EXPECT_EQ(4u, field(*t, 0x501C, 1, 4));
  EXPECT_EQ(1u, field(*t, 0x4050, 2, 3)); // no precision change
  EXPECT_EQ(5u, field(*t, 0x40C0, 4, 28));

  // With linear_before_reset: zone 4 (.) zone 13 into zone 10, float32.
  onnc::Mul* mulBr = g.op<onnc::Mul>({zone, zone}, {g.tensor("prod", Value::kFloat, {1})});
  auto u = add();
  u->setReg4050Bits2_3(1);
  u->setReg40C0Bits3_29(5);
  patch(mulBr, 1, 1, "linear_br");
  EXPECT_EQ(4u * 64, reg(*u, 0x5018));
  EXPECT_EQ(13u * 64, reg(*u, 0x5020));
  EXPECT_EQ(10u * 64, reg(*u, 0x4020));
  EXPECT_EQ(2u, field(*u, 0x5044, 15, 3));
  EXPECT_EQ(2u, field(*u, 0x5044, 5, 3));
  EXPECT_EQ(2u, field(*u, 0x4010, 26, 3));
  EXPECT_EQ(2u, field(*u, 0x4010, 0, 3));
  EXPECT_EQ(5u, field(*u, 0x4010, 29, 3));
  // A float32 product needs the precision fields that the float16 product above leaves at 1, and
  // the value in 0x40C0 doubles from 5 to 10 because each element is twice as wide.
  EXPECT_EQ(3u, field(*u, 0x4050, 2, 3));
  EXPECT_EQ(3u, field(*u, 0x4050, 5, 3));
  EXPECT_EQ(3u, field(*u, 0x4050, 8, 3));
  EXPECT_EQ(10u, field(*u, 0x40C0, 4, 28));
}

// These steps form a chain within the zone: a gate's sum in slot 6 + 2g is converted into slot 2g,
// and its activation goes to slot 12 + g. For gate 2 that is slot 10, then 4, then 14.
TEST_F(GruStepsTest, PrecisionActivationAndCopySteps) {
  auto prec = add();
  prec->setReg5038TensorAddress("other", 2, 0, 0, 0);
  patch(nullptr, 0, 2, "prec_h");
  EXPECT_EQ((std::pair<std::string, int32_t>{"zone", 640}), v2test::patch(*prec, 0x5018));
  EXPECT_EQ((std::pair<std::string, int32_t>{"zone", 642}), v2test::patch(*prec, 0x5038));
  EXPECT_EQ((std::pair<std::string, int32_t>{"zone", 256}), v2test::patch(*prec, 0x4020));

  // The same Sigmoid operator is passed for all three cases, so the tanh name expected for gate 2
  // must come from the step and not from the operator type.
  onnc::Sigmoid* sig = g.op<onnc::Sigmoid>({zone}, {zone});
  struct Case {
    const char* step;
    int32_t gate;
    bool block6;
    const char* name;
    uint32_t from, to;
  };
  const Case cases[] = {
      {"lut_iz", 0, false, "sigmoid", 0, 12 * 64},
      {"lut_ir", 1, true, "_lut", 2 * 64, 13 * 64},
      {"lut_ih", 2, false, "tanh", 4 * 64, 14 * 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const int32_t first = static_cast<int32_t>(record->regTasks.size());
    auto t = add();
    t->name = "_lut";
    // A task with this bit set writes its result through register 0x6070. Its name then stays
    // "_lut", and 0x4020 must not get a tensor.
    if (c.block6)
      t->setReg6008Bits0_1(1);
    patch(sig, first, c.gate, c.step);
    EXPECT_EQ(c.name, t->name);
    EXPECT_EQ(c.from, reg(*t, 0x5018));
    EXPECT_EQ(c.to, reg(*t, c.block6 ? 0x6070 : 0x4020));
    EXPECT_EQ(c.block6 ? "" : "zone", v2test::patch(*t, 0x4020).first);
  }

  step.directionIndex = 1;
  const int32_t first = static_cast<int32_t>(record->regTasks.size());
  auto copyO = add();
  patch(nullptr, first, 2, "copy_o");
  auto copyH = add();
  patch(nullptr, first + 1, 2, "copy_h");
  EXPECT_EQ((std::pair<std::string, int32_t>{"zone", 17 * 64}), v2test::patch(*copyO, 0x5018));
  EXPECT_EQ((std::pair<std::string, int32_t>{"Y", 480}), v2test::patch(*copyO, 0x4020));
  // Direction 1 moves Y_h on by one hidden state of 40 bytes. Y is addressed by outputOffset
  // alone, which is used as it stands.
  EXPECT_EQ((std::pair<std::string, int32_t>{"Y_h", 40}), v2test::patch(*copyH, 0x4020));
  for (const auto& t : {copyO, copyH}) {
    EXPECT_EQ(1u, field(*t, 0x400C, 25, 1));
    EXPECT_EQ(2u, field(*t, 0x400C, 9, 16)); // hidden size 20 / 8
  }
}

TEST_F(GruStepsTest, UpdateTasks) {
  // The order matters, because the second task reads slot 16, which the first one writes. Together
  // they compute h = (1 - z) x candidate + z x h_prev, with z in slot 12, the candidate in slot 14
  // and the new state in slot 17.
  emitGruScaleTask(*ctx, record, *zone, step);
  emitGruEwTask(*ctx, record, *zone, *h0, step);
  ASSERT_EQ(2u, record->regTasks.size());
  const QELVRegisterTask& scale = *record->regTasks[0];
  EXPECT_EQ((std::pair<std::string, int32_t>{"zone", 12 * 64}), v2test::patch(scale, 0x5018));
  EXPECT_EQ((std::pair<std::string, int32_t>{"zone", 14 * 64}), v2test::patch(scale, 0x502C));
  EXPECT_EQ((std::pair<std::string, int32_t>{"zone", 16 * 64}), v2test::patch(scale, 0x4020));
  EXPECT_EQ(0u, field(scale, 0x4040, 0, 2));
  EXPECT_EQ(2u, field(scale, 0x4040, 16, 4));
  EXPECT_EQ(0u, field(scale, 0x4040, 8, 1));
  // Adding -1.0 to z and then multiplying by -1.0, which is 0xBC00 in float16, yields 1 - z
  // without a separate subtraction.
  EXPECT_EQ(0xBF800000u, reg(scale, 0x4044));
  EXPECT_EQ(0u, field(scale, 0x4040, 4, 1));
  EXPECT_EQ(0u, field(scale, 0x4048, 0, 1));
  EXPECT_EQ(0xBC00u, field(scale, 0x4048, 16, 16));
  EXPECT_EQ(0u, field(scale, 0x4060, 0, 1));
  EXPECT_EQ(0u, field(scale, 0x4060, 4, 1));
  EXPECT_EQ(1u, field(scale, 0x4068, 0, 1));
  EXPECT_EQ(4u, field(scale, 0x5028, 1, 4));
  EXPECT_EQ(1u, field(scale, 0x5008, 0, 1)); // the configurator finished block 5

  const QELVRegisterTask& ew = *record->regTasks[1];
  EXPECT_EQ((std::pair<std::string, int32_t>{"zone", 12 * 64}), v2test::patch(ew, 0x5018));
  EXPECT_EQ((std::pair<std::string, int32_t>{"h0", 48}), v2test::patch(ew, 0x5020));
  EXPECT_EQ((std::pair<std::string, int32_t>{"zone", 16 * 64}), v2test::patch(ew, 0x5038));
  EXPECT_EQ((std::pair<std::string, int32_t>{"zone", 17 * 64}), v2test::patch(ew, 0x4020));
  EXPECT_EQ(0u, field(ew, 0x4040, 0, 1));
  EXPECT_EQ(0u, field(ew, 0x4040, 4, 1));
  EXPECT_EQ(1u, field(ew, 0x4048, 0, 1));
  EXPECT_EQ(0u, field(ew, 0x4070, 0, 3));
  EXPECT_EQ(2u, field(ew, 0x4070, 16, 4));
  EXPECT_EQ(1u, field(ew, 0x4070, 6, 1));
  EXPECT_EQ(0u, field(ew, 0x4070, 8, 1));
  EXPECT_EQ(1u, field(ew, 0x4070, 28, 2));
  EXPECT_EQ(2u, field(ew, 0x4070, 22, 2));
  EXPECT_EQ(4u, field(ew, 0x501C, 1, 4));
  EXPECT_EQ(0u, field(ew, 0x5034, 0, 1));
  EXPECT_EQ(2u, field(ew, 0x5034, 2, 2));
  EXPECT_EQ(1u, field(ew, 0x5034, 30, 2));
  // The surface size itself is not fixed here, only that the registers agree: 0x5040 repeats it,
  // while 0x506C and 0x5010 hold it minus one, cut to 28 and 13 bits.
  const uint32_t surface = field(ew, 0x4024, 4, 28);
  EXPECT_EQ(surface, field(ew, 0x5040, 4, 28));
  EXPECT_EQ((surface - 1) & 0x0FFFFFFF, field(ew, 0x506C, 4, 28));
  EXPECT_EQ((surface - 1) & 0x1FFF, field(ew, 0x5010, 16, 13));
}

} // namespace
