//===- LiteChannelTest.cpp - Chunked requantisation and channel broadcast ---===//
//
// The worked values of the Lite requantisation by channel chunks and of the
// channel broadcast: chunk plans, addresses, requantisation constants, the
// group replication's fields.
//
//===----------------------------------------------------------------------===//
#include "../../tests/EmitTesting.h"

#include <gtest/gtest.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/lite/LiteEmitters.h>
#include <qelv/emit/SubGraph.h>
#include <qelv/emit/lite/PrecisionConverter.h>

using namespace qelv;
using namespace qelv::lite;

namespace {

const PatchRecord& patchOf(const TaskPtr& pTask, uint16_t pReg) {
  return pTask->patches.at(QELVRegisterTask::patchKey(pReg));
}

onnc::Tensor* quantised(qelv::testing::Graph& pGraph, const std::string& pName, int64_t pChannels,
                        float pScale, int32_t pZero) {
  onnc::Tensor* t = pGraph.tensor(pName, onnc::Value::kInt8, {1, pChannels, 1, 1});
  t->scale = {pScale};
  t->zeroPoint = {pZero};
  return t;
}

} // namespace

TEST(LiteChannels, ChunkedRequantisation) {
  auto ctx = qelv::testing::contextOf("CORVU Lite");
  struct Case {
    int64_t channels;
    int32_t limit;
    std::vector<int64_t> counts; ///< channels of each chunk
  };
  const Case cases[] = {
      {200, 0, {200}},                  // one chunk at the default limit
      {20000, 0, {8192, 8192, 3616}},   // the cube's channel limit
      {200, 100, {96, 96, 8}},          // a limit rounded down to the channel group
      {30, 0, {32}},                    // the channel count rounded up to the group
  };
  for (const Case& c : cases) {
    qelv::testing::Graph g;
    onnc::Tensor* in = quantised(g, "h", c.channels, 0.1f, 3);
    onnc::Tensor* out = quantised(g, "hq", c.channels, 0.2f, -2);
    OperatorRecord r = std::make_shared<QELVOperator>();
    PrecisionConverter conv(*ctx, onnc::Value::kInt8, onnc::Value::kInt8);
    emitChunkedRequantize(*ctx, r, *in, *out, conv, c.limit);
    ASSERT_EQ(c.counts.size(), r->regTasks.size()) << c.channels << " / " << c.limit;
    int64_t start = 0;
    for (size_t i = 0; i < c.counts.size(); ++i) {
      const TaskPtr& t = r->regTasks[i];
      EXPECT_EQ("_prectrans", t->name);
      EXPECT_EQ("h", patchOf(t, 0x5018).tensorName);
      EXPECT_EQ(start, patchOf(t, 0x5018).value) << i;
      EXPECT_EQ("hq", patchOf(t, 0x4020).tensorName);
      EXPECT_EQ(start, patchOf(t, 0x4020).value) << i;
      EXPECT_EQ(c.counts[i] - 1, static_cast<int64_t>(t->getReg403CBits16_13())) << i;
      // Ratio 0.5: offset rint(-2 - 1.5) = -4 (a tie, to even).
      EXPECT_EQ(static_cast<uint32_t>(-4), t->getReg4080Bits0_32());
      EXPECT_EQ(16384u, t->getReg4084Bits0_16());
      EXPECT_EQ(15u, t->getReg4088Bits0_12());
      if (conv.convertMode == 0)
        EXPECT_EQ(patchOf(t, 0x5018).value, patchOf(t, 0x5038).value);
      start += c.counts[i];
    }
  }
}

TEST(LiteChannels, RequantisationNeedsBothQuantisations) {
  auto ctx = qelv::testing::contextOf("CORVU Lite");
  qelv::testing::Graph g;
  onnc::Tensor* in = quantised(g, "h", 16, 0.1f, 0);
  onnc::Tensor* out = g.tensor("plain", onnc::Value::kInt8, {1, 16, 1, 1});
  OperatorRecord r = std::make_shared<QELVOperator>();
  PrecisionConverter conv(*ctx, onnc::Value::kInt8, onnc::Value::kInt8);
  qelv::testing::expectFatal([&] { emitChunkedRequantize(*ctx, r, *in, *out, conv, 0); },
                             "needs the scale and zero point of both");
  EXPECT_TRUE(r->regTasks.empty());
}

