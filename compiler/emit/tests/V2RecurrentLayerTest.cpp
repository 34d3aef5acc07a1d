//===- V2RecurrentLayerTest.cpp - The chains of V2 GRU and LSTM layers ----===//
#include <qelv/emit/v2/V2Emitters.h>

#include "EmitTesting.h"
#include "V2RecurrentTestSupport.h"
#include "V2TestSupport.h"

#include <onnc/IR/Compute/OutputOperator.h>
#include <qelv/QELVOperator.h>

#include <gtest/gtest.h>

#include <functional>

using namespace qelv;
using namespace qelv::v2;
using namespace qelv::v2test;
using onnc::Value;

namespace {

constexpr int32_t kZ = 64; // zone bytes of a hidden size of 16

/// What both layer fixtures hold: the V2 context, the layer's record, its
/// graph, the input and compute zone, and the tasks of a step by name.
struct RecurrentFixture {
  std::unique_ptr<QELVTargetContext> ctx = makeV2Context();
  std::shared_ptr<QELVOperator> record = std::make_shared<QELVOperator>();
  qelv::testing::Graph g;
  onnc::Tensor* x = nullptr;
  onnc::Tensor* zone = nullptr;

  std::vector<std::shared_ptr<QELVRegisterTask>> tasksOf(const std::string& pPrefix) const {
    return tasksNamed(*record, pPrefix);
  }
};

/// A float16 GRU of hidden size 16 over 24 inputs.
struct GruLayer : RecurrentFixture {
  onnc::Tensor* h0 = nullptr;
  onnc::Tensor* y = nullptr;
  onnc::Tensor* yh = nullptr;
  onnc::GRU* gru = nullptr;
  onnc::cxGRU* custom = nullptr;

  /// A GRU, or with pCustom a cxGRU, of hidden size pHidden; Y_h read, Y
  /// read unless pReadY is false.
  void build(int64_t pSteps, int64_t pDirs, const char* pDirection, bool pCustom = false,
             int64_t pHidden = 16, bool pReadY = true) {
    const int64_t H = pHidden;
    x = g.input("X", Value::kFloat16, {pSteps, 1, 24});
    onnc::Tensor* w = zeroed(g.weight("W", Value::kFloat16, {pDirs, 3 * H, 24}));
    onnc::Tensor* r = zeroed(g.weight("R", Value::kFloat16, {pDirs, 3 * H, H}));
    onnc::Tensor* b = zeroed(g.weight("B", Value::kFloat, {pDirs, 6 * H}));
    onnc::Tensor* lens = g.weight("lens", Value::kInt32, {1});
    lens->data->resize(4);
    *reinterpret_cast<int32_t*>(lens->data->bytes()) = static_cast<int32_t>(pSteps);
    h0 = zeroed(g.weight("h0", Value::kFloat16, {pDirs, 1, H}));
    zone = g.tensor("zone", Value::kFloat16, {1, 1, 4096});
    y = g.tensor("Y", Value::kFloat16, {pSteps, pDirs, 1, H});
    yh = g.tensor("Y_h", Value::kFloat16, {pDirs, 1, H});
    if (pCustom) {
      custom = g.op<onnc::cxGRU>({x, w, r, b, lens, h0, zone}, {y, yh});
      custom->hidden_size.value() = H;
      custom->direction.value() = pDirection;
    } else {
      gru = g.op<onnc::GRU>({x, w, r, b, lens, h0, zone}, {y, yh});
      gru->hidden_size.value() = H;
      gru->direction.value() = pDirection;
    }
    if (pReadY)
      g.cg->addOperator<onnc::OutputOperator>()->addInput(*y);
    g.cg->addOperator<onnc::OutputOperator>()->addInput(*yh);
  }

  /// Two arguments: the refusal table's forward layer.
  void build(int64_t pSteps, bool pCustom) { build(pSteps, 1, "forward", pCustom); }
  void expectBiasUnfolded() const {}

  bool prepare() {
    return custom ? prepareCxGru(*ctx, record, *custom) : prepareGru(*ctx, record, *gru);
  }

