//===- V2LutTaskTest.cpp - Look-up-table passes and table uploads ---------===//
//
// Expected fixed-point values were worked out with NumPy float32 arithmetic
// (the table's index scale, the quotient midpoint / scale in single
// precision, rounding to nearest).
//
//===----------------------------------------------------------------------===//
#include <qelv/emit/v2/LutTask.h>

#include "V2TestSupport.h"

#include <qelv/QELVTensor.h>
#include <qelv/emit/QELVLut.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

using namespace qelv;
using namespace qelv::v2;
using namespace qelv::v2test;
using onnc::Value;

namespace {

// Checks the helpers behind look-up-table passes by calling them on register tasks and reading the
// fields back. setupLutTask fills in geometry and precision, setupLutOutput adds the index
// mapping, table window and output scale, and setupLutOutputStage turns a prepared task into a
// float32 scaling pass. The upload test compares the command list stored for a table with the
// table itself and checks that the context keeps one copy. The final test evaluates the programmed
// registers in software, through runInt8Pass, and compares the outcome with the real function for
// every int8 input.
struct LutTaskTest : public ::testing::Test {
  std::unique_ptr<QELVTargetContext> ctx = makeV2Context();
  std::shared_ptr<QELVRegisterTask> task = ctx->createRegisterTask();
};

TEST_F(LutTaskTest, PassGeometryAndPrecision) {
  struct Case {
    int kind;
    int32_t width, height, channels, surface;
    // The aligned channel count is held minus one, as its registers store it; precision is the
    // code expected in all five precision fields.
    uint32_t aligned, precision;
  };
  // 20 channels take two int8 atoms (32), three int16 or float16 atoms
  // (24) and five float32 ones (20).
  const Case cases[] = {
      {Value::kInt8, 10, 6, 20, 60, 31, 0},
      {Value::kInt16, 3, 3, 20, 12, 23, 1},
      {Value::kFloat16, 3, 3, 20, 12, 23, 2},
      {Value::kFloat, 1, 1, 19, 1, 19, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // A new task per case, so a field left over from the previous case cannot satisfy a check.
    auto t = ctx->createRegisterTask();
    setupLutTask(*ctx, t, c.width, c.height, c.channels, c.surface, ctx->getPrecisionInfo(c.kind));
    EXPECT_EQ(1u, field(*t, 0x4008, 0, 1));
    // The mask keeps only bits 3 and 4, so the other bits of the field are not constrained.
    EXPECT_EQ(0x18u, field(*t, 0xF008, 0, 5) & 0x18); // blocks 4 and 5 enabled
    EXPECT_EQ(7u, field(*t, 0x4004, 1, 3));
    EXPECT_EQ(7u, field(*t, 0x5004, 1, 3));
    EXPECT_EQ(1u, field(*t, 0x5008, 0, 1));
    EXPECT_EQ(0u, field(*t, 0x5044, 4, 1));
    EXPECT_EQ(1u, field(*t, 0x400C, 0, 1));
    EXPECT_EQ(2u, field(*t, 0x400C, 1, 2));
    EXPECT_EQ(15u, field(*t, 0x400C, 5, 4));
    EXPECT_EQ(15u, field(*t, 0x5044, 11, 4));
    // Input, processing and output share one precision here, unlike in the float16 output stage
    // tested further down.
    EXPECT_EQ(c.precision, field(*t, 0x4010, 26, 3));
    EXPECT_EQ(c.precision, field(*t, 0x4010, 0, 3));
    EXPECT_EQ(c.precision, field(*t, 0x4010, 29, 3));
    EXPECT_EQ(c.precision, field(*t, 0x5044, 15, 3));
    EXPECT_EQ(c.precision, field(*t, 0x5044, 5, 3));
    const uint32_t isFloat = c.kind == Value::kFloat16 || c.kind == Value::kFloat ? 1 : 0;
    EXPECT_EQ(isFloat, field(*t, 0x5044, 3, 1));
    EXPECT_EQ(isFloat, field(*t, 0x4084, 16, 1));
    // Channels rounded up to whole atoms go to these three registers, while the upper part of
    // 0x403C keeps the real count: 20 int16 channels give 23 here and 19 there.
    EXPECT_EQ(c.aligned, field(*t, 0x403C, 0, 13));
    EXPECT_EQ(c.aligned, field(*t, 0x4058, 0, 13));
    EXPECT_EQ(c.aligned, field(*t, 0x5014, 0, 13));
    EXPECT_EQ(uint32_t(c.channels - 1), field(*t, 0x403C, 16, 13));
    EXPECT_EQ(uint32_t(c.width - 1), field(*t, 0x4030, 0, 13));
    EXPECT_EQ(uint32_t(c.width - 1), field(*t, 0x405C, 0, 13));
    EXPECT_EQ(uint32_t(c.width - 1), field(*t, 0x500C, 0, 13));
    EXPECT_EQ(uint32_t(c.height - 1), field(*t, 0x4034, 0, 13));
    EXPECT_EQ(uint32_t(c.height - 1), field(*t, 0x405C, 16, 13));
    EXPECT_EQ(uint32_t(c.height - 1), field(*t, 0x5010, 0, 13));
    EXPECT_EQ(0u, field(*t, 0x5048, 19, 13));
    // The input side takes the positions left over after the rows: 12 - 3 x 3 = 3 for the 3 x 3
    // cases, and 0 where the surface is exactly full. The output side takes the full surface.
    EXPECT_EQ(uint32_t(c.surface - c.width * c.height), field(*t, 0x504C, 4, 28));
    EXPECT_EQ(uint32_t(c.surface), field(*t, 0x4024, 4, 28));
    EXPECT_EQ(uint32_t(c.surface), field(*t, 0x40C0, 4, 28));
    EXPECT_EQ(0u, field(*t, 0x4038, 0, 13));
    EXPECT_EQ(0u, field(*t, 0x4038, 16, 13));
    EXPECT_EQ(0u, field(*t, 0x4050, 2, 9));
  }
}

TEST_F(LutTaskTest, Int8MappingAndOutputScale) {
  SigmoidLut table("Sigmoid", true);
  auto in = makeTensor({"x", Value::kInt8, {1, 16, 4, 4}, false, {0.05f}, {3}});
  auto out = makeTensor({"y", Value::kInt8, {1, 16, 4, 4}, false, {1.0f / 256}, {-128}});
  // The geometry comes first; setupLutOutput then adds the mapping and scale to the same task.
  setupLutTask(*ctx, task, 4, 4, 16, 16, ctx->getPrecisionInfo(Value::kInt8));
  setupLutOutput(table, task, *in, *out);
  // index = (q x 18842 - 56526) >> 8: scale x index scale 0.05 x 1472 = 73.6
  // = 18841.6 x 2^-8, offset 18842 x (0 / 0.05 + 3).
  EXPECT_EQ(18842u, field(*task, 0x4068, 16, 16));
  // The right shift is stored in two registers, which must agree.
  EXPECT_EQ(8u, field(*task, 0x4068, 8, 6));
  EXPECT_EQ(8u, field(*task, 0x4010, 10, 6));
  EXPECT_EQ(2u, field(*task, 0x4060, 16, 4));
  EXPECT_EQ(0xFFFF2332u, reg(*task, 0x4064)); // -56526
  EXPECT_EQ(0u, field(*task, 0x4060, 0, 2));
  EXPECT_EQ(0u, field(*task, 0x4060, 4, 1));
  // 1 / (32767 / 256) = 16384 x 2^-21; the output zero point.
  EXPECT_EQ(uint32_t(-128), reg(*task, 0x4080));
  // A full table value of 32767 becomes 32767 x 16384 / 2^21 = 255.99, or 256 after rounding; the
  // zero point of -128 makes that 128, which saturates to 127.
  EXPECT_EQ(16384u, field(*task, 0x4084, 0, 16));
  EXPECT_EQ(21u, field(*task, 0x4088, 0, 12));
  EXPECT_EQ(0u, field(*task, 0x4088, 31, 1));
  // The two half tables span 16384 index units each: 32 units per entry.
  EXPECT_EQ(5u, field(*task, 0x410C, 8, 8));
  EXPECT_EQ(5u, field(*task, 0x410C, 16, 8));
  // The lower half runs from -16384 to 0 and the upper from 0 to 16384. They meet at 0, and 512
  // entries of 32 units fill each.
  EXPECT_EQ(uint32_t(-16384), reg(*task, 0x4110));
  EXPECT_EQ(0u, reg(*task, 0x4114));
  EXPECT_EQ(0u, reg(*task, 0x4118));
  EXPECT_EQ(16384u, reg(*task, 0x411C));
  EXPECT_EQ(0x1Au, field(*task, 0x4108, 2, 5)); // bits 2-3 = 2, 4 = 0, 5 = 1, 6 = 1
  EXPECT_EQ(0u, field(*task, 0x4070, 0, 1));
  EXPECT_EQ(0u, field(*task, 0x4070, 7, 1));
  // A saturating table has no slopes.
  EXPECT_EQ(0u, reg(*task, 0x4120));
  EXPECT_EQ(0u, reg(*task, 0x4124));
  EXPECT_EQ(0u, reg(*task, 0x4128));
  EXPECT_EQ(0u, reg(*task, 0x412C));
}

TEST_F(LutTaskTest, WideOffsetOfTheIndexMapping) {
  // Mish: midpoint -4, index scale 1600; an input scale of 5e-6 gives
  // 0.008 = 16777 x 2^-21 and an offset of 16777 x -800,000 =
  // -13,421,600,000, beyond 32 bits. Behind a running first stage the
  // excess shift (21 - 16) goes to that stage's fields; with the first
  // stage off nothing would apply it, so the mapping drops bits instead
  // (2097 x 2^-18, offset -1,677,600,000) and the first stage's shifts stay
  // as they were.
  struct Case {
    // Operand is the stored offset, with the opposite sign to multiplier x midpoint / scale, hence
    // positive here. The last two are the first stage's shift and its second copy.
    uint32_t firstStageOff, multiplier, shift, operand, stageShift, shiftCopy;
  };
  const Case cases[] = {
      {0, 16777, 16, 419425000, 8, 6}, // 13,421,600,000 / 2^5
      {1, 2097, 18, 1677600000, 3, 1},
  };
  for (const Case& c : cases) {
    MishLut table("cxMish", false);
    auto in = makeTensor({"x", Value::kInt8, {1, 16, 1, 1}, false, {5e-6f}, {0}});
    auto out = makeTensor({"y", Value::kInt8, {1, 16, 1, 1}, false, {0.1f}, {0}});
    task = ctx->createRegisterTask();
    task->setReg4040Bits0_1(c.firstStageOff);
    // Starting from 3 and 1 rather than 0 shows that the excess of 5 is added to what the stage
    // already has: 3 + 5 = 8 and 1 + 5 = 6.
    task->setReg4048Bits8_6_lite(3);
    task->setReg4010Bits4_6(1);
    setupLutOutput(table, task, *in, *out);
    EXPECT_EQ(c.multiplier, field(*task, 0x4068, 16, 16)) << c.firstStageOff;
    // 21 - 5 = 16 remains in this stage, and both copies of it change together.
    EXPECT_EQ(c.shift, field(*task, 0x4068, 8, 6)) << c.firstStageOff;
    EXPECT_EQ(c.shift, field(*task, 0x4010, 10, 6)) << c.firstStageOff;
    EXPECT_EQ(c.operand, reg(*task, 0x4064)) << c.firstStageOff;
    EXPECT_EQ(c.stageShift, field(*task, 0x4048, 8, 6)) << c.firstStageOff;
    EXPECT_EQ(c.shiftCopy, field(*task, 0x4010, 4, 6)) << c.firstStageOff;
  }
}

TEST_F(LutTaskTest, Float16MappingAndSlopes) {
  struct Case {
    float indexScale, midpoint;
    // The scale is float16 bits and the offset float32 bits. The offset is -midpoint times the
    // already rounded scale: float16 values are 2 apart here, so 3276.8 becomes 3276 and the
    // offset is 3276 too.
    uint32_t scaleBits, offsetBits;
  };
  const Case cases[] = {
      {2596.5134f, 0.0f, 0x6912, 0x80000000}, // -0 x 2596
      {3276.8f, -1.0f, 0x6A66, 0x454CC000},   // 1 x 3276
      {3276800.0f, -1.0f, 0x7C00, 0x7F800000}, // beyond float16: infinity
  };
  // No quantisation is given, and the same tensor serves as input and output, since the float16
  // mapping expected here depends only on the table.
  auto in = makeTensor({"x", Value::kFloat16, {1, 8, 2, 2}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.indexScale);
    HardSwishLut table("HardSwish", false);
    // Overrides the constructor's mapping so each case controls scale and midpoint; the slopes
    // checked below stay the same in all cases.
    table.inputScale = c.indexScale;
    table.midpoint = c.midpoint;
    auto t = ctx->createRegisterTask();
    setupLutOutput(table, t, *in, *in);
    EXPECT_EQ(c.scaleBits, field(*t, 0x4068, 16, 16));
    EXPECT_EQ(c.offsetBits, reg(*t, 0x4064));
    EXPECT_EQ(0u, field(*t, 0x4068, 8, 6));
    EXPECT_EQ(0u, field(*t, 0x4010, 10, 6));
    EXPECT_EQ(2u, field(*t, 0x4060, 16, 4));
    // Zero offset, multiplier 1 and shift 0 leave the interpolated value unscaled.
    EXPECT_EQ(0u, reg(*t, 0x4080));
    EXPECT_EQ(1u, field(*t, 0x4084, 0, 16));
    EXPECT_EQ(0u, field(*t, 0x4088, 0, 12));
    // Hard swish: slope 1 above (1 x 1/3 x 6 = 2.0 = 16384 x 2^-13), 0 below.
    EXPECT_EQ(16384u, field(*t, 0x4128, 16, 16));
    EXPECT_EQ(13u, field(*t, 0x412C, 5, 5));
    EXPECT_EQ(0u, field(*t, 0x4120, 0, 16));
    EXPECT_EQ(0u, field(*t, 0x4124, 0, 5));
  }
}

TEST_F(LutTaskTest, Float16OutputStage) {
  auto in = makeTensor({"x", Value::kFloat16, {1, 8, 2, 2}});
  setupLutTask(*ctx, task, 2, 2, 8, 4, ctx->getPrecisionInfo(Value::kFloat16));
  // Runs after setupLutTask because it changes the float16 precision set there to float32, except
  // for the output. The two bit patterns differ, so swapped multipliers would show.
  setupLutOutputStage(*ctx, task, *in, 0x1234, 0x2345);
  EXPECT_EQ(5u, field(*task, 0x4010, 26, 3));
  EXPECT_EQ(5u, field(*task, 0x4010, 0, 3));
  EXPECT_EQ(2u, field(*task, 0x4010, 29, 3)); // still float16 out
  EXPECT_EQ(5u, field(*task, 0x5044, 15, 3));
  EXPECT_EQ(5u, field(*task, 0x5044, 5, 3));
  // Bit 0 set in 0x4040 is the switched-off first stage of the wide-offset test, so it must be
  // clear here for the multiplier in 0x4048 to take effect.
  EXPECT_EQ(0u, field(*task, 0x4040, 0, 1));
  EXPECT_EQ(0u, field(*task, 0x4040, 4, 1));
  EXPECT_EQ(0u, field(*task, 0x4048, 0, 1));
  EXPECT_EQ(0x1234u, field(*task, 0x4048, 16, 16));
  EXPECT_EQ(0u, field(*task, 0x4060, 0, 1));
  EXPECT_EQ(0u, field(*task, 0x4060, 4, 1));
  EXPECT_EQ(0u, field(*task, 0x4068, 0, 1));
  EXPECT_EQ(0x2345u, field(*task, 0x4068, 16, 16));
}

TEST_F(LutTaskTest, TableUploadAndCache) {
  HardSwishLut table("HardSwish", false);
  // The head is built separately to learn its command list, whose length and entries are then
  // expected at the start of the upload.
  auto head = createLutRegisterTask(*ctx, "HardSwish");
  EXPECT_EQ("HardSwish", patch(*head, 0x5018).first);
  EXPECT_EQ("HardSwish", patch(*head, 0x4020).first);
  std::vector<RegEntry> headList;
  head->emitRegCommands(headList);

  std::shared_ptr<QELVTensor> upload = createHardSwishLutRegisterTask(*ctx, table);
  ASSERT_TRUE(upload);
  EXPECT_EQ(13, upload->elemType);
  EXPECT_EQ(7, upload->category);
  EXPECT_EQ("HardSwish", upload->name);
  // Each half needs one write to 0x4100 followed by 513 entries, so two halves add 2 x 514 = 1028
  // commands.
  const size_t count = headList.size() + 1028;
  // The copy below takes upload->size bytes into count entries, so the test must stop if the sizes
  // differ.
  ASSERT_EQ(count * sizeof(RegEntry), upload->size);
  std::vector<RegEntry> list(count);
  std::memcpy(list.data(), upload->bytes(), upload->size);
  for (size_t i = 0; i < headList.size(); ++i)
    EXPECT_EQ(headList[i], list[i]);
  const RegEntry* tail = list.data() + headList.size();
  EXPECT_EQ((RegEntry{0, 0x4100, 0x20000}), tail[0]);
  EXPECT_EQ((RegEntry{0, 0x4100, 0x30000}), tail[514]);
  // Both loops include 512, so entry 512 is sent twice, as the end of the lower half and the start
  // of the upper. The table therefore has 1025 entries, and the last lands at tail[1027].
  for (size_t i = 0; i <= 512; ++i) {
    EXPECT_EQ((RegEntry{0, 0x4104, uint32_t(table.table[i])}), tail[1 + i]);
    EXPECT_EQ((RegEntry{0, 0x4104, uint32_t(table.table[512 + i])}), tail[515 + i]);
  }
  EXPECT_EQ(32767u, tail[1027].value); // hard swish at 3

  // The context keeps one copy per table name.
  std::shared_ptr<QELVTensor> kept = registerLutTable(*ctx, table);
  ASSERT_TRUE(kept);
  // The kept copy carries category 6 where the direct upload has 7; the bytes are the same.
  EXPECT_EQ(6, kept->category);
  EXPECT_EQ(13, kept->elemType);
  EXPECT_EQ(0, std::memcmp(kept->bytes(), upload->bytes(), upload->size));
  // Registering again returns the same object, and the map holds it under the table's name.
  EXPECT_EQ(kept, registerLutTable(*ctx, table));
  EXPECT_EQ(kept, ctx->lutTensorMap.at("HardSwish"));
}

} // namespace

namespace {

/// What the pass computes for a stored int8 value q, read back from the
/// task's registers: the index mapping, the two half tables with linear
/// interpolation (saturating at the ends), the output multiplier.
int32_t runInt8Pass(const QELVRegisterTask& pTask, const QELVLut& pTable, int32_t pQ) {
  // The cast to int16 restores the sign of a multiplier read as an unsigned field.
  const int16_t m = static_cast<int16_t>(field(pTask, 0x4068, 16, 16));
  const int32_t shift = static_cast<int32_t>(field(pTask, 0x4068, 8, 6));
  const int64_t operand = static_cast<int32_t>(reg(pTask, 0x4064));
  // The shift is done in floating point so that the fraction below one index unit survives for the
  // interpolation. With multiplier 18842 and operand -56526, q = 3 gives index 0.
  const double index = std::ldexp(static_cast<double>(pQ * m + operand), -shift);
  const int32_t lowerStart = static_cast<int32_t>(reg(pTask, 0x4110));
  const int32_t lowerEnd = static_cast<int32_t>(reg(pTask, 0x4114));
  const int32_t upperStart = static_cast<int32_t>(reg(pTask, 0x4118));
  const int32_t upperEnd = static_cast<int32_t>(reg(pTask, 0x411C));
  double position;
  if (index < lowerEnd) {
    const double clamped = index < lowerStart ? lowerStart : index;
    position = std::ldexp(clamped - lowerStart, -int(field(pTask, 0x410C, 8, 8)));
  } else {
    const double clamped = index > upperEnd ? upperEnd : index;
    // The upper half begins at entry 512, so index 0 of the sigmoid window maps to position 512.
    position = 512 + std::ldexp(clamped - upperStart, -int(field(pTask, 0x410C, 16, 8)));
  }
  // At the very end k stays at 1023 and the fraction becomes 1, so the result is entry 1024 and
  // nothing past it is read.
  const size_t k = static_cast<size_t>(position >= 1024 ? 1023 : position);
  const double value = pTable.table[k] + (position - k) * (pTable.table[k + 1] - pTable.table[k]);
  const int16_t outM = static_cast<int16_t>(field(pTask, 0x4084, 0, 16));
  const int32_t outShift = static_cast<int32_t>(field(pTask, 0x4088, 0, 12));
  // The zero point is added after rounding and the sum is clamped last: a table value of 16384
  // gives 16384 x 16384 / 2^21 = 128, and with zero point -128 a stored 0.
  const int64_t out = std::llround(std::ldexp(value * outM, -outShift)) +
                      static_cast<int32_t>(reg(pTask, 0x4080));
  return static_cast<int32_t>(out < -128 ? -128 : out > 127 ? 127 : out);
}

TEST_F(LutTaskTest, Int8PassFollowsTheFunction) {
  // Sigmoid of x = (q - 3) x 0.05 into y with scale 1/256, zero point -128,
  // and tanh into scale 1/128: within one step of the quantised function.
  struct Case {
    // Each entry returns its table as a plain QELVLut, so a single loop can handle both functions.
    std::function<QELVLut()> table;
    std::function<double(double)> f;
    float outScale;
    int32_t outZero;
  };
  const Case cases[] = {
      {[] { return QELVLut(SigmoidLut("Sigmoid", true)); }, [](double x) { return 1 / (1 + std::exp(-x)); },
       1.0f / 256, -128},
      {[] { return QELVLut(TanhLut("Tanh", true)); }, [](double x) { return std::tanh(x); }, 1.0f / 128, 0},
  };
  for (const Case& c : cases) {
    QELVLut table = c.table();
    SCOPED_TRACE(table.name);
    auto in = makeTensor({"x", Value::kInt8, {1, 16, 1, 1}, false, {0.05f}, {3}});
    auto out = makeTensor({"y", Value::kInt8, {1, 16, 1, 1}, false, {c.outScale}, {c.outZero}});
    auto t = ctx->createRegisterTask();
    // No geometry is set up, since runInt8Pass reads only the mapping, window and output registers
    // that this call writes.
    setupLutOutput(table, t, *in, *out);
    for (int32_t q = -128; q <= 127; ++q) {
      // The exact result is rounded, shifted by the zero point and clamped to int8: tanh near 1
      // divided by 1/128 gives 128, which becomes 127.
      const double expected =
          std::min(127.0, std::max(-128.0, std::nearbyint(c.f((q - 3) * 0.05) / c.outScale) + c.outZero));
      EXPECT_NEAR(expected, runInt8Pass(*t, table, q), 1.0) << q;
    }
  }
}

} // namespace
