//===- RecurrentLayerTest.cpp - The step patch every generation shares ----===//
#include <qelv/emit/RecurrentLayer.h>

#include "EmitTesting.h"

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
