//===- LitePrecisionTest.cpp - Element-width changes of Lite tasks --------===//
#include "LiteTestSupport.h"

#include <qelv/QELVOperator.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/emit/lite/PrecisionConverter.h>

using namespace qelv;
using namespace qelv::litetest;
using lite::PrecisionConverter;

namespace {

// Checks how a tensor conversion between int8, int16, float16 and float32 turns into register
// tasks. PrecisionConverter picks a mode from the two element types, then writes that mode and its
// strides into a task; emitDequant writes the scale and zero-point arithmetic into a task of its
// own. The tests first drive those pieces on single tasks, then let emit append both to a record,
// where their order depends on the direction. Context and record are built anew for each test, so
// names registered by one test do not reach the next.
struct LitePrecision : public ::testing::Test {
  std::unique_ptr<QELVTargetContext> ctx = makeLiteContext();
  std::shared_ptr<QELVOperator> record = std::make_shared<QELVOperator>();

  /// A task whose cube is a 4 x 4 plane (surface 16).
  std::shared_ptr<QELVRegisterTask> cubeTask() {
    auto t = ctx->createRegisterTask();
    t->setReg400CBits0_1(1);
    t->setReg4024Bits3_29(16);
    return t;
  }
};

} // namespace

TEST_F(LitePrecision, ConversionModesAndLayouts) {
  struct Case {
    onnc::Value::Type in, out;
    int mode;
  } cases[] = {{onnc::Value::kInt8, onnc::Value::kFloat16, 4}, {onnc::Value::kFloat16, onnc::Value::kFloat, 5},
               {onnc::Value::kFloat, onnc::Value::kFloat16, 1}, {onnc::Value::kFloat16, onnc::Value::kInt8, 0},
               {onnc::Value::kInt16, onnc::Value::kInt16, 0},   {onnc::Value::kInt8, onnc::Value::kInt16, 4}};
  // The mode does not identify a pair: int8 gives 4 for both 16-bit results, and 0 covers float16
  // to int8 as well as int16 to int16.
  for (const Case& c : cases)
    EXPECT_EQ(c.mode, PrecisionConverter(*ctx, c.in, c.out).convertMode) << c.in << " " << c.out;

  // int8 to float16: two float16 groups per int8 group, strides kept.
  auto t = cubeTask();
  PrecisionConverter(*ctx, onnc::Value::kInt8, onnc::Value::kFloat16).apply(t);
  // An expected field reads register, lowest bit, width, value. The 32 in 0x40C0 is the kept
  // stride 16 times two groups.
  expectFields(*t, {{0x4050, 2, 3, 1}, {0x4050, 8, 3, 1}, {0x4024, 3, 29, 16}, {0x40C0, 3, 29, 32}}, "int8->fp16");
  // float16 to float32: strides doubled before the factor (0).
  t = cubeTask();
  t->setReg4038Bits0_13(3);
  PrecisionConverter(*ctx).apply(t);
  // Here 0x40C0 reaches 32 the other way: the stride itself goes from 16 to 32 and factor 0 leaves
  // it alone. The line stride goes from 3 to 6.
  expectFields(*t, {{0x4024, 3, 29, 32}, {0x4038, 0, 13, 6}, {0x4050, 2, 3, 0}, {0x40C0, 3, 29, 32}}, "fp16->fp32");
  // float32 to float16: factor 0, operand strides present.
  t = cubeTask();
  t->setReg504CBits3_29(5);
  PrecisionConverter(*ctx, onnc::Value::kFloat16).applyToTransform(t, nullptr);
  expectFields(*t, {{0x4050, 2, 3, 0}, {0x504C, 3, 29, 5}}, "fp32->fp16");
  // Only the presence of 0x5048 is checked, not its value.
  EXPECT_TRUE(t->registers.count(0x5048));
  // float16 to int8: the source streams through read channel 3.
  t = cubeTask();
  auto src = makeTensor({"src", onnc::Value::kFloat16, {1, 8, 4, 4}});
  // The source address has to be in 0x5018 before the conversion, because the same name and offset
  // 64 are expected in 0x5038 afterwards.
  t->setReg5018TensorAddress("src", 64, 0, 0, 0);
  PrecisionConverter(*ctx, onnc::Value::kFloat16, onnc::Value::kInt8).applyToTransform(t, src.get());
  // 0x503C holds the surface less one, 16 - 1 = 15, while 0x5040 holds the full 16.
  expectFields(*t, {{0x4070, 6, 1, 1}, {0x5034, 0, 1, 0}, {0x5034, 2, 1, 1}, {0x5034, 30, 2, 1},
                    {0x503C, 3, 29, 15}, {0x5040, 3, 29, 16}, {0x5044, 18, 1, 1}},
               "fp16->int8");
  EXPECT_EQ(std::make_pair(std::string("src"), 64), patch(*t, 0x5038));
}

