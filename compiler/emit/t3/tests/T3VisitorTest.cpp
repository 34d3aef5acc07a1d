//===- T3VisitorTest.cpp - The T3 visit protocol and its small routines ----===//
#include "../../tests/EmitTesting.h"

#include <qelv/Logging.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/t3/QELVRegisterEmitVisitorT3.h>
#include <qelv/testing/Captured.h>

using namespace qelv;
using namespace qelv::testing;

namespace {

// Both visitors are bound to the one context, so verdicts from the query pass and records from the
// emit pass land in the same maps. The context has to be declared first, as the visitors'
// initialisers use it.
struct T3 {
  std::unique_ptr<QELVTargetContext> ctx = contextOf("CORVU T3");
  t3::QELVRegisterEmitVisitorT3 query{*ctx, true};
  t3::QELVRegisterEmitVisitorT3 emit{*ctx, false};
};

} // namespace

// The context alone selects the visitor's class, which the dynamic cast confirms; the flag passed
// in must come back through isQuery().
TEST(T3Visitor, TheGenerationFactoryMakesTheT3Visitor) {
  T3 t;
  std::unique_ptr<QELVRegisterEmitVisitor> v = createRegisterEmitVisitor(*t.ctx, true);
  EXPECT_NE(nullptr, dynamic_cast<t3::QELVRegisterEmitVisitorT3*>(v.get()));
  EXPECT_TRUE(v->isQuery());
}

// Walks one operator through both passes and checks after each visit what the context's maps hold.
TEST(T3Visitor, ProtocolKeepsFirstVerdictAndRecordsOnlyOperatorsWithTasks) {
  T3 t;
  Graph g;
  auto* x = g.tensor("x", onnc::Value::kInt8, {1, 16, 4, 4});
  auto* y = g.tensor("y", onnc::Value::kInt8, {1, 16, 4, 4});
  auto* relu = g.op<onnc::Relu>({x}, {y});
  auto* gather = g.op<onnc::Gather>({x, y}, {g.tensor("z", onnc::Value::kInt8, {1})});

  // Two opposite verdicts for the same operator: the second must not replace the first, so the
  // operator still counts as supported.
  t.query.visitWith(*relu, [] { return true; }, nullptr);
  t.query.visitWith(*relu, [] { return false; }, nullptr);
  EXPECT_TRUE(t.ctx->isOperatorSupported(relu));
  // A kind without a T3 visit gets no verdict and no record.
  gather->accept(t.query);
  gather->accept(t.emit);
  EXPECT_EQ(0u, t.ctx->supportMap.count(gather));
  EXPECT_EQ(0u, t.ctx->operatorMap.count(gather));

  // An emitter that appends nothing leaves the operator to the CPU; so does
  // a refusal; the first record with tasks stays.
  t.emit.visitWith(*relu, nullptr, [](const OperatorRecord&) {});
  EXPECT_EQ(0u, t.ctx->operatorMap.count(relu));
  // The log level is global, so it is saved here and put back after the capture; otherwise the
  // raised level would carry over into later tests.
  const int level = Logging::s_GlobalLogLevel;
  Logging::s_GlobalLogLevel = 1;
  // visitWith() has to catch the Refusal itself. If it escaped, the lambda would throw out of the
  // capture and the message checked below would not be returned.
  const std::string out = qelv::testing::stdoutOf(
      [&] { t.emit.visitWith(*relu, nullptr, [](const OperatorRecord&) { throw t3::Refusal("no"); }); });
  Logging::s_GlobalLogLevel = level;
  EXPECT_NE(std::string::npos, out.find("fallback to CPU")) << out;
  EXPECT_EQ(0u, t.ctx->operatorMap.count(relu));
  OperatorRecord first;
  // Appends a task on each call but remembers the first record alone, so the check after the two
  // visits shows which of the two was kept.
  auto fill = [&](const OperatorRecord& pRec) {
    pRec->regTasks.push_back(t3::newTask(*t.ctx));
    if (!first)
      first = pRec;
  };
  t.emit.visitWith(*relu, nullptr, fill);
  t.emit.visitWith(*relu, nullptr, fill);
  EXPECT_EQ(first, t.ctx->operatorMap.at(relu));
}

// Unlike a kind without a visit, MatMul gets an explicit entry in the support map, and its value
// is false.
TEST(T3Visitor, MatMulIsRecordedUnsupported) {
  T3 t;
  Graph g;
  auto* a = g.tensor("a", onnc::Value::kInt8, {1, 4, 8});
  auto* b = g.weight("b", onnc::Value::kInt8, {8, 4});
  auto* mm = g.op<onnc::MatMul>({a, b}, {g.tensor("c", onnc::Value::kInt8, {1, 4, 4})});
  mm->accept(t.query);
  mm->accept(t.emit);
  ASSERT_EQ(1u, t.ctx->supportMap.count(mm));
  EXPECT_FALSE(t.ctx->supportMap.at(mm));
  EXPECT_EQ(0u, t.ctx->operatorMap.count(mm));
}

