//===- V2LayoutTest.cpp - Re-layout planners, unpack, concat, pad, resize -===//
#include <qelv/emit/v2/V2Elementwise.h>
#include <qelv/emit/v2/V2Emitters.h>

#include "EmitTesting.h"
#include "V2TestSupport.h"

#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>

#include <gtest/gtest.h>

using namespace qelv;
using namespace qelv::v2;
using namespace qelv::v2test;
using onnc::Value;

namespace {

typedef std::vector<int64_t> Dims;

// GoogleTest builds a new fixture for each test, so the context, graph, record and name counter
// start fresh. Emitters append their register tasks to `record`, so a test that calls several of
// them clears `regTasks` in between or uses a second record; otherwise task counts and indices
// would include earlier calls.
struct V2LayoutTest : public ::testing::Test {
  std::unique_ptr<QELVTargetContext> ctx = makeV2Context();
  qelv::testing::Graph g;
  OperatorRecord record = std::make_shared<QELVOperator>();
  int count = 0;

  /// The NPU buffer of a new feature tensor.
  std::shared_ptr<QELVTensor> buffer(Value::Type pKind, const Dims& pDims) {
    // The running number gives each tensor of the graph its own name (t0, t1, ...), so one test
    // can ask for as many buffers as it needs.
    onnc::Tensor* t = g.input("t" + std::to_string(count++), pKind, pDims);
    return toQelvTensor(*t);
  }
  std::string logged(const std::function<void()>& pCall) { return logOf(pCall, 0); }
};

TEST_F(V2LayoutTest, PackedToPlanesIn16BitChunks) {
  // 1024 pixels of 64 channels, which fit one chunk and so one task. The narrow size fields hold a
  // count minus one: 15 and 7 stand for 16 and 8, whose product is the line length of 128. One
  // plane is 1024 x 2 = 2048 bytes, or 128 units of 16 bytes.
  auto in = buffer(Value::kFloat16, {1, 64, 32, 32});
  auto out = buffer(Value::kFloat16, {1, 64, 32, 32});
  ASSERT_TRUE(emitC1HWC2_CHW_regtasks(record, *ctx, in, out, TransposeStep(), false));
  ASSERT_EQ(1u, record->regTasks.size()); // chunk 504 channels
  const QELVRegisterTask& t = *record->regTasks[0];
  EXPECT_EQ(8192u, field(t, 0x400C, 9, 16)); // surf_len 64 x 1024 / 8
  EXPECT_EQ(15u, field(t, 0x405C, 0, 13));   // l = 128 = 8 x 16
  EXPECT_EQ(7u, field(t, 0x405C, 16, 13));
  EXPECT_EQ(128u, field(t, 0x4024, 4, 28));
  EXPECT_EQ(1024u, field(t, 0x40C0, 4, 28));
  EXPECT_EQ(7u, field(t, 0x4058, 16, 11)); // 64 / 8 groups
  EXPECT_EQ(63u, field(t, 0x403C, 16, 13));

  record->regTasks.clear();
  auto in8 = buffer(Value::kInt8, {2, 64, 32, 32});
  // With the last argument true the copy is split: int8 packs 16 channels in a group, so 64
  // channels make 4 groups, and 2 batch items make 8 tasks. Task 1 starts one group on (16 x 1024
  // bytes) and task 4 one batch item on (64 x 1024), so the batch is the outer loop.
  ASSERT_TRUE(emitC1HWC2_CHW_regtasks(record, *ctx, in8, buffer(Value::kInt8, {2, 64, 32, 32}),
                                      TransposeStep(), true));
  ASSERT_EQ(2u * 4u, record->regTasks.size()); // one task per channel group and batch
  EXPECT_EQ(16 * 1024, patch(*record->regTasks[1], 0x5018).second);
  EXPECT_EQ(64 * 1024, patch(*record->regTasks[4], 0x5018).second);
}

TEST_F(V2LayoutTest, PlanesToPackedAlignment) {
  // A single pixel is the exception to the alignment rule: 1 is rounded up to 8 pixels, and 20
  // channels to 24, which is 3 groups of 8 (stored as 2).
  auto point = buffer(Value::kFloat16, {1, 20, 1, 1});
  EXPECT_TRUE(emitCHW_C1HWC2_regtasks(record, *ctx, point, buffer(Value::kFloat16, {1, 20, 1, 1}),
                                      TransposeStep(), false));
  EXPECT_EQ(1u, record->regTasks.size());
  const QELVRegisterTask& t = *record->regTasks[0];
  EXPECT_EQ(23u, field(t, 0x5010, 0, 13)); // 24 channels as rows
  EXPECT_EQ(7u, field(t, 0x5014, 0, 13));  // 8 pixels (1 rounded up)
  EXPECT_EQ(2u, field(t, 0x405C, 16, 13));

  // 3 x 4 = 12 pixels is neither a multiple of 8 nor a single pixel. It is refused with a message
  // rather than rounded up to 16.
  auto twelve = buffer(Value::kFloat16, {1, 8, 3, 4});
  std::string log = logged([&] {
    EXPECT_FALSE(emitCHW_C1HWC2_regtasks(record, *ctx, twelve,
                                         buffer(Value::kFloat16, {1, 8, 3, 4}), TransposeStep(),
                                         false));
  });
  EXPECT_TRUE(contains(log, "emitCHW_C1HWC2_regtasks: not aligned")) << log;
}

TEST_F(V2LayoutTest, UnpackBlocksAndLimits) {
  // 8190 pixels of 64 float16 channels: blocks of 8176, 8 and 6 pixels; the
  // last, short block's output uses the step's extra value.
  TransposeStep step;
  // The extra value counts channel groups of 8 added per output pixel, so the last block advances
  // 64 + 3 x 8 = 88 channels per pixel. The middle block still has the plain 64, which shows that
  // the override does not reach the full blocks.
  step.overrideStrides = true;
  step.extraValue = 3;
  auto in = buffer(Value::kFloat16, {1, 64, 2, 4095});
  ASSERT_TRUE(emitUnpackRegtasks(record, *ctx, in, buffer(Value::kFloat16, {1, 2, 4095, 64}),
                                 step));
  ASSERT_EQ(3u, record->regTasks.size());
  // The last block begins after 8176 + 8 = 8184 pixels. In the packed input a pixel of one group
  // takes 8 channels x 2 bytes, so the source offset does not depend on the 64 channels.
  EXPECT_EQ(8184 * 8 * 2, patch(*record->regTasks[2], 0x5018).second);
  EXPECT_EQ(2 * 8184 * (64 + 3 * 8), patch(*record->regTasks[2], 0x4020).second);
  EXPECT_EQ(2 * 8176 * 64, patch(*record->regTasks[1], 0x4020).second);

  struct Case {
    Dims dims;
    bool ok;
    const char* message;
  };
  // The pixel count is rounded up to a multiple of 4 before it meets the limit: 8193 becomes 8196
  // and fails, while the 8190 pixels above become 8192 and still pass. The channel limit is
  // inclusive too: 8192 passes and 8200 does not.
  const Case cases[] = {
      {{1, 64, 1, 8193}, false, "emitUnpackRegtasks: align_surf(8196) > notch_limit(8192)"},
      {{1, 8200, 1, 1}, false, "emitUnpackRegtasks: equiv_channels(8200) > limitations(8192)"},
      {{1, 8192, 1, 1}, true, ""},
  };
  for (const Case& c : cases) {
    // A record of its own keeps the tasks of an accepted case apart from those of the blocks
    // checked above.
    OperatorRecord r = std::make_shared<QELVOperator>();
    bool ok = false;
    const std::string log = logged([&] {
      ok = emitUnpackRegtasks(r, *ctx, buffer(Value::kFloat16, c.dims),
                              buffer(Value::kFloat16, c.dims), TransposeStep());
    });
    EXPECT_EQ(c.ok, ok);
    EXPECT_TRUE(contains(log, c.message)) << log;
  }
}

TEST_F(V2LayoutTest, StepShapeReplacesTheInputShape) {
  auto in = buffer(Value::kFloat16, {1, 16, 4, 4});
  // A default step carries no shape, so the input keeps its dims. This has to be checked first,
  // because the step below changes the same tensor for good.
  TransposeStep keep;
  emitUnpackRegtasks(record, *ctx, in, buffer(Value::kFloat16, {1, 4, 4, 16}), keep);
  EXPECT_EQ((std::vector<int32_t>{1, 16, 4, 4}), in->dims);
  // 4 x 4 and 2 x 8 hold the same 16 pixels, so the step only reinterprets the buffer. The emitter
  // writes the step's shape into both `dims` and `preLayoutDims` of the input, and code that reads
  // the tensor later sees the new shape.
  TransposeStep step(kC1HWC2_T_HWC, {1, 16, 2, 8}, {1, 2, 8, 16}, TransposeStep::StrideOverrides());
  emitUnpackRegtasks(record, *ctx, in, buffer(Value::kFloat16, {1, 2, 8, 16}), step);
  EXPECT_EQ((std::vector<int32_t>{1, 16, 2, 8}), in->dims);
  EXPECT_EQ(in->dims, in->preLayoutDims);
}

TEST_F(V2LayoutTest, TransposingUnpackCoversEveryBatchItem) {
  auto in = buffer(Value::kFloat16, {3, 16, 2, 4});
  ASSERT_TRUE(emitUnpack_T(record, *ctx, in, buffer(Value::kFloat16, {3, 4, 2, 16}),
                           TransposeStep()));
  ASSERT_EQ(3u, record->regTasks.size());
  // One batch item is 16 channels x 8 pixels x 2 bytes = 256 bytes, so the third task starts at
  // 512 on both sides. Transposing the pixels leaves the size of an item unchanged.
  EXPECT_EQ(2 * 16 * 8 * 2, patch(*record->regTasks[2], 0x5018).second);
  EXPECT_EQ(2 * 16 * 8 * 2, patch(*record->regTasks[2], 0x4020).second);
  const std::string log = logged([&] {
    // 3 x 3 = 9 pixels is not a multiple of 8, so the transposing unpack refuses the shape.
    EXPECT_FALSE(emitUnpack_T(record, *ctx, buffer(Value::kFloat16, {1, 16, 3, 3}),
                              buffer(Value::kFloat16, {1, 3, 3, 16}), TransposeStep()));
  });
  EXPECT_TRUE(contains(log, "Unpack_T: not support width*height % 8 !=0")) << log;
}

TEST_F(V2LayoutTest, PackAndAxisSwapLimits) {
  // A pixel's channels are one line of 16-bit words, at most 8192 of them
  // (the 13-bit line fields): 16384 int8 channels, 8192 float16 ones.
  struct Pack {
    Value::Type kind;
    int64_t channels;
    const char* refusal; ///< nullptr: one task
  };
  // The limit applies after conversion to 16-bit words, which is why the message for 16400 int8
  // channels reports 8200. Each kind is tried at the limit and one step of 16 channels beyond it.
  const Pack packs[] = {
      {Value::kInt8, 16384, nullptr},
      {Value::kInt8, 16400, "emitPackRegtasks: equiv_channels(8200) > notch_limit(8192)"},
      {Value::kFloat16, 8192, nullptr},
      {Value::kFloat16, 8208, "emitPackRegtasks: equiv_channels(8208) > notch_limit(8192)"},
  };
  for (const Pack& p : packs) {
    SCOPED_TRACE(p.channels);
    record->regTasks.clear();
    bool done = false;
    const std::string log = logged([&] {
      done = emitPackRegtasks(record, *ctx, buffer(p.kind, {1, p.channels, 1, 1}),
                              buffer(p.kind, {1, p.channels, 1, 1}), TransposeStep());
    });
    if (p.refusal) {
      EXPECT_FALSE(done);
      EXPECT_TRUE(contains(log, p.refusal)) << log;
      continue;
    }
    ASSERT_TRUE(done);
    ASSERT_EQ(1u, record->regTasks.size());
    // A full line of 8192 words is stored as 8191, the largest value 13 bits can hold. One more
    // word would not fit the field.
    EXPECT_EQ(8191u, field(*record->regTasks[0], 0x5014, 0, 13));
  }

  // 100 channels (C1 13) over 64 pixels (8 pixel groups): per pixel group.
  record->regTasks.clear();
  // The two tasks are the two batch items. The second starts after 104 x 64 x 2 bytes, as the 100
  // channels take 13 whole groups of 8 in the packed input.
  ASSERT_TRUE(emitAB_BA_regtasks(record, *ctx, buffer(Value::kFloat16, {2, 100, 1, 64}),
                                 buffer(Value::kFloat16, {2, 64, 1, 100}), TransposeStep(), false));
  EXPECT_EQ(2u, record->regTasks.size());
  EXPECT_EQ(104 * 64 * 2, patch(*record->regTasks[1], 0x5018).second);
  // 16 channels over 64 pixels: per channel group.
  record->regTasks.clear();
  // Here the channels make 2 groups against 8 pixel groups, the reverse of the case above with 13
  // against 8, so the work is split by channel group: two tasks for one batch item. The second one
  // reads 16 bytes further on and writes 64 x 8 x 2 = 1024 bytes further on.
  ASSERT_TRUE(emitAB_BA_regtasks(record, *ctx, buffer(Value::kFloat16, {1, 16, 1, 64}),
                                 buffer(Value::kFloat16, {1, 64, 1, 16}), TransposeStep(), false));
  ASSERT_EQ(2u, record->regTasks.size());
  EXPECT_EQ(8 * 2, patch(*record->regTasks[1], 0x5018).second);
  EXPECT_EQ(64 * 8 * 2, patch(*record->regTasks[1], 0x4020).second);
}

//===----------------------------------------------------------------------===//
// Reshape plans
//===----------------------------------------------------------------------===//

TEST_F(V2LayoutTest, ReshapePlans) {
  // `modes` is the expected sequence of steps and `firstShape` the shape of the first one. A
  // refused reshape has no modes, so the comparison below also demands that the planner leaves the
  // plan empty.
  struct Case {
    Value::Type kind;
    Dims in, out;
    bool ok;
    std::vector<int32_t> modes;
    Dims firstShape;
  };
  // Equal channel and pixel counts need no data movement (kDull). With one pixel per batch item
  // the packed data is already consecutive, so {64, 32, 1, 1} is read as 64 planes of 32 and needs
  // one step; {16, 16, 1, 1} as output is the mirror case. Otherwise the data goes through planes
  // in two steps, which works for 24 and 8 pixels but not for 15 and 5.
  const Case cases[] = {
      {Value::kInt8, {1, 32, 4, 4}, {1, 32, 2, 8}, true, {kDull}, {1, 32, 4, 4}},
      {Value::kInt8, {64, 32, 1, 1}, {1, 64, 4, 8}, true, {kCHW_T_C1HWC2}, {1, 64, 1, 32}},
      {Value::kInt16, {1, 16, 4, 6}, {1, 48, 8, 1}, true, {kC1HWC2_T_CHW, kCHW_T_C1HWC2},
       {1, 16, 4, 6}},
      {Value::kInt16, {1, 16, 3, 5}, {1, 48, 5, 1}, false, {}, {}},
      {Value::kInt8, {1, 32, 4}, {1, 32, 4}, false, {}, {}},
      {Value::kFloat16, {1, 16, 4, 4}, {16, 16, 1, 1}, true, {kC1HWC2_T_CHW}, {1, 16, 4, 4}},
      {Value::kFloat16, {1, 16, 4, 9000}, {1, 16, 9000, 4}, false, {}, {}},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Each case has its own graph, so the names x, shape and y can be used again.
    qelv::testing::Graph graph;
    onnc::Tensor* x = graph.input("x", c.kind, c.in);
    // The test writes no target dims into this weight; the target shape is carried by the dims of
    // `y`.
    onnc::Tensor* shape = graph.weight("shape", Value::kInt64, {int64_t(c.out.size())});
    onnc::Tensor* y = graph.tensor("y", c.kind, c.out);
    auto* reshape = graph.op<onnc::Reshape>({x, shape}, {y});
    TransposePlan plan;
    EXPECT_EQ(c.ok, buildReshapeSteps(*ctx, *reshape, plan)) << "case " << i;
    std::vector<int32_t> modes;
    for (const TransposeStep& s : plan)
      modes.push_back(s.mode);
    EXPECT_EQ(c.modes, modes) << "case " << i;
    if (!plan.empty()) {
      EXPECT_EQ(c.firstShape, plan[0].inShape) << "case " << i;
      // A step changes the layout and not the shape, so both shapes of the first step agree even
      // where the reshape itself changes the dims.
      EXPECT_EQ(plan[0].inShape, plan[0].outShape) << "case " << i;
    }
    ++i;
  }
}

//===----------------------------------------------------------------------===//
// Output unpack
//===----------------------------------------------------------------------===//

TEST_F(V2LayoutTest, OutputUnpackNamesItsTasks) {
  onnc::Tensor* result = g.input("result", Value::kFloat16, {1, 64, 2, 4095});
  onnc::Tensor* user = g.tensor("user", Value::kFloat16, {1, 2, 4095, 64});
  // The operator takes the user's buffer as its second input. The tasks must read `result` and
  // write `user`; the 8190 pixels split into three blocks as in the unpack test, and `word0`
  // receives that number of tasks.
  auto* output = g.op<onnc::OutputOperator>({result, user}, {});
  emitOutputUnpack(record, *ctx, *output);
  ASSERT_EQ(3u, record->regTasks.size());
  EXPECT_EQ(3, output->word0);
  for (const auto& t : record->regTasks) {
    EXPECT_EQ("_AfterProcUnpack", t->name);
    EXPECT_EQ("result", patch(*t, 0x5018).first);
    EXPECT_EQ("user", patch(*t, 0x4020).first);
  }

  OperatorRecord failed = std::make_shared<QELVOperator>();
  onnc::Tensor* wide = g.input("wide", Value::kFloat16, {1, 8200, 1, 1});
  onnc::Tensor* wideOut = g.tensor("wideOut", Value::kFloat16, {1, 1, 1, 8200});
  // 8200 channels exceed the unpack limit of 8192, so nothing is emitted. The parameters must
  // still be filled in: a task count of 0 and the 4096 bytes passed by the caller.
  auto* after = g.op<onnc::cxAfterProc>({wide}, {wideOut});
  logged([&] { emitAfterProcUnpack(failed, *ctx, *after, {4096, 0}); });
  EXPECT_TRUE(failed->regTasks.empty());
  EXPECT_EQ(0, after->params[kAfterProcUnpackCount]);
  EXPECT_EQ(4096, after->params[kAfterProcUnpackBytes]);
}

//===----------------------------------------------------------------------===//
// Concat
//===----------------------------------------------------------------------===//

struct V2ConcatTest : public V2LayoutTest {
  onnc::Concat* concat(const std::vector<Dims>& pInputs, const Dims& pOut, int64_t pAxis) {
    std::vector<onnc::Tensor*> ins;
    // The name uses the size of the list before the push, giving in0, in1 and so on in input
    // order.
    for (const Dims& d : pInputs)
      ins.push_back(g.input("in" + std::to_string(ins.size()), Value::kInt8, d));
    onnc::Tensor* y = g.tensor("y", Value::kInt8, pOut);
    return g.op<onnc::Concat>(ins, {y}, onnc::IntAttr(pAxis));
  }
  /// {core count, mask, index, h0 from the source address} of every task.
  std::vector<std::vector<int32_t>> cores() {
    std::vector<std::vector<int32_t>> v;
    for (const auto& t : record->regTasks)
      v.push_back({t->core, t->surfaceMask, t->surfaceIndex,
                   static_cast<int32_t>(field(*t, 0x4034, 0, 13) + 1)});
    return v;
  }
};

TEST_F(V2ConcatTest, ChannelConcatOnOneCore) {
  // The first input fills exactly 2 groups of 16 channels, so the second starts on a group
  // boundary, at 2 groups x 16 pixels x 16 bytes = 512.
  onnc::Concat* c = concat({{1, 32, 4, 4}, {1, 20, 4, 4}}, {1, 52, 4, 4}, 1);
  emitConcat(*ctx, record, *c, 1);
  ASSERT_EQ(2u, record->regTasks.size());
  EXPECT_EQ(0, patch(*record->regTasks[0], 0x4020).second);
  EXPECT_EQ(2 * 16 * 16, patch(*record->regTasks[1], 0x4020).second); // 2 groups x S x 16
  for (const auto& t : record->regTasks)
    EXPECT_EQ((std::vector<int32_t>{1, 1, 0}),
              (std::vector<int32_t>{t->core, t->surfaceMask, t->surfaceIndex}));
}

TEST_F(V2ConcatTest, ThreeTaskSetsOnAMultiCoreBuild) {
  // The context has to be switched to several cores before the emitter runs. The copy is then
  // emitted three times, for one, two and three cores; the mask has one low bit per core of the
  // set (1, 3, 7), and the heights of each set add up to the 4 rows.
  ctx->useCoreMode = true;
  ctx->modelCoreMode = 7;
  onnc::Concat* c = concat({{1, 80, 4, 4}}, {1, 80, 4, 4}, 1);
  emitConcat(*ctx, record, *c, 1);
  // One task on one core; rows 0-1, 2 and 3 on two cores, then on three.
  const std::vector<std::vector<int32_t>> expected = {
      {1, 1, 0, 4}, {2, 3, 0, 2}, {2, 3, 1, 2}, {3, 7, 0, 2}, {3, 7, 1, 1}, {3, 7, 2, 1}};
  EXPECT_EQ(expected, cores());
}

TEST_F(V2ConcatTest, WideOutputsCopyOneRowAtATime) {
  onnc::Concat* c = concat({{1, 16, 3, 100}, {1, 16, 3, 9900}}, {1, 16, 3, 10000}, 3);
  // What decides is the part of an output row that a tile leaves untouched. The tile of 8176
  // columns leaves 10000 - 8176 = 1824, within 8192, and can copy several rows at once. The tile
  // of 1724 columns leaves 8276, which is too much, so each of its rows becomes a task.
  emitConcat(*ctx, record, *c, 3);
  // The narrow input row by row (10000 - 100 > 8192); the wide one in two
  // column tiles of 8176 and 1724 columns, row by row for the second.
  ASSERT_LE(3u, record->regTasks.size());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(1u, field(*record->regTasks[i], 0x4034, 0, 13) + 1) << i;
  EXPECT_EQ(16 * 100, patch(*record->regTasks[3], 0x4020).second);
}

//===----------------------------------------------------------------------===//
// Pad borders
//===----------------------------------------------------------------------===//

struct V2PadTest : public V2LayoutTest {
  // `pPads` lists the four leading pads in N, C, H, W order and then the four trailing ones, so
  // dimension i grows by entries i and i + 4.
  onnc::Pad* pad(Value::Type pKind, const char* pMode, const Dims& pPads, const Dims& pIn,
                 onnc::Tensor* pValue = nullptr) {
    onnc::Tensor* x = g.input("x", pKind, pIn);
    // The zero point differs from 0 so that a fill with the zero point can be told from a fill
    // with plain zeros.
    x->zeroPoint = {-5};
    onnc::Tensor* pads = g.weight("pads", Value::kInt64, {8});
    setData(*pads, pPads);
    Dims out = pIn;
    for (int i = 0; i < 4; ++i)
      out[i] += pPads[i] + pPads[i + 4];
    onnc::Tensor* y = g.tensor("y", pKind, out);
    std::vector<onnc::Tensor*> ins{x, pads};
    if (pValue)
      ins.push_back(pValue);
    return g.op<onnc::Pad>(ins, {y}, onnc::StringAttr(pMode));
  }
};

TEST_F(V2PadTest, EdgeBordersAreLineCopiesInOrder) {
  onnc::Pad* p = pad(Value::kInt8, "edge", {0, 0, 1, 2, 0, 0, 1, 2}, {1, 16, 4, 5});
  // The output is 6 rows of 9 pixels, and both offsets count in its rows. The column copies start
  // at row 0, which the top copy has just filled, so the rows have to come first: the corners then
  // take their values from finished rows.
  emitPadBorders(*ctx, record, *p);
  ASSERT_EQ(6u, record->regTasks.size());
  const int32_t row = 9 * 16; // Wo = 9 pixels of 16 bytes
  // Top: row 1 into row 0; bottom: row 4 into row 5; left: column 2 into
  // columns 0 and 1; right: column 6 into columns 7 and 8.
  const std::vector<std::pair<int32_t, int32_t>> expected = {
      {row, 0}, {4 * row, 5 * row}, {32, 0}, {32, 16}, {96, 112}, {96, 128}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i].first, patch(*record->regTasks[i], 0x5018).second) << i;
    EXPECT_EQ(expected[i].second, patch(*record->regTasks[i], 0x4020).second) << i;
  }
  EXPECT_EQ(0u, field(*record->regTasks[0], 0x5010, 0, 13));
  // 8 is the row of 9 pixels less the one column copied. The constant border below fills two
  // columns at once and expects 7 in the same field.
  EXPECT_EQ(8u, field(*record->regTasks[2], 0x5048, 19, 13));
  EXPECT_EQ(8u, field(*record->regTasks[2], 0x4038, 16, 13));
}

