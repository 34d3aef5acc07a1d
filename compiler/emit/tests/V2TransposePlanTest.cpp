//===- V2TransposePlanTest.cpp - Transpose and reshape plans --------------===//
#include <qelv/emit/v2/V2Elementwise.h>
#include <qelv/emit/v2/V2Emitters.h>

#include "EmitTesting.h"
#include "V2TestSupport.h"

#include <qelv/QELVOperator.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <gtest/gtest.h>

using namespace qelv;
using namespace qelv::v2;
using namespace qelv::v2test;
using qelv::testing::expectFatal;
using onnc::Value;

namespace {

typedef std::vector<int64_t> Dims;

struct TransposePlannerTest : public ::testing::Test {
  std::unique_ptr<QELVTargetContext> ctx = makeV2Context();

  /// The plan of a Transpose of an input of pIn dims (the output's dims
  /// follow the full permutation).
  bool plan(Value::Type pKind, const Dims& pIn, const Dims& pPerm, TransposePlan& pPlan,
            std::string* pLog = nullptr) {
    qelv::testing::Graph g;
    Dims full = pPerm;
    for (int64_t a = static_cast<int64_t>(full.size()); a < static_cast<int64_t>(pIn.size()); ++a)
      full.push_back(a);
    Dims out;
    for (int64_t a : full)
      if (a < static_cast<int64_t>(pIn.size()))
        out.push_back(pIn[a]);
    onnc::Tensor* x = g.input("x", pKind, pIn);
    onnc::Tensor* y = g.tensor("y", pKind, out);
    auto* t = g.op<onnc::Transpose>({x}, {y}, onnc::IntsAttr(pPerm));
    bool result = false;
    const std::string log = logOf([&] { result = buildTransposeSteps(*ctx, *t, pPlan); }, 1);
    if (pLog)
      *pLog = log;
    return result;
  }
  static std::vector<int32_t> modes(const TransposePlan& pPlan) {
    std::vector<int32_t> m;
    for (const TransposeStep& s : pPlan)
      m.push_back(s.mode);
    return m;
  }
};

TEST(TransposeStepTest, DefaultsAndCopies) {
  TransposeStep s;
  EXPECT_EQ(kTransposeUnsupported, s.mode);
  EXPECT_EQ((Dims{0, 0, 0, 0}), s.inShape);
  EXPECT_EQ(Dims(8, 0), s.pads);
  EXPECT_EQ(Dims(8, 0), s.unpads);
  EXPECT_FALSE(s.overrideStrides);
  for (int32_t v : {s.override504C, s.override5048, s.override4038, s.override4024, s.override40C0})
    EXPECT_EQ(INT_MIN, v);
  EXPECT_EQ(0, s.extraValue);

  TransposeStep padded(kTP_Pad, {1, 2, 3, 4}, {1, 2, 3, 4}, Dims{0, 0, 0, 0, 0, 0, 1, 0}, Dims(8, 0));
  EXPECT_FALSE(padded.overrideStrides);
  EXPECT_EQ(INT_MIN, padded.override4024);
  TransposeStep copy = padded;
  copy.mode = kDull;
  copy.inShape[0] = 7;
  EXPECT_EQ(kTP_Pad, padded.mode);
  EXPECT_EQ(1, padded.inShape[0]);
}

TEST_F(TransposePlannerTest, IdentityAndTrivialSwapsAreOneCopy) {
  TransposePlan p;
  EXPECT_TRUE(plan(Value::kFloat16, {1, 20, 7, 5}, {0, 1, 2, 3}, p));
  EXPECT_EQ((std::vector<int32_t>{kDull}), modes(p));
  p.clear();
  EXPECT_TRUE(plan(Value::kInt8, {1, 8, 1, 9}, {0, 1, 3, 2}, p));
  EXPECT_EQ((std::vector<int32_t>{kDull}), modes(p));
  EXPECT_EQ((Dims{1, 8, 9, 1}), p[0].outShape);
  p.clear();
  EXPECT_FALSE(plan(Value::kInt8, {1, 8, 2, 9}, {0, 1, 3, 2}, p));
  EXPECT_EQ((std::vector<int32_t>{kTransposeUnsupported}), modes(p));
}

TEST_F(TransposePlannerTest, ChannelsLastPadsAndCuts) {
  // The worked example: int8 [1, 20, 7, 5] -> [1, 7, 5, 20].
  TransposePlan p;
  ASSERT_TRUE(plan(Value::kInt8, {1, 20, 7, 5}, {0, 2, 3, 1}, p));
  EXPECT_EQ((std::vector<int32_t>{kTP_Pad, kC1HWC2_T_HWC, kCHW_T_C1HWC2, kTP_Unpad}), modes(p));
  EXPECT_EQ((Dims{1, 20, 16, 5}), p[0].inShape);
  EXPECT_EQ((Dims{0, 0, 0, 0, 0, 0, 9, 0}), p[0].pads);
  EXPECT_EQ((Dims{0, 0, 0, 0, 0, 0, 0, -12}), p[0].unpads);
  EXPECT_EQ((Dims{1, 20, 16, 5}), p[1].inShape);
  EXPECT_EQ((Dims{1, 7, 5, 32}), p[1].outShape);
  EXPECT_EQ((Dims{1, 7, 5, 32}), p[3].inShape);
  EXPECT_EQ(p[0].pads, p[3].pads);
  for (const TransposeStep& s : p)
    EXPECT_FALSE(s.overrideStrides);

  p.clear();
  ASSERT_TRUE(plan(Value::kInt8, {1, 16, 32, 8}, {0, 2, 3, 1}, p));
  EXPECT_EQ((std::vector<int32_t>{kCHW_T_C1HWC2}), modes(p));
  p.clear();
  ASSERT_TRUE(plan(Value::kInt8, {1, 32, 32, 8}, {0, 2, 3, 1}, p));
  EXPECT_EQ((std::vector<int32_t>{kC1HWC2_T_HWC, kCHW_T_C1HWC2}), modes(p));
}

TEST_F(TransposePlannerTest, OtherPermutationsAndTheirLimits) {
  struct Case {
    Value::Type kind;
    Dims in, perm;
    std::vector<int32_t> modes;
  };
  const Case cases[] = {
      {Value::kFloat16, {1, 16, 8, 4}, {0, 2, 1, 3}, {kC1HWC2_T_CWH, kHWC_T_C1HWC2}},
      {Value::kFloat16, {1, 16, 4, 8}, {0, 3, 1, 2}, {kC1HWC2_T_CHW, kHWC_T_C1HWC2}},
      {Value::kFloat16, {1, 16, 4, 8}, {0, 3, 2, 1},
       {kC1HWC2_T_CWH, kCHW_T_C1HWC2, kC1HWC2_T_HWC, kCHW_T_C1HWC2}},
      {Value::kFloat16, {1, 12, 5, 8}, {0, 2, 1, 3}, // H padded 5 -> 8, channels cut 16 -> 12
       {kTP_Pad, kC1HWC2_T_CWH, kHWC_T_C1HWC2, kTP_Unpad}},
      {Value::kFloat16, {1, 16, 8, 2048}, {0, 2, 1, 3}, {kTransposeUnsupported}}, // 16 x 2048 x 8
      {Value::kFloat16, {1, 16, 100, 100}, {0, 3, 1, 2}, {kTransposeUnsupported}}, // 10000 pixels
      {Value::kFloat16, {2, 8, 8, 8}, {1, 0, 2, 3}, {kTransposeUnsupported}},
  };
  int i = 0;
  for (const Case& c : cases) {
    TransposePlan p;
    const bool ok = plan(c.kind, c.in, c.perm, p);
    EXPECT_EQ(c.modes, modes(p)) << "case " << i;
    EXPECT_EQ(c.modes.size() != 1 || c.modes[0] != kTransposeUnsupported, ok) << "case " << i;
    ++i;
  }
}

TEST_F(TransposePlannerTest, ShortPermutationsAndOtherRanks) {
  TransposePlan p;
  EXPECT_TRUE(plan(Value::kFloat16, {1, 16, 8, 4}, {0, 2, 1}, p)); // completed with axis 3
  EXPECT_EQ((std::vector<int32_t>{kC1HWC2_T_CWH, kHWC_T_C1HWC2}), modes(p));

  std::string log;
  p.clear();
  EXPECT_FALSE(plan(Value::kInt8, {32, 48}, {1, 0}, p, &log));
  EXPECT_TRUE(contains(log, "Transpose: Not support transpose n, c now, Fallback CPU")) << log;
  EXPECT_TRUE(p.empty());
  EXPECT_FALSE(plan(Value::kInt8, {30, 48}, {1, 0}, p, &log));
  EXPECT_EQ("", log);
  EXPECT_FALSE(plan(Value::kInt8, {32, 48}, {0, 1}, p, &log));
  EXPECT_EQ("", log);
  EXPECT_FALSE(plan(Value::kInt8, {2, 16, 4}, {0, 2, 1}, p, &log));
  EXPECT_FALSE(plan(Value::kInt8, {1, 16, 4, 4}, {0, 2, 3, 1, 4}, p, &log));
  EXPECT_TRUE(contains(log, "dims_in.size(4)!=perms.size(5)")) << log;
}

TEST_F(TransposePlannerTest, RankMismatchIsRefused) {
  qelv::testing::Graph g;
  onnc::Tensor* x = g.input("x", Value::kInt8, {1, 16, 4, 4});
  onnc::Tensor* y = g.tensor("y", Value::kInt8, {16, 4, 4});
  auto* t = g.op<onnc::Transpose>({x}, {y}, onnc::IntsAttr({0, 2, 3, 1}));
  TransposePlan p;
  bool ok = true;
  const std::string log = logOf([&] { ok = buildTransposeSteps(*ctx, *t, p); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(contains(log, "dims_in.size(4)!=dims_out.size(3)")) << log;
}

} // namespace

namespace {

TEST(TransposeExecutorTest, StepsChainThroughTheOutputBuffer) {
  auto ctx = makeV2Context();
  qelv::testing::Graph g;
  onnc::Tensor* x = g.input("x", Value::kInt8, {1, 16, 2, 2});
  onnc::Tensor* y = g.tensor("y", Value::kInt8, {1, 16, 2, 2});
  const Dims shape{1, 16, 2, 2};
  const TransposeStep::StrideOverrides tail;
  TransposePlan plan(3, TransposeStep(kDull, shape, shape, tail));
  plan.insert(plan.begin() + 1, TransposeStep()); // mode 0: nothing, no result
  auto record = std::make_shared<QELVOperator>();
  EXPECT_TRUE(planTranspose(*ctx, record, *x, *y, plan, 1000));
  ASSERT_EQ(3u, record->regTasks.size());
  // Steps 0, 2 and 3 of four: reads at S x k, writes at S x (k + 1), the last at 0.
  const std::vector<std::pair<std::string, int32_t>> reads = {{"x", 0}, {"y", 2000}, {"y", 3000}};
  const std::vector<int32_t> writes = {1000, 3000, 0};
  for (size_t i = 0; i < 3; ++i) {
    const QELVRegisterTask& t = *record->regTasks[i];
    EXPECT_EQ("_dull", t.name);
    EXPECT_EQ(reads[i], patch(t, 0x5018)) << i;
    EXPECT_EQ(std::make_pair(std::string("y"), writes[i]), patch(t, 0x4020)) << i;
  }
  EXPECT_TRUE(planTranspose(*ctx, record, *x, *y, TransposePlan(), 1000)); // empty plan
}

TEST(TransposeExecutorTest, AStepTheNpuDoesNotTakeLeavesTheWholePlanToTheCpu) {
  // An unpack of 20000 int8 channels (10000 16-bit words a pixel, above
  // the 8192 a task moves) fails without a word; the copy after it would
  // succeed and read a result never written.
  auto ctx = makeV2Context();
  qelv::testing::Graph g;
  onnc::Tensor* x = g.input("x", Value::kInt8, {1, 20000, 2, 4});
  onnc::Tensor* y = g.tensor("y", Value::kInt8, {1, 20000, 2, 4});
  const TransposeStep::StrideOverrides tail;
  const Dims wide{1, 20000, 2, 4}, small{1, 16, 2, 2};
  for (const TransposePlan& plan :
       {TransposePlan{TransposeStep(kC1HWC2_T_WHC, wide, wide, tail), TransposeStep(kDull, small, small, tail)},
        TransposePlan{TransposeStep(kDull, small, small, tail), TransposeStep(kC1HWC2_T_WHC, wide, wide, tail),
                      TransposeStep(kDull, small, small, tail)}}) {
    auto record = std::make_shared<QELVOperator>();
    EXPECT_FALSE(planTranspose(*ctx, record, *x, *y, plan, 1000)) << plan.size();
    EXPECT_TRUE(record->regTasks.empty()) << plan.size();
  }
}

} // namespace