TEST_F(LitePrecision, DequantisationArithmetic) {
  auto x = makeTensor({"x", onnc::Value::kInt8, {1, 8, 4, 4}, false, {0.5f}, {-3}});
  auto y8 = makeTensor({"y", onnc::Value::kInt8, {1, 8, 4, 4}, false, {0.25f}, {4}});
  auto t = ctx->createRegisterTask();
  // The ratio is 0.5 / 0.25, and x's zero point enters negated as 3. A stored 1 thus becomes (1 +
  // 3) x 2 + 4 = 12.
  PrecisionConverter(*ctx, onnc::Value::kInt8, onnc::Value::kInt8).emitDequant(t, x.get(), x.get(), y8.get(), 0, 0, 8);
  // Ratio 2: 16384 x 2^-13.
  expectFields(*t, {{0x4044, 0, 32, 3}, {0x4048, 16, 16, 16384}, {0x4048, 8, 6, 13}, {0x4010, 4, 6, 13},
                    {0x4064, 0, 32, 4}, {0x4060, 2, 2, 2}},
               "requantise");
  EXPECT_EQ("_dequant", t->name);
  auto h = makeTensor({"h", onnc::Value::kFloat16, {1, 8, 4, 4}});
  t = ctx->createRegisterTask();
  PrecisionConverter(*ctx, onnc::Value::kInt8, onnc::Value::kFloat16).emitDequant(t, h.get(), x.get(), h.get(), 0, 0, 8);
  // The values are already float16 at this point, so the zero point is written as float bits, and
  // 0x3800 is 0.5, x's scale, in float16.
  expectFields(*t, {{0x4044, 0, 32, floatBits(3.0f)}, {0x4048, 16, 16, 0x3800}}, "dequantise");
  EXPECT_EQ(0u, reg(*t, 0x4064));
  t = ctx->createRegisterTask();
  PrecisionConverter(*ctx, onnc::Value::kFloat16, onnc::Value::kInt8).emitDequant(t, h.get(), h.get(), y8.get(), 0, 0, 8);
  // 0x4400 is 4.0 in float16, the reciprocal of y's scale 0.25; y's zero point is then added as a
  // float.
  expectFields(*t, {{0x4048, 16, 16, 0x4400}, {0x4064, 0, 32, floatBits(4.0f)}, {0x4040, 1, 1, 1}}, "quantise");
}

