//===- LiteFrameTest.cpp - The Lite emitter's worked values -----------------===//
//
// The frame's utilities, the support checks and the copy set-up of the Lite
// emitter against the values the emitter's design works out by hand.
//
//===----------------------------------------------------------------------===//
#include "../../tests/EmitTesting.h"

#include <gtest/gtest.h>
#include <onnc/IR/Compute/Operators.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/PoolTasks.h>
#include <qelv/emit/lite/LiteEmitters.h>

#include <cstring>

using namespace qelv;
using namespace qelv::lite;

namespace {

// Builds a one-dimensional int64 constant whose length is the number of values given, for operands
// such as sizes and repeats that the support checks read at compile time.
onnc::Tensor* int64Const(qelv::testing::Graph& pGraph, const std::string& pName,
                         const std::vector<int64_t>& pValues) {
  onnc::Tensor* t = pGraph.weight(pName, onnc::Value::kInt64, {static_cast<int64_t>(pValues.size())});
  t->data->allocate(pValues.size() * sizeof(int64_t), kCpuMemory, 0);
  std::memcpy(t->data->bytes(), pValues.data(), pValues.size() * sizeof(int64_t));
  // The size is set by hand in bytes, not elements: four repeats make 32.
  t->data->size = pValues.size() * sizeof(int64_t);
  return t;
}

onnc::Tensor* floatConst(qelv::testing::Graph& pGraph, const std::string& pName,
                         const std::vector<float>& pValues) {
  onnc::Tensor* t = pGraph.weight(pName, onnc::Value::kFloat, {static_cast<int64_t>(pValues.size())});
  t->data->allocate(pValues.size() * sizeof(float), kCpuMemory, 0);
  // The roi and scales operands may be empty. An empty vector's data() may be null, and memcpy
  // needs valid pointers even for zero bytes, so the copy is skipped and a zero-size constant
  // remains.
  if (!pValues.empty())
    std::memcpy(t->data->bytes(), pValues.data(), pValues.size() * sizeof(float));
  t->data->size = pValues.size() * sizeof(float);
  return t;
}

} // namespace

