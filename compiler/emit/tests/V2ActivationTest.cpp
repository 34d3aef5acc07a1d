//===- V2ActivationTest.cpp - Piece-wise linear activations of a V2 task -===//
#include <qelv/emit/v2/Activation.h>
#include <qelv/emit/v2/EltwiseConfigurator.h>

#include "V2TestSupport.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Float16.h>

#include <gtest/gtest.h>

#include <cfloat>

using namespace qelv;
using namespace qelv::v2;
using namespace qelv::v2test;
using onnc::Value;

namespace {

// Emits piece-wise linear activations on V2 tasks and reads the written registers and address
// patches back field by field. A test joins an operator to its tensors, passes it to
// emitActivation or, behind a producer, to emitFusedActivation, and checks which of the stages at
// 0x4040, 0x4060 and 0x4070 took it. The int8 pair has different scales and zero points, so its
// requantisation shows up in the registers, while the float16 pair has none. Refusals return -1,
// and two of the tests also compare the task's entries from before and after the call.
struct ActivationTest : public ::testing::Test {
  std::unique_ptr<QELVTargetContext> ctx = makeV2Context();
  std::shared_ptr<QELVRegisterTask> task = ctx->createRegisterTask();
  std::unique_ptr<onnc::Tensor> x8 =
      makeTensor({"x", Value::kInt8, {1, 20, 6, 6}, false, {0.05f}, {-4}});
  std::unique_ptr<onnc::Tensor> y8 =
      makeTensor({"y", Value::kInt8, {1, 20, 6, 6}, false, {0.025f}, {3}});
  std::unique_ptr<onnc::Tensor> xh = makeTensor({"xh", Value::kFloat16, {1, 20, 6, 6}});
  std::unique_ptr<onnc::Tensor> yh = makeTensor({"yh", Value::kFloat16, {1, 20, 6, 6}});

