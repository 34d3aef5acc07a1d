//===- V2LayerNormTest.cpp - Square root loop and layer normalisation -----===//
#include <qelv/emit/v2/QELVRegisterEmitVisitorV2.h>
#include <qelv/emit/v2/V2Elementwise.h>

#include "EmitTesting.h"
#include "V2TestSupport.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/Float16.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/regtask/QELVRegisterTask.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace qelv;
using namespace qelv::v2;
using namespace qelv::v2test;
using onnc::Value;

namespace {

// Checks two chains of tasks: a square root found by repeated averaging, and the layer
// normalisation that takes a square root as one of its steps. The first fixture emits SqrtLoop
// directly and inspects its tasks, and a model test replays the same arithmetic on the host to
// bound its error. The second fixture sends a whole operator through the emit visitor, then looks
// in the context for its record and constant tensors. An operator the visitor declines has no
// record there and is recognised by its log text.
struct V2SqrtLoopTest : public ::testing::Test {
  std::unique_ptr<QELVTargetContext> ctx = makeV2Context();
  qelv::testing::Graph g;
  int count = 0;

  SqrtLoop loopOver(const std::vector<int64_t>& pShape, int32_t pIterations) {
    // The first loop of a test uses the plain names "x" and "est", which the assertions spell out;
    // later loops get a number from 2 upwards so that tensor names stay distinct.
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
  // One task sets the initial estimate, and every iteration adds three: divide, add, halve. The
  // ASSERT protects the indexing below.
  ASSERT_EQ(4u, loop.tasks.size());
  const QELVRegisterTask& init = *loop.tasks[0];
  EXPECT_EQ(0x3F800000u, reg(init, 0x4064));
  EXPECT_EQ(2u, field(init, 0x4060, 16, 4));
  EXPECT_EQ(std::make_pair(std::string("est"), 0), patch(init, 0x4020));

  const QELVRegisterTask& quotient = *loop.tasks[1];
  // The quotient lies in the estimate tensor, directly behind the 768 float16 values of the
  // estimate. The estimate is still needed for the addition and must not be overwritten yet.
  EXPECT_EQ(std::make_pair(std::string("est"), 1536), patch(quotient, 0x4020)); // 2 x 768
  EXPECT_EQ(std::make_pair(std::string("x"), 0), patch(quotient, 0x5018));
  EXPECT_EQ(std::make_pair(std::string("est"), 0), patch(quotient, 0x5038));
  EXPECT_EQ(3u, field(quotient, 0x4070, 16, 4));
  EXPECT_EQ(1u, field(quotient, 0x5040, 4, 28)); // one pixel
  EXPECT_EQ(2u, field(quotient, 0x5034, 2, 2));
  const uint32_t int16Code = ctx->getPrecisionInfo(Value::kInt16).prec_code;
  // The operands are float16 tensors, yet this precision field must carry the int16 code.
  EXPECT_EQ(int16Code, field(quotient, 0x4010, 26, 3));

  const QELVRegisterTask& sum = *loop.tasks[2];
  EXPECT_EQ(std::make_pair(std::string("est"), 1536), patch(sum, 0x5038));
  // The sum replaces the old estimate at offset 0, where the next iteration's division expects it.
  EXPECT_EQ(std::make_pair(std::string("est"), 0), patch(sum, 0x4020));
  EXPECT_EQ(2u, field(sum, 0x4070, 16, 4));
  EXPECT_EQ(0u, field(sum, 0x4070, 8, 1));

  const QELVRegisterTask& half = *loop.tasks[3];
  // 0x3800 is 0.5 in float16. Halving a + x / a completes one Newton step towards the root of x.
  EXPECT_EQ(0x3800u, field(half, 0x4048, 16, 16));
  EXPECT_EQ(0u, field(half, 0x4048, 0, 1));
}

TEST_F(V2SqrtLoopTest, SurfaceCountAndIterationCount) {
  // 2 x 5 = 10 pixels round up to 12, a multiple of 4, while the single pixel of the test above
  // stays 1. The field is read before the temporary loop is destroyed at the end of the
  // expression.
  EXPECT_EQ(12u, field(*loopOver({1, 8, 2, 5}, 1).tasks[1], 0x5040, 4, 28));
  EXPECT_EQ(1 + 13 * 3u, loopOver({1, 8, 1, 1}, 13).tasks.size());
  // Zero iterations still leave the task that writes the initial estimate.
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
    // The operand is rounded first and the error is measured against the root of the rounded
    // value. Near 1e-6 float16 is subnormal with steps of about 6e-8, so the rounding of x itself
    // would otherwise dominate the result.
    const float x = f16(static_cast<float>(std::pow(10.0, e)));
    // Start value and step count come from the emitter's own constants, so changing either one is
    // tested here against the error bound.
    float a = NewtonLoop::kSqrtInitialEstimate;
    for (int i = 0; i < NewtonLoop::kSqrtIterations; ++i) {
      const float q = f16(x / a);
      a = f16(a + q);
      a = f16(a * 0.5f);
    }
    worst = std::max(worst, std::fabs(a - std::sqrt(x)) / std::sqrt(x));
  }
  // Rounding to float16 alone can cost about 4.9e-4 in relative terms, so the bound leaves room
  // for roughly two such errors.
  EXPECT_LT(worst, 1e-3f);
}

} // namespace

