//===- ConvCoreTest.cpp - One V2 convolution tile -------------------------===//
#include "EmitTesting.h"

#include "../v2/EmitCoreV2.h"

#include <qelv/QELVOperator.h>
#include <qelv/regtask/QELVRegisterTask.h>

using namespace qelv;
using namespace qelv::testing;
using namespace qelv::v2;

namespace {

// Reads the pWidth bits from pLsb up. A register the task does not hold reads as 0, so an expected
// 0 does not tell a cleared field from an absent one. pWidth must stay below 32, the width of the
// shifted 1u.
uint32_t bits(const TaskPtr& pTask, uint16_t pReg, unsigned pLsb, unsigned pWidth) {
  auto it = pTask->registers.find(pReg);
  const uint32_t v = it == pTask->registers.end() ? 0 : it->second.value;
  return (v >> pLsb) & ((1u << pWidth) - 1);
}

// A float16 convolution with kernels pKh high and one wide. It has no pads, so only the height
// shrinks: 8 rows under a kernel of 3 give 6.
struct ConvFixture {
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU v2");
  Graph g;
  onnc::Conv* conv;

  ConvFixture(int32_t pH, int32_t pW, int32_t pKh) {
    auto* x = g.tensor("x", onnc::Value::kFloat16, {1, 16, pH, pW});
    auto* w = g.weight("w", onnc::Value::kFloat16, {16, 16, pKh, 1});
    auto* y = g.tensor("y", onnc::Value::kFloat16, {1, 16, pH - pKh + 1, pW});
    conv = g.op<onnc::Conv>({x, w}, {y});
  }

  // Describes the whole convolution as a single tile. The arguments must repeat those given to the
  // constructor, since nothing here reads the shapes back from conv; tests then change single
  // fields for their case.
  ConvParams params(int32_t pH, int32_t pW, int32_t pKh) {
    ConvParams p;
    p.inputShape = {1, 16, pH, pW};
    p.alignedInputWidth = pW;
    p.tileInputShape = {0, 16, pH, pW};
    p.tileWeightShape = {16, 16, pKh, 1};
    p.outputShape = {1, 16, pH - pKh + 1, pW};
    p.tileOutputShape = {1, 16, pH - pKh + 1, pW};
    p.dilations = {1, 1};
    p.strides = {1, 1};
    p.tilePads = {0, 0, 0, 0};
    p.inputPrecision = ctx->getPrecisionInfo(onnc::Value::kFloat16);
    p.outputPrecision = p.inputPrecision;
    p.weightBanks = 2;
    return p;
  }
};

} // namespace

TEST(ConvCore, BanksAndReuse) {
  ConvFixture f(8, 8, 3);
  ConvParams p = f.params(8, 8, 3);
  // Twelve weight banks leave 0 for the input and are still accepted. One more gives 12 - 13 = -1,
  // the count in the expected message.
  p.weightBanks = 12;
  TaskPtr t = f.ctx->createRegisterTask();
  emitConvCore(*f.ctx, *f.conv, p, t);
  EXPECT_EQ(0u, bits(t, 0x1040, 0, 4));
  EXPECT_EQ(12u, bits(t, 0x1040, 4, 4));
  p.weightBanks = 13;
  expectFatal([&] { emitConvCore(*f.ctx, *f.conv, p, f.ctx->createRegisterTask()); },
              "banks num invalid, input_bank_num: -1, weight_bank_num: 13");
  // p carries over from case to case, so the bank count must be valid again before the reuse check
  // can be the one that stops.
  p.weightBanks = 4;
  // With neither the first kernel group nor the first row slice, both input and weights would
  // count as already loaded, which is refused.
  p.isKernelSplit = true;
  p.isWeightReuse = true;
  p.isFirstKernelGroup = false;
  p.isFirstRowSlice = false;
  expectFatal([&] { emitConvCore(*f.ctx, *f.conv, p, f.ctx->createRegisterTask()); },
              "Invalid reuse strategy!", 1);
  p.isFirstRowSlice = true; // weights load afresh on the first slice
  TaskPtr u = f.ctx->createRegisterTask();
  emitConvCore(*f.ctx, *f.conv, p, u);
  EXPECT_EQ(1u, bits(u, 0x1040, 12, 1));
  EXPECT_EQ(0u, bits(u, 0x1040, 13, 1));
}

