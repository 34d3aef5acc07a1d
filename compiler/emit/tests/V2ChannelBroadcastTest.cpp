//===- V2ChannelBroadcastTest.cpp - One channel spread over all channels --===//
#include "EmitTesting.h"

#include "../v2/EmitCoreV2.h"

#include <qelv/QELVOperator.h>
#include <qelv/emit/v2/V2Emitters.h>
#include <qelv/regtask/QELVRegisterTask.h>

using namespace qelv;
using namespace qelv::testing;
using namespace qelv::v2;

TEST(ChannelBroadcast, UpsampleRegroupThenOneBlockCopy) {
  auto ctx = contextOf("CORVU v2");
  Graph g;
  onnc::Tensor* x = g.tensor("x", onnc::Value::kFloat16, {1, 1, 8, 8});
  onnc::Tensor* y = g.tensor("y", onnc::Value::kFloat16, {1, 32, 8, 8});
  auto record = std::make_shared<QELVOperator>();
  emitChannelBroadcast(*ctx, record, *x, *y);
  ASSERT_GE(record->regTasks.size(), 3u);
  const TaskPtr& copy = record->regTasks.back();
  // G = 32 / 8 groups in one task (up to 8192 / 8 groups per task).
  EXPECT_EQ(31u, copy->getReg403CBits0_13());
  EXPECT_EQ(31u, copy->getReg4058Bits0_13());
  EXPECT_EQ(31u, copy->getReg5014Bits0_13());
  const PatchRecord& out = copy->patches.at(QELVRegisterTask::patchKey(0x4020));
  EXPECT_EQ("y", out.tensorName);
  EXPECT_EQ(0, out.value);
  // The source surface skip goes back over the whole plane (29-bit field).
  EXPECT_EQ(static_cast<uint32_t>(-64) & ((1u << 28) - 1), copy->getReg504CBits3_29());
  // Everything before it writes Y: the upsample and the regroup.
  for (size_t i = 0; i + 1 < record->regTasks.size(); ++i)
    EXPECT_EQ("y", record->regTasks[i]->patches.at(QELVRegisterTask::patchKey(0x4020)).tensorName);
}

TEST(ChannelBroadcast, NothingForAsManyChannelsAndOneChannelOnly) {
  auto ctx = contextOf("CORVU v2");
  Graph g;
  onnc::Tensor* x = g.tensor("x", onnc::Value::kFloat16, {1, 4, 8, 8});
  onnc::Tensor* y = g.tensor("y", onnc::Value::kFloat16, {1, 4, 8, 8});
  auto record = std::make_shared<QELVOperator>();
  emitChannelBroadcast(*ctx, record, *x, *y);
  EXPECT_TRUE(record->regTasks.empty());
  onnc::Tensor* two = g.tensor("two", onnc::Value::kFloat16, {1, 2, 8, 8});
  onnc::Tensor* four = g.tensor("four", onnc::Value::kFloat16, {1, 4, 8, 8});
  expectFatal([&] { emitChannelBroadcast(*ctx, record, *two, *four); }, "not support yet");
}
