//===- LiteLutPoolTest.cpp - The pool form of Lite table tasks ------------===//
//
// The channel budget of a float16 table task, the pooling pass-through that
// scales its results, and the fused table stage that takes it.
//
//===----------------------------------------------------------------------===//
#include "../../tests/EmitTesting.h"

#include <gtest/gtest.h>
#include <onnc/IR/Compute/Operators.h>
#include <qelv/emit/QELVLut.h>
#include <qelv/emit/lite/LutActivation.h>

using namespace qelv;
using namespace qelv::lite;
using onnc::Value;
using qelv::testing::fieldOf;

using qelv::testing::patchOf;

// Each row hands computeTileSize a set of limits and a tile. The limits go in by reference and
// come back adjusted, and the tile's own sizes stay as they were. The numbers in the row texts are
// the working of the expected channel limit.
TEST(LiteLutPool, ChannelBudgetOfATableTask) {
  auto ctx = qelv::testing::contextOf("CORVU Lite");
  struct Case {
    int32_t maxWidth, maxHeight, channels; // limits in
    int32_t width, height, depth;
    // Picks the channel group of the budget: the rows with it set work in groups of 4, the others
    // in groups of 8. A 64 x 64 plane without it gives 1048576 x 8 / 4096 = 2048 channels.
    bool half;
    int32_t wantWidth, wantHeight, wantChannels; // limits out
    const char* what;
  };
  const Case cases[] = {
      {8192, 8192, 8192, 16, 16, 64, true, 8192, 8192, 8192, "fits: k x 8192 x 128 / 256 = 16384, capped"},
      {8176, 8192, 8192, 100, 30, 8, true, 8176, 8192, 1400, "fits: 4 x 1048576 / 3000 = 1398, up to 1400"},
      {8176, 8192, 8192, 512, 512, 64, true, 8176, 8192, 16, "over the budget: 1048576 x 4 / 262144 = 16"},
      {8176, 8192, 8192, 1000, 1100, 4, true, 8176, 8192, 4, "over the budget: never below one group"},
      {8176, 8192, 8192, 64, 64, 8192, false, 8176, 8192, 2048, "groups of 8: 1048576 x 8 / 4096"},
      {10, 10, 64, 20, 20, 16, true, 10, 10, 4, "above the cube limits: one group"},
      {8176, 8192, 8192, 600000, 2, 8, false, 8192, 128, 8, "above the flat budget: the limits swap"},
      {8176, 8192, 8192, 32764, 1, 4, true, 8176, 8192, 128, "too wide, within the budget: 128 channels"},
      {8176, 8192, 8192, 0, 4, 4, true, 8176, 8192, 8192, "an empty plane changes nothing"},
  };
  for (const Case& c : cases) {
    // Fresh copies for every row, because the call overwrites all three limits; the comparison
    // below still needs the row as written.
    int32_t w = c.maxWidth, h = c.maxHeight, ch = c.channels;
    computeTileSize(*ctx, w, h, ch, c.width, c.height, c.depth, c.half);
    EXPECT_EQ(c.wantWidth, w) << c.what;
    EXPECT_EQ(c.wantHeight, h) << c.what;
    EXPECT_EQ(c.wantChannels, ch) << c.what;
  }
}