//===----------------------------------------------------------------------===//
// Layer normalisation
//===----------------------------------------------------------------------===//

namespace {

struct V2LayerNormTest : public ::testing::Test {
  std::unique_ptr<QELVTargetContext> ctx = makeV2Context();

  // Owns the graphs so that the operators returned by layerNorm() stay valid until the test ends.
  // Holding them by pointer keeps each graph in place when the vector grows.
  std::vector<std::unique_ptr<qelv::testing::Graph>> graphs;

  /// A layer norm in a graph of its own.
  onnc::cxLayerNorm* layerNorm(const std::vector<int64_t>& pShape,
                               const std::vector<int64_t>& pNormalized, bool pAffine) {
    graphs.emplace_back(new qelv::testing::Graph);
    qelv::testing::Graph& g = *graphs.back();
    std::vector<onnc::Tensor*> inputs{g.input("x", Value::kFloat16, pShape)};
    if (pAffine) {
      // Gamma and beta have the shape of one batch item, that is the input shape without its first
      // dimension.
      std::vector<int64_t> p(pShape.begin() + 1, pShape.end());
      int64_t n = 1;
      for (int64_t d : p)
        n *= d;
      std::vector<float> gamma(n), beta(n);
      for (int64_t i = 0; i < n; ++i) {
        // Every gamma element gets its own value, so a test can tell from a single value whether
        // the data was reordered correctly. Beta is constant and would not show it.
        gamma[i] = 0.5f + 0.25f * static_cast<float>(i);
        beta[i] = -1.0f;
      }
      inputs.push_back(g.weight("gamma", Value::kFloat, p));
      setData(*inputs.back(), gamma);
      inputs.push_back(g.weight("beta", Value::kFloat, p));
      setData(*inputs.back(), beta);
    }
    return g.op<onnc::cxLayerNorm>(inputs, {g.tensor("y", Value::kFloat16, pShape)},
                                   onnc::IntAttr(pAffine ? 1 : 0), onnc::FloatAttr(1e-5),
                                   onnc::IntsAttr(pNormalized));
  }
  // Returns the record the visitor stored for the operator, or null if there is none, which is how
  // the tests detect that the operator was left to the CPU.
  std::shared_ptr<QELVOperator> visit(onnc::cxLayerNorm& pOp, std::string* pLog = nullptr) {
    QELVRegisterEmitVisitorV2 visitor(*ctx, false);
    const std::string log =
        logOf([&] { static_cast<const onnc::ComputeOperator&>(pOp).accept(visitor); }, 2);
    if (pLog)
      *pLog = log;
    auto it = ctx->operatorMap.find(&pOp);
    return it == ctx->operatorMap.end() ? nullptr : it->second;
  }
  /// The step names of the tasks in order, each once per run of tasks.
  static std::vector<std::string> steps(const QELVOperator& pOp) {
    std::vector<std::string> s;
    for (const auto& t : pOp.regTasks)
      if (s.empty() || s.back() != t->name)
        s.push_back(t->name);
    return s;
  }
};

TEST_F(V2LayerNormTest, ShapesTheNpuDoesNotTakeStayOnTheCpu) {
  std::string log;
  onnc::cxLayerNorm* op = layerNorm({1, 768, 1, 1}, {768}, false);
  EXPECT_FALSE(visit(*op, &log)); // [768] pads to [1, 1, 768], not [768, 1, 1]
  EXPECT_EQ(0, op->emitted);
  EXPECT_TRUE(contains(log, "Compiler: LayerNorm: norm_shape invalid."));
  EXPECT_TRUE(contains(log, "turn to Target:CPU implement."));

  qelv::testing::Graph other;
  onnc::Tensor* x = other.input("x", Value::kFloat16, {4, 768});
  // The input has just two dimensions, so it is refused for its rank even though the normalised
  // shape matches its last dimension.
  auto* flat = other.op<onnc::cxLayerNorm>({x}, {other.tensor("y", Value::kFloat16, {4, 768})},
                                           onnc::IntAttr(0), onnc::FloatAttr(1e-5),
                                           onnc::IntsAttr({768}));
  EXPECT_FALSE(visit(*flat, &log));
  EXPECT_TRUE(contains(log, "Compiler: LayerNorm: input_shape.size() invalid."));

  // A gamma the NPU cannot read is the CPU's, which applies it.
  auto* bad = layerNorm({1, 8, 2, 2}, {8, 2, 2}, true);
  // The shape is changed after the operator was built with valid data: gamma now claims 48
  // elements for an item of 32.
  static_cast<onnc::Tensor*>(bad->getInput(1))->dims = {8, 2, 3};
  log.clear();
  EXPECT_FALSE(visit(*bad, &log));
  EXPECT_EQ(0, bad->emitted);
  EXPECT_TRUE(contains(log, "Compiler: LayerNorm: Gamma shape illegal."));
  EXPECT_TRUE(contains(log, "turn to Target:CPU implement."));
}

TEST_F(V2LayerNormTest, ChainOfOneBatchItem) {
  onnc::cxLayerNorm* op = layerNorm({2, 20, 3, 3}, {20, 3, 3}, false);
  auto record = visit(*op);
  ASSERT_TRUE(record);
  EXPECT_EQ(1, op->emitted);
  const std::vector<std::string> chain = {"_mask0",  "_reducemean", "_resize_0",
                                          "_sub",    "_mask1",      "_sqmean",
                                          "_sqrt",   "_resize_1",   "_div"};
  std::vector<std::string> both = chain;
  both.insert(both.end(), chain.begin(), chain.end());
  EXPECT_EQ(both, steps(*record)); // one chain per batch item

  // The mask: S = 12, Ca = 24, G = 288; 1.0 on the 20 x 9 real elements.
  ASSERT_EQ(1u, ctx->constTensorMap.count("x_rm_weight"));
  auto mask = ctx->constTensorMap.at("x_rm_weight");
  EXPECT_EQ(0x41, mask->layout);
  ASSERT_EQ(288u * 2, mask->size);
  std::vector<uint16_t> m(288);
  std::memcpy(m.data(), mask->bytes(), m.size() * 2);
  EXPECT_EQ(180, std::count(m.begin(), m.end(), 0x3C00));
  // Data is stored in groups of 8 channels, each group holding 12 pixels. Channel 19 is place 3 of
  // group 2, so pixel 8 lies at 3 + 2 x 96 + 64 = 259.
  EXPECT_EQ(0x3C00, m[19 % 8 + 8 * (19 / 8) * 12 + 8 * 8]); // channel 19, pixel 8
  EXPECT_EQ(0, m[20 % 8 + 8 * (20 / 8) * 12]);             // channel 20: padding
  EXPECT_EQ(0, m[9 * 8]);                                  // pixel 9: padding

  const QELVRegisterTask* mean = nullptr;
  std::vector<const QELVRegisterTask*> divs;
  for (const auto& t : record->regTasks) {
    if (t->name == "_reducemean" && !mean)
      mean = t.get();
    if (t->name == "_div")
      divs.push_back(t.get());
    if (t->name == "_mask0") { // the multiplier stream reads the mask
      EXPECT_EQ("x_rm_weight", patch(*t, 0x5020).first);
    }
  }
  ASSERT_TRUE(mean);
  // The mean divides by the 180 real elements and not by the 288 stored ones. That is right only
  // because _mask0 has already zeroed the padding.
  EXPECT_EQ(floatToHalfBits(1.0f / 180), field(*mean, 0x4068, 16, 16));
  // Without affine the division writes Y, the second item 288 x 2 bytes on.
  ASSERT_FALSE(divs.empty());
  EXPECT_EQ("y", patch(*divs.front(), 0x4020).first);
  EXPECT_EQ(576, patch(*divs.back(), 0x4020).second);
}

TEST_F(V2LayerNormTest, LongItemsReduceInChunks) {
  onnc::cxLayerNorm* op = layerNorm({1, 20000, 1, 1}, {20000, 1, 1}, false);
  auto record = visit(*op);
  ASSERT_TRUE(record);
  std::vector<const QELVRegisterTask*> sq;
  for (const auto& t : record->regTasks)
    if (t->name == "_sqmean")
      sq.push_back(t.get());
  ASSERT_EQ(3u, sq.size()); // 8192, 8192, 3616 channels
  // Scale and epsilon must take effect once for the whole sum, so the chunks before the last carry
  // zero in both fields. The last one finishes the sum with 1/20000 and 1e-5.
  const uint16_t r = floatToHalfBits(1.0f / 20000);
  float eps = 1e-5f;
  uint32_t epsBits;
  std::memcpy(&epsBits, &eps, 4);
  for (size_t i = 0; i < 3; ++i) {
    const bool last = i == 2;
    EXPECT_EQ(last ? r : 0u, field(*sq[i], 0x4068, 16, 16)) << i;
    EXPECT_EQ(last ? epsBits : 0u, reg(*sq[i], 0x4064)) << i;
    // From the second chunk on, this bit turns on the extra source that brings in the sum so far.
    // The first chunk has nothing to add.
    EXPECT_EQ(i > 0 ? 1u : 0u, field(*sq[i], 0x5008, 0, 1)) << i; // adds the partial sum
    // The squares: the weight reads the input's own bytes.
    EXPECT_EQ(patch(*sq[i], 0x1070), patch(*sq[i], 0x1110)) << i;
    // Chunk after chunk of the mask1 zone (in the working area behind Y).
    EXPECT_EQ("y", patch(*sq[i], 0x1070).first) << i;
    // The distances are 0, 16384 and 32768 bytes: 8192 float16 values per full chunk.
    EXPECT_EQ(static_cast<int32_t>(i * 8192 * 2),
              patch(*sq[i], 0x1070).second - patch(*sq[0], 0x1070).second)
        << i;
  }
}

TEST_F(V2LayerNormTest, AffineWritesYInTheLastStep) {
  onnc::cxLayerNorm* op = layerNorm({1, 8, 2, 2}, {8, 2, 2}, true);
  auto record = visit(*op);
  ASSERT_TRUE(record);
  // With affine parameters the division is no longer the last step: it writes to a working zone,
  // and this task applies gamma and beta and fills Y.
  EXPECT_EQ("_eltwise", record->regTasks.back()->name);
  // Y's own 8 x 4 float16 values take 64 bytes; the zones lie behind them.
  for (const auto& t : record->regTasks) {
    if (t->name == "_div") {
      EXPECT_GE(patch(*t, 0x4020).second, 64);
    }
    if (t->name == "_eltwise") {
      EXPECT_EQ("y", patch(*t, 0x4020).first);
      EXPECT_LT(patch(*t, 0x4020).second, 64);
      EXPECT_EQ("gamma", patch(*t, 0x5020).first);
      EXPECT_EQ("beta", patch(*t, 0x502C).first);
    }
  }
  // Gamma in float16 in the NC1HWC2 order of one item: channel 1, pixel 2
  // is element 1 x 4 + 2 = 6 of the parameter.
  auto gamma = ctx->findTensor("gamma");
  ASSERT_TRUE(gamma);
  std::vector<uint16_t> v(gamma->size / 2);
  std::memcpy(v.data(), gamma->bytes(), gamma->size);
  // The expected value is 0.5 + 1.5 = 2.0 at index 17. A plain copy in the parameter's own order
  // would have left it at index 6.
  EXPECT_EQ(floatToHalfBits(0.5f + 0.25f * 6), v[1 + 2 * 8]);
}

} // namespace
