//===- LiteEltwiseTest.cpp - The post-processing pipe of a Lite task ------===//
#include "LiteTestSupport.h"

#include <onnc/Support/FatalError.h>
#include <qelv/emit/EmitUtils.h>
#include <qelv/emit/FixedPoint.h>
#include <qelv/emit/TensorFacts.h>
#include <qelv/emit/lite/EltwiseConfigurator.h>

#include <cmath>

using namespace qelv;
using namespace qelv::litetest;
using lite::EltwiseConfigurator;

namespace {

// The fixture gives each test a fresh context and an unwritten task. ctx must be declared before
// task, because members are initialised in declaration order and the task is created from the
// context.
struct LitePipe : public ::testing::Test {
  std::unique_ptr<QELVTargetContext> ctx = makeLiteContext();
  std::shared_ptr<QELVRegisterTask> task = ctx->createRegisterTask();

  // Makes an operand that is not constant. The default is float16 without scale or zero point;
  // quantised tests pass the kind and both lists.
  std::unique_ptr<onnc::Tensor> feature(const std::string& pName, std::vector<int64_t> pDims,
                                        onnc::Value::Type pKind = onnc::Value::kFloat16,
                                        std::vector<float> pScale = {}, std::vector<int32_t> pZp = {}) {
    return makeTensor({pName, pKind, pDims, false, pScale, pZp});
  }
  // Differs from feature() in the constant flag alone. The values are not filled in, so a test
  // whose result depends on them calls setData first.
  std::unique_ptr<onnc::Tensor> constant(const std::string& pName, std::vector<int64_t> pDims,
                                         onnc::Value::Type pKind = onnc::Value::kFloat16,
                                         std::vector<float> pScale = {}, std::vector<int32_t> pZp = {}) {
    return makeTensor({pName, pKind, pDims, true, pScale, pZp});
  }
};

} // namespace

TEST_F(LitePipe, BroadcastModesByShape) {
  auto a = feature("a", {1, 8, 4, 4});
  auto out = feature("y", {1, 8, 4, 4});
  EltwiseConfigurator cfg(*ctx, task);
  // A hint of -1 lets the shape decide, with dims aligned from the right: {8, 1, 1} is per channel
  // and {4, 4} is one value a pixel. Hint 0 forces per layer and hint 1 per channel even on equal
  // shapes, but a single element stays per layer under hint 1.
  struct Case {
    std::vector<int64_t> b;
    int hint;
    uint8_t mode;
  } cases[] = {
      {{1, 8, 4, 4}, -1, lite::ElementWise},  {{1, 8, 1, 1}, -1, lite::PerChannel},
      {{8, 1, 1}, -1, lite::PerChannel},      {{1, 1, 4, 4}, -1, lite::ChannelByPixel},
      {{4, 4}, -1, lite::ChannelByPixel},     {{1, 8, 4, 1}, -1, lite::Unsupported},
      {{1}, -1, lite::PerLayer},              {{1, 8, 4, 4}, 0, lite::PerLayer},
      {{1, 8, 4, 4}, 1, lite::PerChannel},    {{1}, 1, lite::PerLayer},
  };
  for (const Case& c : cases) {
    auto b = constant("b", c.b);
    EXPECT_EQ(c.mode, cfg.getBroadcastMode(a.get(), b.get(), out.get(), c.hint)) << c.b.size();
  }
  // Equal counts against a one-pixel output: per channel.
  auto small = feature("s", {1, 8, 1, 1});
  // Equal shapes alone do not mean element-wise: with one pixel there is one value a channel, and
  // the per-channel mode covers that.
  EXPECT_EQ(lite::PerChannel, cfg.getBroadcastMode(small.get(), small.get(), small.get(), -1));
  // Batches: 4 is not a multiple of 3.
  auto a4 = feature("a4", {4, 8, 4, 4});
  auto b3 = constant("b3", {3, 8, 4, 4});
  EXPECT_EQ(lite::Unsupported, cfg.getBroadcastMode(a4.get(), b3.get(), a4.get(), -1));
  // Without an output the smaller operand is classified against the other.
  auto big = feature("big", {1, 8, 4, 4});
  // The smaller tensor is passed first here, so the result shows that the classification goes by
  // size and not by argument position.
  EXPECT_EQ(lite::PerChannel, cfg.getBroadcastMode(small.get(), big.get(), nullptr, -1));
}

