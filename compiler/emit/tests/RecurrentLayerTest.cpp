//===- RecurrentLayerTest.cpp - The step patch every generation shares ----===//
#include <qelv/emit/RecurrentLayer.h>

#include "../lite/RecurrentChain.h"
#include "EmitTesting.h"
#include "V2RecurrentTestSupport.h"
#include "V2TestSupport.h"

#include <onnc/IR/Compute/OutputOperator.h>
#include <qelv/emit/lite/Recurrent.h>
#include <qelv/emit/t3/T3Elementwise.h>

#include <algorithm>

#include <qelv/QELVOperator.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qelv;

namespace {

/// Records which kind each task was handed to, as "<kind>:<task name>".
struct RecordingPatch : recurrent::StepPatch<RecordingPatch> {
  explicit RecordingPatch(std::vector<std::string>& pSeen) : seen(pSeen) {}
  void inputProjection(QELVRegisterTask& t, const RnnTask&) const { seen.push_back("in:" + t.name); }
  void gateSum(QELVRegisterTask& t, const RnnTask&) const { seen.push_back("sum:" + t.name); }
  void cell(QELVRegisterTask& t, const RnnTask&) const { seen.push_back("cell:" + t.name); }
  void copy(QELVRegisterTask& t, const RnnTask&) const { seen.push_back("copy:" + t.name); }
  std::vector<std::string>& seen;
};

struct StepPatchTest : public ::testing::Test {
  std::unique_ptr<QELVTargetContext> ctx = qelv::testing::contextOf("CORVU V2");
  std::shared_ptr<QELVOperator> record = std::make_shared<QELVOperator>();
  const RnnSubOpMap map = {{"fc_ii", {1, kRnnInputProjection}}, {"add_ii", {3, kRnnGateSum}},
                           {"cell_f", {2, kRnnCell}},          {"copy_o", {7, kRnnCopy}},
                           {"prec_i", {7, kRnnPrecision}}};
  std::vector<std::string> seen;

  void addTasks(std::initializer_list<const char*> pNames) {
    for (const char* n : pNames) {
      record->regTasks.push_back(ctx->createRegisterTask());
      record->regTasks.back()->name = n;
    }
  }
};

TEST_F(StepPatchTest, HandsEveryTaskFromTheFirstToItsStepKind) {
  addTasks({"a", "b", "c"});
  EXPECT_EQ(3, recurrent::patchStepTasks(record, map, "add_ii", 1, RecordingPatch(seen)));
  EXPECT_EQ((std::vector<std::string>{"sum:b", "sum:c"}), seen);
  seen.clear();
  // A negative start is the first task.
  EXPECT_EQ(3, recurrent::patchStepTasks(record, map, "cell_f", -4, RecordingPatch(seen)));
  EXPECT_EQ((std::vector<std::string>{"cell:a", "cell:b", "cell:c"}), seen);
}

TEST_F(StepPatchTest, KindsThePatchLeavesOutOrTheMapLacksChangeNothing) {
  addTasks({"a", "b"});
  // The patch has no precision step; the map has no "lut_h".
  EXPECT_EQ(2, recurrent::patchStepTasks(record, map, "prec_i", 0, RecordingPatch(seen)));
  EXPECT_EQ(2, recurrent::patchStepTasks(record, map, "lut_h", 0, RecordingPatch(seen)));
  EXPECT_TRUE(seen.empty());
  // A start at or behind the end, and no record at all, touch no task.
  EXPECT_EQ(2, recurrent::patchStepTasks(record, map, "copy_o", 2, RecordingPatch(seen)));
  EXPECT_EQ(0, recurrent::patchStepTasks(nullptr, map, "copy_o", 0, RecordingPatch(seen)));
  EXPECT_TRUE(seen.empty());
}

TEST_F(StepPatchTest, StepNamesPrefixTheTasksFromTheFirst) {
  addTasks({"_a", "_b", "_c"});
  RNNStepRecord step;
  step.stepIndex = 3;
  recurrent::nameStepTasks(record, step, 1, "fc_ri");
  EXPECT_EQ("_a", record->regTasks[0]->name);
  EXPECT_EQ("_seq3_fc_ri_b", record->regTasks[1]->name);
  EXPECT_EQ("_seq3_fc_ri_c", record->regTasks[2]->name);
}

} // namespace

