//===- V2ModelEndsTest.cpp - The output operator's unpack and conversion --===//
#include "EmitTesting.h"

#include <onnc/IR/Compute/OutputOperator.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/QELVRegisterEmitVisitor.h>
#include <qelv/regtask/QELVRegisterTask.h>

using namespace qelv;
using namespace qelv::testing;

namespace {

std::pair<std::string, int32_t> patch(const std::shared_ptr<QELVRegisterTask>& pTask,
                                      uint16_t pReg) {
  const PatchRecord& p = pTask->patches.at(QELVRegisterTask::patchKey(pReg));
  return {p.tensorName, p.value};
}

} // namespace

TEST(OutputOperator, UnpackThenConversionBetweenItsTwoInputs) {
  auto ctx = contextOf("CORVU v2");
  Graph g;
  onnc::Tensor* p = g.input("p", onnc::Value::kInt8, {1, 20, 4, 4});
  p->scale = {0.1f};
  p->zeroPoint = {0};
  p->quantized = true;
  onnc::Tensor* s = g.tensor("s", onnc::Value::kInt8, {1, 20, 4, 4});
  s->scale = p->scale;
  s->zeroPoint = p->zeroPoint;
  s->quantized = true;
  auto* out = g.op<onnc::OutputOperator>({p, s}, {});
  std::unique_ptr<QELVRegisterEmitVisitor> visitor = createRegisterEmitVisitor(*ctx, false);
  static_cast<const onnc::ComputeOperator*>(out)->accept(*visitor);
  auto it = ctx->operatorMap.find(out);
  ASSERT_NE(ctx->operatorMap.end(), it);
  EXPECT_EQ((std::vector<int64_t>{1, 4, 4, 32}), s->dims); // NHWC, channels aligned
  const auto& tasks = it->second->regTasks;
  ASSERT_EQ(static_cast<size_t>(out->word0 + out->word1), tasks.size());
  ASSERT_GT(out->word0, 0);
  ASSERT_GT(out->word1, 0);
  for (int32_t i = 0; i < out->word0; ++i)
    EXPECT_EQ("_AfterProcUnpack", tasks[i]->name);
  bool sawFirst = false;
  for (size_t i = out->word0; i < tasks.size(); ++i) {
    EXPECT_EQ("_AfterProcCast", tasks[i]->name);
    // The conversion reads the unpacked values and writes the float32
    // values into the first input.
    EXPECT_EQ("p", patch(tasks[i], 0x4020).first);
    sawFirst = sawFirst || patch(tasks[i], 0x5018).first == "s";
  }
  EXPECT_TRUE(sawFirst);
}

TEST(OutputOperator, OnlyItsGraphInputRecordsNothing) {
  auto ctx = contextOf("CORVU v2");
  Graph g;
  onnc::Tensor* p = g.input("p", onnc::Value::kInt8, {1, 16, 4, 4});
  auto* out = g.op<onnc::OutputOperator>({p}, {});
  std::unique_ptr<QELVRegisterEmitVisitor> visitor = createRegisterEmitVisitor(*ctx, false);
  static_cast<const onnc::ComputeOperator*>(out)->accept(*visitor);
  EXPECT_EQ(ctx->operatorMap.end(), ctx->operatorMap.find(out));
}