  /// The step runs of the record, in order.
  std::vector<std::string> steps() const {
    return stepRuns(*record, {"fc_iz",  "fc_ir",  "fc_ih",  "fc_rz",  "fc_rr",  "fc_rh",    "add_iz", "add_ir",
        "add_ih", "prec_z", "prec_r", "prec_h", "lut_iz", "lut_ir",   "lut_ih", "linear_r",
        "scale",  "update", "copy_o", "copy_h", "linear_br"});
  }

};

struct GruLayerTest : public ::testing::Test, public GruLayer {};


TEST_F(GruLayerTest, ChainOfEveryTimeStep) {
  build(2, 1, "forward");
  ASSERT_TRUE(prepare());
  std::vector<std::string> expected = {"_seq0_fc_iz", "_seq0_fc_ir", "_seq0_fc_ih"};
  for (const char* s : {"_seq0_", "_seq1_"})
    for (const char* step : {"fc_rz", "add_iz", "prec_z", "lut_iz", "fc_rr", "add_ir", "prec_r",
                             "lut_ir", "linear_r", "fc_rh", "add_ih", "prec_h", "lut_ih", "scale",
                             "update", "copy_o"})
      expected.push_back(std::string(s) + step);
  // Only the last step writes Y_h.
  expected.push_back("_seq1_copy_h");
  EXPECT_EQ(expected, steps());
  // Sigmoid and Tanh tables are uploaded once each.
  EXPECT_EQ(1u, ctx->lutTensorMap.count("Sigmoid"));
  EXPECT_EQ(1u, ctx->lutTensorMap.count("Tanh"));
}

TEST_F(GruLayerTest, UnreadYIsNotCopied) {
  // Y_h alone is read: no step copies into Y, which has no memory.
  build(2, 1, "forward", false, 16, false);
  ASSERT_TRUE(prepare());
  for (const std::string& s : steps())
    EXPECT_EQ(std::string::npos, s.find("copy_o")) << s;
  EXPECT_EQ("_seq1_copy_h", steps().back());
}

TEST_F(GruLayerTest, ResetAfterTheProductTakesOneRecurrentProduct) {
  // linear_before_reset with a hidden size of 32: a gate's float32 vector
  // (128 bytes) fills its two zones of 64 bytes.
  build(2, 1, "forward", false, 32);
  gru->linear_before_reset.value() = 1;
  ASSERT_TRUE(prepare());
  std::vector<std::string> expected = {"_seq0_fc_iz", "_seq0_fc_ir", "_seq0_fc_ih"};
  for (const char* s : {"_seq0_", "_seq1_"})
    for (const char* step : {"fc_rz", "add_iz", "prec_z", "lut_iz", "add_ir", "prec_r", "lut_ir",
                             "prec_h", "linear_br", "add_ih", "prec_h", "lut_ih", "scale", "update",
                             "copy_o"})
      expected.push_back(std::string(s) + step);
  expected.push_back("_seq1_copy_h");
  EXPECT_EQ(expected, steps());
  // One product of the three gates from h0, then from zone 17, into zone 6
  // onwards with the recurrent bias; r scales the candidate's product.
  EXPECT_EQ(std::make_pair(std::string("zone"), 6 * kZ), patch(*tasksOf("_seq1_fc_rz")[0], 0x4020));
  EXPECT_EQ("h0", patch(*tasksOf("_seq0_fc_rz")[0], 0x1070).first);
  EXPECT_EQ(std::make_pair(std::string("zone"), 17 * kZ),
            patch(*tasksOf("_seq1_fc_rz")[0], 0x1070));
  const auto br = tasksOf("_seq0_linear_br");
  ASSERT_EQ(1u, br.size());
  EXPECT_EQ(std::make_pair(std::string("zone"), 4 * kZ), patch(*br[0], 0x5018));
  EXPECT_EQ(std::make_pair(std::string("zone"), 13 * kZ), patch(*br[0], 0x5020));
  EXPECT_EQ(std::make_pair(std::string("zone"), 10 * kZ), patch(*br[0], 0x4020));
  const auto sum = tasksOf("_seq0_add_ih");
  ASSERT_FALSE(sum.empty());
  EXPECT_EQ(std::make_pair(std::string("zone"), 10 * kZ), patch(*sum[0], 0x5038));
}

TEST_F(GruLayerTest, ResetProductReadsTheInitialHiddenStateInTheFirstStep) {
  build(2, 1, "forward");
  ASSERT_TRUE(prepare());
  const auto first = tasksOf("_seq0_linear_r");
  const auto second = tasksOf("_seq1_linear_r");
  ASSERT_EQ(1u, first.size());
  ASSERT_EQ(1u, second.size());
  // h_prev: this direction's row of h0, then zone 17; r: zone 13 both times.
  EXPECT_EQ(std::make_pair(std::string("h0"), 0), patch(*first[0], 0x5018));
  EXPECT_EQ(std::make_pair(std::string("zone"), 17 * kZ), patch(*second[0], 0x5018));
  for (const auto& t : {first[0], second[0]}) {
    EXPECT_EQ("zone", patch(*t, 0x5020).first);
    EXPECT_EQ(13 * kZ, patch(*t, 0x5020).second);
    EXPECT_EQ(std::make_pair(std::string("zone"), 15 * kZ), patch(*t, 0x4020));
  }
  // So do the recurrent products of z and the update.
  EXPECT_EQ("h0", patch(*tasksOf("_seq0_fc_rz")[0], 0x1070).first);
  EXPECT_EQ("zone", patch(*tasksOf("_seq1_fc_rz")[0], 0x1070).first);
}

TEST_F(GruLayerTest, FloatTablePassesMeetTheirScalingPass) {
  build(1, 1, "forward");
  ASSERT_TRUE(prepare());
  // lut_ir (gate r): the float32 values wait in zone 8 between the passes,
  // the result lands in zone 13.
  const auto lut = tasksOf("_seq0_lut_ir");
  ASSERT_EQ(2u, lut.size());
  EXPECT_EQ(std::make_pair(std::string("zone"), 2 * kZ), patch(*lut[0], 0x5018));
  EXPECT_EQ(std::make_pair(std::string("zone"), 8 * kZ), patch(*lut[0], 0x4020));
  EXPECT_EQ(std::make_pair(std::string("zone"), 8 * kZ), patch(*lut[1], 0x5018));
  EXPECT_EQ(std::make_pair(std::string("zone"), 13 * kZ), patch(*lut[1], 0x4020));
}

TEST_F(GruLayerTest, BackwardDirectionReadsTimeInReverse) {
  build(3, 2, "bidirectional");
  ASSERT_TRUE(prepare());
  // Two directions of three steps each: the second direction's first
  // gate sum reads the last time row (16 bytes per row) of its projection.
  std::vector<std::shared_ptr<QELVRegisterTask>> sums = tasksOf("_seq0_add_iz");
  ASSERT_EQ(2u, sums.size());
  const int32_t forward = patch(*sums[0], 0x5018).second;
  EXPECT_EQ(18 * kZ, forward);
  EXPECT_EQ(forward + 2 * 16, patch(*sums[1], 0x5018).second);
  // Y_h: the backward direction writes the second row.
  const auto last = tasksOf("_seq2_copy_h");
  ASSERT_EQ(2u, last.size());
  EXPECT_EQ(std::make_pair(std::string("Y_h"), 0), patch(*last[0], 0x4020));
  EXPECT_EQ(std::make_pair(std::string("Y_h"), 32), patch(*last[1], 0x4020));
}

/// A float16 LSTM of hidden size 16 over 24 inputs, its
/// bias {1 x 64 input halves, 2 x 64 recurrent halves}.
struct LstmLayer : RecurrentFixture {
  onnc::Tensor* b = nullptr;
  onnc::Tensor* c0 = nullptr;
  onnc::cxLSTM* lstm = nullptr;