namespace {

/// The tensor quantised per layer on those scales, zero points 0.
onnc::Tensor* on(onnc::Tensor* pT, std::vector<float> pScales) {
  pT->quantized = true;
  pT->zeroPoint.assign(pScales.size(), 0);
  pT->scale = std::move(pScales);
  return pT;
}

/// An int8 cxLSTM of hidden size 16 that projects h(t) onto 8 values, two
/// steps of n batch items, per-layer scales, Y ("(sn)c": a row of 8 values
/// a step and item), Y_h and Y_c read; its compute zone at input 11 (rows
/// of 64 bytes an item).
struct ProjectingLstm {
  /// pRead: Y, Y_h and Y_c feed outputs.
  explicit ProjectingLstm(const char* pTarget, int64_t n = 1, bool pRead = true)
      : ctx(qelv::testing::contextOf(pTarget)) {
    using v2test::zeroed;
    const float grid = 1.0f / 128;
    const onnc::Value::Type k = onnc::Value::kInt8;
    onnc::Tensor* x = on(g.input("X", k, {2, n, 8}), {1.0f / 16});
    onnc::Tensor* w = on(zeroed(g.weight("W", k, {1, 64, 8})), {1.0f / 64});
    onnc::Tensor* r = on(zeroed(g.weight("R", k, {1, 64, 8})), {1.0f / 32});
    onnc::Tensor* b = on(zeroed(g.weight("B", onnc::Value::kInt32, {1, 128})), {2.0f / 16 / 64, grid / 32});
    onnc::Tensor* h0 = on(zeroed(g.weight("h0", k, {1, n, 8})), {grid});
    onnc::Tensor* c0 = on(zeroed(g.weight("c0", k, {1, n, 16})), {1.0f / 64});
    onnc::Tensor* none = g.weight("", onnc::Value::kFloat, {0});
    onnc::Tensor* wp = on(zeroed(g.weight("Wp", k, {1, 8, 16})), {1.0f / 64});
    onnc::Tensor* zone = zeroed(g.weight("zone", onnc::Value::kInt16, {1, 1, 88 * n, 64}));
    onnc::Tensor* y = on(g.tensor("Y", k, {2 * n, 8, 1, 1}), {grid});
    onnc::Tensor* yh = on(g.tensor("Y_h", k, {1, n, 8}), {grid});
    onnc::Tensor* yc = on(g.tensor("Y_c", k, {1, n, 16}), {0.05f});
    lstm = g.op<onnc::cxLSTM>({x, w, r, b, none, h0, c0, none, none, wp, none, zone}, {y, yh, yc});
    lstm->hidden_size.value() = 16;
    lstm->output_layout.value() = "(sn)c";
    lstm->has_projections.value() = true;
    lstm->proj_size.value() = 8;
    for (onnc::Tensor* out : {y, yh, yc})
      if (pRead)
        g.cg->addOperator<onnc::OutputOperator>()->addInput(*out);
  }

  std::vector<std::string> steps() const {
    return v2test::stepRuns(*record, {"fc_ri", "add_ii", "lut_ii", "cell_h", "prec_yh", "fc_proj", "copy_o",
                                      "copy_h", "prec_yc"});
  }