TEST_F(LitePipe, OperandsTakeTheUnitsFrontToBack) {
  auto a = feature("a", {1, 8, 4, 4});
  auto out = feature("y", {1, 8, 4, 4});
  auto b = constant("b", {1});
  EltwiseConfigurator cfg(*ctx, task);
  // Bit 0 of 0x4040, 0x4060 and 0x4070 is 1 while that stage is unused and drops to 0 once an
  // operand lands in it. The operation codes seen in these fields are 0 for max, 1 for min and 2
  // for add.
  EXPECT_EQ(0, cfg.addOperand(a.get(), b.get(), out.get(), 4, 9, 13, lite::kOpAdd, -1));
  expectFields(*task, {{0x4040, 0, 1, 0}, {0x4040, 1, 1, 0}, {0x4040, 2, 2, 2}, {0x4040, 8, 1, 0},
                       {0x4060, 0, 1, 1}, {0x4008, 0, 1, 1}},
               "first operand, stage 1 ALU");
  EXPECT_EQ("y", patch(*task, 0x4020).first);
  EXPECT_EQ(0, cfg.addOperand(a.get(), b.get(), out.get(), 4, 9, 13, lite::kOpMax, -1));
  expectFields(*task, {{0x4060, 0, 1, 0}, {0x4060, 1, 1, 0}, {0x4060, 2, 2, 0}}, "second, stage 2 ALU");
  EXPECT_EQ(0, cfg.addOperand(a.get(), b.get(), out.get(), 4, 9, 13, lite::kOpMin, -1));
  expectFields(*task, {{0x4070, 0, 1, 0}, {0x4070, 1, 1, 0}, {0x4070, 2, 1, 0}, {0x4070, 3, 2, 1}},
               "third, stage 3 ALU");
  // All three ALUs are now taken. The snapshot shows that a refused operand returns -1 without
  // leaving a partly written stage in the task.
  const auto before = entries(*task);
  EXPECT_EQ(-1, cfg.addOperand(a.get(), b.get(), out.get(), 4, 9, 13, lite::kOpAdd, -1));
  EXPECT_EQ(before, entries(*task));
}

TEST_F(LitePipe, ElementWiseOperandGoesToStage3AndClosesTheFront) {
  auto a = feature("a", {1, 8, 4, 4});
  auto b = feature("b", {1, 8, 4, 4});
  {
    // The inner scope matters: the read engine's registers are checked after the configurator is
    // destroyed, since its destructor is what switches the engine on.
    EltwiseConfigurator cfg(*ctx, task);
    EXPECT_EQ(0, cfg.addOperand(a.get(), b.get(), a.get(), 4, 9, 13, lite::kOpAdd, -1));
    expectFields(*task, {{0x4040, 0, 1, 1}, {0x4070, 0, 1, 0}, {0x4070, 6, 1, 1}, {0x4070, 28, 2, 1},
                         {0x5034, 0, 1, 0}, {0x5034, 30, 2, 1}, {0x5034, 2, 1, 1}, {0x5040, 3, 29, 16},
                         {0x503C, 3, 29, 15}, {0x504C, 3, 29, 0}},
                 "element-wise operand");
    auto c = constant("c", {1});
    // Stages 1 and 2 hold no operand, yet this one is refused, because stage 3 is already taken
    // and the stages are filled front to back.
    EXPECT_EQ(-1, cfg.addOperand(a.get(), c.get(), a.get(), 4, 9, 0, lite::kOpAdd, -1));
  }
  // An operand channel was opened: the read engine is switched on.
  expectFields(*task, {{0x5008, 0, 1, 1}, {0x5004, 1, 3, 7}}, "destructor");
}

