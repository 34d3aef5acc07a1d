//===- WeightTransposeTest.cpp - NPU weight forms and the graph's data ----===//
#include <onnc/Core/PassManager.h>
#include <onnc/IR/Compute/OutputOperator.h>
#include <qelv/PipelineSteps.h>
#include <qelv/QELVModel.h>
#include <qelv/QELVOperator.h>
#include <qelv/QELVTensor.h>
#include <qelv/npuprep/PreparationPasses.h>
#include <qelv/testing/GraphBuilder.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace qelv;

namespace {

void fill(onnc::Tensor& pTensor, const std::vector<float>& pValues) {
  pTensor.data = std::make_shared<QELVTensor>();
  ASSERT_EQ(0, pTensor.data->allocate(pValues.size() * 4, kCpuMemory, 0));
  std::memcpy(pTensor.data->bytes(), pValues.data(), pValues.size() * 4);
}

std::vector<float> ramp(size_t pCount) {
  std::vector<float> v(pCount);
  for (size_t i = 0; i < pCount; ++i)
    v[i] = 0.25f * static_cast<float>(i % 13) - 1.0f;
  return v;
}

std::vector<uint8_t> bytesOf(const QELVTensor& pTensor) {
  return std::vector<uint8_t>(pTensor.bytes(), pTensor.bytes() + pTensor.size);
}

/// A float V2 graph: an NPU convolution x -> y with the weight w (8 x 4 x
/// 3 x 3), whatever else a test adds, and the weight pass to run on it.
struct Net {
  qelv::testing::Graph g;
  std::unique_ptr<QELVTargetContext> ctx = qelv::testing::makeContext("CORVU V2");
  onnc::Tensor* x = g.input("x", onnc::Value::kFloat, {1, 4, 6, 6});
  onnc::Tensor* w = g.weight("w", onnc::Value::kFloat, {8, 4, 3, 3});
  onnc::Tensor* y = g.tensor("y", onnc::Value::kFloat, {1, 8, 4, 4});
  onnc::Conv* conv = npu<onnc::Conv>({x, w}, {y});

  Net() {
    fill(*w, ramp(8 * 4 * 3 * 3));
    w->scale = {0.5f};
  }

  template <typename Op> Op* npu(std::vector<onnc::Tensor*> pIn, std::vector<onnc::Tensor*> pOut) {
    Op* op = g.op<Op>(pIn, pOut);
    ctx->recordOperator(op, std::make_shared<QELVOperator>());
    return op;
  }

  /// Runs the pass as the pipeline step adds it, for a build (pRelease) or
  /// an interpretation; the weight's registered NPU form.
  std::shared_ptr<QELVTensor> run(bool pRelease) {
    PipelineStepArgs args;
    args.step = "QELVWeightTransposePass";
    args.context = ctx.get();
    args.releaseInitializerData = pRelease;
    const PipelineStepFn add = PipelineSteps::find(args.step);
    EXPECT_NE(nullptr, add);
    if (!add)
      return nullptr;
    onnc::PassManager pm;
    add(pm, args);
    auto* pass = pm.getState().queue.empty()
                     ? nullptr
                     : dynamic_cast<QELVWeightTransposePass*>(pm.getState().queue.back());
    EXPECT_NE(nullptr, pass);
    if (pass)
      pass->runOnComputeGraph(*g.cg);
    return ctx->findTensor("w");
  }
};

bool released(const onnc::Tensor& pTensor) {
  return pTensor.getData() && !pTensor.getData()->bytes() && pTensor.getData()->size == 0;
}

} // namespace

TEST(WeightTranspose, ABuildLetsTheGraphDataGoOnceTheNpuFormIsMade) {
  Net interpreted;
  const QELVTensor* data = interpreted.w->getData().get();
  const std::vector<uint8_t> values = bytesOf(*data);
  const std::shared_ptr<QELVTensor> kept = interpreted.run(false);
  ASSERT_TRUE(kept);
  // An interpretation computes with the graph's values: they stay as they were.
  EXPECT_EQ(data, interpreted.w->getData().get());
  EXPECT_EQ(values, bytesOf(*interpreted.w->getData()));

  Net built;
  const std::shared_ptr<QELVTensor> record = built.run(true);
  ASSERT_TRUE(record);
  EXPECT_TRUE(released(*built.w));
  // The NPU form is the interpretation's, byte for byte, and the tensor keeps
  // its dimensions and quantisation for the passes after it.
  EXPECT_EQ(bytesOf(*kept), bytesOf(*record));
  EXPECT_EQ(kLayoutO1I1HWI2O2, record->layout);
  EXPECT_EQ((onnc::Tensor::Dimensions{8, 4, 3, 3}), built.w->getDimensions());
  EXPECT_EQ(std::vector<float>{0.5f}, built.w->scale);
}