  std::unique_ptr<QELVTargetContext> ctx;
  std::shared_ptr<QELVOperator> record = std::make_shared<QELVOperator>();
  qelv::testing::Graph g;
  onnc::cxLSTM* lstm = nullptr;
};

using v2test::patch;

// h(t) = o (.) tanh(c), requantised into row 23, is projected into row 22
// every step before its copies, on Lite and T3 alike; the copies and the
// next step's recurrent products take the projection's 8 values.
TEST(ProjectingLstmChain, TheProjectionRunsEveryStepBeforeTheCopies) {
  for (const char* target : {"CORVU Lite", "CORVU T3"}) {
    ProjectingLstm layer(target);
    const bool lite = std::string(target) == "CORVU Lite";
    ASSERT_TRUE(lite ? lite::prepareCxLstm(*layer.ctx, layer.record, *layer.lstm)
                     : t3::prepareCxLstm(*layer.ctx, layer.record, *layer.lstm))
        << target;
    const std::vector<std::string> runs = layer.steps();
    for (const char* s : {"_seq0_", "_seq1_"}) {
      auto at = std::find(runs.begin(), runs.end(), std::string(s) + "prec_yh");
      ASSERT_TRUE(at != runs.end() && at + 2 < runs.end()) << target << s;
      EXPECT_EQ(std::string(s) + "fc_proj", *(at + 1)) << target;
      EXPECT_EQ(std::string(s) + "copy_o", *(at + 2)) << target;
    }
    const auto projection = v2test::tasksNamed(*layer.record, "_seq1_fc_proj");
    ASSERT_FALSE(projection.empty()) << target;
    EXPECT_EQ(std::make_pair(std::string("zone"), 23 * 64), patch(*projection[0], 0x1070)) << target;
    EXPECT_EQ(std::make_pair(std::string("zone"), 22 * 64), patch(*projection[0], 0x4020)) << target;
    EXPECT_EQ("Wp", patch(*projection[0], 0x1110).first) << target;
    EXPECT_EQ(std::make_pair(std::string("zone"), 23 * 64),
              patch(*v2test::tasksNamed(*layer.record, "_seq1_prec_yh")[0], 0x4020))
        << target;
    const auto copy = v2test::tasksNamed(*layer.record, "_seq1_copy_o");
    ASSERT_FALSE(copy.empty()) << target;
    // (T3 copies whole atoms of 16 int8 values a line.)
    EXPECT_EQ(lite ? 8u : 16u, (qelv::testing::fieldOf(copy[0], 0x4030, 0, 13) + 1) *
                      (qelv::testing::fieldOf(copy[0], 0x4034, 0, 13) + 1) *
                      (qelv::testing::fieldOf(copy[0], 0x403C, 0, 13) + 1))
        << target;
    // The gates' recurrent products accumulate in int32 as without a
    // projection: the same output precision as the input projections'.
    const auto product = v2test::tasksNamed(*layer.record, "_seq1_fc_ro");
    const auto input = v2test::tasksNamed(*layer.record, "_seq0_fc_io");
    ASSERT_FALSE(product.empty() || input.empty()) << target;
    EXPECT_EQ(qelv::testing::fieldOf(input[0], 0x4010, 29, 3), qelv::testing::fieldOf(product[0], 0x4010, 29, 3))
        << target;
  }
}

// Of two batch items every zone row is two items long: the projection reads
// row 23 where the requantised h(t) of both items waits and writes row 22,
// where the next step's recurrent products read h(t - 1). (The items' cells
// of 16 values are no 16-bit atom: a layer whose outputs are read is left
// to the CPU.)
TEST(ProjectingLstmChain, TheProjectionOfABatchReadsAndWritesWholeRows) {
  for (const char* target : {"CORVU Lite", "CORVU T3"}) {
    const bool lite = std::string(target) == "CORVU Lite";
    ProjectingLstm read(target, 2);
    EXPECT_FALSE(lite ? lite::prepareCxLstm(*read.ctx, read.record, *read.lstm)
                      : t3::prepareCxLstm(*read.ctx, read.record, *read.lstm))
        << target;
    ProjectingLstm layer(target, 2, false);
    ASSERT_TRUE(lite ? lite::prepareCxLstm(*layer.ctx, layer.record, *layer.lstm)
                     : t3::prepareCxLstm(*layer.ctx, layer.record, *layer.lstm))
        << target;
    const int32_t row = 2 * 64;
    const auto projection = v2test::tasksNamed(*layer.record, "_seq1_fc_proj");
    ASSERT_FALSE(projection.empty()) << target;
    EXPECT_EQ(std::make_pair(std::string("zone"), 23 * row),
              patch(*v2test::tasksNamed(*layer.record, "_seq1_prec_yh")[0], 0x4020))
        << target;
    EXPECT_EQ(std::make_pair(std::string("zone"), 23 * row), patch(*projection[0], 0x1070)) << target;
    EXPECT_EQ(std::make_pair(std::string("zone"), 22 * row), patch(*projection[0], 0x4020)) << target;
    // The layer has no projection bias: no bias read is patched in.
    EXPECT_EQ(0u, projection[0]->patches.count(QELVRegisterTask::patchKey(0x5020))) << target;
    EXPECT_EQ(std::make_pair(std::string("zone"), 22 * row),
              patch(*v2test::tasksNamed(*layer.record, "_seq1_fc_ri")[0], 0x1070))
        << target;
  }
}

/// An int8 cxLSTM ("snc") of n items, cell H and h P (a projection where P
/// differs from H, or where pProject asks), pSteps steps, whose outputs
/// named in pRead ("y", "yh", "yc") are read.
struct ReadLstm {
  ReadLstm(const char* pTarget, int64_t n, int64_t H, int64_t P, const std::string& pRead, bool pProject = false,
           int64_t pSteps = 2)
      : ctx(qelv::testing::contextOf(pTarget)) {
    using v2test::zeroed;
    const float grid = 1.0f / 128;
    const onnc::Value::Type k = onnc::Value::kInt8;
    onnc::Tensor* x = on(g.input("X", k, {pSteps, n, 8}), {1.0f / 16});
    onnc::Tensor* w = on(zeroed(g.weight("W", k, {1, 4 * H, 8})), {1.0f / 64});
    onnc::Tensor* r = on(zeroed(g.weight("R", k, {1, 4 * H, P})), {1.0f / 32});
    onnc::Tensor* b = on(zeroed(g.weight("B", onnc::Value::kInt32, {1, 8 * H})), {2.0f / 16 / 64, grid / 32});
    onnc::Tensor* h0 = on(zeroed(g.weight("h0", k, {1, n, P})), {grid});
    onnc::Tensor* c0 = on(zeroed(g.weight("c0", k, {1, n, H})), {1.0f / 64});
    onnc::Tensor* none = g.weight("", onnc::Value::kFloat, {0});
    onnc::Tensor* wp = on(zeroed(g.weight("Wp", k, {1, P, H})), {1.0f / 64});
    onnc::Tensor* zone = zeroed(g.weight("zone", onnc::Value::kInt16, {1, 1, 88 * n, 64}));
    onnc::Tensor* y = on(g.tensor("Y", k, {pSteps, n, P}), {grid});
    onnc::Tensor* yh = on(g.tensor("Y_h", k, {1, n, P}), {grid});
    onnc::Tensor* yc = on(g.tensor("Y_c", k, {1, n, H}), {0.05f});
    const bool project = pProject || P != H;
    lstm = g.op<onnc::cxLSTM>({x, w, r, b, none, h0, c0, none, none, project ? wp : none, none, zone}, {y, yh, yc});
    lstm->hidden_size.value() = H;
    lstm->output_layout.value() = "snc";
    lstm->has_projections.value() = project;
    lstm->proj_size.value() = P;
    const std::pair<std::string, onnc::Tensor*> outs[] = {{"y", y}, {"yh", yh}, {"yc", yc}};
    for (const auto& o : outs)
      if (("," + pRead + ",").find("," + o.first + ",") != std::string::npos)
        g.cg->addOperator<onnc::OutputOperator>()->addInput(*o.second);
  }

