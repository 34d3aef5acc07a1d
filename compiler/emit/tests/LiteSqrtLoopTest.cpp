//===- LiteSqrtLoopTest.cpp - The Lite square root by Newton steps --------===//
#include "LiteTestSupport.h"

#include <qelv/emit/lite/SqrtLoop.h>

#include <cmath>

using namespace qelv;
using namespace qelv::litetest;

// Checks the square root that the Lite target computes by Newton steps, x = (x + v / x) / 2, from
// the register tasks down to the numbers. One test fixes the bytes a tensor slot takes. The other
// emits the loop, reads the registers and patches of its first four tasks, and then compares the
// scalar model with std::sqrt.
TEST(LiteSqrtLoop, SlotSizes) {
  auto ctx = makeLiteContext();
  for (auto c : {std::make_pair(onnc::Value::kFloat16, 8), std::make_pair(onnc::Value::kInt8, 8),
                 std::make_pair(onnc::Value::kFloat, 16)}) {
    onnc::Tensor t("t", c.first);
    EXPECT_EQ(c.second, getAlignedTensorBytes(*ctx, t, {1, 1, 1, 1})) << c.first;
  }
  onnc::Tensor h("h", onnc::Value::kFloat16);
  EXPECT_EQ(2 * 8 * 8, getAlignedTensorBytes(*ctx, h, {1, 6, 1, 5})); // 6 -> 8 channels, 5 -> 8 pixels
}

TEST(LiteSqrtLoop, TasksOfTheLoop) {
  auto ctx = makeLiteContext();
  auto a = makeTensor({"var", onnc::Value::kFloat16, {1, 1, 1, 1}});
  auto x = makeTensor({"est", onnc::Value::kFloat16, {1, 1, 1, 1}});
  lite::SqrtLoop loop("sqrt");
  loop.emit(*ctx, *a, *x, {1, 1, 1, 1});
  // The start value takes one task and each iteration three more, in the order quotient, sum,
  // halving.
  ASSERT_EQ(static_cast<size_t>(1 + 3 * loop.iterations), loop.tasks.size());
  expectFields(*loop.tasks[0], {{0x4048, 16, 16, 0}, {0x4060, 2, 2, 2}, {0x4064, 0, 32, 0x3F800000},
                                {0x4040, 4, 1, 0}, {0x4008, 0, 1, 1}},
               "start value");
  const QELVRegisterTask& quotient = *loop.tasks[1];
  expectFields(quotient, {{0x4070, 3, 2, 3}, {0x4070, 28, 2, 1}, {0x4010, 26, 3, 1}, {0x4010, 29, 3, 1},
                          {0x5044, 15, 3, 1}, {0x503C, 3, 29, 0}, {0x5040, 3, 29, 1}},
               "quotient");
  // Offset 8 is one float16 scalar slot, so the place that quotient and sum both name lies just
  // past the current estimate.
  EXPECT_EQ(std::make_pair(std::string("est"), 8), patch(quotient, 0x4020));
  EXPECT_EQ(std::make_pair(std::string("var"), 0), patch(quotient, 0x5018));
  EXPECT_EQ(std::make_pair(std::string("est"), 8), patch(*loop.tasks[2], 0x5038));
  expectFields(*loop.tasks[2], {{0x4070, 3, 2, 2}, {0x4070, 8, 1, 0}}, "sum");
  // 0x3800 is 0.5 as a float16.
  expectFields(*loop.tasks[3], {{0x4048, 16, 16, 0x3800}, {0x4040, 0, 1, 0}}, "halving");
  // The scalar model of the loop converges for the variances of a layer
  // normalisation, also small ones.
  for (float v : {4.0f, 100.0f, 1e-5f, 65504.0f})
    EXPECT_NEAR(std::sqrt(v), loop.simulate(v), 1e-3f * std::sqrt(v)) << v;
}
