//===- T3ResizeTest.cpp - The T3 Resize emitter's factors ------------------===//
//
// Where the Resize emitter takes its factors from: scales cut toward zero,
// else the sizes, else the output's dims; one task a batch entry.
//
//===----------------------------------------------------------------------===//
#include "../../tests/EmitTesting.h"

#include <onnc/IR/Compute/Operators.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>
#include <qelv/regtask/QELVRegisterTask.h>

using namespace qelv;
using namespace qelv::testing;
using onnc::Value;

TEST(T3Resize, FactorsFromScalesSizesOrTheOutput) {
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  struct Row {
    const char* name;
    std::vector<float> scales;
    std::vector<int64_t> sizes;
    onnc::Tensor::Dimensions out;
    uint32_t kernelLessOne, strideLessOne, rowsLessOne;
  };
  const std::vector<Row> rows = {
      // 2.9 acts as 2.
      {"scales cut toward zero", {1, 1, 2.9f, 2.9f}, {}, {1, 16, 20, 20}, 1, 1, 19},
      {"sizes as whole factors", {}, {1, 16, 30, 30}, {1, 16, 30, 30}, 2, 2, 29},
      // No scales and no sizes: the output's dims (W message).
      {"the output's dims", {}, {}, {1, 16, 40, 40}, 3, 3, 39},
  };
  for (const Row& r : rows) {
    Graph g;
    onnc::Tensor* x = g.input("x", Value::kInt8, {1, 16, 10, 10});
    onnc::Tensor* roi = g.weight("roi", Value::kFloat, {0});
    onnc::Tensor* scales = g.weight("scales", Value::kFloat, {static_cast<int64_t>(r.scales.size())});
    onnc::Tensor* sizes = g.weight("sizes", Value::kInt64, {static_cast<int64_t>(r.sizes.size())});
    if (!r.scales.empty())
      setTensorData(scales, r.scales);
    if (!r.sizes.empty())
      setTensorData(sizes, r.sizes);
    onnc::Tensor* y = g.tensor("y", Value::kInt8, r.out);
    auto* op = g.op<onnc::Resize>({x, roi, scales, sizes}, {y});
    auto record = std::make_shared<QELVOperator>();
    t3::emitResize(*ctx, record, *op);
    ASSERT_EQ(1u, record->regTasks.size()) << r.name;
    const auto& t = record->regTasks[0];
    EXPECT_EQ(r.kernelLessOne, fieldOf(t, 0x5048, 0, 3)) << r.name;
    EXPECT_EQ(r.kernelLessOne, fieldOf(t, 0x5048, 3, 3)) << r.name;
    EXPECT_EQ(r.strideLessOne, fieldOf(t, 0x5048, 6, 3)) << r.name;
    EXPECT_EQ(r.rowsLessOne, fieldOf(t, 0x4030, 0, 13)) << r.name;
  }
}

TEST(T3Resize, AnOutputTheFactorsDoNotGiveIsRefused) {
  // Scales 2 into an output 30 wide: the task would write 20 of its 30 columns.
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  Graph g;
  onnc::Tensor* x = g.input("x", Value::kInt8, {1, 16, 10, 10});
  onnc::Tensor* roi = g.weight("roi", Value::kFloat, {0});
  onnc::Tensor* scales = g.weight("scales", Value::kFloat, {4});
  setTensorData(scales, std::vector<float>{1, 1, 2, 2});
  onnc::Tensor* y = g.tensor("y", Value::kInt8, {1, 16, 30, 30});
  auto* op = g.op<onnc::Resize>({x, roi, scales}, {y});
  auto record = std::make_shared<QELVOperator>();
  EXPECT_THROW(t3::emitResize(*ctx, record, *op), t3::Refusal);
  EXPECT_TRUE(record->regTasks.empty());
}