TEST_F(LitePrecision, EmittedChunksAndTheirAddresses) {
  // int8 -> float16 of batch 2, 10 channels, a 3 x 3 plane: aligned 16
  // channels, surface 12, element offset 384.
  auto x = makeTensor({"x", onnc::Value::kInt8, {4, 10, 3, 3}, false, {0.5f}, {0}});
  auto y = makeTensor({"y", onnc::Value::kFloat16, {4, 10, 3, 3}});
  PrecisionConverter conv(*ctx, record, onnc::Value::kInt8, onnc::Value::kFloat16, x.get(), y.get(), true);
  // Batch index 2 skips two batches of 16 x 12 = 192 elements, hence 384. That is 384 bytes in the
  // int8 source and 768 in the float16 result.
  conv.emit(record, ctx->createRegisterTask(), ctx->createRegisterTask(), x.get(), y.get(), true, 2, 0, 0, 0);
  ASSERT_EQ(2u, record->regTasks.size());
  // Widening comes first, so that the scaling works on float16 values.
  const QELVRegisterTask& transform = *record->regTasks[0];
  EXPECT_EQ("_prectrans", transform.name);
  EXPECT_EQ("_dequant", record->regTasks[1]->name);
  EXPECT_EQ(std::make_pair(std::string("x"), 384), patch(transform, 0x5018));
  EXPECT_EQ(std::make_pair(std::string("y"), 768), patch(transform, 0x4020));
  expectFields(transform, {{0x4010, 26, 3, 0}, {0x4010, 29, 3, 2}}, "transform precisions");
  // One comparison covers both names: had x been renamed, the right side would be empty and the
  // check would fail.
  EXPECT_EQ("y", x->getName() == "x" ? y->getName() : "");
  EXPECT_TRUE(ctx->tensorMap.empty());

  // float16 -> int8, standalone: a view of the source under its name; the
  // rescaling runs first, in place.
  auto record2 = std::make_shared<QELVOperator>();
  auto h = makeTensor({"h", onnc::Value::kFloat16, {1, 8, 4, 4}});
  // 8 x 4 x 4 values of two bytes.
  h->data->resize(256);
  auto q = makeTensor({"q", onnc::Value::kInt8, {1, 8, 4, 4}, false, {0.1f}, {0}});
  PrecisionConverter quant(*ctx, record2, onnc::Value::kFloat16, onnc::Value::kInt8, h.get(), q.get(), true);
  EXPECT_EQ("h", quant.name);
  ASSERT_TRUE(ctx->findTensor("h"));
  // The view splits the channels into one group of 8, placed innermost: batch, groups, height,
  // width, channels in the group.
  EXPECT_EQ((std::vector<int32_t>{1, 1, 4, 4, 8}), ctx->findTensor("h")->dims);
  // The order is the reverse of the widening case: scaling after the cut to int8 would work on
  // values that had already lost their fraction and range.
  quant.emit(record2, ctx->createRegisterTask(), ctx->createRegisterTask(), h.get(), q.get(), true, 0, 0, 0, 0);
  ASSERT_EQ(2u, record2->regTasks.size());
  EXPECT_EQ("_dequant", record2->regTasks[0]->name);
  EXPECT_EQ("_prectrans", record2->regTasks[1]->name);
  EXPECT_EQ("h", patch(*record2->regTasks[1], 0x5038).first);
}

TEST_F(LitePrecision, AConverterOfAnEarlierResultRenamesAndRepointsIt) {
  auto pooled = makeTensor({"pooled", onnc::Value::kFloat16, {1, 8, 2, 2}});
  auto out = makeTensor({"out", onnc::Value::kInt8, {1, 8, 2, 2}, false, {0.1f}, {0}});
  pooled->data->resize(64);
  auto earlier = ctx->createRegisterTask();
  earlier->setReg400CBits1_3(4);
  earlier->setReg4020TensorAddress("pooled", 32, 0, 0, 0);
  // The converter is handed this task only through the record, so it must be in there before the
  // conversion is emitted.
  record->regTasks.push_back(earlier);
  PrecisionConverter conv(*ctx, record, onnc::Value::kFloat16, onnc::Value::kInt8, pooled.get(), out.get(), false);
  EXPECT_EQ("out", conv.name);
  // The two tensors swap names, so from here on the variable pooled is the tensor called "out" and
  // a lookup by name finds the opposite one.
  EXPECT_EQ("out", pooled->getName());
  EXPECT_EQ("pooled", out->getName());
  ASSERT_TRUE(ctx->findTensor("pooled"));
  conv.emitTransformTask(record, ctx->createRegisterTask(), pooled.get(), out.get(), false, 0, 0, 0, 0);
  // The earlier task now writes to the new name; its offset of 32 is kept.
  EXPECT_EQ(std::make_pair(std::string("out"), 32), patch(*earlier, 0x4020));
}
