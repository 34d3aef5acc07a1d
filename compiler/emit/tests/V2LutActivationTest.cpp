//===- V2LutActivationTest.cpp - Look-up-table activation emitters --------===//
#include <qelv/emit/v2/V2Emitters.h>

#include "EmitTesting.h"
#include "V2TestSupport.h"

#include <qelv/Float16.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/QELVLut.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace qelv;
using namespace qelv::v2;
using namespace qelv::v2test;
using onnc::Value;

namespace {

// Runs emitLutActivation on small single-operator graphs and checks the register tasks it appends
// to a shared record, reading addresses, extents and scales back from the registers. The fixture's
// activation helper builds the graph; the context also keeps the uploaded tables, which the int8
// test uses to show that two operators share one. Int8 takes a single table pass per tile. Float16
// takes two passes, the first leaving float32 values in extra space in y's memory and the second
// scaling them back to float16. The last tests cover splitting at the task limits and a refused
// element type.
typedef std::pair<std::string, int32_t> Patch;

// GoogleTest builds a new fixture for each test, so the record and the context's table map start
// afresh in each one.
struct LutActivationTest : public ::testing::Test {
  std::unique_ptr<QELVTargetContext> ctx = makeV2Context();
  std::shared_ptr<QELVOperator> record = std::make_shared<QELVOperator>();
  qelv::testing::Graph g;