  std::unique_ptr<QELVTargetContext> ctx;
  qelv::testing::Graph g;
  onnc::cxLSTM* lstm = nullptr;
};

// Several items stay on the NPU where the cell is one 16-bit atom an item
// (4 values on Lite, 8 on T3) and each output read comes out in its rows;
// the reason names the first order the chain would not keep.
TEST(BatchLstmRefusal, FollowsTheCellAndTheOutputsRead) {
  const char* const kCell = "in 16-bit atoms of the cell";
  const char* const kRows = "into Y and Y_h in atoms of the hidden state";
  const char* const kNarrow = "narrows a step's batch items into Y_c";
  const char* const kLine = "into one line of h, which its next step reads";
  struct Case {
    const char* target;
    int64_t n, H, P;
    const char* read;
    bool project;
    const char* reason; // nullptr: taken
    int64_t steps = 2;
  } cases[] = {
      {"CORVU Lite", 2, 16, 16, "y", false, kCell},
      {"CORVU Lite", 3, 8, 8, "y,yh", false, kCell},
      {"CORVU Lite", 2, 2, 2, "yc", false, kCell},
      {"CORVU Lite", 3, 4, 4, "y", false, kRows, 1}, // an int8 h of half an atom
      // The next step's products read the requantised line of h an int8
      // atom an item; a layer of one step reads the set-up's initial state.
      {"CORVU Lite", 3, 4, 4, "yh", false, kLine},
      {"CORVU Lite", 3, 4, 4, "yc", false, kLine},
      {"CORVU Lite", 3, 4, 2, "yc", false, kLine},     // the projection reads that line too
      {"CORVU Lite", 3, 4, 4, "yh", false, nullptr, 1}, // one copy of the requantised line
      {"CORVU Lite", 3, 4, 4, "yc", false, nullptr, 1},
      {"CORVU Lite", 3, 4, 4, "yh", true, kRows, 1},    // the projection writes an atom an item
      {"CORVU Lite", 1, 16, 16, "y,yh,yc", false, nullptr},
      {"CORVU Lite", 2, 16, 16, "", false, nullptr},
      {"CORVU T3", 2, 16, 16, "yh", false, kCell},
      {"CORVU T3", 2, 12, 12, "yh", false, kCell},
      {"CORVU T3", 2, 8, 8, "yh", false, kRows},
      {"CORVU T3", 2, 8, 8, "yc", false, kNarrow},
      {"CORVU T3", 1, 8, 8, "y,yh,yc", false, nullptr},
  };
  for (const Case& c : cases) {
    ReadLstm layer(c.target, c.n, c.H, c.P, c.read, c.project, c.steps);
    const std::string why = recurrent::lstmRefusal(*layer.ctx, *layer.lstm, true);
    const std::string label = std::string(c.target) + " " + std::to_string(c.n) + " x " + std::to_string(c.H) +
                              " " + c.read + (c.project ? " projected" : "") + ", " + std::to_string(c.steps) +
                              " steps";
    if (c.reason)
      EXPECT_NE(std::string::npos, why.find(c.reason)) << label << ": " << why;
    else
      EXPECT_EQ("", why) << label;
  }
}

// A final state read by an operator other than the outputs is taken as a
// feature of N channels: the layer keeps it only while the items fit one
// atom (8 int8 values on Lite), whatever reads it; the outputs alone read
// the items' rows.
TEST(BatchLstmRefusal, AFinalStateOfMoreItemsThanAnAtomIsReadByTheOutputsAlone) {
  const char* const kState = "writes a final state's batch items one after the other, which an operator other "
                             "than the model's outputs reads";
  const struct {
    int64_t n;
    bool relu;
    bool taken;
    unsigned state = 1; // Y_h, or 2: Y_c
  } cases[] = {{9, false, true}, {9, true, false}, {8, true, true}, {9, false, true, 2}, {9, true, false, 2}};
  for (const auto& c : cases) {
    ReadLstm layer("CORVU Lite", c.n, 4, 4, c.state == 1 ? "yh" : "yc", false, 1);
    onnc::Tensor* state = static_cast<onnc::Tensor*>(layer.lstm->getOutput(c.state));
    if (c.relu)
      layer.g.op<onnc::Relu>({state}, {layer.g.tensor("state_relu", state->kind(), state->dims)});
    const std::string why = recurrent::lstmRefusal(*layer.ctx, *layer.lstm, true);
    const std::string label = std::string(c.state == 1 ? "Y_h " : "Y_c ") + std::to_string(c.n) +
                              (c.relu ? " items, a Relu" : " items");
    if (c.taken)
      EXPECT_EQ("", why) << label;
    else
      EXPECT_NE(std::string::npos, why.find(kState)) << label << ": " << why;
  }
}

/// The Lite LSTM chain with the sum of one batch item refused (as the
/// element-wise emitter refuses a sum it cannot configure); the other items
/// and steps run the Lite emitters.
class RefusedItemSum : public lite::RecurrentChain {
public:
  using lite::RecurrentChain::RecurrentChain;
  static int32_t refused;
  int32_t gateSumShape() const override { return kItems; }
  int32_t productShape() const override { return kLine; }

protected:
  void configureLstm(const onnc::ComputeOperator& pLayer, const onnc::ComputeOperator* pProxy,
                     const RNNStepRecord& pStep, int32_t pFirst, int32_t pGate, const std::string& pName) {
    lite::rebindLstmSubTasks(context, record, pLayer, pProxy, pStep, map, pFirst, pGate, pName);
  }
  bool emitItemSum(const onnc::Add& pAdd, int32_t pItem, const Region& pRegion) override {
    return pItem != refused && lite::RecurrentChain::emitItemSum(pAdd, pItem, pRegion);
  }
};
int32_t RefusedItemSum::refused = -1;

// A gate sum of two items whose second item is refused must not leave the
// first item's task as the whole sum: the layer goes to the CPU with none
// of its tasks kept. Without a refusal the same chain runs on the NPU with
// one sum task an item.
TEST(LiteLstmChain, ARefusedItemOfAGateSumLeavesTheLayerToTheCpu) {
  for (int32_t refused : {-1, 0, 1}) {
    ProjectingLstm layer("CORVU Lite", 2, false);
    RefusedItemSum::refused = refused;
    const bool onNpu = recurrent::emitLstmLayer<RefusedItemSum>(*layer.ctx, layer.record, *layer.lstm, "cxLSTM",
                                                                true, true);
    EXPECT_EQ(refused < 0, onNpu) << refused;
    if (refused < 0)
      EXPECT_EQ(2u, v2test::tasksNamed(*layer.record, "_seq1_add_ii").size());
    else
      EXPECT_TRUE(layer.record->regTasks.empty()) << refused;
  }
  RefusedItemSum::refused = -1;
}

} // namespace