TEST(ConvCore, RowBudget) {
  // A budget above 1022 before the kernel is added is kept, at most the
  // field's 1023 (1036 would wrap to 12).
  ConvFixture tall(2000, 1, 3);
  TaskPtr t = tall.ctx->createRegisterTask();
  emitConvCore(*tall.ctx, *tall.conv, tall.params(2000, 1, 3), t);
  EXPECT_EQ(1023u, bits(t, 0x1010, 4, 10));
  // A budget cut to the tile's rows gets the kernel height, at most 1023.
  ConvFixture small(1022, 1, 3);
  TaskPtr u = small.ctx->createRegisterTask();
  // 1022 + 3 = 1025 does not fit ten bits and would wrap to 1, hence the cap at 1023.
  ConvParams p = small.params(1022, 1, 3);
  emitConvCore(*small.ctx, *small.conv, p, u);
  EXPECT_EQ(1023u, bits(u, 0x1010, 4, 10));
  // Far below the limit the sum is written as it is: 8 rows plus the kernel's 3.
  ConvFixture tiny(8, 8, 3);
  TaskPtr v = tiny.ctx->createRegisterTask();
  emitConvCore(*tiny.ctx, *tiny.conv, tiny.params(8, 8, 3), v);
  EXPECT_EQ(8u + 3u, bits(v, 0x1010, 4, 10));
}

TEST(ConvCore, NarrowTileStrides) {
  ConvFixture f(10, 10, 3);
  ConvParams p = f.params(10, 10, 3);
  // The tile takes 6 of the 10 columns, so its lines are not contiguous in the feature. The output
  // keeps 6 columns and has 10 - 3 + 1 = 8 rows.
  p.tileInputShape = {0, 16, 10, 6};
  p.tileOutputShape = {1, 16, 8, 6};
  TaskPtr t = f.ctx->createRegisterTask();
  emitConvCore(*f.ctx, *f.conv, p, t);
  EXPECT_EQ(1u, bits(t, 0x100C, 29, 1));           // line mode
  EXPECT_EQ(10u, bits(t, 0x107C, 0, 28));          // line stride W
  // H x W = 100 is already a multiple of four; the tile's own width is subtracted, not the line's
  // 10, giving 94.
  EXPECT_EQ(100u - 6u, bits(t, 0x1080, 0, 28));    // round4(H x W) - w
}

TEST(ConvEmitter, FusedActivationTakesTheOutput) {
  auto ctx = contextOf("CORVU v2");
  Graph g;
  auto* x = g.input("x", onnc::Value::kFloat16, {1, 16, 8, 8});
  auto* w = g.weight("w", onnc::Value::kFloat16, {16, 16, 3, 3});
  auto* mid = g.tensor("mid", onnc::Value::kFloat16, {1, 16, 6, 6});
  auto* out = g.tensor("out", onnc::Value::kFloat16, {1, 16, 6, 6});
  auto* conv = g.op<onnc::Conv>({x, w}, {mid});
  auto* relu = g.op<onnc::Relu>({mid}, {out});
  auto record = std::make_shared<QELVOperator>();
  // The activation is handed over beside the convolution, whose own output is still mid.
  ASSERT_TRUE(emitConvChecked(*ctx, record, *conv, relu, nullptr, true, false, conv));
  ASSERT_EQ(1u, record->getRegTaskCount());
  const TaskPtr& t = record->regTasks[0];
  // The patch on the output address register must name the activation's tensor; with mid there,
  // out would never be written by this single task.
  EXPECT_EQ("out", t->patches.at(QELVRegisterTask::patchKey(0x4020)).tensorName);
  // Without a plan of the tiling pass the visits leave the convolution to the CPU.
  EXPECT_FALSE(emitConvChecked(*ctx, std::make_shared<QELVOperator>(), *conv, nullptr, nullptr,
                               true, true, conv));
}