  // The quantisation is set whatever pKind is. With scale 1/256 and zero point -128, stored
  // -128..127 stands for 0..255/256, which suits a sigmoid; the int8 test's index multiplier
  // depends on the 0.05.
  template <typename Op>
  Op* activation(Value::Type pKind, onnc::Tensor::Dimensions pDims) {
    onnc::Tensor* x = g.input("x", pKind, pDims);
    onnc::Tensor* y = g.tensor("y", pKind, pDims);
    x->scale = {0.05f};
    x->zeroPoint = {0};
    y->scale = {1.0f / 256};
    y->zeroPoint = {-128};
    return g.op<Op>({x}, {y});
  }
};

TEST_F(LutActivationTest, Int8SigmoidOnePassPerTileAndOneTable) {
  onnc::Sigmoid* sig = activation<onnc::Sigmoid>(Value::kInt8, {2, 20, 3, 3});
  SigmoidLut table("Sigmoid", true);
  emitLutActivation(*ctx, record, *sig, table);
  // One pass per batch item; the second starts 2 channel groups of a
  // 12-position surface later: 2 x 12 x 16 bytes.
  ASSERT_EQ(2u, record->regTasks.size());
  for (size_t n = 0; n < 2; ++n) {
    const QELVRegisterTask& t = *record->regTasks[n];
    EXPECT_EQ(Patch("x", int32_t(n * 384)), v2test::patch(t, 0x5018));
    EXPECT_EQ(Patch("y", int32_t(n * 384)), v2test::patch(t, 0x4020));
    // Extents are stored minus one: 20 channels read 19, and the two 16-channel atoms that hold
    // them read 31.
    EXPECT_EQ(19u, field(t, 0x403C, 16, 13));
    EXPECT_EQ(31u, field(t, 0x403C, 0, 13));
    // A surface takes 12 positions although 3 x 3 fills only 9. The output register holds the
    // whole 12, the input register the gap of 3.
    EXPECT_EQ(12u, field(t, 0x4024, 4, 28));
    EXPECT_EQ(3u, field(t, 0x504C, 4, 28));
    EXPECT_EQ(18842u, field(t, 0x4068, 16, 16)); // the input mapping: 0.05 x 1472 = 18841.6 x 2^-8
  }
  ASSERT_EQ(1u, ctx->lutTensorMap.count("Sigmoid"));
  std::shared_ptr<QELVTensor> kept = ctx->lutTensorMap.at("Sigmoid");

  // A second Sigmoid uses the same upload.
  qelv::testing::Graph other;
  // Shape, names and graph all differ from the first operator, so the table's name is what the two
  // have in common.
  onnc::Tensor* x = other.input("x2", Value::kInt8, {1, 16, 1, 1});
  onnc::Tensor* y = other.tensor("y2", Value::kInt8, {1, 16, 1, 1});
  onnc::Sigmoid* second = other.op<onnc::Sigmoid>({x}, {y});
  emitLutActivation(*ctx, record, *second, table);
  // Comparing shared pointers checks identity: a second upload with equal bytes would fail here.
  EXPECT_EQ(kept, ctx->lutTensorMap.at("Sigmoid"));
  EXPECT_EQ(1u, ctx->lutTensorMap.size());
}

TEST_F(LutActivationTest, Float16PassesGoThroughFloat32) {
  onnc::Tanh* tanh = activation<onnc::Tanh>(Value::kFloat16, {1, 8, 2, 3});
  TanhLut table("Tanh", true);
  emitLutActivation(*ctx, record, *tanh, table);
  ASSERT_EQ(2u, record->regTasks.size());
  const QELVRegisterTask& lut = *record->regTasks[0];
  const QELVRegisterTask& scale = *record->regTasks[1];
  // The float32 values follow y's own NPU bytes, twice as many.
  onnc::Tensor& y = *tanh->getOutputTensor(0);
  // Read before the reserveTensorMemory call below, so that it shows the size emission left
  // behind.
  const uint64_t reserved = y.data->size;
  // Used as the byte length of y's own data and therefore the offset of the work area. Eight
  // float16 channels take 16 bytes per position, so 8 positions give the 128 expected as a
  // minimum.
  const int32_t work = ctx->reserveTensorMemory(y, 0);
  EXPECT_GE(work, 128);
  EXPECT_EQ(uint64_t(3 * work), reserved);
  EXPECT_EQ(Patch("x", 0), v2test::patch(lut, 0x5018));
  EXPECT_EQ(Patch("y", work), v2test::patch(lut, 0x4020));
  // Code 5 is float32 and 2 is float16: this pass reads float16 and writes float32, and the
  // scaling pass below has the two swapped.
  EXPECT_EQ(5u, field(lut, 0x4010, 29, 3));
  EXPECT_EQ(2u, field(lut, 0x4010, 26, 3));
  EXPECT_EQ(Patch("y", work), v2test::patch(scale, 0x5018));
  EXPECT_EQ(Patch("y", work + 8 * 16), v2test::patch(scale, 0x5038)); // the second half
  EXPECT_EQ(Patch("y", 0), v2test::patch(scale, 0x4020));
  EXPECT_EQ(5u, field(scale, 0x4010, 26, 3));
  EXPECT_EQ(2u, field(scale, 0x4010, 29, 3));
  // Both stages multiply by sqrt(2^-15): together 2^-15 for a value scale 1.
  const uint32_t m = floatToHalfBits(std::sqrt(std::ldexp(1.0f, -15)));
  // Each multiplier is about 0.00552; their product, about 3.05e-5, turns a table value of 32767
  // into almost 1.
  EXPECT_EQ(m, field(scale, 0x4048, 16, 16));
  EXPECT_EQ(m, field(scale, 0x4068, 16, 16));
}

TEST_F(LutActivationTest, Float16PassesFollowTheFunction) {
  // The table pass's float16 index mapping and window, the table, and the
  // scaling pass's two multipliers, read back from the registers.
  onnc::Tanh* tanh = activation<onnc::Tanh>(Value::kFloat16, {1, 8, 1, 1});
  TanhLut table("Tanh", true);
  emitLutActivation(*ctx, record, *tanh, table);
  ASSERT_EQ(2u, record->regTasks.size());
  const QELVRegisterTask& lut = *record->regTasks[0];
  const QELVRegisterTask& scale = *record->regTasks[1];
  float offset;
  const uint32_t offsetBits = reg(lut, 0x4064);
  // The offset register holds the bits of a float32, so they are copied rather than converted; the
  // multipliers are float16 bits in the upper half of their registers.
  std::memcpy(&offset, &offsetBits, sizeof(offset));
  const float indexScale = halfBitsToFloat(uint16_t(field(lut, 0x4068, 16, 16)));
  const float factor = halfBitsToFloat(uint16_t(field(scale, 0x4048, 16, 16))) *
                       halfBitsToFloat(uint16_t(field(scale, 0x4068, 16, 16)));
  const int32_t lowerStart = int32_t(reg(lut, 0x4110)), upperEnd = int32_t(reg(lut, 0x411C));
  const int32_t upperStart = int32_t(reg(lut, 0x4118));
  // Within the table's range (beyond it a saturating table repeats its ends).
  for (float x = -3.0f; x <= 3.0f; x += 0.0625f) {
    const float index = std::min<float>(upperEnd, std::max<float>(lowerStart, x * indexScale + offset));
    // The lower half table covers positions 0 to 512 and the upper one starts at 512. Each shift
    // is the base-2 logarithm of the index units per entry.
    const double position = index < upperStart
                                ? std::ldexp(index - lowerStart, -int(field(lut, 0x410C, 8, 8)))
                                : 512 + std::ldexp(index - upperStart, -int(field(lut, 0x410C, 16, 8)));
    // The cap keeps k + 1 within the table: position 1024 gives k = 1023 and a fraction of 1,
    // which yields exactly entry 1024.
    const size_t k = static_cast<size_t>(std::min(position, 1023.0));
    const double value = table.table[k] + (position - k) * (table.table[k + 1] - table.table[k]);
    EXPECT_NEAR(std::tanh(x), value * factor, 2e-3) << x;
  }
}

TEST_F(LutActivationTest, TilesWithinTheTaskLimits) {
  struct Case {
    onnc::Tensor::Dimensions dims;
    std::vector<Patch> inputs; // 0x5018 of each pass
    // Real extents of each pass, one element per pass in emission order; the registers hold them
    // minus one.
    std::vector<uint32_t> widths, heights, channels;
  };
  const Case cases[] = {
      // Rows: 8192 and 808 of one column.
      {{1, 16, 9000, 1}, {{"x", 0}, {"x", 8192 * 16}}, {1, 1}, {8192, 808}, {16, 16}},
      // A row beyond 8176 columns: one row at a time, 8176 then 824.
      {{1, 16, 2, 9000},
       {{"x", 0}, {"x", 8176 * 16}, {"x", 9000 * 16}, {"x", (9000 + 8176) * 16}},
       {8176, 824, 8176, 824},
       {1, 1, 1, 1},
       {16, 16, 16, 16}},
      // Channels: 8192 then the last 8 (one more atom).
      {{1, 8200, 1, 1}, {{"x", 0}, {"x", 8192}}, {1, 1}, {1, 1}, {8192, 8}},
  };
  for (const Case& c : cases) {
    // Labels a failure with the shape packed into one number; the first case prints 1690001.
    SCOPED_TRACE(c.dims[1] * 100000 + c.dims[2] * 10 + c.dims[3]);
    qelv::testing::Graph local;
    onnc::Tensor* x = local.input("x", Value::kInt8, c.dims);
    onnc::Tensor* y = local.tensor("y", Value::kInt8, c.dims);
    onnc::cxSwish* op = local.op<onnc::cxSwish>({x}, {y});
    // The emitter appends to the record, so passes of the previous case would otherwise be counted
    // too.
    record->regTasks.clear();
    emitLutActivation(*ctx, record, *op, SwishLut("cxSwish", false));
    // Must stop the test on a mismatch, because the loop below indexes regTasks by the expected
    // count.
    ASSERT_EQ(c.inputs.size(), record->regTasks.size());
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      const QELVRegisterTask& t = *record->regTasks[i];
      EXPECT_EQ(c.inputs[i], v2test::patch(t, 0x5018));
      EXPECT_EQ(c.widths[i] - 1, field(t, 0x4030, 0, 13));
      EXPECT_EQ(c.heights[i] - 1, field(t, 0x4034, 0, 13));
      EXPECT_EQ(c.channels[i] - 1, field(t, 0x403C, 16, 13));
    }
  }
}

TEST_F(LutActivationTest, RefusedElementTypes) {
  onnc::Sigmoid* f32 = activation<onnc::Sigmoid>(Value::kFloat, {1, 4, 1, 1});
  qelv::testing::expectFatal([&] { emitLutActivation(*ctx, record, *f32, SigmoidLut("Sigmoid", true)); },
                             "Lut dtype not support yet!");
  // The refusal has to come before any pass is added, so no partial work stays in the record.
  EXPECT_TRUE(record->regTasks.empty());
}

} // namespace