namespace {

/// An int8 bidirectional cxLSTM of hidden size 16 over 8 inputs, two steps
/// of two batch items, per-layer scales, Y_h read and Y read when asked, Y
/// in the given output layout; its compute zone at input 11.
struct BidirectionalBatchLstm {
  BidirectionalBatchLstm(const char* pTarget, const char* pLayout, bool pReadY = true)
      : ctx(qelv::testing::contextOf(pTarget)), lite(std::string(pTarget) == "CORVU Lite") {
    using v2test::zeroed;
    const float grid = 1.0f / 128;
    const onnc::Value::Type k = onnc::Value::kInt8;
    const int64_t n = 2;
    const std::string layout = pLayout;
    onnc::Tensor* x = on(g.input("X", k, {2, n, 8}), {1.0f / 16});
    onnc::Tensor* w = on(zeroed(g.weight("W", k, {2, 64, 8})), {1.0f / 64});
    onnc::Tensor* r = on(zeroed(g.weight("R", k, {2, 64, 16})), {1.0f / 32});
    onnc::Tensor* b = on(zeroed(g.weight("B", onnc::Value::kInt32, {2, 128})), {2.0f / 16 / 64, grid / 32});
    onnc::Tensor* h0 = on(zeroed(g.weight("h0", k, {2, n, 16})), {grid});
    onnc::Tensor* c0 = on(zeroed(g.weight("c0", k, {2, n, 16})), {1.0f / 64});
    onnc::Tensor* none = g.weight("", onnc::Value::kFloat, {0});
    onnc::Tensor* zone = zeroed(g.weight("zone", onnc::Value::kInt16, {1, 1, 88 * n, 64}));
    const std::vector<int64_t> dims = layout == "sbnc" ? std::vector<int64_t>{2, 2, n, 16}
                                      : layout == "snc" ? std::vector<int64_t>{2, n, 32}
                                                        : std::vector<int64_t>{2 * n, 32, 1, 1};
    onnc::Tensor* y = on(g.tensor("Y", k, dims), {grid});
    onnc::Tensor* yh = on(g.tensor("Y_h", k, {2, n, 16}), {grid});
    lstm = g.op<onnc::cxLSTM>({x, w, r, b, none, h0, c0, none, none, none, none, zone}, {y, yh});
    lstm->hidden_size.value() = 16;
    lstm->direction.value() = "bidirectional";
    lstm->output_layout.value() = layout;
    for (onnc::Tensor* out : {y, yh})
      if (out != y || pReadY)
        g.cg->addOperator<onnc::OutputOperator>()->addInput(*out);
  }

