//===- V2LayerNormTest.cpp - Square root loop and layer normalisation -----===//
#include <qelv/emit/v2/V2Elementwise.h>

#include "EmitTesting.h"
#include "V2TestSupport.h"

#include <qelv/Float16.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace qelv;
using namespace qelv::v2;
using namespace qelv::v2test;
using onnc::Value;

namespace {

struct V2SqrtLoopTest : public ::testing::Test {
  std::unique_ptr<QELVTargetContext> ctx = makeV2Context();
  qelv::testing::Graph g;
  int count = 0;

  SqrtLoop loopOver(const std::vector<int64_t>& pShape, int32_t pIterations) {
    const std::string tag = count++ ? std::to_string(count) : "";
    onnc::Tensor* x = g.input("x" + tag, Value::kFloat16, pShape);
    onnc::Tensor* estimate = g.tensor("est" + tag, Value::kFloat16, pShape);
    SqrtLoop loop("sqrt");
    loop.iterations = pIterations;
    loop.initialEstimate = 1.0f;
    loop.emit(*ctx, *x, *estimate, pShape);
    return loop;
  }
};

TEST_F(V2SqrtLoopTest, TasksOfTheInitialisationAndOfOneStep) {
  SqrtLoop loop = loopOver({1, 768, 1, 1}, 1);
  ASSERT_EQ(4u, loop.tasks.size());
  const QELVRegisterTask& init = *loop.tasks[0];
  EXPECT_EQ(0x3F800000u, reg(init, 0x4064));
  EXPECT_EQ(2u, field(init, 0x4060, 16, 4));
  EXPECT_EQ(std::make_pair(std::string("est"), 0), patch(init, 0x4020));

  const QELVRegisterTask& quotient = *loop.tasks[1];
  EXPECT_EQ(std::make_pair(std::string("est"), 1536), patch(quotient, 0x4020)); // 2 x 768
  EXPECT_EQ(std::make_pair(std::string("x"), 0), patch(quotient, 0x5018));
  EXPECT_EQ(std::make_pair(std::string("est"), 0), patch(quotient, 0x5038));
  EXPECT_EQ(3u, field(quotient, 0x4070, 16, 4));
  EXPECT_EQ(1u, field(quotient, 0x5040, 4, 28)); // one pixel
  EXPECT_EQ(2u, field(quotient, 0x5034, 2, 2));
  const uint32_t int16Code = ctx->getPrecisionInfo(Value::kInt16).prec_code;
  EXPECT_EQ(int16Code, field(quotient, 0x4010, 26, 3));

  const QELVRegisterTask& sum = *loop.tasks[2];
  EXPECT_EQ(std::make_pair(std::string("est"), 1536), patch(sum, 0x5038));
  EXPECT_EQ(std::make_pair(std::string("est"), 0), patch(sum, 0x4020));
  EXPECT_EQ(2u, field(sum, 0x4070, 16, 4));
  EXPECT_EQ(0u, field(sum, 0x4070, 8, 1));

  const QELVRegisterTask& half = *loop.tasks[3];
  EXPECT_EQ(0x3800u, field(half, 0x4048, 16, 16));
  EXPECT_EQ(0u, field(half, 0x4048, 0, 1));
}

TEST_F(V2SqrtLoopTest, SurfaceCountAndIterationCount) {
  EXPECT_EQ(12u, field(*loopOver({1, 8, 2, 5}, 1).tasks[1], 0x5040, 4, 28));
  EXPECT_EQ(1 + 13 * 3u, loopOver({1, 8, 1, 1}, 13).tasks.size());
  EXPECT_EQ(1u, loopOver({1, 8, 1, 1}, 0).tasks.size());
}

TEST(V2SqrtLoopModelTest, LayerNormLoopHoldsOverFloat16Variances) {
  // The tasks compute in float16: q = x / a, a = a + q, a = a x 0.5, each
  // result rounded. With the layer norm's step count the estimate stays
  // within 1e-3 of the root of the float16 operand, from 1e-6 (variance
  // plus epsilon) to the float16 maximum.
  auto f16 = [](float pValue) { return halfBitsToFloat(floatToHalfBits(pValue)); };
  float worst = 0.0f;
  for (double e = -6.0; e <= 4.8; e += 0.01) {
    const float x = f16(static_cast<float>(std::pow(10.0, e)));
    float a = NewtonLoop::kSqrtInitialEstimate;
    for (int i = 0; i < NewtonLoop::kSqrtIterations; ++i) {
      const float q = f16(x / a);
      a = f16(a + q);
      a = f16(a * 0.5f);
    }
    worst = std::max(worst, std::fabs(a - std::sqrt(x)) / std::sqrt(x));
  }
  EXPECT_LT(worst, 1e-3f);
}

} // namespace
