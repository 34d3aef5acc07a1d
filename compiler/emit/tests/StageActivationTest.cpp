//===- StageActivationTest.cpp - Activations in a T3 or T4 task's sub-stages -===//
#include <qelv/emit/StageActivation.h>

#include "V2TestSupport.h"

#include <onnc/IR/Compute/Operators.h>

#include <gtest/gtest.h>

using namespace qelv;
using namespace qelv::v2test;
using onnc::Value;

namespace {

std::unique_ptr<QELVTargetContext> makeContext(const char* pTarget) {
  QELVTargetParams params;
  selectTargetParams(params, pTarget);
  QELVTargetOptions options;
  options.setTarget(pTarget);
  return std::unique_ptr<QELVTargetContext>(new QELVTargetContext(params, options));
}

struct StageActivationTest : public ::testing::TestWithParam<const char*> {
  std::unique_ptr<QELVTargetContext> ctx = makeContext(GetParam());
  std::shared_ptr<QELVRegisterTask> task = ctx->createRegisterTask();
  std::unique_ptr<onnc::Tensor> x = makeTensor({"x", Value::kInt8, {1, 16, 4, 4}, false, {0.05f}, {3}});
  std::unique_ptr<onnc::Tensor> y = makeTensor({"y", Value::kInt8, {1, 16, 4, 4}, false, {0.03f}, {-2}});
  std::unique_ptr<onnc::Tensor> lo = makeTensor({"lo", Value::kFloat, {1}, true});
  std::unique_ptr<onnc::Tensor> hi = makeTensor({"hi", Value::kFloat, {1}, true});
  onnc::Clip clip;

  void SetUp() override {
    setData<float>(*lo, {-1.5f});
    setData<float>(*hi, {2.0f});
    clip.addInput(*x);
    clip.addInput(*lo);
    clip.addInput(*hi);
    clip.addOutput(*y);
  }

  /// Whether any sub-stage was switched on (its bypass bit written 0).
  bool anySubStage() const {
    return task->getReg4040Bits0_1() == 0 || task->getReg4060Bits0_1() == 0 || task->getReg4070Bits0_1() == 0;
  }
};

// The sub-stages' adders take a fused int8 Clip's floor as a whole number,
// not on the convolution's sums: a convolution's task (block 1 on) refuses
// it and keeps its stages, as an element-wise one (block 5 on) does.
TEST_P(StageActivationTest, AFusedInt8ClipOfAFloorIsRefusedByEveryFusedTask) {
  task->setReg1008Bits0_1(1);
  EXPECT_EQ(-1, emitActivation(*ctx, clip, nullptr, task, OutputWindow(), 2.0f, -1.5f, 0.0f));
  EXPECT_FALSE(anySubStage());
}

TEST_P(StageActivationTest, AnElementwiseTaskRefusesItToo) {
  task->setReg5008Bits0_1(1);
  EXPECT_EQ(-1, emitActivation(*ctx, clip, nullptr, task, OutputWindow(), 2.0f, -1.5f, 0.0f));
  EXPECT_FALSE(anySubStage());
}

// Nor does a fused task take the floor of an int16 or float16 Clip: its
// adders would be given the bound truncated to a whole number. Nothing of
// the stage is written, its adders' operands included.
TEST_P(StageActivationTest, AFusedClipOfAFloorOfAnotherKindIsRefusedToo) {
  for (Value::Type kind : {Value::kInt16, Value::kFloat16}) {
    x->setKind(kind);
    y->setKind(kind);
    for (bool convolution : {true, false}) {
      task = ctx->createRegisterTask();
      if (convolution)
        task->setReg1008Bits0_1(1);
      else
        task->setReg5008Bits0_1(1);
      EXPECT_EQ(-1, emitActivation(*ctx, clip, nullptr, task, OutputWindow(), 2.0f, -1.5f, 0.0f)) << kind;
      EXPECT_FALSE(anySubStage()) << kind;
      EXPECT_EQ(0u, task->getReg4018Bits0_32()) << kind;
      EXPECT_EQ(0u, task->getReg4064Bits0_32()) << kind;
    }
  }
}

// On a task of its own the Clip is requantised from the input's codes.
TEST_P(StageActivationTest, ATaskOfItsOwnTakesIt) {
  EXPECT_EQ(0, emitActivation(*ctx, clip, nullptr, task, OutputWindow(), 2.0f, -1.5f, 0.0f));
  EXPECT_TRUE(anySubStage());
}

INSTANTIATE_TEST_SUITE_P(Generations, StageActivationTest, ::testing::Values("CORVU T3", "CORVU T4"));

} // namespace
