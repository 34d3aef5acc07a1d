//===- CompressionTest.cpp - Registers of compressed weights, zero biases -===//
#include <qelv/WeightCompressor.h>

#include <onnc/IR/Compute/Tensor.h>
#include <qelv/QELVHwConfig.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTensor.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace qelv;

namespace {

// The returned pointer owns the context, so a test must keep it alive for as long as it passes
// ctx.get() on.
std::unique_ptr<QELVTargetContext> contextOf(const char* pTarget) {
  QELVTargetParams params;
  selectTargetParams(params, pTarget);
  QELVTargetOptions options;
  return std::unique_ptr<QELVTargetContext>(new QELVTargetContext(params, options));
}

/// A compressed weight of pBlocks blocks of 100 data and 16 header bytes.
std::shared_ptr<QELVTensor> compressedOf(int pBlocks) {
  // Blocks start 128 bytes apart although each fills just 116 (100 + 16), so block 3 begins at 3 *
  // 128 = 384. Several expected register values below are worked out from these sizes.
  auto t = std::make_shared<QELVTensor>();
  for (int k = 0; k < pBlocks; ++k) {
    t->blockDataSizes.push_back(100);
    t->blockHeaderSizes.push_back(16);
    t->blockOffsets.push_back(128 * k);
  }
  t->compressed = 1;
  return t;
}

std::shared_ptr<QELVTensor> weightOf(uint8_t pElemType) {
  auto w = std::make_shared<QELVTensor>();
  w->name = "conv.weight";
  w->elemType = pElemType;
  return w;
}

} // namespace

// Runs two tasks through one call to show that a task with bit 13 of register 0x1040 set is left
// untouched while its neighbour is programmed, and that the call still returns 0.
TEST(CompressedWeightRegisters, Lite) {
  auto ctx = contextOf("CORVU Lite");
  auto task = createRegisterTask("CORVU Lite", true);
  auto skipped = createRegisterTask("CORVU Lite", true);
  skipped->setReg1040Bits13_1(1);
  EXPECT_EQ(0, transposeWeightsForTarget({task, skipped}, compressedOf(8), weightOf(3), ctx.get()));
  EXPECT_EQ(1u, task->getReg1100Bits0_3());
  // The 16 header bytes make two 8-byte atoms. Eight 3-bit fields that each hold 2 (binary 010)
  // fill 24 bits and read 0x492492.
  EXPECT_EQ(0x492492u, task->getReg1104Bits0_24()); // 2 header atoms per block, 3 bits each
  EXPECT_EQ(14u, task->getReg1140Bits0_32());      // ceil(116 / 8) - 1
  EXPECT_EQ(14u, task->getReg113CBits0_32());      // block 7
  // This check has to stop the test when the key is absent, because the subscripts below would add
  // an empty entry and hide the real failure.
  ASSERT_EQ(1u, task->patches.count(QELVRegisterTask::patchKey(0x111C)));
  EXPECT_EQ("conv.weight", task->patches[QELVRegisterTask::patchKey(0x111C)].tensorName);
  EXPECT_EQ(384, task->patches[QELVRegisterTask::patchKey(0x111C)].value); // block 3's offset
  EXPECT_EQ(0u, skipped->getReg1100Bits0_3());
  EXPECT_TRUE(skipped->patches.empty());

  auto f16 = createRegisterTask("CORVU Lite", true);
  transposeWeightsForTarget({f16}, compressedOf(8), weightOf(10), ctx.get());
  EXPECT_EQ(5u, f16->getReg1100Bits0_3());
}

TEST(CompressedWeightRegisters, V2AndT3) {
  auto v2 = contextOf("CORVU v2");
  auto task = createRegisterTask("CORVU v2", true);
  // The call must round this preset value up rather than overwrite it with a fixed one: 100 is not
  // a multiple of 64, and the next multiple is 128.
  task->setReg1030Bits0_32(100);
  transposeWeightsForTarget({task}, compressedOf(16), weightOf(5), v2.get());
  EXPECT_EQ(3u, task->getReg1100Bits0_3());
  EXPECT_EQ(128u, task->getReg1030Bits0_32());     // a multiple of 4 x 16
  // With 16-byte atoms a block has one header atom, stored as binary 01. The 24 bits hold twelve
  // such fields, so this value speaks for the first 12 of the 16 blocks.
  EXPECT_EQ(0x555555u, task->getReg1104Bits0_24()); // 1 header atom per block, 2 bits each
  EXPECT_EQ(7u, task->getReg1140Bits0_32());       // ceil(116 / 16) - 1
  // Block sizes sit in consecutive 4-byte registers from 0x1140, so block 15 lands at 0x1140 + 15
  // * 4 = 0x117C.
  EXPECT_EQ(7u, task->getReg117CBits0_32());       // block 15
  EXPECT_TRUE(task->patches.empty());              // V2 takes no block addresses

  auto t3 = contextOf("CORVU T3");
  auto t = createRegisterTask("CORVU T3", true);
  transposeWeightsForTarget({t}, compressedOf(2), weightOf(3), t3.get());
  EXPECT_EQ(5u, t->getReg1100Bits0_3());
  EXPECT_EQ(7u, t->getReg1144Bits0_32());
  // Two blocks still leave a single patch here, so the number of patches does not follow the
  // number of blocks.
  EXPECT_EQ(1u, t->patches.size());
}