TEST_F(LitePipe, NothingStreamedLeavesTheReadEngineAlone) {
  auto a = feature("a", {1, 8, 4, 4});
  // The temporary is destroyed at the end of the statement, so the destructor has run before the
  // checks. A single-element constant opens no operand channel, and both registers stay 0.
  auto b = constant("b", {1});
  { EltwiseConfigurator(*ctx, task).addOperand(a.get(), b.get(), a.get(), 4, 9, 13, lite::kOpAdd, -1); }
  EXPECT_EQ(0u, reg(*task, 0x5008));
  EXPECT_EQ(0u, reg(*task, 0x5004));
}

TEST_F(LitePipe, ChannelByPixelNeedsAFloat16FirstOperand) {
  auto a = feature("a", {1, 8, 4, 4}, onnc::Value::kInt8, {0.1f}, {0});
  auto b = feature("b", {1, 1, 4, 4}, onnc::Value::kInt8, {0.1f}, {0});
  EltwiseConfigurator cfg(*ctx, task);
  // This combination raises a fatal error instead of returning -1. The configurator remains usable
  // afterwards, as the float16 pair placed through it next shows.
  EXPECT_THROW(cfg.addOperand(a.get(), b.get(), a.get(), 0, 0, 13, lite::kOpMul, -1), onnc::FatalError);
  auto h = feature("h", {1, 8, 4, 4});
  auto p = feature("p", {1, 1, 4, 4});
  EXPECT_EQ(0, cfg.addOperand(h.get(), p.get(), h.get(), 5, 8, 13, lite::kOpMul, -1));
  // The mode field in bits 28-29 of 0x4070 and bits 30-31 of 0x5034 is 2 for channel by pixel,
  // where the element-wise operand wrote 1.
  expectFields(*task, {{0x4070, 28, 2, 2}, {0x4070, 8, 1, 1}, {0x5034, 30, 2, 2}, {0x4090, 0, 32, 0x1000},
                       {0x40AC, 0, 32, 0x1000}, {0x4070, 2, 1, 1}},
               "channel by pixel");
}

TEST_F(LitePipe, PerLayerMultipliers) {
  auto a = feature("a", {1, 8, 4, 4}, onnc::Value::kInt8, {0.1f}, {0});
  auto i16 = constant("k", {1}, onnc::Value::kInt16);
  setData(*i16, std::vector<int16_t>{300});
  EltwiseConfigurator cfg(*ctx, task);
  // The null output means that no destination is set up, so the test looks at the multipliers
  // alone. Operands take the multipliers in order: the first uses 0x4048 and the next 0x4068.
  EXPECT_EQ(0, cfg.addOperand(a.get(), i16.get(), nullptr, 5, 8, 13, lite::kOpMul, -1));
  // An int16 multiplier is the integer itself with shift 0.
  expectFields(*task, {{0x4048, 16, 16, 300}, {0x4048, 8, 6, 0}, {0x4040, 4, 1, 0}, {0x4048, 0, 1, 0}},
               "int16 per-layer multiplier");
  auto f = constant("f", {1}, onnc::Value::kFloat);
  setData(*f, std::vector<float>{0.75f});
  EXPECT_EQ(0, cfg.addOperand(a.get(), f.get(), nullptr, 5, 8, 13, lite::kOpMul, -1));
  // 0.75 = 24576 x 2^-15 in the stage 2 multiplier.
  expectFields(*task, {{0x4068, 16, 16, 24576}, {0x4068, 8, 6, 15}, {0x4010, 10, 6, 15}}, "stage 2");
  auto h = feature("h", {1, 8, 4, 4});
  auto task2 = ctx->createRegisterTask();
  EltwiseConfigurator half(*ctx, task2);
  // A float16 input does not accept an int16 multiplier. The refusal uses up no stage, so the
  // float constant that follows still lands in the stage 1 multiplier.
  EXPECT_EQ(-1, half.addOperand(h.get(), i16.get(), nullptr, 5, 8, 13, lite::kOpMul, -1));
  EXPECT_EQ(0, half.addOperand(h.get(), f.get(), nullptr, 5, 8, 13, lite::kOpMul, -1));
  // Half precision 0.75 is 1.5 x 2^-1: exponent 14 gives 0x3800 and the fraction 0.5 gives 0x0200,
  // together 0x3A00.
  EXPECT_EQ(0x3A00u, field(*task2, 0x4048, 16, 16)); // half(0.75)
}

