//===- V2EltwiseTest.cpp - The element-wise stage of a V2 task ------------===//
#include <qelv/emit/v2/EltwiseConfigurator.h>

#include "V2TestSupport.h"

#include <qelv/Float16.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <qelv/testing/Captured.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace qelv;
using namespace qelv::v2;
using namespace qelv::v2test;
using onnc::Value;

namespace {

// Drives EltwiseConfigurator directly, without a graph or visitor, and checks the registers it
// writes for the element-wise stage. A test makes free-standing tensors, binds a configurator to a
// task and a batch index, calls a setter such as setAdd or setRequantize, and reads the result
// back with field, reg and patch. Setters report success as 0 and refusal as -1. Registers
// accumulate in the task, so tests that compare several configurations create a new one for each.
// The last test feeds the written fields to runStage and compares the outcome with float
// arithmetic.
struct Fixture : public ::testing::Test {
  std::unique_ptr<QELVTargetContext> ctx = makeV2Context();
  std::shared_ptr<QELVRegisterTask> task = ctx->createRegisterTask();
};

// TEST_F uses this name for both the fixture class and the reported suite, so the tests are listed
// under EltwiseTest rather than Fixture.
typedef Fixture EltwiseTest;

// One row of the broadcast table. An empty y stands for passing no output tensor, and mode is the
// expected answer.
struct BroadcastCase {
  std::vector<int64_t> a, b, y;
  // -1 asks for the mode to be derived from the shapes; 0 and 1 force the per-layer and
  // per-channel modes even for equal shapes.
  int32_t request;
  uint8_t mode;
};

TEST_F(EltwiseTest, BroadcastModes) {
  // Shorter shapes line up with the trailing dimensions: {8, 1, 1} is per-channel, while {8} meets
  // the width 4 and matches nothing. Equal shapes are not necessarily full either, since two {1,
  // 8, 1, 1} tensors count as per-channel.
  const BroadcastCase cases[] = {
      {{1}, {1, 8, 4, 4}, {}, -1, kBroadcastLayer},               // one-element A, no Y
      {{1, 8, 4, 4}, {1, 8, 1, 1}, {1, 8, 4, 4}, -1, kBroadcastChannel},
      {{1, 8, 4, 4}, {4, 4}, {1, 8, 4, 4}, -1, kBroadcastPixel},
      {{3, 8, 4, 4}, {2, 8, 4, 4}, {}, -1, kBroadcastNone},        // 3 not a multiple of 2
      {{1, 8, 4, 4}, {1, 8, 4, 4}, {1, 8, 4, 4}, -1, kBroadcastFull},
      {{1, 8, 1, 1}, {1, 8, 1, 1}, {1, 8, 1, 1}, -1, kBroadcastChannel},
      {{1, 8, 4, 4}, {8, 1, 1}, {1, 8, 4, 4}, -1, kBroadcastChannel},
      {{1, 8, 4, 4}, {1, 1, 4, 4}, {1, 8, 4, 4}, -1, kBroadcastPixel},
      {{1, 8, 4, 4}, {1, 1}, {1, 8, 4, 4}, -1, kBroadcastLayer},
      {{1, 8, 4, 4}, {3, 1, 1}, {1, 8, 4, 4}, -1, kBroadcastNone},
      {{1, 8, 4, 4}, {8}, {1, 8, 4, 4}, -1, kBroadcastNone},
      {{1, 8, 4, 4}, {1, 8, 2, 4}, {1, 8, 4, 4}, -1, kBroadcastNone},
      {{1, 8, 4, 4}, {2, 4}, {1, 1, 2, 2}, -1, kBroadcastNone},   // neither matches Y
      {{1, 8, 4, 4}, {1, 8, 4, 4}, {}, 0, kBroadcastLayer},
      {{1, 8, 4, 4}, {1, 8, 4, 4}, {}, 1, kBroadcastChannel},
  };
  EltwiseConfigurator cfg(*ctx, task, 0);
  for (const BroadcastCase& c : cases) {
    auto a = makeTensor({"a", Value::kInt8, c.a});
    auto b = makeTensor({"b", Value::kInt8, c.b});
    auto y = makeTensor({"y", Value::kInt8, c.y});
    EXPECT_EQ(c.mode, cfg.getBroadcastMode(a.get(), b.get(), c.y.empty() ? nullptr : y.get(),
                                           c.request))
        << "A rank " << c.a.size() << " B rank " << c.b.size() << " B[0] " << c.b[0];
  }
}

TEST_F(EltwiseTest, CubeOfAnInt8Feature) {
  auto x = makeTensor({"x", Value::kInt8, {1, 20, 5, 7}});
  {
    EltwiseConfigurator cfg(*ctx, task, 0);
    // Has to be set before initCube, which carries it into the input's address patch; the test
    // later expects x + 32 there.
    cfg.inputOffset = 32;
    cfg.initCube(x.get(), 0);
  }
  const QELVRegisterTask& t = *task;
  // Width, height and channel fields hold the size minus one, so 7 columns read as 6 and 5 rows as
  // 4.
  EXPECT_EQ(6u, field(t, 0x4030, 0, 13));
  EXPECT_EQ(4u, field(t, 0x4034, 0, 13));
  EXPECT_EQ(31u, field(t, 0x403C, 0, 13)); // 20 channels padded to 32
  EXPECT_EQ(19u, field(t, 0x403C, 16, 13));
  EXPECT_EQ(36u, field(t, 0x4024, 4, 28)); // 35 pixels rounded up to 36
  EXPECT_EQ(36u, field(t, 0x40C0, 4, 28));
  // The distance from the last pixel used to the next surface: 36 - 35 = 1 pixel of padding.
  EXPECT_EQ(1u, field(t, 0x504C, 4, 28));
  EXPECT_EQ(2u, field(t, 0x400C, 1, 2));
  EXPECT_EQ(15u, field(t, 0x400C, 5, 4));
  EXPECT_EQ(0u, field(t, 0x4084, 16, 1)); // integer data
  EXPECT_EQ(std::make_pair(std::string("x"), 32), patch(t, 0x5018));
  EXPECT_EQ(1u, field(t, 0x5008, 0, 1));
  EXPECT_EQ(7u, field(t, 0x5004, 1, 3));

  // float16 data marks the float output and input.
  auto h = makeTensor({"h", Value::kFloat16, {1, 3}});
  // A separate task keeps the int8 settings above from showing up in the float16 checks.
  auto task2 = ctx->createRegisterTask();
  {
    EltwiseConfigurator cfg(*ctx, task2, 0);
    // Sets the sizes alone, without the rest of initCube. The rank-2 shape {1, 3} is treated as
    // three channels of a single pixel.
    cfg.setCubeSize(h.get(), 0);
  }
  EXPECT_EQ(1u, field(*task2, 0x4084, 16, 1));
  EXPECT_EQ(1u, field(*task2, 0x5044, 3, 1));
  EXPECT_EQ(7u, field(*task2, 0x403C, 0, 13)); // 8 float16 channels per atom
  EXPECT_EQ(2u, field(*task2, 0x4010, 0, 3));
  EXPECT_EQ(1u, field(*task2, 0x4024, 4, 28)); // one pixel: no rounding
}

TEST_F(EltwiseTest, QuantisedAddOfTwoFeatures) {
  auto a = makeTensor({"a", Value::kInt8, {1, 16, 4, 4}, false, {0.05f}, {3}});
  auto b = makeTensor({"b", Value::kInt8, {1, 16, 4, 4}, false, {0.05f}, {-7}});
  auto y = makeTensor({"y", Value::kInt8, {1, 16, 4, 4}, false, {0.1f}, {2}});
  EltwiseConfigurator cfg(*ctx, task, 0);
  ASSERT_EQ(0, cfg.setAdd(a.get(), b.get(), y.get()));
  const QELVRegisterTask& t = *task;
  // Stage 1: -zpA then the A multiplier sA / T with T = sB x 2^-14.
  EXPECT_EQ(0u, field(t, 0x4040, 0, 1));
  EXPECT_EQ(0u, field(t, 0x4040, 1, 1));
  EXPECT_EQ(2u, field(t, 0x4040, 16, 4));
  EXPECT_EQ(static_cast<uint32_t>(-3), reg(t, 0x4044));
  EXPECT_EQ(0u, field(t, 0x4040, 4, 1));
  // sA / T = 0.05 / (0.05 x 2^-14) = 16384, which fits the multiplier without a shift. Both inputs
  // are thus brought to scale T before they are added.
  EXPECT_EQ(16384u, field(t, 0x4048, 16, 16));
  EXPECT_EQ(0u, field(t, 0x4048, 8, 6));
  // Stage 3: B, scaled through 0x4074 / 0x4078.
  EXPECT_EQ(0u, field(t, 0x4070, 0, 1));
  EXPECT_EQ(1u, field(t, 0x4070, 31, 1));
  // The negated zero point of B, -(-7) = 7, is added before B is multiplied.
  EXPECT_EQ(7u, reg(t, 0x4074));
  EXPECT_EQ(16384u, field(t, 0x4078, 0, 16));
  EXPECT_EQ(0u, field(t, 0x4070, 8, 1));
  EXPECT_EQ(1u, field(t, 0x4070, 28, 2)); // full surface
  EXPECT_EQ("b", patch(t, 0x5038).first);
  // Output converter: T / sY = 2^-15.
  EXPECT_EQ(2u, reg(t, 0x4080));
  // 16384 x 2^-29 = 2^-15. Traced with a = 23 and b = 13: (20 + 20) x 16384 = 655360, times 2^-15
  // is 20, plus the zero point 2 gives 22. In float, 1.0 + 1.0 = 2.0, and 2.0 / 0.1 + 2 is also
  // 22.
  EXPECT_EQ(16384u, field(t, 0x4084, 0, 16));
  EXPECT_EQ(29u, field(t, 0x4088, 0, 12));
  EXPECT_EQ("y", patch(t, 0x4020).first);
  // Stage 3 is in use: nothing may be placed in stage 1 any more.
  auto c = makeTensor({"c", Value::kFloat, {1}, true});
  setData<float>(*c, {1.0f});
  EXPECT_EQ(-1, cfg.addOperand(a.get(), c.get(), nullptr, 4, 0, 0, kOpAdd, -1));
}

TEST_F(EltwiseTest, PerLayerMultipliers) {
  // result is the expected return value. A non-null message marks a combination that must be
  // refused with that text on stderr, and then multiplier and shift are not compared.
  struct Case {
    Value::Type a, b;
    float value;
    int32_t result;
    uint32_t multiplier, shift;
    const char* message;
  };
  // For float16 features the multiplier holds half-precision bits, so 70000 overflows to infinity,
  // 0x7C00. For int8 features it is an integer with a shift: 0.75 = 24576 x 2^-15. An int16
  // constant is used as it stands, -5 being 0xFFFB.
  const Case cases[] = {
      {Value::kFloat16, Value::kFloat, 70000.0f, 0, 0x7C00, 0, nullptr},
      {Value::kFloat16, Value::kFloat, 1.5f, 0, 0x3E00, 0, nullptr},
      {Value::kFloat16, Value::kFloat16, -2.0f, 0, 0xC000, 0, nullptr},
      {Value::kInt8, Value::kFloat, 0.75f, 0, 24576, 15, nullptr},
      {Value::kInt8, Value::kInt16, -5.0f, 0, 0xFFFB, 0, nullptr},
      {Value::kFloat16, Value::kInt16, 3.0f, -1, 0, 0,
       "Unsupported: first tensor(float16) mul second tensor(int16) for per-layer mul"},
      {Value::kInt8, Value::kInt8, 3.0f, -1, 0, 0,
       "Meet unsupported second tensor dtype for per-layer mul"},
      {Value::kInt32, Value::kFloat, 3.0f, -1, 0, 0,
       "Meet unsupported first tensor dtype for per-layer mul"},
  };
  for (const Case& c : cases) {
    auto t = ctx->createRegisterTask();
    auto a = makeTensor({"a", c.a, {1, 8, 2, 2}});
    auto b = makeTensor({"b", c.b, {1}, true});
    // The constant's bytes must be written in its declared type, so the value is converted
    // separately for each kind.
    if (c.b == Value::kFloat)
      setData<float>(*b, {c.value});
    else if (c.b == Value::kFloat16)
      setData<uint16_t>(*b, {floatToHalfBits(c.value)});
    else if (c.b == Value::kInt16)
      setData<int16_t>(*b, {static_cast<int16_t>(c.value)});
    else
      setData<int8_t>(*b, {static_cast<int8_t>(c.value)});
    EltwiseConfigurator cfg(*ctx, t, 0);
    // The call runs inside the capture so that one invocation yields both the return code and the
    // error text.
    const std::string err = qelv::testing::stderrOf([&] {
      EXPECT_EQ(c.result, cfg.setStage1Mul(a.get(), b.get(), nullptr, kOpMul, kBroadcastLayer));
    });
    if (c.message) {
      EXPECT_NE(std::string::npos, err.find(c.message)) << err;
      continue;
    }
    EXPECT_EQ(c.multiplier, field(*t, 0x4048, 16, 16)) << c.value;
    EXPECT_EQ(c.shift, field(*t, 0x4048, 8, 6)) << c.value;
    EXPECT_EQ(0u, field(*t, 0x4040, 4, 1));
  }
}

TEST_F(EltwiseTest, OperandScaleAboveTheMultiplierRange) {
  // f = sB / T = 65534: two bits go to the stage-2 shift first.
  auto b = makeTensor({"b", Value::kInt8, {1, 8, 2, 2}, false, {65534.0f}, {1}});
  // A common scale of 1 makes the factor equal to B's own scale, 65534, which is more than a
  // signed 16-bit multiplier can hold.
  auto common = makeTensor({"t", Value::kFloat, {1}, true});
  setData<float>(*common, {1.0f});
  // Starting both shift fields at 3 shows that the extra two bits are added to what is already
  // there: the checks below expect 5, not 2.
  task->setReg4068Bits8_6(3);
  task->setReg4010Bits10_6(3);
  EltwiseConfigurator cfg(*ctx, task, 0);
  EXPECT_EQ(0, cfg.setMulScale(b.get(), common.get(), kOpAdd));
  EXPECT_EQ(5u, field(*task, 0x4068, 8, 6));
  EXPECT_EQ(5u, field(*task, 0x4010, 10, 6));
  EXPECT_EQ(0u, field(*task, 0x4060, 4, 1));
  // 65534 / 4 = 16383.5 = 32767 x 2^-1.
  EXPECT_EQ(32767u, field(*task, 0x4078, 0, 16));
  EXPECT_EQ(1u, field(*task, 0x4078, 16, 6));
  // The zero point 1 is negated as usual; moving bits to the shift does not alter it.
  EXPECT_EQ(static_cast<uint32_t>(-1), reg(*task, 0x4074));
}

TEST_F(EltwiseTest, Requantize) {
  auto x = makeTensor({"x", Value::kInt8, {1, 16, 2, 2}, false, {0.5f}, {1}});
  // Differs from 0.5 by one part in 500000 and has the same zero point, which still counts as
  // equal quantisation, so no conversion is set up for it.
  auto same = makeTensor({"s", Value::kInt8, {1, 16, 2, 2}, false, {0.500001f}, {1}});
  auto other = makeTensor({"o", Value::kInt8, {1, 16, 2, 2}, false, {0.25f}, {-4}});

  // A task whose block 4 is already on is refused with nothing written.
  task->setReg4008Bits0_1(1);
  // A snapshot of the register entries, so that the refusal can be shown to leave the task exactly
  // as it was.
  const std::vector<RegEntry> before = entries(*task);
  {
    EltwiseConfigurator cfg(*ctx, task, 0);
    EXPECT_EQ(-1, cfg.setRequantize(x.get(), other.get(), 0));
    EXPECT_EQ(before, entries(*task));
  }

  auto t1 = ctx->createRegisterTask();
  {
    EltwiseConfigurator cfg(*ctx, t1, 0);
    EXPECT_EQ(0, cfg.setRequantize(x.get(), same.get(), 0));
  }
  EXPECT_EQ(1u, field(*t1, 0x4040, 0, 1)); // no stage in use
  EXPECT_EQ(0u, reg(*t1, 0x4080));
  EXPECT_EQ("s", patch(*t1, 0x4020).first);
  // The size is still written when no conversion is needed: the 2 x 2 plane is stored as 1 and 1,
  // and 1 + 1 + 1 = 3.
  EXPECT_EQ(3u, field(*t1, 0x4030, 0, 13) + field(*t1, 0x4034, 0, 13) + 1);

  auto t2 = ctx->createRegisterTask();
  {
    EltwiseConfigurator cfg(*ctx, t2, 0);
    EXPECT_EQ(0, cfg.setRequantize(x.get(), other.get(), 0));
  }
  EXPECT_EQ(static_cast<uint32_t>(-1), reg(*t2, 0x4044));
  EXPECT_EQ(static_cast<uint32_t>(-4), reg(*t2, 0x4080));
  // The ratio 0.5 / 0.25 = 2 is applied between the two offsets. An input of 5 becomes (5 - 1) x 2
  // - 4 = 4.
  EXPECT_EQ(16384u, field(*t2, 0x4084, 0, 16)); // 2 = 16384 x 2^-13
  EXPECT_EQ(13u, field(*t2, 0x4088, 0, 12));
}

TEST_F(EltwiseTest, OutputScaleRefusesPerChannelCommonScale) {
  auto y = makeTensor({"y", Value::kInt8, {1, 2, 2, 2}, false, {0.1f}, {0}});
  auto common = makeTensor({"t", Value::kFloat, {2}, true});
  // Two scales, one per channel. The output converter has a single multiplier, so the call is
  // expected to fail with a message instead of picking one.
  setData<float>(*common, {0.1f, 0.2f});
  EltwiseConfigurator cfg(*ctx, task, 0);
  const std::string captured = qelv::testing::stderrOf([&] {
    EXPECT_EQ(-1, cfg.setOutputScale(y.get(), common.get(), kOpAdd));
  });
  EXPECT_NE(std::string::npos, captured.find("Unsupport per-channel yet"));
}

TEST_F(EltwiseTest, ReversedFloat16SubtractionOfAConstant) {
  auto a = makeTensor({"a", Value::kFloat16, {1, 8, 2, 2}});
  auto b = makeTensor({"b", Value::kFloat16, {1}, true});
  setData<uint16_t>(*b, {floatToHalfBits(2.0f)});
  auto y = makeTensor({"y", Value::kFloat16, {1, 8, 2, 2}});
  EltwiseConfigurator cfg(*ctx, task, 0);
  // The final argument selects b - a. The feature remains the main input and the constant the
  // operand, so the reversal has to come from the sign.
  EXPECT_EQ(0, cfg.setSub(a.get(), b.get(), y.get(), true));
  const QELVRegisterTask& t = *task;
  // a - b in stage 1's ALU, then x -1.0 in its multiplier: b - a.
  EXPECT_EQ(4u, field(t, 0x4040, 16, 4));
  // The operand register holds the half-precision bits of 2.0. For a = 5 the stage computes 5 - 2
  // = 3 and then 3 x -1.0 = -3, which is 2 - 5.
  EXPECT_EQ(floatToHalfBits(2.0f), reg(t, 0x4044));
  EXPECT_EQ(0xBC00u, field(t, 0x4048, 16, 16));
  EXPECT_EQ(0u, field(t, 0x4040, 4, 1));
  EXPECT_EQ(0u, field(t, 0x4070, 8, 1));
}

TEST_F(EltwiseTest, QuantisedMulByOnePlainConstantPlacesNoOperand) {
  auto a = makeTensor({"a", Value::kInt8, {1, 8, 2, 2}, false, {0.5f}, {0}});
  auto b = makeTensor({"b", Value::kFloat, {1}, true, {1.0f}, {0}});
  setData<float>(*b, {3.0f});
  auto y = makeTensor({"y", Value::kInt8, {1, 8, 2, 2}, false, {0.25f}, {0}});
  EltwiseConfigurator cfg(*ctx, task, 0);
  EXPECT_EQ(0, cfg.setMul(a.get(), b.get(), y.get()));
  const QELVRegisterTask& t = *task;
  // Both checks read bypass bits, where 1 means off. The constant is absorbed by the output
  // multiplier: a sample of 10 stands for 5.0, 5.0 x 3 = 15, and 15 / 0.25 = 60 = 10 x 6.
  EXPECT_EQ(1u, field(t, 0x4040, 4, 1)); // no stage-1 multiplier
  EXPECT_EQ(1u, field(t, 0x4070, 1, 1)); // no stage-3 operand
  // 3 x 0.5 / 0.25 = 6 = 24576 x 2^-12.
  EXPECT_EQ(24576u, field(t, 0x4084, 0, 16));
  EXPECT_EQ(12u, field(t, 0x4088, 0, 12));
  EXPECT_EQ("y", patch(t, 0x4020).first);
}

TEST_F(EltwiseTest, RegionOfABatchItem) {
  auto a = makeTensor({"a", Value::kInt8, {2, 40, 6, 6}});
  auto b = makeTensor({"b", Value::kInt8, {1, 40, 1, 1}, true});
  auto y = makeTensor({"y", Value::kInt8, {2, 40, 6, 6}});
  // The last argument selects batch item 1, which moves the feature and output addresses by one
  // whole item.
  EltwiseConfigurator cfg(*ctx, task, 1);
  // The operands and their stages are set for the full shapes first; setupEltwise then narrows the
  // sizes and addresses to the region.
  ASSERT_EQ(0, cfg.setAdd(a.get(), b.get(), y.get()));
  cfg.setupEltwise(a.get(), b.get(), y.get(), true, Region{0, 16, 2, 1, 1, 24, 3, 4}, 1, 1, 1);
  const QELVRegisterTask& t = *task;
  // Surface 36, 48 channels: batch stride 48 x 36, region offset 16 x 36 + (2 x 6 + 1) x 16.
  const int32_t z = 48 * 36, r = 16 * 36 + 13 * 16;
  // One batch item is 48 x 36 = 1728 bytes and the region starts 576 + 208 = 784 bytes into it, so
  // both addresses carry the offset 2512.
  EXPECT_EQ(std::make_pair(std::string("a"), z + r), patch(t, 0x5018));
  EXPECT_EQ(std::make_pair(std::string("y"), z + r), patch(t, 0x4020));
  EXPECT_EQ(3u, field(t, 0x4030, 0, 13));
  EXPECT_EQ(2u, field(t, 0x4034, 0, 13));
  EXPECT_EQ(23u, field(t, 0x403C, 16, 13));
  // The region's 24 channels are padded to 32 for this field, while the one above keeps the true
  // count.
  EXPECT_EQ(31u, field(t, 0x403C, 0, 13));
  // The region ends two full rows of 6 plus 4 pixels after its first pixel, leaving 36 - 16 = 20
  // pixels to the same place in the next surface.
  EXPECT_EQ(static_cast<uint32_t>(36 - 6 * 2 - 4), field(t, 0x504C, 4, 28));
  EXPECT_EQ(2u, field(t, 0x5048, 19, 13));
  // The per-channel constant goes through stage 1 with its address at c0.
  EXPECT_EQ(1u, field(t, 0x4040, 8, 1));
  // The constant has no rows, columns or batch to skip, so its address depends on the channel
  // start alone: 2 x 16 = 32.
  EXPECT_EQ(std::make_pair(std::string("b"), 2 * 1 * 16), patch(t, 0x5020));
}

//===----------------------------------------------------------------------===//
// A scalar model of the stage, run on the fields the configurator wrote.
//===----------------------------------------------------------------------===//

TEST_F(EltwiseTest, QuantisedArithmeticMatchesFloat) {
  struct Case {
    const char* name;
    float sa, sb, sy;
    int32_t za, zb, zy;
  };
  // The larger input scale is A's in some rows and B's in others, so the common scale is exercised
  // from both sides. "rsub" means b - a.
  const Case cases[] = {
      {"add", 0.05f, 0.02f, 0.08f, 3, -7, 2},
      {"add", 0.013f, 0.11f, 0.1f, -20, 5, -1},
      {"sub", 0.05f, 0.02f, 0.08f, 3, -7, 2},
      {"rsub", 0.03f, 0.04f, 0.07f, 0, 9, -3},
      {"max", 0.05f, 0.02f, 0.04f, 3, -7, 2},
      {"min", 0.02f, 0.05f, 0.04f, -3, 7, 0},
  };
  // The fixed seed makes a failing sample reappear on the next run with the same standard library.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> q(-128, 127);
  for (const Case& c : cases) {
    const std::string op = c.name;
    auto t = ctx->createRegisterTask();
    auto a = makeTensor({"a", Value::kInt8, {1, 16, 4, 4}, false, {c.sa}, {c.za}});
    auto b = makeTensor({"b", Value::kInt8, {1, 16, 4, 4}, false, {c.sb}, {c.zb}});
    auto y = makeTensor({"y", Value::kInt8, {1, 16, 4, 4}, false, {c.sy}, {c.zy}});
    {
      EltwiseConfigurator cfg(*ctx, t, 0);
      int32_t r = op == "add"    ? cfg.setAdd(a.get(), b.get(), y.get())
                  : op == "sub"  ? cfg.setSub(a.get(), b.get(), y.get(), false)
                  : op == "rsub" ? cfg.setSub(a.get(), b.get(), y.get(), true)
                  : op == "max"  ? cfg.setMax(a.get(), b.get(), y.get())
                                 : cfg.setMin(a.get(), b.get(), y.get());
      // Stops the test if the setter refuses, since running the model on a task that was not
      // configured would say nothing.
      ASSERT_EQ(0, r) << op;
    }
    for (int i = 0; i < 200; ++i) {
      const int x = q(rng), w = q(rng);
      // For the first case x = 23 and w = 18 give 20 x 0.05 = 1.0 and 25 x 0.02 = 0.5. The sum 1.5
      // / 0.08 = 18.75 rounds to 19, and the zero point makes the expected output 21.
      const double fa = (x - c.za) * double(c.sa), fb = (w - c.zb) * double(c.sb);
      const double f = op == "add"    ? fa + fb
                       : op == "sub"  ? fa - fb
                       : op == "rsub" ? fb - fa
                       : op == "max"  ? std::max(fa, fb)
                                      : std::min(fa, fb);
      const double want = std::max(-128.0, std::min(127.0, std::nearbyint(f / c.sy) + c.zy));
      // A difference of one step is accepted for fixed-point rounding; the samples are printed so
      // that a failure can be replayed by hand.
      EXPECT_NEAR(want, runStage(*t, x, w), 1.0) << op << " x=" << x << " b=" << w;
    }
  }
}

} // namespace