  bool prepare() {
    return lite ? lite::prepareCxLstm(*ctx, record, *lstm) : t3::prepareCxLstm(*ctx, record, *lstm);
  }

  /// The tasks of that name exactly (not the pad clearing behind them).
  std::vector<std::shared_ptr<QELVRegisterTask>> named(const std::string& pName) const {
    std::vector<std::shared_ptr<QELVRegisterTask>> found;
    for (const auto& t : record->regTasks)
      if (t->name == pName)
        found.push_back(t);
    return found;
  }

  std::unique_ptr<QELVTargetContext> ctx;
  bool lite;
  std::shared_ptr<QELVOperator> record = std::make_shared<QELVOperator>();
  qelv::testing::Graph g;
  onnc::cxLSTM* lstm = nullptr;
};

// The chain writes Y of both directions of two items in rows of 16 values
// in the ONNX order [S, D, N, P] ("sbnc"), but the model holds a
// four-dimensional Y in atoms of its second axis (the directions), and
// "snc" and "(sn)c" put each item's two directions side by side: a layer
// whose Y is read stays on the CPU with none of its tasks. One whose Y_h
// alone is read stays there too.
TEST(BidirectionalBatchLstmChain, ALayerWhoseYOrYhIsReadIsLeftToTheCpu) {
  for (const char* target : {"CORVU Lite", "CORVU T3"}) {
    for (const char* layout : {"sbnc", "snc", "(sn)c"}) {
      BidirectionalBatchLstm left(target, layout);
      EXPECT_FALSE(left.prepare()) << target << " " << layout;
      EXPECT_TRUE(left.record->regTasks.empty()) << target << " " << layout;
    }
    // The items' cells of 16 values are no 16-bit atom (4 values on Lite,
    // 8 on T3): the chain's products and requantisations would not give
    // Y_h's rows, and the layer is left to the CPU too.
    BidirectionalBatchLstm layer(target, "sbnc", false);
    EXPECT_FALSE(layer.prepare()) << target;
    EXPECT_TRUE(layer.record->regTasks.empty()) << target;
  }
}

} // namespace