// A visit that accepts its shapes leaves no verdict in the query pass, while one that cannot
// handle them ends in a fatal message.
TEST(T3Visitor, RefusingVisitsStopInTheQueryPassAndOtherwiseLeaveTheCpu) {
  T3 t;
  Graph g;
  auto* x5 = g.tensor("x5", onnc::Value::kInt8, {1, 2, 3, 4, 5});
  auto* x4 = g.tensor("x4", onnc::Value::kInt8, {1, 3, 4, 5});
  auto* r4 = g.op<onnc::ReduceMean>({x4}, {g.tensor("r4", onnc::Value::kInt8, {1})});
  auto* r5 = g.op<onnc::ReduceSum>({x5}, {g.tensor("r5", onnc::Value::kInt8, {1})});
  r4->accept(t.query);
  EXPECT_EQ(0u, t.ctx->supportMap.count(r4));
  expectFatal([&] { r5->accept(t.query); }, "Meet unsupported dims in reducesum, dims: 5");

  // x4 has 60 elements and a last dimension of 5. An operand of 5 values and one of a single value
  // are accepted; the 3 per-channel values are neither, so the third comparison is fatal.
  auto* last = g.tensor("last", onnc::Value::kInt8, {5});
  auto* chan = g.tensor("chan", onnc::Value::kInt8, {1, 3, 1, 1});
  auto* one = g.tensor("one", onnc::Value::kInt8, {1});
  auto* ok1 = g.op<onnc::Greater>({x4, last}, {g.tensor("g1", onnc::Value::kBoolean, {1})});
  auto* ok2 = g.op<onnc::Less>({x4, one}, {g.tensor("g2", onnc::Value::kBoolean, {1})});
  auto* bad = g.op<onnc::LessOrEqual>({x4, chan}, {g.tensor("g3", onnc::Value::kBoolean, {1})});
  ok1->accept(t.query);
  ok2->accept(t.query);
  expectFatal([&] { bad->accept(t.query); }, "LessOrEqual: unsupport input elems: 60 vs 3");
  EXPECT_TRUE(t.ctx->supportMap.empty());
}

TEST(T3Visitor, InputAlignmentOnlyInTheEmitPass) {
  T3 t;
  Graph g;
  auto* x = g.input("img", onnc::Value::kInt8, {1, 3, 8, 10});
  // The cast relies on the tensor being made by input(), whose defining operator is an
  // InputOperator.
  auto* in = static_cast<onnc::InputOperator*>(x->getDefine());
  const int before = x->layoutCountB;
  in->accept(t.query);
  EXPECT_EQ(before, x->layoutCountB);
  in->accept(t.emit);
  EXPECT_EQ(16, x->layoutCountB);
}

// The results fit 65536 / n in float16: n = 4 gives 16384 = 0x7400, while n = 1 passes the largest
// finite value 65504 and becomes infinity, 0x7C00.
TEST(T3Support, ScaledReciprocalAndEvenSplit) {
  EXPECT_EQ(0x7C00u, t3::reciprocalHalfScaled(1));
  EXPECT_EQ(0x7400u, t3::reciprocalHalfScaled(4));
  // The remainder goes to the last parts, one each. Division rounds down for negatives too: -6 in
  // 4 parts has a base of -2 and a remainder of 2, so the last two are -1.
  EXPECT_EQ((std::vector<int32_t>{2, 2, 3, 3}), t3::splitEvenly(10, 4));
  EXPECT_EQ((std::vector<int32_t>{2, 2, 2, 2}), t3::splitEvenly(8, 4));
  EXPECT_EQ((std::vector<int32_t>{-2, -2, -1, -1}), t3::splitEvenly(-6, 4));
  EXPECT_TRUE(t3::splitEvenly(5, 0).empty());
}

TEST(T3Support, Nc1hwc2Geometry) {
  EXPECT_EQ(1, t3::surfaceStride(1, 1));
  // Strides round up to a multiple of 4, so 5 becomes 8, but a single pixel keeps a stride of 1.
  EXPECT_EQ(8, t3::surfaceStride(1, 5));
  EXPECT_EQ(12, t3::surfaceStride(3, 4));
  // int8 [1, 20, 3, 3]: surface stride 12; (n 0, c 16, h 1, w 2) is in the
  // second surface, pixel 5.
  EXPECT_EQ(16 * 12 + 16 * 5, t3::nc1hwc2Offset(1, 20, 3, 3, 0, 16, 1, 2));
  // 20 int8 channels take two surfaces, so one batch spans 2 x 16 x 12 bytes.
  EXPECT_EQ(32 * 12, t3::nc1hwc2Offset(1, 20, 3, 3, 1, 0, 0, 0));
  auto ctx = contextOf("CORVU T3");
  onnc::Tensor h("h", onnc::Value::kFloat16);
  EXPECT_EQ(8, t3::channelUnit(*ctx, h));
}