TEST(RegisterTasks, OfTheContextAndOfTheRuntimeConfiguration) {
  // The context is a temporary that is destroyed at the end of this statement, so the checks below
  // also need the task to stay usable without it.
  std::shared_ptr<QELVRegisterTask> v2 = contextOf("CORVU v2")->createRegisterTask();
  ASSERT_TRUE(v2);
  EXPECT_EQ("v2", v2->generation);
  EXPECT_EQ(187u, v2->registers.size());
  EXPECT_EQ(0x9u, v2->registers.at(0x104C).value);

  // The configuration takes the generation in lower case, and the expected generation string is
  // lower case as well.
  std::shared_ptr<QELVRegisterTask> t3 = QELVHwConfig("CORVU t3").createRegisterTask();
  ASSERT_TRUE(t3);
  EXPECT_EQ("t3", t3->generation);
  EXPECT_EQ(192u, t3->registers.size());
}

TEST(ZeroBias, FloatAndQuantisedWeights) {
  onnc::Tensor input("x", onnc::Value::kFloat);
  onnc::Tensor weight("w", onnc::Value::kFloat);
  weight.setDimensions({64, 3, 3, 3});
  onnc::Tensor bias("w_bias", onnc::Value::kInt32);
  // The bias arrives as kInt32 with an empty tensor object, and the call has to change its kind
  // and fill that object from the weight.
  bias.data = std::make_shared<QELVTensor>();
  EXPECT_EQ(0, makeZeroBias(input, weight, bias));
  EXPECT_EQ(onnc::Value::kFloat, bias.kind());
  EXPECT_EQ((onnc::Tensor::Dimensions{64}), bias.getDimensions());
  // 64 output channels times 4 bytes give 256. The assertion also keeps the loop below from
  // reading past a shorter buffer.
  ASSERT_EQ(256u, bias.data->size);
  EXPECT_EQ("float32", bias.dtype);
  for (uint64_t i = 0; i < 256; ++i)
    EXPECT_EQ(0, bias.data->bytes()[i]);

  input.scale = {0.5f};
  weight.qcoeff = 1;
  weight.qmethod = "channel";
  weight.quantized = true;
  weight.scale = {0.1f, 0.2f};
  weight.setDimensions({2, 3, 1, 1});
  onnc::Tensor qbias("b", onnc::Value::kInt32);
  qbias.data = std::make_shared<QELVTensor>();
  makeZeroBias(input, weight, qbias);
  EXPECT_EQ("int32", qbias.dtype);
  EXPECT_EQ("channel", qbias.qmethod);
  EXPECT_TRUE(qbias.quantized);
  // With qcoeff 1 each bias scale is input scale times weight scale: 0.5 * 0.1 = 0.05 and 0.5 *
  // 0.2 = 0.1. Exact comparison of floats works because halving a float loses no bits.
  EXPECT_EQ((std::vector<float>{0.05f, 0.1f}), qbias.scale);
  EXPECT_EQ((std::vector<int32_t>{0, 0}), qbias.zeroPoint);
  // Two channels of 4-byte integers.
  EXPECT_EQ(8u, qbias.data->size);

  // With qcoeff 2 the input's 0.5 no longer enters the product, so the weight scales come through
  // unchanged. The zero points shrink to one entry although there are still two scales.
  weight.qcoeff = 2;
  onnc::Tensor kind2("b2", onnc::Value::kInt32);
  kind2.data = std::make_shared<QELVTensor>();
  makeZeroBias(input, weight, kind2);
  EXPECT_EQ((std::vector<float>{0.1f, 0.2f}), kind2.scale); // input scale 1
  EXPECT_EQ((std::vector<int32_t>{0}), kind2.zeroPoint);
  EXPECT_EQ(1u, kind2.min.size());
  EXPECT_EQ(2, kind2.qcoeff);
}