  void build(int64_t pSteps, bool = false) {
    x = g.input("X", Value::kFloat16, {pSteps, 1, 24});
    onnc::Tensor* w = zeroed(g.weight("W", Value::kFloat16, {1, 64, 24}));
    onnc::Tensor* r = zeroed(g.weight("R", Value::kFloat16, {1, 64, 16}));
    b = g.weight("B", Value::kFloat, {1, 128});
    b->data->resize(128 * sizeof(float));
    float* bias = reinterpret_cast<float*>(b->data->bytes());
    for (int i = 0; i < 128; ++i)
      bias[i] = i < 64 ? 1.0f : 2.0f;
    onnc::Tensor* h0 = zeroed(g.weight("h0", Value::kFloat16, {1, 1, 16}));
    c0 = zeroed(g.weight("c0", Value::kFloat16, {1, 1, 16}));
    onnc::Tensor* p = g.weight("P", Value::kFloat16, {0});
    onnc::Tensor* lens = g.weight("lens", Value::kInt32, {1});
    lens->data->resize(4);
    *reinterpret_cast<int32_t*>(lens->data->bytes()) = static_cast<int32_t>(pSteps);
    zone = g.tensor("zone", Value::kFloat16, {1, 1, 4096});
    onnc::Tensor* y = g.tensor("Y", Value::kFloat16, {pSteps, 1, 16});
    onnc::Tensor* yh = g.tensor("Y_h", Value::kFloat16, {1, 1, 16});
    onnc::Tensor* yc = g.tensor("Y_c", Value::kFloat16, {1, 1, 16});
    onnc::Tensor* none = g.weight("", Value::kFloat, {0});
    lstm = g.op<onnc::cxLSTM>({x, w, r, b, lens, h0, c0, p, none, none, none, zone}, {y, yh, yc});
    lstm->hidden_size.value() = 16;
    lstm->output_layout.value() = "snc";
    for (onnc::Tensor* out : {y, yh, yc})
      g.cg->addOperator<onnc::OutputOperator>()->addInput(*out);
  }