TEST(LiteFrame, WorkedUtilityValues) {
  struct Case {
    const char* what;
    int32_t got, want;
  };
  int32_t rows = 200, cols = 200;
  // rows and cols are passed by reference and overwritten. 100 splits into 10 x 10, inside the 50
  // x 50 limits.
  fitPlaneToLimits(100, rows, cols, 50, 50);
  int32_t primeRows = 200, primeCols = 200;
  // 97 is prime and above both limits, so no exact split fits. The result is 1 x 50, which covers
  // only part of the 97: a caller can't take rows x cols to equal the count.
  fitPlaneToLimits(97, primeRows, primeCols, 50, 50);
  int32_t o1 = 0, o2 = 0;
  placeFactor(5, o1, o2, true, true);
  // The table copies the values as it is built, so the calls above that fill rows, cols, o1 and o2
  // have to run first. In the rows of class 2 the code is the half-float pattern of 1/n plus
  // 0x4000: 1/2 is 0x3800, giving 0x7800. In class 0 a divisor of 1 gives 0xFFFF, the top of 16
  // bits. The "factor first" row packs two outputs into one number, so 15 means o1 = 1 and o2 = 5.
  const Case cases[] = {
      {"1/1", poolAverageCoefficient(2, 1), 0x7C00},
      {"1/2", poolAverageCoefficient(2, 2), 0x7800},
      {"1/4", poolAverageCoefficient(2, 4), 0x7400},
      {"average class 0, 3", poolAverageCoefficient(0, 3), 21845},
      {"average class 0, 1", poolAverageCoefficient(0, 1), 0xFFFF},
      {"pool k2 s2", getPoolTileWidth(2, 2), 128},
      {"pool k9 s2", getPoolTileWidth(9, 2), 16},
      {"pool stride 4", getPoolTileWidth(3, 4), 64},
      {"pool k7 s3", getPoolTileWidth(7, 3), 32},
      {"pool k3 s1", getPoolTileWidth(3, 1), 32},
      {"plane rows of 100", rows, 10},
      {"plane columns of 100", cols, 10},
      {"plane rows of a prime", primeRows, 1},
      {"plane columns of a prime", primeCols, 50},
      {"phase 17 mod 4 = 3", alignToPhase(17, 4, 3), 15},
      {"phase 17 mod 4 = 1", alignToPhase(17, 4, 1), 17},
      {"padding of 13 to 8", alignPadding(13, 8)[0], 3},
      {"remainder of 13 to 8", alignPadding(13, 8)[1], 5},
      {"padding of 12 to 6 (unit 4)", alignPadding(12, 6)[0], 0},
      {"channel unit 8 bits", channelUnitForBits(8), 8},
      {"channel unit 16 bits", channelUnitForBits(16), 4},
      {"direction both", selectDirectionCode(true, true), 3},
      {"factor first", o1 * 10 + o2, 15},
      {"reduced 3 x 8 bits", isReducedInputChannels(3, 8, 64), 1},
      {"full 4 x 16 bits", isReducedInputChannels(4, 16, 64), 0},
      {"multiple of 16", isChannelMultiple(32, true), 1},
      {"not a multiple of 8", isChannelMultiple(12, false), 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.want, c.got) << c.what;
  // 1/n below the smallest normal half still gives a finite code.
  EXPECT_LT(poolAverageCoefficient(2, 100000) - 0x4000, 0x7C00);
  // 14 / 4 is 3 with 2 left over, and the leftover goes to the last parts, not the first.
  EXPECT_EQ((std::vector<int32_t>{3, 3, 4, 4}), splitEvenly(14, 4));
  EXPECT_EQ((std::vector<int32_t>{2, 2, 2}), splitEvenly(6, 3));
  // Nine channels in groups of 8 need two groups, the second holding one channel; the group size
  // becomes the fifth dimension.
  EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4, 8}), toNc1hwc2Shape({1, 9, 3, 4}, 8));
}

TEST(LiteFrame, ColumnConvolutionTurnsAlongTheWidth) {
  std::array<int64_t, 4> in{1, 8, 64, 1}, w{8, 8, 3, 1}, wc = w, out{1, 8, 64, 1};
  std::array<int32_t, 2> dil{1, 1}, str{2, 1};
  std::array<int32_t, 4> pads{1, 0, 1, 0};
  // The input is one column wide with a 3 x 1 kernel, so height and width change places in every
  // shape. Strides and pads must follow, or the kernel would step along the wrong axis: each row
  // pad swaps with the column pad beside it.
  transposeColumnConv(in, w, wc, out, dil, pads, str);
  EXPECT_EQ((std::array<int64_t, 4>{1, 8, 1, 64}), in);
  EXPECT_EQ((std::array<int64_t, 4>{8, 8, 1, 3}), w);
  EXPECT_EQ((std::array<int32_t, 2>{1, 2}), str);
  EXPECT_EQ((std::array<int32_t, 4>{0, 1, 0, 1}), pads);
  // This second call works on the shapes the first one has already turned, so the two can't be
  // reordered.
  std::array<int32_t, 4> right{1, 0, 1, 1};
  transposeColumnConv(in, w, wc, out, dil, right, str); // width 64 now: unchanged
  EXPECT_EQ((std::array<int32_t, 4>{1, 0, 1, 1}), right);
}