  // Gives the operator one input and one output only. PRelu and Add take a second input, whose
  // place in the list matters, so those tests add theirs by hand.
  template <typename Op>
  void wire(Op& pOp, onnc::Tensor& pX, onnc::Tensor& pY) {
    pOp.addInput(pX);
    pOp.addOutput(pY);
  }
};

TEST_F(ActivationTest, ReluOnAFreshInt8TaskRequantises) {
  onnc::Relu relu;
  wire(relu, *x8, *y8);
  ActivationTile tile;
  // The last three arguments are the upper bound, the lower bound and the slope, in that order.
  // Relu needs none of them and passes zeros.
  ASSERT_EQ(0, emitActivation(*ctx, relu, nullptr, task, tile, 0, 0, 0));
  const QELVRegisterTask& t = *task;
  EXPECT_EQ(0u, field(t, 0x4040, 0, 1)); // stage 1 on
  EXPECT_EQ(0u, field(t, 0x4040, 6, 1)); // its ReLU unit on
  EXPECT_EQ(0u, field(t, 0x4040, 7, 1)); // no upper bound
  EXPECT_EQ(1u, field(t, 0x4060, 0, 1)); // stage 2 untouched
  // Adding 4 moves the code of real zero, -4, to 0, so that the ReLU unit cuts at real zero and
  // not at code zero.
  EXPECT_EQ(4u, reg(t, 0x4044));          // -zp_X
  EXPECT_EQ(3u, reg(t, 0x4080));          // zp_Y
  // The ratio is held as a 16-bit mantissa and a right shift: 2 = 16384 x 2^-13, hence the 13 in
  // the next register.
  EXPECT_EQ(16384u, field(t, 0x4084, 0, 16)); // 0.05 / 0.025 = 2
  EXPECT_EQ(13u, field(t, 0x4088, 0, 12));
  // The input is read and written at the same place: 20 channels, 2 groups.
  EXPECT_EQ(std::make_pair(std::string("x"), 0), patch(t, 0x5018));
  EXPECT_EQ(std::make_pair(std::string("y"), 0), patch(t, 0x4020));
  // Extents are stored less one. The low field holds the 20 channels rounded up to two groups of
  // 16, so 32 - 1, and the high field the true count, 20 - 1.
  EXPECT_EQ(31u, field(t, 0x403C, 0, 13));
  EXPECT_EQ(19u, field(t, 0x403C, 16, 13));
  EXPECT_EQ(36u, field(t, 0x4024, 4, 28));
  EXPECT_EQ(0u, field(t, 0x504C, 4, 28)); // 36 - 6 x 5 - 6
}

TEST_F(ActivationTest, ThresholdedReluWritesNothing) {
  // An upper bound clamps at alpha, where ThresholdedRelu keeps x above it
  // and gives 0 up to it: there is no stage form, on a fresh task or behind
  // a producer, and the task stays as it was.
  onnc::ThresholdedRelu thresholded;
  wire(thresholded, *x8, *y8);
  // One snapshot serves both calls below, so a write by either of them would show in the
  // comparison.
  const std::vector<RegEntry> before = entries(*task);
  EXPECT_EQ(-1, emitActivation(*ctx, thresholded, nullptr, task, ActivationTile(), 6.0f, 0.0f, 0));
  EXPECT_EQ(-1, emitFusedActivation(*ctx, thresholded, task, ActivationTile()));
  EXPECT_TRUE(before == entries(*task));
  EXPECT_EQ(0u, task->opEnableMask);
}

// Each case marks part of the task as used and expects the Relu in the first stage that is still
// free. Bits 0 to 5 of the mask leave stage 1 open, bit 6 moves the Relu to stage 2, bit 10 to
// stage 3, and with bit 14 no stage is left and the call gives -1.
TEST_F(ActivationTest, StageChoice) {
  struct Case {
    uint32_t used;
    // Switches block 5 on before the call. Stage 1 is then passed over even with an empty mask,
    // and the Relu lands in stage 2.
    bool fused;
    int result;
    uint16_t control; ///< the stage's control register, 0 for none
  };
  const Case cases[] = {
      {0x0, false, 0, 0x4040},  {0x3F, false, 0, 0x4040}, {0x40, false, 0, 0x4060},
      {0x0, true, 0, 0x4060},   {0x400, false, 0, 0x4070}, {0x4000, false, -1, 0},
  };
  for (const Case& c : cases) {
    auto t = ctx->createRegisterTask();
    if (c.fused)
      t->setReg5008Bits0_1(1);
    t->opEnableMask |= c.used;
    onnc::Relu relu;
    auto x = makeTensor({"x", Value::kFloat16, {1, 8, 2, 2}});
    auto y = makeTensor({"y", Value::kFloat16, {1, 8, 2, 2}});
    wire(relu, *x, *y);
    // Stage 1's control register is read before the call, because a Relu placed in a later stage,
    // or refused, must leave it as it was.
    const uint32_t before = reg(*t, 0x4040);
    EXPECT_EQ(c.result, emitActivation(*ctx, relu, nullptr, t, ActivationTile(), 0, 0, 0))
        << std::hex << c.used;
    if (c.control == 0x4040) {
      EXPECT_EQ(0u, field(*t, 0x4040, 0, 1));
    } else {
      EXPECT_EQ(before, reg(*t, 0x4040)) << std::hex << c.used;
    }
    // The bit that a Relu clears differs between stages: it is bit 6 in 0x4060 but bit 9 in
    // 0x4070.
    if (c.control == 0x4060) {
      EXPECT_EQ(0u, field(*t, 0x4060, 6, 1));
    }
    if (c.control == 0x4070) {
      EXPECT_EQ(0u, field(*t, 0x4070, 9, 1));
    }
  }
}

// The exact form of 0.01 would need a shift of 21, more than the 14 used here. Stage 1 therefore
// scales by 2^14, stage 2 multiplies by the shortened slope with a shift of 14, and the output
// multiplier takes the 2^14 back.
TEST_F(ActivationTest, LeakyReluClampsTheSlopeShift) {
  onnc::LeakyRelu leaky;
  wire(leaky, *x8, *y8);
  ASSERT_EQ(0, emitActivation(*ctx, leaky, nullptr, task, ActivationTile(), 0, 0, 0.01f));
  const QELVRegisterTask& t = *task;
  EXPECT_EQ(16384u, field(t, 0x4048, 16, 16)); // 2^14 pre-scale
  EXPECT_EQ(14u, field(t, 0x4010, 4, 6));
  // leakySlope(0.01): the mantissa 20972 x 2^-21 truncated to 14 fractional
  // bits, as every run takes it (rint(16384 x 0.01) would be 164).
  EXPECT_EQ(163u, field(t, 0x4068, 16, 16));
  EXPECT_EQ(1u, field(t, 0x4060, 6, 1));
  EXPECT_EQ(1u, field(t, 0x4060, 5, 1));
  // Output multiplier fixed(2^-14 x 0.05 / 0.025).
  EXPECT_EQ(16384u, field(t, 0x4084, 0, 16));
  // 13 bits for the ratio 2, as in the plain Relu, plus the 14 bits of the pre-scale: 16384 x
  // 2^-27 = 2^-13 = 2 x 2^-14.
  EXPECT_EQ(27u, field(t, 0x4088, 0, 12));
}

TEST_F(ActivationTest, FusedScalarSlopeFoldsIntoTheConvolutionScale) {
  task->setReg1008Bits0_1(1); // a convolution task
  // These five writes stand for what a convolution leaves behind: an output shift of 30, and 9 in
  // both the stage 1 shift and the 0x4010 shift. The slope has to be worked into these values, not
  // written over them.
  task->setReg4088Bits0_12(30);
  task->setReg4040Bits0_1(0);
  task->setReg4040Bits4_1_lite(0);
  task->setReg4048Bits8_6_lite(9);
  task->setReg4010Bits4_6(9);
  onnc::LeakyRelu leaky;
  wire(leaky, *x8, *y8);
  // alpha 20 = 20480 x 2^-10: k = 10, t = min(10, 36 - 30) = 6.
  ASSERT_EQ(0, emitActivation(*ctx, leaky, nullptr, task, ActivationTile(), 0, 0, 20.0f));
  // Moving t = 6 bits into the output shift keeps the sums as they were: 30 + 9 = 36 + 3 without
  // the slope, and 30 + 9 + 10 = 36 + 13 with it. Changing one of the three fields alone would
  // change the scale of the result.
  EXPECT_EQ(36u, field(*task, 0x4088, 0, 12));
  EXPECT_EQ(3u, field(*task, 0x4048, 8, 6));
  EXPECT_EQ(13u, field(*task, 0x4010, 4, 6)); // 10 + 9 - 6
  EXPECT_EQ(20480u, field(*task, 0x4068, 16, 16));
}

TEST_F(ActivationTest, ClipWithoutBoundsIsAPassThrough) {
  onnc::Clip clip;
  // Only the data input is added, so the Clip has neither a lower nor an upper bound operand.
  wire(clip, *xh, *yh);
  ASSERT_EQ(0, emitFusedActivation(*ctx, clip, task, ActivationTile()));
  const QELVRegisterTask& t = *task;
  EXPECT_EQ(0u, field(t, 0x4040, 6, 1));
  EXPECT_EQ(0u, field(t, 0x4040, 7, 1)); // no infinite upper bound
  EXPECT_EQ(0u, reg(t, 0x404C));
  EXPECT_EQ(1u, field(t, 0x4060, 0, 1)); // no lower-bound adders
}

// The ReLU unit cuts at 0, so the range is shifted there and back. With bounds -1 and 6, x = -3
// becomes -2, is cut to 0 and ends at -1, while x = 9 becomes 10, is held at 7 and ends at 6.
TEST_F(ActivationTest, Float16ClipWithALowerBound) {
  onnc::Clip clip;
  wire(clip, *xh, *yh);
  ASSERT_EQ(0, emitActivation(*ctx, clip, nullptr, task, ActivationTile(), 6.0f, -1.0f, 0));
  const QELVRegisterTask& t = *task;
  // The upper bound is compared after the shift, so it is stored as max - min = 6 + 1.
  EXPECT_EQ(floatBits(7.0f), reg(t, 0x404C));
  EXPECT_EQ(floatBits(1.0f), reg(t, 0x4044)); // - min before the ReLU
  EXPECT_EQ(floatBits(-1.0f), reg(t, 0x4064)); // + min after it
  EXPECT_EQ(0u, field(t, 0x4060, 0, 1));
  EXPECT_EQ(1u, field(t, 0x4084, 16, 1));
}

TEST_F(ActivationTest, TilesAndPerChannelSlope) {
  auto wide = makeTensor({"w", Value::kFloat16, {1, 16, 1, 9000}});
  auto out = makeTensor({"o", Value::kFloat16, {1, 16, 1, 9000}});
  auto slope = makeTensor({"s", Value::kFloat, {16, 1, 1}, true});
  setData<float>(*slope, std::vector<float>(16, 0.5f));
  slope->data->category = 5;
  // Turns the float slope into float16 in place and registers it in the context. It has to come
  // before the emission, whose offset into the slope counts two bytes a value.
  ASSERT_TRUE(preparePReluSlope(*ctx, *slope, Value::kFloat16));
  EXPECT_EQ(Value::kFloat16, slope->kind());
  EXPECT_TRUE(ctx->findTensor("s") != nullptr);
  onnc::PRelu prelu;
  prelu.addInput(*wide);
  prelu.addInput(*slope);
  prelu.addOutput(*out);
  ActivationTile tile;
  // The tile starts at the second group of 8 channels, so the slope must be read from 8 x 2 = 16
  // bytes on, as the patch of 0x5020 checks.
  tile.cStart = 8;
  ASSERT_EQ(0, emitActivation(*ctx, prelu, slope.get(), task, tile, 0, 0, 0));
  const QELVRegisterTask& t = *task;
  // An extent of 0 means the rest of the axis, here cut to 8176 columns and stored less one.
  EXPECT_EQ(8175u, field(t, 0x4030, 0, 13)); // extent 0 against 9000 columns
  EXPECT_EQ(1u, field(t, 0x4048, 0, 1));    // multiplier streamed per channel
  EXPECT_EQ(4u, field(t, 0x501C, 1, 4));
  EXPECT_EQ(std::make_pair(std::string("s"), 16), patch(t, 0x5020));
  EXPECT_EQ(1u, field(t, 0x4040, 6, 1)); // ReLU unit bypassed

  // A slope a column of the same 16 values is no slope a channel.
  auto columns = makeTensor({"c", Value::kFloat, {1, 16}, true});
  setData<float>(*columns, std::vector<float>(16, 0.5f));
  auto columnsOut = makeTensor({"co", Value::kFloat16, {1, 16, 1, 9000}});
  onnc::PRelu byColumn;
  byColumn.addInput(*wide);
  byColumn.addInput(*columns);
  byColumn.addOutput(*columnsOut);
  // The refusal is returned as a text, and a null pointer means that the form is accepted.
  // Broadcasting lines shapes up from the last axis, so {1, 16} falls on the columns where {16, 1,
  // 1} falls on the channels.
  EXPECT_NE(nullptr, activationFormRefusal(byColumn));
  EXPECT_EQ(-1, emitActivation(*ctx, byColumn, columns.get(), ctx->createRegisterTask(), tile, 0, 0, 0));
  EXPECT_EQ(nullptr, activationFormRefusal(prelu));

  auto single = makeTensor({"p", Value::kInt8, {1, 3, 1, 1}, false, {0.1f}, {0}});
  auto singleOut = makeTensor({"q", Value::kInt8, {1, 3, 1, 1}, false, {0.1f}, {0}});
  onnc::Relu relu;
  wire(relu, *single, *singleOut);
  auto t2 = ctx->createRegisterTask();
  ASSERT_EQ(0, emitActivation(*ctx, relu, nullptr, t2, ActivationTile(), 0, 0, 0));
  EXPECT_EQ(1u, field(*t2, 0x4024, 4, 28)); // one pixel: no rounding to 4
}

TEST_F(ActivationTest, FusedAddAndOtherOperators) {
  auto b = makeTensor({"b", Value::kFloat16, {1, 20, 6, 6}});
  onnc::Add add;
  add.addInput(*xh);
  add.addInput(*b);
  add.addOutput(*yh);
  ActivationTile tile;
  tile.cExtent = 20;
  tile.hExtent = 6;
  tile.wExtent = 6;
  // The fused Add goes into stage 3 and also switches block 5 on, and the output address is moved
  // to the Add's own result.
  ASSERT_EQ(0, emitFusedActivation(*ctx, add, task, tile));
  EXPECT_EQ(0u, field(*task, 0x4070, 0, 1));
  EXPECT_EQ("yh", patch(*task, 0x4020).first);
  EXPECT_EQ(1u, field(*task, 0x5008, 0, 1));

  // This operator has no inputs or outputs at all, so it must be turned down by its kind before
  // its operands are looked at.
  onnc::Sigmoid sigmoid;
  auto untouched = ctx->createRegisterTask();
  const std::vector<RegEntry> before = entries(*untouched);
  EXPECT_EQ(-1, emitFusedActivation(*ctx, sigmoid, untouched, tile));
  EXPECT_TRUE(before == entries(*untouched));
}

} // namespace