// The pass-through sees the table task's cube as a flat run of elements and cuts it anew into
// width, height and lanes. The product has to survive that: 32 x 32 x 16 = 16384 comes back as 128
// x 32 x 4, and 131 x 1 x 4 = 524 as 1 x 131 x 4.
TEST(LiteLutPool, PassThroughOfATableTile) {
  auto ctx = qelv::testing::contextOf("CORVU Lite");
  qelv::testing::Graph g;
  onnc::Tensor* y = g.tensor("y", Value::kFloat16, {1, 16, 32, 32});
  const QELVPrecisionInfo half = ctx->getPrecisionInfo(Value::kFloat16);
  struct Case {
    int32_t width, height, channels;
    bool narrow; // 0x400C bit 0 as the table task leaves it
    uint32_t flatWidth, flatHeight, lanes, surface;
  };
  const Case cases[] = {
      {32, 32, 16, true, 128, 32, 4, 4096}, // 16384 elements: 4096 rows of 4 lanes
      {131, 1, 4, true, 1, 131, 4, 132},    // 131 is prime: one column, the surface aligned
      {1, 1, 4, true, 1, 1, 4, 1},          // a single position keeps a surface of 1
      {8, 8, 16, false, 128, 1, 8, 128},    // the bit cleared: lanes of 8
  };
  for (const Case& c : cases) {
    auto task = ctx->createRegisterTask();
    setupLutTask(*ctx, task, c.width, c.height, c.channels, c.width * c.height, half);
    // Cleared before the pass-through is set up, since that step reads the bit to choose between
    // lanes of 4 and lanes of 8.
    if (!c.narrow)
      task->setReg400CBits0_1(0);
    // The destination must be in the task before the pass-through is added, which takes the
    // address over: tensor and offset 96 turn up again at 0x6070 below.
    task->setReg4020TensorAddress("y", 96, 0, 0, 0);
    setupPoolPassthrough(*ctx, task, *y, 0x1DA8, 0x1DA9);
    const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height);
    EXPECT_EQ(1u, fieldOf(task, 0x400C, 1, 3)) << what;
    EXPECT_EQ(1u, fieldOf(task, 0x6008, 0, 1)) << what;
    // Size fields hold the size less one, so a single column reads back as 0. The same three sizes
    // are expected twice, at 0x600C to 0x6014 and at 0x6018 to 0x6020.
    EXPECT_EQ(c.flatWidth - 1, fieldOf(task, 0x600C, 0, 13)) << what;
    EXPECT_EQ(c.flatWidth - 1, fieldOf(task, 0x6018, 0, 13)) << what;
    EXPECT_EQ(c.flatHeight - 1, fieldOf(task, 0x6010, 0, 13)) << what;
    EXPECT_EQ(c.flatHeight - 1, fieldOf(task, 0x601C, 0, 13)) << what;
    EXPECT_EQ(c.lanes - 1, fieldOf(task, 0x6014, 0, 13)) << what;
    EXPECT_EQ(c.lanes - 1, fieldOf(task, 0x6020, 0, 13)) << what;
    EXPECT_EQ(c.narrow ? 1u : 0u, fieldOf(task, 0x6084, 2, 1)) << what;
    // The surface is the flat width times height, aligned to 4 unless it is 1: 1 x 131 becomes
    // 132, while 128 x 32 = 4096 is already whole.
    EXPECT_EQ(c.surface, fieldOf(task, 0x6084, 3, 29)) << what;
    EXPECT_EQ(c.surface, fieldOf(task, 0x607C, 3, 29)) << what;
    EXPECT_EQ(2u, fieldOf(task, 0x6084, 0, 2)) << what;
    // The two factors passed in come back with 0x4000 added: 0x1DA8 reads as 0x5DA8.
    EXPECT_EQ(0x5DA8u, fieldOf(task, 0x6038, 0, 17)) << what;
    EXPECT_EQ(0x5DA9u, fieldOf(task, 0x603C, 0, 17)) << what;
    // Fields joined by a bitwise or are zero together exactly when each one is zero, so one check
    // covers them all.
    EXPECT_EQ(0u, fieldOf(task, 0x6024, 0, 2) | fieldOf(task, 0x6024, 4, 1) | fieldOf(task, 0x6024, 16, 13));
    EXPECT_EQ(0u, fieldOf(task, 0x6034, 0, 32));
    EXPECT_EQ(0u, fieldOf(task, 0x60DC, 7, 1) | fieldOf(task, 0x60DC, 16, 16));
    EXPECT_TRUE(task->queryBlock6Enabled()) << what;
    // The pooling block writes where the table stage would have.
    EXPECT_EQ(std::make_pair(std::string("y"), 96), patchOf(*task, 0x6070)) << what;
  }
}

// The pool form needs both a table that permits it and a plane without padding. Each row that
// fails one of the two must still be emitted, as a float32 result without the pooling block.
TEST(LiteLutPool, FusedTableStageTakesThePoolFormWhereItsTableAllows) {
  auto ctx = qelv::testing::contextOf("CORVU Lite");
  qelv::testing::Graph g;
  const QELVPrecisionInfo half = ctx->getPrecisionInfo(Value::kFloat16);
  struct Case {
    int32_t width, height, plane;
    bool saturating;
    bool pool;
  };
  const Case cases[] = {
      {8, 8, 64, true, true},    // a table that allows it over a whole plane
      {7, 7, 52, true, false},   // 49 positions in a surface of 52: float32 at twice the offset
      {8, 8, 64, false, false},  // a table that does not allow it (the Elu table)
  };
  int i = 0;
  for (const Case& c : cases) {
    // The running number keeps tensor and table names apart, so the lookup in lutTensorMap at the
    // end finds this row's table and not one left by an earlier row.
    const std::string id = std::to_string(i++);
    onnc::Tensor* x = g.tensor("x" + id, Value::kFloat16, {1, 16, c.height, c.width});
    onnc::Tensor* y = g.tensor("y" + id, Value::kFloat16, {1, 16, c.height, c.width});
    auto* act = g.op<onnc::Sigmoid>({x}, {y});
    SigmoidLut table("sigmoid" + id, c.saturating);
    auto task = ctx->createRegisterTask();
    setupLutTask(*ctx, task, c.width, c.height, 16, c.plane, half);
    task->setReg4020TensorAddress(y->getName(), 64, 0, 0, 0);
    ASSERT_TRUE(emitFusedLutActivation(*ctx, *act, table, task)) << id;
    EXPECT_EQ(c.pool, task->queryBlock6Enabled() != 0) << id;
    if (c.pool) {
      EXPECT_EQ(std::make_pair(y->getName(), 64), patchOf(*task, 0x6070)) << id;
      EXPECT_EQ(0x4000u + lutRescaleFactor(table), fieldOf(task, 0x6038, 0, 17)) << id;
      EXPECT_EQ(2u, fieldOf(task, 0x4010, 29, 3)) << id; // float16 out
    } else {
      // Float32 elements are twice as wide as float16 ones, so the same element position moves
      // from byte 64 to byte 128.
      EXPECT_EQ(std::make_pair(y->getName(), 128), patchOf(*task, 0x4020)) << id;
      EXPECT_EQ(5u, fieldOf(task, 0x4010, 29, 3)) << id; // float32 out
    }
    EXPECT_EQ(1u, ctx->lutTensorMap.count(table.name)) << id;
  }
}