TEST(WeightTranspose, ABuildKeepsTheDataOfAWeightSomethingElseReads) {
  struct Case {
    const char* what;
    void (*add)(Net&);
  };
  const Case cases[] = {
      {"a CPU operator reads it", [](Net& n) {
         n.g.op<onnc::Add>({n.x, n.w}, {n.g.tensor("cpu", onnc::Value::kFloat, {8, 4, 6, 6})});
       }},
      {"it is a graph output", [](Net& n) { n.g.op<onnc::OutputOperator>({n.w}, {}); }},
      {"an NPU operator reads it in another place", [](Net& n) {
         n.npu<onnc::Add>({n.w, n.x}, {n.g.tensor("sum", onnc::Value::kFloat, {8, 4, 6, 6})});
       }},
      // The bias records read a bias's graph data after the NPU form is made.
      {"its NPU convolution reads it as its bias as well", [](Net& n) {
         n.npu<onnc::Conv>({n.x, n.w, n.w}, {n.g.tensor("yb", onnc::Value::kFloat, {1, 8, 4, 4})});
       }},
      {"another tensor shares the data", [](Net& n) {
         n.g.weight("alias", onnc::Value::kFloat, {8, 4, 3, 3})->data = n.w->data;
       }},
  };
  for (const Case& c : cases) {
    Net n;
    c.add(n);
    const std::vector<uint8_t> values = bytesOf(*n.w->getData());
    ASSERT_TRUE(n.run(true)) << c.what;
    EXPECT_EQ(values, bytesOf(*n.w->getData())) << c.what;
  }
}

TEST(WeightTranspose, AWeightThatEveryReaderTakesAsItsWeightGoesOnce) {
  // Two NPU convolutions share one weight: one NPU form, and the graph data
  // go as it is made.
  Net n;
  onnc::Tensor* y2 = n.g.tensor("y2", onnc::Value::kFloat, {1, 8, 4, 4});
  n.npu<onnc::Conv>({n.x, n.w}, {y2});
  ASSERT_TRUE(n.run(true));
  EXPECT_TRUE(released(*n.w));
  EXPECT_EQ(1u, n.ctx->tensorMap.size());
}

TEST(WeightTranspose, AnEmittersFormAndItsGraphDataStay) {
  Net n;
  auto emitted = std::make_shared<QELVTensor>();
  n.ctx->addTensor("w", emitted);
  const QELVTensor* data = n.w->getData().get();
  EXPECT_EQ(emitted, n.run(true));
  EXPECT_EQ(data, n.w->getData().get());
  EXPECT_FALSE(released(*n.w));
}

TEST(WeightTranspose, AMatrixIsWrittenInFloat16InItsPlainOrder) {
  // A fully connected weight's NPU form is written in place; its graph data
  // go in a build as a convolution's do.
  for (bool release : {false, true}) {
    Net n;
    onnc::Tensor* a = n.g.input("a", onnc::Value::kFloat, {1, 3});
    onnc::Tensor* m = n.g.weight("m", onnc::Value::kFloat, {3, 2});
    fill(*m, {1.0f, -2.0f, 0.5f, 65504.0f, -0.0f, 0.333251953125f});
    n.npu<onnc::MatMul>({a, m}, {n.g.tensor("p", onnc::Value::kFloat, {1, 2})});
    n.run(release);
    const std::shared_ptr<QELVTensor> r = n.ctx->findTensor("m");
    ASSERT_TRUE(r);
    ASSERT_EQ(12u, r->size);
    const uint16_t expected[] = {0x3C00, 0xC000, 0x3800, 0x7BFF, 0x8000, 0x3555};
    EXPECT_EQ(0, std::memcmp(expected, r->bytes(), sizeof(expected))) << release;
    EXPECT_EQ(onnc::Value::kFloat16, r->elemType);
    EXPECT_EQ((std::vector<int32_t>{3, 2}), r->dims);
    EXPECT_EQ(release, released(*m));
  }
}