TEST_F(LitePipe, QuantisedAddBringsBothOperandsToTheWorkingScale) {
  auto a = feature("a", {1, 8, 4, 4}, onnc::Value::kInt8, {0.5f}, {3});
  auto b = feature("b", {1, 8, 4, 4}, onnc::Value::kInt8, {0.25f}, {-2});
  auto y = feature("y", {1, 8, 4, 4}, onnc::Value::kInt8, {0.1f}, {5});
  EltwiseConfigurator cfg(*ctx, task);
  EXPECT_EQ(0, cfg.setAdd(a.get(), b.get(), y.get()));
  // Working scale max(0.5, 0.25) x 2^-14 = 2^-15: a x 2^14 (16384, shift 0
  // after the stage 1 ALU subtracts its zero point), b's ratio 8192 =
  // 16384 x 2^-1, output 2^-15 / 0.1.
  const auto out = floatToFixed16(std::ldexp(1.0f, -15) / 0.1f);
  // Zero points enter negated, 3 as -3 and -2 as 2, and the output's 5 is added at the end. For
  // example a = 13 gives 10 x 16384 = 163840 and b = 2 gives 4 x 8192 = 32768; their sum 196608 x
  // 2^-15 is 6.0, which at scale 0.1 plus 5 is 65.
  expectFields(*task, {{0x4040, 2, 2, 2}, {0x4044, 0, 32, static_cast<uint32_t>(-3)},
                       {0x4048, 16, 16, 16384}, {0x4048, 8, 6, 0}, {0x4074, 0, 32, 2},
                       {0x4070, 31, 1, 1}, {0x4078, 0, 16, 16384}, {0x4078, 16, 6, 1},
                       {0x4070, 8, 1, 0}, {0x4080, 0, 32, 5},
                       {0x4084, 0, 16, static_cast<uint16_t>(out.first)},
                       {0x4088, 0, 12, static_cast<uint32_t>(out.second)}},
               "quantised add");
}

TEST_F(LitePipe, OperandRatioBeyond16BitsShiftsTheFirstOperand) {
  auto a = feature("a", {1, 8, 4, 4}, onnc::Value::kInt8, {1.0f}, {0});
  auto b = feature("b", {1, 8, 4, 4}, onnc::Value::kInt8, {40000.0f}, {0});
  auto scale = makeConstTensor(std::vector<float>{1.0f});
  EltwiseConfigurator cfg(*ctx, task);
  cfg.setMulScale(b.get(), scale.get(), lite::kOpAdd);
  // 40000 does not fit a signed 16-bit mantissa, so the ratio is halved to 20000 and the first
  // operand is shifted right by 1 to match. Both operands then share a scale twice as coarse.
  const auto fixed = floatToFixed16(20000.0f);
  expectFields(*task, {{0x4068, 8, 6, 1}, {0x4010, 10, 6, 1},
                       {0x4078, 0, 16, static_cast<uint16_t>(fixed.first)}},
               "ratio 40000");
  // 32767 is the largest ratio that still fits, so the first operand keeps a shift of 0. This pins
  // the limit from the other side.
  auto b2 = feature("b2", {1, 8, 4, 4}, onnc::Value::kInt8, {32767.0f}, {0});
  auto t2 = ctx->createRegisterTask();
  EltwiseConfigurator cfg2(*ctx, t2);
  cfg2.setMulScale(b2.get(), scale.get(), lite::kOpAdd);
  EXPECT_EQ(0u, field(*t2, 0x4068, 8, 6));
}

