//===- V2LstmLayerTest.cpp - The chain of a V2 LSTM layer -----------------===//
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

/// A float16 LSTM of hidden size 16 over 24 inputs, its
/// bias {1 x 64 input halves, 2 x 64 recurrent halves}.
struct LstmLayer {
  std::unique_ptr<QELVTargetContext> ctx = makeV2Context();
  std::shared_ptr<QELVOperator> record = std::make_shared<QELVOperator>();
  qelv::testing::Graph g;
  onnc::Tensor* x = nullptr;
  onnc::Tensor* b = nullptr;
  onnc::Tensor* c0 = nullptr;
  onnc::Tensor* zone = nullptr;
  onnc::LSTM* lstm = nullptr;

  void build(int64_t pSteps) {
    x = g.input("X", Value::kFloat16, {pSteps, 1, 24});
    onnc::Tensor* w = zeroed(g.weight("W", Value::kFloat16, {1, 64, 24}));
    onnc::Tensor* r = zeroed(g.weight("R", Value::kFloat16, {1, 64, 16}));
    b = g.weight("B", Value::kFloat, {1, 128});
    // The bias gets real values, 1 in the input half and 2 in the recurrent half of 4 gates x 16
    // each. A folded entry is then 3 and differs from both of its parts.
    b->data->resize(128 * sizeof(float));
    float* bias = reinterpret_cast<float*>(b->data->bytes());
    for (int i = 0; i < 128; ++i)
      bias[i] = i < 64 ? 1.0f : 2.0f;
    onnc::Tensor* h0 = zeroed(g.weight("h0", Value::kFloat16, {1, 1, 16}));
    c0 = zeroed(g.weight("c0", Value::kFloat16, {1, 1, 16}));
    // A peephole tensor with no elements stands for a layer without peepholes.
    onnc::Tensor* p = g.weight("P", Value::kFloat16, {0});
    onnc::Tensor* lens = g.weight("lens", Value::kInt32, {1});
    lens->data->resize(4);
    *reinterpret_cast<int32_t*>(lens->data->bytes()) = static_cast<int32_t>(pSteps);
    // 4096 float16 elements are 8192 bytes, or 128 zones of 64 bytes, ample for the zones up to 22
    // that the tests look at.
    zone = g.tensor("zone", Value::kFloat16, {1, 1, 4096});
    onnc::Tensor* y = g.tensor("Y", Value::kFloat16, {pSteps, 1, 1, 16});
    onnc::Tensor* yh = g.tensor("Y_h", Value::kFloat16, {1, 1, 16});
    onnc::Tensor* yc = g.tensor("Y_c", Value::kFloat16, {1, 1, 16});
    lstm = g.op<onnc::LSTM>({x, w, r, b, lens, h0, c0, p, zone}, {y, yh, yc});
    lstm->hidden_size.value() = 16;
    g.cg->addOperator<onnc::OutputOperator>()->addInput(*yh);
    g.cg->addOperator<onnc::OutputOperator>()->addInput(*yc);
  }

  bool prepare() { return prepareLstm(*ctx, record, *lstm); }
  // Reads the current contents of the B tensor, so a call after `prepare` shows whether the bias
  // was folded in place.
  float bias(int pIndex) const { return reinterpret_cast<const float*>(b->data->bytes())[pIndex]; }

  /// The step runs of the record, in order.
  std::vector<std::string> steps() const {
    // Neighbouring tasks of one step count as a single run: the tanh of the cell takes two tasks
    // but appears once in the expected chain.
    return stepRuns(*record, {"fc_ii",  "fc_io",  "fc_if",  "fc_ic",  "fc_ri",  "fc_ro",  "fc_rf",  "fc_rc",
        "add_ii", "add_io", "add_if", "add_ic", "prec_i", "prec_o", "prec_f", "prec_c",
        "lut_ii", "lut_io", "lut_if", "lut_ic", "lut_h",  "cell_f", "cell_c", "cell_s",
        "cell_h", "copy_o", "copy_h", "copy_c"});
  }
  std::vector<std::shared_ptr<QELVRegisterTask>> tasksOf(const std::string& pPrefix) const {
    return tasksNamed(*record, pPrefix);
  }
};

struct LstmLayerTest : public ::testing::Test, public LstmLayer {};


