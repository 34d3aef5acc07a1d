//===- LiteSqrtTest.cpp - A Sqrt operator as the Lite Newton loop ---------===//
//
// Aligned element counts, the loop of every batch item addressing its own
// item (the quotient in the next item's bytes), and the forms it refuses.
//
//===----------------------------------------------------------------------===//
#include "../../tests/EmitTesting.h"

#include <gtest/gtest.h>
#include <onnc/IR/Compute/Operators.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/lite/SqrtLoop.h>

using namespace qelv;
using namespace qelv::lite;
using onnc::Value;

using qelv::testing::patchOf;

TEST(LiteSqrt, AlignedElementCounts) {
  auto ctx = qelv::testing::contextOf("CORVU Lite");
  qelv::testing::Graph g;
  struct Case {
    Value::Type kind;
    std::vector<int64_t> shape;
    int32_t count;
  };
  const Case cases[] = {
      {Value::kFloat16, {1, 1, 1, 1}, 4},  // one channel group of 4
      {Value::kFloat16, {1, 3, 1, 3}, 16}, // 4 channels x a plane of 3 aligned to 4
      {Value::kInt8, {2, 5, 1, 1}, 16},    // groups of 8
      {Value::kFloat, {1, 1, 1, 1}, 4},    // 4-byte elements: groups of atom bits / 16
  };
  int i = 0;
  for (const Case& c : cases) {
    onnc::Tensor* t = g.tensor("t" + std::to_string(i++), c.kind, c.shape);
    EXPECT_EQ(c.count, getAlignedElementCount(*ctx, *t, c.shape)) << c.kind << " " << c.shape[1];
  }
}

TEST(LiteSqrt, EveryItemHasItsOwnLoop) {
  auto ctx = qelv::testing::contextOf("CORVU Lite");
  qelv::testing::Graph g;
  // An item: 8 channels x a plane of 6 aligned to 8, 128 bytes.
  onnc::Tensor* x = g.input("x", Value::kFloat16, {2, 8, 2, 3});
  onnc::Tensor* y = g.tensor("y", Value::kFloat16, {2, 8, 2, 3});
  auto* sqrt = g.op<onnc::Sqrt>({x}, {y});
  auto record = std::make_shared<QELVOperator>();
  ASSERT_TRUE(emitSqrt(*ctx, record, *sqrt));
  ASSERT_EQ(2u * 40, record->regTasks.size()); // start value, then 13 x (quotient, sum, halving)
  for (const auto& t : record->regTasks)
    EXPECT_EQ("_sqrt", t->name);
  typedef std::pair<std::string, int32_t> P;
  for (int item = 0; item < 2; ++item) {
    const int32_t at = 128 * item;
    const QELVRegisterTask& start = *record->regTasks[40 * item];
    EXPECT_EQ(P("y", at), patchOf(start, 0x4020));
    const QELVRegisterTask& quotient = *record->regTasks[40 * item + 1];
    EXPECT_EQ(P("x", at), patchOf(quotient, 0x5018));       // a
    EXPECT_EQ(P("y", at), patchOf(quotient, 0x5038));       // the estimate
    EXPECT_EQ(P("y", at + 128), patchOf(quotient, 0x4020)); // a / x, one item on
    const QELVRegisterTask& sum = *record->regTasks[40 * item + 2];
    EXPECT_EQ(P("y", at), patchOf(sum, 0x4020));
    EXPECT_EQ(P("y", at + 128), patchOf(sum, 0x5038));
    EXPECT_EQ(P("y", at), patchOf(*record->regTasks[40 * item + 39], 0x4020)); // the last halving
  }
}

TEST(LiteSqrt, FormsTheLoopDoesNotTake) {
  auto ctx = qelv::testing::contextOf("CORVU Lite");
  qelv::testing::Graph g;
  auto record = std::make_shared<QELVOperator>();
  auto* int8 = g.op<onnc::Sqrt>({g.input("a", Value::kInt8, {1, 8, 2, 2})}, {g.tensor("b", Value::kInt8, {1, 8, 2, 2})});
  EXPECT_FALSE(emitSqrt(*ctx, record, *int8));
  const std::vector<int64_t> six{1, 1, 1, 2, 2, 2};
  auto* deep = g.op<onnc::Sqrt>({g.input("c", Value::kFloat16, six)}, {g.tensor("d", Value::kFloat16, six)});
  EXPECT_FALSE(emitSqrt(*ctx, record, *deep));
  EXPECT_TRUE(record->regTasks.empty());
  qelv::testing::expectFatal([&] { emitSqrtLoop(*ctx, record, *int8, {}, 0); },
                             "needs its input and its estimate tensor");
}