TEST_F(LitePipe, SubNegatesTheOperandThatIsSubtracted) {
  auto a = feature("a", {1, 8, 4, 4}, onnc::Value::kInt8, {0.5f}, {0});
  auto b = feature("b", {1, 8, 4, 4}, onnc::Value::kInt8, {0.25f}, {0});
  auto y = feature("y", {1, 8, 4, 4}, onnc::Value::kInt8, {0.1f}, {0});
  EltwiseConfigurator plain(*ctx, task);
  EXPECT_EQ(0, plain.setSub(a.get(), b.get(), y.get(), false));
  // field() returns unsigned bits, so the negative mantissa is compared as its 16-bit pattern,
  // 0xC000. The magnitudes match those of the add; the sign alone marks the subtracted operand.
  EXPECT_EQ(static_cast<uint16_t>(-16384), field(*task, 0x4078, 0, 16));
  EXPECT_EQ(16384u, field(*task, 0x4048, 16, 16));
  auto t2 = ctx->createRegisterTask();
  EltwiseConfigurator swapped(*ctx, t2);
  // With the last argument true the operands trade roles: the minus sign moves from b's multiplier
  // in 0x4078 to a's in 0x4048.
  EXPECT_EQ(0, swapped.setSub(a.get(), b.get(), y.get(), true));
  EXPECT_EQ(16384u, field(*t2, 0x4078, 0, 16));
  EXPECT_EQ(static_cast<uint16_t>(-16384), field(*t2, 0x4048, 16, 16));
}

TEST_F(LitePipe, Float16SubMultipliesByMinusOne) {
  auto a = feature("a", {1, 8, 4, 4});
  auto b = feature("b", {1, 8, 4, 4});
  EltwiseConfigurator cfg(*ctx, task);
  EXPECT_EQ(0, cfg.setSub(a.get(), b.get(), a.get(), false));
  // 0xBC00 is -1.0 in half precision, and stage 3 carries code 2, the add. The subtraction is thus
  // an addition with one side negated beforehand.
  expectFields(*task, {{0x4040, 4, 1, 0}, {0x4048, 16, 16, 0xBC00}, {0x4070, 3, 2, 2}, {0x4070, 8, 1, 0}},
               "float16 sub");
}

TEST_F(LitePipe, MulByAPlainScalarPlacesNoOperand) {
  auto a = feature("a", {1, 8, 4, 4}, onnc::Value::kInt8, {0.5f}, {0});
  auto k = constant("k", {1}, onnc::Value::kFloat);
  setData(*k, std::vector<float>{3.0f});
  auto y = feature("y", {1, 8, 4, 4}, onnc::Value::kInt8, {0.25f}, {1});
  EltwiseConfigurator cfg(*ctx, task);
  EXPECT_EQ(0, cfg.setMul(a.get(), k.get(), y.get()));
  // The product 3 x 0.5 / 0.25 = 6 is the output conversion alone.
  const auto fixed = floatToFixed16(6.0f);
  // Both front stages and stage 3 stay unused, because the constant is folded into the output
  // scale. An input of 4 stands for 2.0; times 3 it is 6.0, or 24 at scale 0.25, which is 4 x 6,
  // and the zero point 1 makes it 25.
  expectFields(*task, {{0x4070, 0, 1, 1}, {0x4060, 0, 1, 1}, {0x4084, 0, 16, static_cast<uint16_t>(fixed.first)},
                       {0x4088, 0, 12, static_cast<uint32_t>(fixed.second)}, {0x4080, 0, 32, 1}},
               "scalar product");
  EXPECT_EQ("y", patch(*task, 0x4020).first);
}