TEST_F(V2PadTest, ConstantBordersAndFillValues) {
  onnc::Pad* p = pad(Value::kInt8, "constant", {0, 0, 1, 2, 0, 0, 1, 2}, {1, 16, 4, 5});
  emitPadBorders(*ctx, record, *p);
  ASSERT_EQ(4u, record->regTasks.size());
  const QELVRegisterTask& left = *record->regTasks[2];
  // The side fills cover the 4 input rows and not the 6 output rows, since the top and bottom
  // fills already span the full width with the corners. The left one therefore starts at row 1 (16
  // x 9) and the right one at column 7 of that row (16 x 16 = 256).
  EXPECT_EQ(3u, field(left, 0x4034, 0, 13)); // Hin rows
  EXPECT_EQ(1u, field(left, 0x4030, 0, 13));
  EXPECT_EQ(7u, field(left, 0x5048, 19, 13));
  EXPECT_EQ(16 * 9, patch(left, 0x4020).second);
  EXPECT_EQ(16 * (2 * 9 - 2), patch(*record->regTasks[3], 0x4020).second);
  for (const auto& t : record->regTasks)
    EXPECT_EQ(static_cast<uint32_t>(-5), reg(*t, 0x4064)); // the data's zero point

}

TEST_F(V2PadTest, Float16BordersFillZero) {
  // The helper gives this tensor the zero point -5 as well, but a float16 border is filled with 0.
  // One row of padding at the top and no other pad gives a single task.
  onnc::Pad* half = pad(Value::kFloat16, "constant", {0, 0, 1, 0, 0, 0, 0, 0}, {1, 8, 2, 2});
  emitPadBorders(*ctx, record, *half);
  ASSERT_EQ(1u, record->regTasks.size());
  EXPECT_EQ(0u, reg(*record->regTasks[0], 0x4064));
  EXPECT_EQ(0u, field(*record->regTasks[0], 0x4034, 0, 13)); // one row
}

TEST_F(V2PadTest, BatchPadsAreFilled) {
  // One leading batch pad and one bottom row turn {1, 16, 4, 4} into {2, 16, 5, 4}. An output item
  // is 5 x 4 = 20 pixels of 16 bytes, so the bottom row of item 1 lies at 20 x 16 + 16 x 16 = 576,
  // after its 4 data rows.
  onnc::Pad* p = pad(Value::kInt8, "constant", {1, 0, 0, 0, 0, 0, 1, 0}, {1, 16, 4, 4});
  emitPadBorders(*ctx, record, *p);
  // Batch item 0 is all pad (one fill), item 1 has its bottom row.
  ASSERT_EQ(2u, record->regTasks.size());
  EXPECT_EQ(4u, field(*record->regTasks[0], 0x4034, 0, 13)); // 5 rows
  EXPECT_EQ(0, patch(*record->regTasks[0], 0x4020).second);
  EXPECT_EQ(20 * 16 + 16 * 16, patch(*record->regTasks[1], 0x4020).second);
}

} // namespace