TEST(LiteChannels, GroupReplication) {
  auto ctx = qelv::testing::contextOf("CORVU Lite");
  struct Case {
    int64_t ratio;
    size_t tasks;
    uint32_t channels; ///< 0x403C bits 0-12 + 1 of the first task
    uint32_t real;     ///< 0x403C bits 16-28 + 1 of each task: the channels it writes
    uint32_t lastReal;
  };
  // Int8 4 x 4 planes: 16 pixels a plane, eight channels a group.
  const Case cases[] = {{64, 1, 64, 64, 64}, {20, 1, 24, 20, 20}, {9000, 2, 8192, 8192, 808}};
  for (const Case& c : cases) {
    qelv::testing::Graph g;
    onnc::Tensor* y = g.tensor("y", onnc::Value::kInt8, {1, c.ratio, 4, 4});
    y->scale = {0.1f};
    y->zeroPoint = {0};
    onnc::Tensor view(onnc::Value::kInt8);
    aliasTensor(*y, view);
    view.dims = {1, c.ratio, 4, 4};
    OperatorRecord r = std::make_shared<QELVOperator>();
    ASSERT_TRUE(emitChannelGroupReplicate(*ctx, r, view, *y));
    ASSERT_EQ(c.tasks, r->regTasks.size()) << c.ratio;
    const TaskPtr& t = r->regTasks[0];
    EXPECT_EQ(c.channels, t->getReg403CBits0_13() + 1) << c.ratio;
    EXPECT_EQ(c.channels, t->getReg5014Bits0_13() + 1);
    EXPECT_EQ(0, patchOf(t, 0x4020).value);
    EXPECT_EQ(0, patchOf(t, 0x5018).value);
    EXPECT_EQ(static_cast<uint32_t>(-16) & 0x1FFFFFFFu, t->getReg504CBits3_29());
    EXPECT_EQ(c.real, t->getReg403CBits16_13() + 1) << c.ratio;
    EXPECT_EQ(c.lastReal, r->regTasks.back()->getReg403CBits16_13() + 1) << c.ratio;
    if (c.tasks > 1) // the second task starts at group 1024: 16 pixels x 8192 channels
      EXPECT_EQ(16 * 8192, patchOf(r->regTasks[1], 0x4020).value);
  }
}

TEST(LiteChannels, ChannelBroadcast) {
  auto ctx = qelv::testing::contextOf("CORVU Lite");
  qelv::testing::Graph g;
  onnc::Tensor* x = g.tensor("x", onnc::Value::kInt8, {1, 1, 4, 4});
  onnc::Tensor* y = g.tensor("y", onnc::Value::kInt8, {1, 64, 4, 4});
  onnc::Tensor* same = g.tensor("same", onnc::Value::kInt8, {1, 1, 4, 4});
  for (onnc::Tensor* t : {x, y, same}) {
    t->scale = {0.1f};
    t->zeroPoint = {0};
  }
  OperatorRecord none = std::make_shared<QELVOperator>();
  EXPECT_TRUE(emitChannelBroadcast(*ctx, none, *x, *same));
  EXPECT_TRUE(emitChannelBroadcast(*ctx, none, *y, *x)); // more channels in than out
  EXPECT_TRUE(none->regTasks.empty());

  OperatorRecord r = std::make_shared<QELVOperator>();
  ASSERT_TRUE(emitChannelBroadcast(*ctx, r, *x, *y));
  // The widening expansion, the regroup onto the output, one replication.
  ASSERT_EQ(3u, r->regTasks.size());
  const TaskPtr& regroup = r->regTasks[1];
  EXPECT_EQ(1u, regroup->getReg400CBits26_4()); // by 8 bits
  EXPECT_EQ(1u, regroup->getReg400CBits25_1());
  EXPECT_EQ(31u, regroup->getReg4030Bits0_13()); // 8 x 4 columns
  EXPECT_EQ("y", patchOf(regroup, 0x5018).tensorName);
  EXPECT_EQ("y", patchOf(regroup, 0x4020).tensorName);
  EXPECT_EQ(64u, r->regTasks[2]->getReg403CBits0_13() + 1);

  qelv::testing::Graph h;
  onnc::Tensor* two = h.tensor("two", onnc::Value::kInt8, {1, 2, 4, 4});
  onnc::Tensor* many = h.tensor("many", onnc::Value::kInt8, {1, 64, 4, 4});
  OperatorRecord f = std::make_shared<QELVOperator>();
  qelv::testing::expectFatal([&] { emitChannelBroadcast(*ctx, f, *two, *many); }, "not support yet");
}