TEST_F(LitePipe, PerChannelScalesAreRefused) {
  auto a = feature("a", {1, 2, 4, 4}, onnc::Value::kInt8, {0.5f, 0.25f}, {0, 0});
  auto b = feature("b", {1, 2, 4, 4}, onnc::Value::kInt8, {0.5f}, {0});
  auto y = feature("y", {1, 2, 4, 4}, onnc::Value::kInt8, {0.1f}, {0});
  EltwiseConfigurator cfg(*ctx, task);
  int result = 0;
  // Two scales on a mean one for each channel. The call reports this by a log line and -1, not by
  // a fatal error; result starts at 0 so that the -1 must come from the call.
  const std::string log = logOf([&] { result = cfg.setMul(a.get(), b.get(), y.get()); });
  EXPECT_EQ(-1, result);
  EXPECT_TRUE(contains(log, "Unsupport per-channel yet")) << log;
}

TEST_F(LitePipe, AnEmptyWorkingScaleIsRefusedNotDividedBy) {
  auto a = feature("a", {1, 8, 4, 4}, onnc::Value::kInt8, {0.5f}, {0});
  auto b = feature("b", {1, 8, 4, 4}); // float16, no quantisation
  auto y = feature("y", {1, 8, 4, 4}, onnc::Value::kInt8, {0.1f}, {0});
  for (int op = 0; op < 3; ++op) {
    // Each operation gets its own task, so a multiplier written by one cannot hide or imitate a
    // result of the next.
    auto t = ctx->createRegisterTask();
    EltwiseConfigurator cfg(*ctx, t);
    int result = 0;
    const std::string log = logOf([&] {
      result = op == 0 ? cfg.setAdd(a.get(), b.get(), y.get())
                       : op == 1 ? cfg.setMax(a.get(), b.get(), y.get()) : cfg.setSub(a.get(), b.get(), y.get(), false);
    });
    EXPECT_EQ(-1, result) << op;
    EXPECT_TRUE(contains(log, "no common scale")) << log;
    // No multiplier from a division by an empty scale reached the task.
    EXPECT_EQ(0u, field(*t, 0x4048, 16, 16)) << op;
  }
}

TEST_F(LitePipe, ATaskFedByItsConvolutionHandsItsShiftToTheOutput) {
  // These bits mark the task as fed by its convolution. They are set before the configurator is
  // built and used, so that the scale and cube steps below see them.
  task->setReg1008Bits0_1(1);
  auto a = feature("a", {1, 8, 4, 4}, onnc::Value::kInt8, {0.5f}, {0});
  auto b = feature("b", {1, 8, 4, 4}, onnc::Value::kInt8, {0.25f}, {0});
  auto scale = std::unique_ptr<onnc::Tensor>(createEmptyTensor());
  EltwiseConfigurator cfg(*ctx, task);
  EXPECT_EQ(0, cfg.prepareStageScale(a.get(), b.get(), scale.get(), lite::kOpAdd));
  // The factor 0x4000 = 2^14 goes to 0x4068 instead of the stage 1 multiplier, and the matching
  // shift of 14 is left to the output in 0x4088. The scale tensor is an output argument and
  // receives 0.5 x 2^-14 = 2^-15.
  expectFields(*task, {{0x4068, 16, 16, 0x4000}, {0x4088, 0, 12, 14}, {0x4060, 4, 1, 0}}, "block 1 fed");
  EXPECT_FLOAT_EQ(0.5f * std::ldexp(1.0f, -14), floatAt(scale.get(), 0));
  // The cube is the convolution's: initCube leaves it.
  cfg.initCube(a.get(), 0);
  // A cube set from this tensor would hold 3 here, its width of 4 minus one.
  EXPECT_EQ(0u, reg(*task, 0x4030));
}

TEST_F(LitePipe, DivWritesTheInt16Precision) {
  auto a = feature("a", {1, 8, 4, 4});
  auto b = constant("b", {1, 8, 4, 4});
  EltwiseConfigurator cfg(*ctx, task);
  EXPECT_EQ(0, cfg.setDiv(a.get(), b.get(), a.get()));
  // Precision code 1 is the one the int16 cube below also writes; it appears here although all
  // operands are float16. Code 3 in bits 3-4 of 0x4070 selects the division.
  expectFields(*task, {{0x4010, 26, 3, 1}, {0x4010, 29, 3, 1}, {0x5044, 15, 3, 1}, {0x4070, 8, 1, 1},
                       {0x4070, 3, 2, 3}},
               "div");
}