  bool prepare() { return prepareCxLstm(*ctx, record, *lstm); }
  float bias(int pIndex) const { return reinterpret_cast<const float*>(b->data->bytes())[pIndex]; }
  void expectBiasUnfolded() const {
    EXPECT_EQ(1.0f, bias(0));
    EXPECT_EQ(2.0f, bias(64));
  }

  /// The step runs of the record, in order.
  std::vector<std::string> steps() const {
    return stepRuns(*record, {"fc_ii",  "fc_io",  "fc_if",  "fc_ic",  "fc_ri",  "fc_ro",  "fc_rf",  "fc_rc",
        "add_ii", "add_io", "add_if", "add_ic", "prec_i", "prec_o", "prec_f", "prec_c",
        "lut_ii", "lut_io", "lut_if", "lut_ic", "lut_h",  "cell_f", "cell_c", "cell_s",
        "cell_h", "copy_o", "copy_h", "copy_c"});
  }
};

struct LstmLayerTest : public ::testing::Test, public LstmLayer {};


TEST_F(LstmLayerTest, ChainOfEveryTimeStepAndTheFoldedBias) {
  build(2);
  ASSERT_TRUE(prepare());
  std::vector<std::string> expected = {"_seq0_fc_ii", "_seq0_fc_io", "_seq0_fc_if", "_seq0_fc_ic"};
  for (const char* s : {"_seq0_", "_seq1_"}) {
    for (const char* gate : {"i", "o", "f", "c"})
      for (const char* step : {"fc_r", "add_i", "prec_", "lut_i"})
        expected.push_back(std::string(s) + step + gate);
    for (const char* step : {"cell_f", "cell_c", "cell_s", "lut_h", "cell_h", "copy_o"})
      expected.push_back(std::string(s) + step);
  }
  expected.push_back("_seq1_copy_h");
  expected.push_back("_seq1_copy_c");
  EXPECT_EQ(expected, steps());
  // The recurrent products carry no bias: the input projections add both.
  EXPECT_EQ(3.0f, bias(0));
  EXPECT_EQ(3.0f, bias(63));
  EXPECT_EQ(0.0f, bias(64));
  EXPECT_EQ(0u, tasksOf("_seq0_fc_ri")[0]->patches.count(QELVRegisterTask::patchKey(0x5020)));
}

TEST_F(LstmLayerTest, FirstStepReadsTheInitialStates) {
  build(2);
  ASSERT_TRUE(prepare());
  EXPECT_EQ(std::make_pair(std::string("h0"), 0), patch(*tasksOf("_seq0_fc_ri")[0], 0x1070));
  EXPECT_EQ(std::make_pair(std::string("zone"), 22 * kZ),
            patch(*tasksOf("_seq1_fc_ri")[0], 0x1070));
  EXPECT_EQ(std::make_pair(std::string("c0"), 0), patch(*tasksOf("_seq0_cell_f")[0], 0x5018));
  EXPECT_EQ(std::make_pair(std::string("zone"), 21 * kZ),
            patch(*tasksOf("_seq1_cell_f")[0], 0x5018));
  // f from zone 18; the product lands in zone 0, i (.) c~ in zone 4, their
  // sum in zone 21.
  EXPECT_EQ(18 * kZ, patch(*tasksOf("_seq1_cell_f")[0], 0x5038).second);
  EXPECT_EQ(0u, patch(*tasksOf("_seq1_cell_f")[0], 0x4020).second);
  EXPECT_EQ(4 * kZ, patch(*tasksOf("_seq1_cell_c")[0], 0x4020).second);
  EXPECT_EQ(21 * kZ, patch(*tasksOf("_seq1_cell_s")[0], 0x4020).second);
}

TEST_F(LstmLayerTest, TanhOfTheCellWaitsInAFreeSumZone) {
  build(1);
  ASSERT_TRUE(prepare());
  const auto lut = tasksOf("_seq0_lut_h");
  ASSERT_EQ(2u, lut.size());
  EXPECT_EQ(std::make_pair(std::string("zone"), 21 * kZ), patch(*lut[0], 0x5018));
  EXPECT_EQ(std::make_pair(std::string("zone"), 8 * kZ), patch(*lut[0], 0x4020));
  EXPECT_EQ(std::make_pair(std::string("zone"), 8 * kZ), patch(*lut[1], 0x5018));
  EXPECT_EQ(std::make_pair(std::string("zone"), 22 * kZ), patch(*lut[1], 0x4020));
}

/// A layer of kind L, two forward steps, changed by pChange before it is
/// prepared: it must stay on the CPU with no task recorded and, for an LSTM,
/// its bias unfolded.
template <typename L>
std::function<void()> staysOnTheCpu(std::function<void(L&)> pChange, bool pCustom = false) {
  return [pChange, pCustom] {
    L t;
    t.build(2, pCustom);
    pChange(t);
    EXPECT_FALSE(t.prepare());
    EXPECT_TRUE(t.record->regTasks.empty());
    t.expectBiasUnfolded();
  };
}

TEST(RecurrentLayer, LayersOutsideTheChainStayOnTheCpu) {
  using G = GruLayer;
  using S = LstmLayer;
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"GRU linear_before_reset", staysOnTheCpu<G>([](G& t) { t.gru->linear_before_reset.value() = 1; })},
      {"GRU int8 input", staysOnTheCpu<G>([](G& t) { t.x->setKind(Value::kInt8); })},
      {"GRU two batch items", staysOnTheCpu<G>([](G& t) { t.x->dims[1] = 2; })},
      {"GRU other activations",
       staysOnTheCpu<G>([](G& t) { t.gru->activations.value() = {"Relu", "Tanh"}; })},
      {"GRU clip", staysOnTheCpu<G>([](G& t) { t.gru->clip.value() = 3.0; })},
      {"GRU unpadded initial state", staysOnTheCpu<G>([](G& t) { t.h0->dims[2] = 12; })},
      {"GRU compute zone too small", staysOnTheCpu<G>([](G& t) { t.zone->dims[2] = 64; })},
      {"GRU weights not constant", staysOnTheCpu<G>([](G& t) { t.gru->getInputTensor(2)->data->size = 0; })},
      {"cxGRU with dropout", staysOnTheCpu<G>([](G& t) { t.custom->has_dropout.value() = true; }, true)},
      {"LSTM int8 input", staysOnTheCpu<S>([](S& t) { t.x->setKind(Value::kInt8); })},
      {"LSTM other activations",
       staysOnTheCpu<S>([](S& t) { t.lstm->activations.value() = {"Sigmoid", "Relu", "Tanh"}; })},
      {"LSTM unpadded initial cell", staysOnTheCpu<S>([](S& t) { t.c0->dims[2] = 12; })},
      {"LSTM compute zone too small", staysOnTheCpu<S>([](S& t) { t.zone->dims[2] = 512; })},
      {"LSTM weights not constant",
       staysOnTheCpu<S>([](S& t) { t.lstm->getInputTensor(1)->data->size = 0; })},
      {"LSTM direction of another case", staysOnTheCpu<S>([](S& t) { t.lstm->direction.value() = "Reverse"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    c.second();
  }
}

TEST(RecurrentLayer, CxGruTakesTheGruChain) {
  GruLayer t;
  t.build(2, 1, "forward", true);
  ASSERT_TRUE(t.prepare());
  EXPECT_EQ(1u, t.tasksOf("_seq1_copy_h").size());
}

} // namespace