TEST(LiteFrame, LargePoolKernels) {
  auto ctx = qelv::testing::contextOf("CORVU Lite");
  // Three results are told apart: 0 for an 8 x 8 kernel, 1 for a larger kernel that covers the
  // whole unpadded 20 x 20 plane, and -1 for a larger one that has padding or, like 9 x 9, covers
  // only part of the plane.
  EXPECT_EQ(0, classifyLargePoolKernel(*ctx, {1, 8, 20, 20}, {8, 8}, {0, 0, 0, 0}));
  EXPECT_EQ(1, classifyLargePoolKernel(*ctx, {1, 8, 20, 20}, {20, 20}, {0, 0, 0, 0}));
  EXPECT_EQ(-1, classifyLargePoolKernel(*ctx, {1, 8, 20, 20}, {20, 20}, {1, 0, 0, 0}));
  EXPECT_EQ(-1, classifyLargePoolKernel(*ctx, {1, 8, 20, 20}, {9, 9}, {0, 0, 0, 0}));
}

TEST(LiteFrame, SupportChecks) {
  auto ctx = qelv::testing::contextOf("CORVU Lite");
  qelv::testing::Graph g;
  // Output planes: 90 x 91 = 8190 fits 8192 + 8, 91 x 91 does not; rank 5 is refused.
  struct OutCase {
    std::vector<int64_t> dims;
    bool want;
  } outs[] = {{{1, 16, 90, 91}, true}, {{1, 16, 91, 91}, false}, {{1, 2, 3, 4, 5}, false}};
  // One counter runs through all three loops, so names stay distinct within the shared graph.
  int i = 0;
  for (const OutCase& c : outs) {
    onnc::Tensor* x = g.input("o" + std::to_string(i++), onnc::Value::kInt8, c.dims);
    auto* op = g.op<onnc::OutputOperator>({x}, {});
    EXPECT_EQ(c.want, isOutputEmittable(*ctx, *op)) << c.dims[2];
  }
  // Resize by scales and by sizes.
  struct ResizeCase {
    // Rows with scales leave sizes empty and the other way round. Whole factors on height and
    // width pass, 20 to 60 being 3; a factor of 1.5 fails in either form, and so does scaling the
    // channels.
    std::vector<float> scales;
    std::vector<int64_t> out, sizes;
    bool want;
  } resizes[] = {
      {{1, 1, 2, 2}, {1, 3, 40, 640}, {}, true},
      {{1, 1, 2, 1.5f}, {1, 3, 40, 30}, {}, false},
      {{1, 2, 2, 2}, {1, 6, 40, 40}, {}, false},
      {{}, {1, 3, 40, 60}, {1, 3, 40, 60}, true},
      {{}, {1, 3, 30, 40}, {1, 3, 30, 40}, false},
  };
  for (const ResizeCase& c : resizes) {
    const std::string n = std::to_string(i++);
    onnc::Tensor* x = g.input("r" + n, onnc::Value::kFloat16, {1, 3, 20, c.scales.empty() ? 20 : 320});
    onnc::Tensor* roi = floatConst(g, "roi" + n, {});
    onnc::Tensor* scales = floatConst(g, "s" + n, c.scales);
    std::vector<onnc::Tensor*> ins{x, roi, scales};
    // Resize takes its operands by position: input, roi, scales, sizes. The empty roi and scales
    // keep their places so that sizes lands fourth.
    if (!c.sizes.empty())
      ins.push_back(int64Const(g, "z" + n, c.sizes));
    onnc::Tensor* y = g.tensor("ry" + n, onnc::Value::kFloat16, c.out);
    auto* op = g.op<onnc::Resize>(ins, {y});
    op->mode = onnc::StringAttr(std::string("nearest"));
    EXPECT_EQ(c.want, isResizeSupported(*ctx, *op)) << n;
  }
  // Tile repeats.
  struct TileCase {
    // Refused are a repeat above 8, a repeat of the batch, and a list shorter than the input's
    // rank of four.
    std::vector<int64_t> repeats;
    bool want;
  } tiles[] = {{{1, 1, 8, 8}, true}, {{1, 1, 9, 1}, false}, {{2, 1, 1, 1}, false}, {{1, 1, 2}, false}};
  for (const TileCase& c : tiles) {
    const std::string n = std::to_string(i++);
    onnc::Tensor* x = g.input("t" + n, onnc::Value::kFloat16, {1, 3, 4, 4});
    // Input and output shapes are the same in each row, so only the repeats can change the answer.
    onnc::Tensor* y = g.tensor("ty" + n, onnc::Value::kFloat16, {1, 3, 8, 8});
    auto* op = g.op<onnc::Tile>({x, int64Const(g, "tr" + n, c.repeats)}, {y});
    EXPECT_EQ(c.want, isTileSupported(*op)) << n;
  }
}

