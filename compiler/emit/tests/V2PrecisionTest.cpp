//===- V2PrecisionTest.cpp - Element-kind conversion tasks ----------------===//
#include <qelv/emit/v2/PrecisionConverter.h>
#include <qelv/emit/v2/EltwiseConfigurator.h>

#include "V2TestSupport.h"

#include <qelv/Float16.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>

#include <gtest/gtest.h>

using namespace qelv;
using namespace qelv::v2;
using namespace qelv::v2test;
using onnc::Value;

namespace {

struct PrecisionTest : public ::testing::Test {
  std::unique_ptr<QELVTargetContext> ctx = makeV2Context();
  std::shared_ptr<QELVOperator> op = std::make_shared<QELVOperator>();

  void convert(PrecisionConverter& pConv, const onnc::Tensor& pIn, const onnc::Tensor& pOut,
               int32_t pChannels) {
    pConv.emit(op, ctx->createRegisterTask(), ctx->createRegisterTask(), &pIn, &pOut, true, 0, 0,
               0, pChannels);
  }
};

TEST_F(PrecisionTest, Int8ToFloat16) {
  auto in = makeTensor({"in", Value::kInt8, {1, 32, 4, 4}, false, {0.5f}, {-3}});
  auto out = makeTensor({"out", Value::kFloat16, {1, 32, 4, 4}});
  PrecisionConverter conv(*ctx, Value::kInt8, Value::kFloat16);
  EXPECT_EQ(4, conv.convertMode);
  convert(conv, *in, *out, 32);
  ASSERT_EQ(2u, op->regTasks.size());
  const QELVRegisterTask& width = *op->regTasks[0];
  const QELVRegisterTask& scale = *op->regTasks[1];
  EXPECT_EQ("_prectrans", width.name);
  EXPECT_EQ(1u, field(width, 0x4050, 2, 3)); // one more atom per pixel
  EXPECT_EQ(1u, field(width, 0x4050, 8, 3));
  EXPECT_EQ(32u, field(width, 0x40C0, 4, 28));
  EXPECT_EQ(0u, field(width, 0x4010, 26, 3));
  EXPECT_EQ(2u, field(width, 0x4010, 29, 3));
  EXPECT_EQ(1u, field(width, 0x4084, 16, 1));
  EXPECT_EQ("in", patch(width, 0x5018).first);
  EXPECT_EQ("out", patch(width, 0x4020).first);
  EXPECT_EQ("_dequant", scale.name);
  EXPECT_EQ(floatBits(3.0f), reg(scale, 0x4044));
  EXPECT_EQ(floatToHalfBits(0.5f), field(scale, 0x4048, 16, 16));
  EXPECT_EQ(1u, field(scale, 0x4060, 0, 1)); // no zero point on float output
  EXPECT_EQ("out", patch(scale, 0x5018).first);
  EXPECT_EQ("out", patch(scale, 0x4020).first);

  // Widening scales a set 0x400C bits 9-24 by the width ratio.
  auto task = ctx->createRegisterTask();
  task->setReg400CBits0_1(1);
  task->setReg400CBits25_1(1);
  task->setReg400CBits9_16(100);
  conv.apply(task);
  EXPECT_EQ(200u, field(*task, 0x400C, 9, 16));
}

TEST_F(PrecisionTest, Float16ToInt8GoesThroughTheIntermediate) {
  auto in = makeTensor({"in", Value::kFloat16, {1, 16, 3, 3}});
  in->data->dims = {1, 16, 3, 3};
  in->data->resize(16 * 12 * 2);
  auto out = makeTensor({"out", Value::kInt8, {1, 16, 3, 3}, false, {0.25f}, {5}});
  PrecisionConverter conv(*ctx, Value::kFloat16, Value::kInt8);
  conv.registerCastTensor(op, in.get());
  std::shared_ptr<QELVTensor> view = ctx->findTensor("in");
  ASSERT_TRUE(view != nullptr);
  EXPECT_EQ((std::vector<int32_t>{1, 1, 3, 3, 16}), view->dims);
  EXPECT_EQ(in->data->data, view->data);
  EXPECT_EQ(0x40, view->layout);

  convert(conv, *in, *out, 16);
  ASSERT_EQ(2u, op->regTasks.size());
  const QELVRegisterTask& scale = *op->regTasks[0];
  const QELVRegisterTask& width = *op->regTasks[1];
  EXPECT_EQ("_dequant", scale.name);
  EXPECT_EQ(floatToHalfBits(4.0f), field(scale, 0x4048, 16, 16));
  EXPECT_EQ(floatBits(5.0f), reg(scale, 0x4064));
  EXPECT_EQ("_prectrans", width.name);
  EXPECT_EQ(0u, field(width, 0x4050, 2, 3));
  const uint32_t surface = field(width, 0x4024, 4, 28);
  EXPECT_EQ(12u, surface);
  EXPECT_EQ(2 * surface, field(width, 0x5040, 4, 28));
  EXPECT_EQ(3u, field(width, 0x5044, 8, 3));
  EXPECT_EQ(1u, field(width, 0x400C, 31, 1));
  EXPECT_EQ(std::make_pair(std::string("in"), int32_t(surface * 16)), patch(width, 0x5038));
  EXPECT_EQ(15u, field(width, 0x403C, 16, 13));
}

TEST_F(PrecisionTest, Float16ToInt8BatchesStayInTheirBuffers) {
  // [2, 24, 3, 4]: float16 batches of align(24, 8) x 12 x 2 = 576 bytes; the
  // scaled values wait in a cast buffer of their own in the int8 output's
  // channel groups (align(24, 16) x 12 x 2 = 768 bytes a batch); the output
  // takes 32 x 12 = 384 bytes a batch.
  auto in = makeTensor({"in", Value::kFloat16, {2, 24, 3, 4}});
  auto cast = makeTensor({"in_cast", Value::kFloat16, {2, 24, 3, 4}});
  cast->data->dims = {2, 24, 3, 4};
  cast->data->resize(2 * 768);
  auto out = makeTensor({"out", Value::kInt8, {2, 24, 3, 4}, false, {0.25f}, {5}});
  PrecisionConverter conv(*ctx, Value::kFloat16, Value::kInt8);
  conv.registerCastTensor(op, cast.get());
  for (int32_t b = 0; b < 2; ++b)
    conv.emit(op, ctx->createRegisterTask(), ctx->createRegisterTask(), in.get(), out.get(), true,
              b, 0, 0, 24);
  ASSERT_EQ(4u, op->regTasks.size());
  for (int32_t b = 0; b < 2; ++b) {
    const QELVRegisterTask& scale = *op->regTasks[2 * b];
    const QELVRegisterTask& width = *op->regTasks[2 * b + 1];
    EXPECT_EQ(std::make_pair(std::string("in"), 576 * b), patch(scale, 0x5018));
    EXPECT_EQ(std::make_pair(std::string("in_cast"), 768 * b), patch(scale, 0x4020));
    EXPECT_EQ(std::make_pair(std::string("in_cast"), 768 * b), patch(width, 0x5018));
    EXPECT_EQ(std::make_pair(std::string("out"), 384 * b), patch(width, 0x4020));
  }
}

TEST_F(PrecisionTest, Int16ToInt16WithEqualScales) {
  auto in = makeTensor({"in", Value::kInt16, {1, 8, 2, 2}, false, {0.1f}, {0}});
  auto out = makeTensor({"out", Value::kInt16, {1, 8, 2, 2}, false, {0.1f}, {2}});
  PrecisionConverter conv(*ctx, Value::kInt16, Value::kInt16);
  convert(conv, *in, *out, 8);
  ASSERT_EQ(2u, op->regTasks.size());
  const QELVRegisterTask& scale = *op->regTasks[1];
  EXPECT_EQ(16384u, field(scale, 0x4048, 16, 16));
  EXPECT_EQ(14u, field(scale, 0x4048, 8, 6));
  EXPECT_EQ(14u, field(scale, 0x4010, 4, 6));
  EXPECT_EQ(0u, reg(scale, 0x4044));
  EXPECT_EQ(2u, reg(scale, 0x4064));
  EXPECT_EQ(0u, field(scale, 0x4060, 0, 1));
}

TEST_F(PrecisionTest, Float16ToFloat16IsOneCopy) {
  auto in = makeTensor({"in", Value::kFloat16, {1, 8, 2, 2}});
  auto out = makeTensor({"out", Value::kFloat16, {1, 8, 2, 2}});
  PrecisionConverter conv(*ctx, Value::kFloat16, Value::kFloat16);
  convert(conv, *in, *out, 8);
  ASSERT_EQ(1u, op->regTasks.size());
  const QELVRegisterTask& width = *op->regTasks[0];
  EXPECT_EQ("_prectrans", width.name);
  EXPECT_EQ(0u, field(width, 0x4050, 2, 3));
  EXPECT_EQ(1u, field(width, 0x4040, 0, 1));
  EXPECT_EQ(1u, field(width, 0x4060, 0, 1));
}

TEST_F(PrecisionTest, EarlierTasksWriteTheIntermediateUnlessKept) {
  auto in = makeTensor({"in", Value::kInt8, {1, 16, 2, 2}, false, {0.5f}, {0}});
  auto out = makeTensor({"out", Value::kFloat16, {1, 16, 2, 2}});
  auto earlier = ctx->createRegisterTask();
  earlier->setReg400CBits1_3(2);
  earlier->setReg4020TensorAddress("somewhere", 48);
  op->regTasks.push_back(earlier);
  PrecisionConverter conv(*ctx, Value::kInt8, Value::kFloat16);
  conv.name = "mid";
  conv.emitTransformTask(op, ctx->createRegisterTask(), in.get(), out.get(), false, 0, 0, 0, 16);
  EXPECT_EQ(std::make_pair(std::string("mid"), 48), patch(*earlier, 0x4020));
  ASSERT_EQ(2u, op->regTasks.size());
}

} // namespace