TEST_F(LstmLayerTest, ChainOfEveryTimeStepAndTheFoldedBias) {
  build(2);
  ASSERT_TRUE(prepare());
  // The input projections appear once, under _seq0_, and serve both time steps; what repeats per
  // step is the recurrent part.
  std::vector<std::string> expected = {"_seq0_fc_ii", "_seq0_fc_io", "_seq0_fc_if", "_seq0_fc_ic"};
  for (const char* s : {"_seq0_", "_seq1_"}) {
    // Each gate goes through its recurrent product, the sum with the input projection, the
    // precision change and the lookup table before the next gate starts. The cell steps follow
    // since they need the finished gates.
    for (const char* gate : {"i", "o", "f", "c"})
      for (const char* step : {"fc_r", "add_i", "prec_", "lut_i"})
        expected.push_back(std::string(s) + step + gate);
    for (const char* step : {"cell_f", "cell_c", "cell_s", "lut_h", "cell_h", "copy_o"})
      expected.push_back(std::string(s) + step);
  }
  // The final states are copied out after the last step, whereas `copy_o` writes an output in each
  // step.
  expected.push_back("_seq1_copy_h");
  expected.push_back("_seq1_copy_c");
  EXPECT_EQ(expected, steps());
  // The recurrent products carry no bias: the input projections add both.
  EXPECT_EQ(3.0f, bias(0));
  EXPECT_EQ(3.0f, bias(63));
  // The recurrent half is cleared once it has been added to the input half (1 + 2 = 3).
  EXPECT_EQ(0.0f, bias(64));
  EXPECT_EQ(0u, tasksOf("_seq0_fc_ri")[0]->patches.count(QELVRegisterTask::patchKey(0x5020)));
}

TEST_F(LstmLayerTest, FirstStepReadsTheInitialStates) {
  build(2);
  ASSERT_TRUE(prepare());
  EXPECT_EQ(std::make_pair(std::string("h0"), 0), patch(*tasksOf("_seq0_fc_ri")[0], 0x1070));
  // From the second step on the hidden state comes from zone 22 and the cell state from zone 21,
  // where the previous step left them. `cell_f` must therefore read zone 21 before `cell_s` of the
  // same step overwrites it.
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
  // The lookup takes two passes, 21 to 8 and 8 to 22. The intermediate result must not land in
  // zone 21, as the next time step still reads the cell state there. Zone 8 held a gate sum that
  // is no longer needed at this point.
  const auto lut = tasksOf("_seq0_lut_h");
  ASSERT_EQ(2u, lut.size());
  EXPECT_EQ(std::make_pair(std::string("zone"), 21 * kZ), patch(*lut[0], 0x5018));
  EXPECT_EQ(std::make_pair(std::string("zone"), 8 * kZ), patch(*lut[0], 0x4020));
  EXPECT_EQ(std::make_pair(std::string("zone"), 8 * kZ), patch(*lut[1], 0x5018));
  EXPECT_EQ(std::make_pair(std::string("zone"), 22 * kZ), patch(*lut[1], 0x4020));
}

TEST_F(LstmLayerTest, LayersOutsideTheChainStayOnTheCpuWithTheirBias) {
  // Each change breaks one condition of a layer that is otherwise accepted. For the zone, 512
  // float16 elements are 1024 bytes or 16 zones of 64, while the chain reaches zone 22 and needs
  // at least 23 x 64 = 1472 bytes.
  const std::pair<const char*, std::function<void(LstmLayer&)>> cases[] = {
      {"int8 input", [](LstmLayer& t) { t.x->setKind(Value::kInt8); }},
      {"other activations",
       [](LstmLayer& t) { t.lstm->activations.value() = {"Sigmoid", "Relu", "Tanh"}; }},
      {"unpadded initial cell", [](LstmLayer& t) { t.c0->dims[2] = 12; }},
      {"compute zone too small", [](LstmLayer& t) { t.zone->dims[2] = 512; }},
      {"weights not constant", [](LstmLayer& t) { t.lstm->getInputTensor(1)->data->size = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // A new layer per case keeps the change made for one case out of the next.
    LstmLayer t;
    t.build(2);
    c.second(t);
    EXPECT_FALSE(t.prepare());
    EXPECT_TRUE(t.record->regTasks.empty());
    // The bias must be unchanged after a refusal, because the CPU still adds both halves. Folding
    // may therefore start only once the layer has been accepted.
    EXPECT_EQ(1.0f, t.bias(0));
    EXPECT_EQ(2.0f, t.bias(64));
  }
}

} // namespace