TEST_F(LitePipe, CubeAndRegion) {
  auto one = feature("one", {1, 8, 1, 1});
  auto six = feature("six", {1, 6, 2, 3}, onnc::Value::kInt16);
  {
    EltwiseConfigurator cfg(*ctx, task);
    cfg.setCubeSize(one.get(), 0);
    // A one-pixel surface keeps a stride of 1 and is not padded, unlike the 2 x 3 plane that
    // follows.
    EXPECT_EQ(1u, field(*task, 0x4024, 3, 29));
    cfg.setCubeSize(six.get(), 0);
    // The 6 positions are padded to 8, so the strides are 8 and the gap in 0x504C is 2. The 6
    // channels round up to 8, stored as 7 beside the true count as 5.
    expectFields(*task, {{0x4024, 3, 29, 8}, {0x403C, 0, 13, 7}, {0x403C, 16, 13, 5}, {0x4030, 0, 13, 2},
                         {0x4034, 0, 13, 1}, {0x400C, 1, 3, 4}, {0x4010, 26, 3, 1}, {0x4010, 0, 2, 1},
                         {0x504C, 3, 29, 2}, {0x40C0, 3, 29, 8}},
                 "int16 cube");
    cfg.channelOverride = 4;
    cfg.setCubeSize(six.get(), 0);
    // The override changes the true channel count, 4 stored as 3, while the aligned count keeps
    // its value of 7.
    expectFields(*task, {{0x403C, 0, 13, 7}, {0x403C, 16, 13, 3}}, "channel override");
  }
  // Batches: an output of 4 batches from an input of 1.
  auto a = feature("a", {1, 8, 4, 4});
  auto a4 = feature("a4", {4, 8, 4, 4});
  auto y = feature("y", {4, 8, 4, 4});
  Region region{};
  auto t = ctx->createRegisterTask();
  // The third argument selects batch 3, and the empty region stands for the whole tensor.
  EltwiseConfigurator cfg(*ctx, t, 3);
  cfg.setupEltwise(a.get(), nullptr, y.get(), false, region, 0, 0, 0);
  // A source with a single batch is reused for each output batch, so its offset stays 0, while the
  // destination moves by 3 batches of 8 x 16 float16 values, 768 bytes. The four-batch source
  // below moves along with it.
  EXPECT_EQ(0, patch(*t, 0x5018).second);
  EXPECT_EQ(3 * 8 * 16 * 2, patch(*t, 0x4020).second);
  cfg.setupEltwise(a4.get(), nullptr, y.get(), false, region, 0, 0, 0);
  EXPECT_EQ(3 * 8 * 16 * 2, patch(*t, 0x5018).second);
  // A region of rows 1-2 and columns 2-3 of channels 4-7.
  Region part;
  makeRegion4d(part, 0, 4, 1, 2, 1, 4, 2, 2);
  auto t2 = ctx->createRegisterTask();
  EltwiseConfigurator cut(*ctx, t2);
  cut.setupEltwise(a.get(), nullptr, a.get(), false, part, 0, 0, 0);
  // float16: 4 channels per atom; offset 2 x (4 x (2 + 1 x 4) + 4 x 16).
  EXPECT_EQ(2 * (4 * (2 + 4) + 4 * 16), patch(*t2, 0x4020).second);
  // The surface gap is the plane of 16 less one row step of 4 and the last row's 2 columns, which
  // is 10. The line gap is the tensor's width of 4 less the region's 2.
  expectFields(*t2, {{0x4030, 0, 13, 1}, {0x4034, 0, 13, 1}, {0x403C, 0, 13, 3}, {0x504C, 3, 29, 16 - 4 - 2},
                     {0x5048, 19, 13, 2}},
               "region");
}