TEST(LiteFrame, ConstantOperandOfAPadValue) {
  auto ctx = qelv::testing::contextOf("CORVU Lite");
  auto task = ctx->createRegisterTask();
  // The flag picks which of the two values is written: true stores the float's bit pattern,
  // 0x3F800000 for 1.0, and false stores the integer in two's complement.
  setConstantOperand(*task, true, 0, 1.0f);
  EXPECT_EQ(0x3F800000u, task->getReg4064Bits0_32());
  EXPECT_EQ(2u, task->getReg4060Bits2_2());
  setConstantOperand(*task, false, -3, 0.0f);
  EXPECT_EQ(static_cast<uint32_t>(-3), task->getReg4064Bits0_32());
}

TEST(LiteFrame, LayoutStepTaskSetUps) {
  auto ctx = qelv::testing::contextOf("CORVU Lite");
  // Overrides left unset keep the task as it is; 0x4038 takes one value
  // for both halves.
  auto t = ctx->createRegisterTask();
  setupLineMoveTask(*ctx, *t, "s", "d", 8, 16, 20, 16, 0, 64);
  // This is a copy, so the later comparison is against the state before the call. INT32_MIN marks
  // an override as unset.
  const auto before = t->registers;
  applyStrideOverrides(*t, {{INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN}});
  // The count catches a register that the call might add, which the loop over the old registers
  // would not see.
  EXPECT_EQ(before.size(), t->registers.size());
  for (const auto& r : before)
    EXPECT_EQ(r.second.value, t->registers.at(r.first).value) << std::hex << r.first;
  EXPECT_EQ(7u, t->getReg4050Bits2_3()); // eight lines grouped
  EXPECT_EQ(7u, t->getReg4050Bits8_3());
  EXPECT_EQ(32u, t->getReg40C0Bits3_29()); // 8 x 16 / 4
  // Different values in the two halves show that an unset third override leaves both alone; the
  // later 9 then replaces both.
  t->setReg4038Bits0_13(3);
  t->setReg4038Bits16_13(5);
  // The slots map in order to 0x504C, 0x5048, 0x4038, 0x4024 and 0x40C0. This call sets the first
  // and fourth, the next one the other three.
  applyStrideOverrides(*t, {{11, INT32_MIN, INT32_MIN, 13, INT32_MIN}});
  EXPECT_EQ(11u, t->getReg504CBits3_29());
  EXPECT_EQ(13u, t->getReg4024Bits3_29());
  EXPECT_EQ(3u, t->getReg4038Bits0_13());
  EXPECT_EQ(5u, t->getReg4038Bits16_13());
  applyStrideOverrides(*t, {{INT32_MIN, 2, 9, INT32_MIN, 40}});
  EXPECT_EQ(2u, t->getReg5048Bits19_13());
  EXPECT_EQ(9u, t->getReg4038Bits0_13());
  EXPECT_EQ(9u, t->getReg4038Bits16_13());
  EXPECT_EQ(40u, t->getReg40C0Bits3_29());

  // One line: no grouping, the line stride is the position stride.
  auto one = ctx->createRegisterTask();
  setupLineMoveTask(*ctx, *one, "s", "d", 1, 8, 4, 8, 0, 0);
  EXPECT_EQ(0u, one->getReg4050Bits2_3());
  EXPECT_EQ(one->getReg4024Bits3_29(), one->getReg40C0Bits3_29());

  // The grouped 32-bit move of a 4 x 4 plane of 4 lanes (q = 1).
  auto s = ctx->createRegisterTask();
  TransposeStep step;
  setupTransposeStepTask(*ctx, *s, "s", "d", step, 4, 4, 4, 256, 512);
  EXPECT_EQ(1u, s->getReg400CBits30_1());
  // Counts are stored minus one, so 4 reads back as 3.
  EXPECT_EQ(3u, s->getReg5010Bits0_13());
  EXPECT_EQ(0u, s->getReg500CBits0_13());
  EXPECT_EQ(15u, s->getReg5014Bits0_13());
  // The sum is 16 - 60 - 16 = -60. The field is 29 bits wide, so the expected value is cut to its
  // low 29 bits, 0x1FFFFFC4.
  EXPECT_EQ(static_cast<uint32_t>(16 + (1 - 16) * 4 - 16) & 0x1FFFFFFFu, s->getReg504CBits3_29());
  EXPECT_EQ(3u, s->getReg5048Bits19_13());
  EXPECT_EQ(3u, s->getReg4034Bits0_13());
  EXPECT_EQ(15u, s->getReg403CBits16_13());
  EXPECT_EQ(1u, s->getReg4024Bits3_29());
  EXPECT_EQ(8u, s->getReg40C0Bits3_29());
  EXPECT_EQ(7u, s->getReg4038Bits16_13());
  // Unequal offsets show which register takes the source and which the destination; two zeros
  // would hide a swap.
  EXPECT_EQ(256u, s->getReg5018Bits0_32());
  EXPECT_EQ(512u, s->getReg4020Bits0_32());
  // A step with overrides applies them after the set-up.
  auto o = ctx->createRegisterTask();
  // Only the second and fifth overrides are set, so 0x5048 and 0x40C0 take 6 and 24 while 0x4024
  // and 0x4038 keep what the set-up computed.
  setupTransposeStepTask(*ctx, *o, "s", "d",
                         TransposeStep(3, {{1, 8, 4, 4}}, {{1, 8, 4, 4}}, true,
                                       {{INT32_MIN, 6, INT32_MIN, INT32_MIN, 24}}),
                         4, 4, 8, 0, 0);
  EXPECT_EQ(2u, o->getReg4024Bits3_29()); // q = 8 / 4
  EXPECT_EQ(6u, o->getReg5048Bits19_13());
  EXPECT_EQ(24u, o->getReg40C0Bits3_29());
  EXPECT_EQ(14u, o->getReg4038Bits0_13());

  // The variant without grouping: 8 lanes = 2 atoms, 5 lines.
  auto v = ctx->createRegisterTask();
  // The four numbers are the line count, the stride, the source offset and the destination offset.
  // The stride of 12 goes to both 0x4024 and 0x40C0, and the grouping field stays 0.
  setupLineMoveTaskVariant(*ctx, *v, "s", "d", 8, {{5, 12, 16, 32}});
  EXPECT_EQ(4u, v->getReg5010Bits0_13());
  EXPECT_EQ(7u, v->getReg5014Bits0_13());
  EXPECT_EQ(static_cast<uint32_t>(-8) & 0x1FFFFFFFu, v->getReg504CBits3_29());
  EXPECT_EQ(1u, v->getReg5048Bits19_13());
  EXPECT_EQ(4u, v->getReg4034Bits0_13());
  EXPECT_EQ(12u, v->getReg4024Bits3_29());
  EXPECT_EQ(12u, v->getReg40C0Bits3_29());
  EXPECT_EQ(0u, v->getReg4050Bits5_3());
  EXPECT_EQ(0u, v->getReg4038Bits16_13());
  EXPECT_EQ(16u, v->getReg5018Bits0_32());
  EXPECT_EQ(32u, v->getReg4020Bits0_32());
}
