//===- VisitorTest.cpp - Visitor family, fused operators, V2 frame --------===//
#include "EmitTesting.h"

#include <qelv/BackendServices.h>
#include <qelv/QELVOperator.h>
#include <qelv/emit/FusedOperators.h>
#include <qelv/emit/QELVRegisterEmitVisitor.h>
#include <qelv/emit/v2/QELVRegisterEmitVisitorV2.h>
#include <qelv/emit/v2/V2Emitters.h>

#include <sstream>

using namespace qelv;
using namespace qelv::testing;

namespace {

std::string typeName(const onnc::ComputeOperator& pOp) {
  onnc::StringRef n = pOp.getTypeName();
  return std::string(n.data(), n.size());
}

/// Counts the fused visits it receives.
struct Counter : public QELVComputeVisitor {
  using QELVComputeVisitor::visit;
  void visit(const ConvActivation&) override { ++constConv; }
  void visit(ConvActivation&) override { ++mutableConv; }
  void visit(const TransposeReshape&) override { ++other; }
  int constConv = 0, mutableConv = 0, other = 0;
};

/// A visitor of another family.
struct Stranger : public onnc::ComputeVisitor {
  using onnc::ComputeVisitor::visit;
  const char* getName() const override { return "stranger"; }
};

} // namespace

TEST(FusedOperators, NamesCopiesAndPrinting) {
  Graph g;
  onnc::Conv conv;
  conv.group = int64_t(2);
  onnc::Relu relu;
  std::string empty;
  ConvActivation fused(conv, relu, empty);
  EXPECT_EQ("ConvRelu", typeName(fused));
  EXPECT_TRUE(ConvActivation::isKind(&fused));
  EXPECT_FALSE(ArithActivation::isKind(&fused));
  EXPECT_EQ(0u, fused.getNumOfInputs());
  EXPECT_EQ(0u, fused.getNumOfOutputs());
  EXPECT_EQ(nullptr, fused.secondActivation);
  EXPECT_TRUE(onnc::Relu::isKind(fused.activation));
  EXPECT_EQ(2, fused.conv.group.value());
  std::ostringstream a, b;
  fused.printAttributes(a);
  conv.printAttributes(b);
  relu.printAttributes(b);
  EXPECT_EQ(b.str(), a.str());
  // The backend sees through the fused operator.
  EXPECT_EQ(&fused.conv, backendServices().fusedConv(fused));
  EXPECT_EQ(fused.activation, backendServices().fusedActivation(fused));

  std::string name = "MyFused";
  ConvActivation named(conv, relu, name);
  EXPECT_EQ("MyFused", typeName(named));
  EXPECT_TRUE(name.empty());

  onnc::Add add;
  std::string e2;
  ConvActivation convAdd(conv, add, e2);
  EXPECT_EQ("ConvAdd", typeName(convAdd));
  convAdd.setActivation(relu);
  EXPECT_EQ("ConvAddRelu", typeName(convAdd));
  EXPECT_TRUE(onnc::Relu::isKind(convAdd.secondActivation));
  onnc::Elu elu;
  std::string e3;
  ConvActivation convElu(conv, elu, e3); // Elu is a first activation
  EXPECT_EQ("ConvElu", typeName(convElu));
  expectFatal([&] { convAdd.setActivation(elu); }, "Meet unsupported activation:Elu");
}

TEST(FusedOperators, RefusedComponents) {
  onnc::ConvTranspose ct;
  onnc::Elu elu;
  onnc::Mul mul;
  onnc::Sub sub;
  onnc::Clip clip;
  onnc::Relu relu;
  std::string n;
  expectFatal([&] { ConvTransposeActivation f(ct, elu, n); }, "Meet unsupported activation:Elu");
  expectFatal([&] { ConvTransposeActivation f(ct, mul, n); }, "Meet unsupported activation:Mul");
  expectFatal([&] { ArithActivation f(sub, relu, n); },
              "ArithActivation fuse meet unsupported elemetwise:Sub");
  expectFatal([&] { ArithActivation f(mul, clip, n); },
              "ArithActivation fuse meet unsupported activation:Clip");
  ArithActivation ok(mul, relu, n);
  EXPECT_EQ("MulRelu", typeName(ok));
  EXPECT_TRUE(onnc::Mul::isKind(ok.arith));
}

TEST(FusedOperators, VisitOnlyTheFamily) {
  onnc::Conv conv;
  onnc::Relu relu;
  onnc::Transpose tp;
  onnc::Reshape rs;
  std::string n;
  ConvActivation fused(conv, relu, n);
  TransposeReshape tr(tp, rs, n);
  EXPECT_EQ("TransposeReshape", typeName(tr));
  Counter c;
  static_cast<const onnc::ComputeOperator&>(fused).accept(c);
  fused.accept(c);
  tr.accept(c); // the non-const slot of TransposeReshape does nothing
  EXPECT_EQ(1, c.constConv);
  EXPECT_EQ(1, c.mutableConv);
  EXPECT_EQ(0, c.other);
  static_cast<const onnc::ComputeOperator&>(tr).accept(c);
  EXPECT_EQ(1, c.other);
  Stranger s;
  fused.accept(s); // no crash, nothing visited
}

TEST(RegisterEmitVisitor, FactoryAndInputAlignment) {
  auto ctx = contextOf("CORVU v2");
  std::unique_ptr<QELVRegisterEmitVisitor> v = createRegisterEmitVisitor(*ctx, false);
  EXPECT_NE(nullptr, dynamic_cast<v2::QELVRegisterEmitVisitorV2*>(v.get()));
  // The backend gets the same visitor through its service table.
  std::unique_ptr<onnc::ComputeVisitor> viaService(
      backendServices().createEmitVisitor[emitterSlot(TargetGeneration::V2)](*ctx, false));
  EXPECT_NE(nullptr, dynamic_cast<v2::QELVRegisterEmitVisitorV2*>(viaService.get()));
  ctx->target_type = 0x46495246;
  expectFatal([&] { createRegisterEmitVisitor(*ctx, false); }, "Meet unsupported target");
  ctx->target_type = 0x46495245;

  Graph g;
  struct Case {
    onnc::Value::Type kind;
    onnc::Tensor::Dimensions dims;
    int result;
    int align; ///< stored width alignment (1: untouched)
  } cases[] = {
      {onnc::Value::kInt8, {1, 3, 224, 300}, 0, 16},
      {onnc::Value::kInt8, {1, 3, 224, 256}, -1, 16},
      {onnc::Value::kUint8, {1, 1, 8, 9}, 0, 16},
      {onnc::Value::kInt8, {1, 3, 224}, -1, 1},
      {onnc::Value::kFloat16, {1, 8, 4, 5}, -1, 1},
      {onnc::Value::kFloat, {1, 3, 4, 5}, -1, 4},
      {onnc::Value::kInt8, {1, 2, 4, 5}, -1, 1},
  };
  int i = 0;
  for (const Case& c : cases) {
    onnc::Tensor* t = g.input("in" + std::to_string(i++), c.kind, c.dims);
    auto* in = static_cast<const onnc::InputOperator*>(
        static_cast<const onnc::ComputeOperator*>(t->getDefine()));
    EXPECT_EQ(c.result, v->visitInputOperator(*in)) << t->getName();
    EXPECT_EQ(c.align, t->layoutCountB) << t->getName();
    EXPECT_EQ(c.align, t->data->widthAlign) << t->getName();
  }
}

TEST(V2Visitor, RefusedOperatorsRecordNothing) {
  auto ctx = contextOf("CORVU v2");
  v2::QELVRegisterEmitVisitorV2 v(*ctx, false);
  Graph g;
  auto* x4 = g.input("x4", onnc::Value::kFloat16, {1, 3, 4, 4});
  auto* x5 = g.input("x5", onnc::Value::kFloat16, {1, 3, 4, 4, 2});
  auto* y = g.tensor("y", onnc::Value::kFloat16, {1});
  auto* mean4 = g.op<onnc::ReduceMean>({x4}, {});
  mean4->accept(v);
  auto* mean5 = g.op<onnc::ReduceMean>({x5}, {});
  expectFatal([&] { mean5->accept(v); }, "Meet unsupported dims in reducemean, dims: 5");
  auto* row = g.input("row", onnc::Value::kFloat16, {1, 1, 1, 4});
  auto* vec = g.input("vec", onnc::Value::kFloat16, {3});
  auto* one = g.input("one", onnc::Value::kFloat16, {1});
  g.op<onnc::Greater>({x4, row}, {})->accept(v);
  g.op<onnc::Less>({x5, one}, {})->accept(v);
  auto* bad = g.op<onnc::Greater>({x4, vec}, {});
  expectFatal([&] { bad->accept(v); }, "Greater: unsupport input elems: 48 vs 3");
  auto* roi = g.op<onnc::RoiAlign>({x4, y, y}, {});
  roi->mode = std::string("max");
  expectFatal([&] { roi->accept(v); }, "Meet unsupported mode in RoiAlign, mode: max");
  auto* b1 = g.input("b1", onnc::Value::kFloat16, {1, 4});
  auto* b2 = g.input("b2", onnc::Value::kFloat16, {2, 4});
  g.op<onnc::cxProposal>({b1, b1, b1}, {})->accept(v);
  auto* prop = g.op<onnc::cxProposal>({b1, b2, b1}, {});
  expectFatal([&] { prop->accept(v); }, "Meet unsupported input batch in cxProposal, batch: 1, 2");
  // Query mode checks nothing.
  v2::QELVRegisterEmitVisitorV2 q(*ctx, true);
  mean5->accept(q);
  EXPECT_TRUE(ctx->operatorMap.empty());
}

TEST(V2Visitor, DivSupport) {
  Graph g;
  auto* f32 = g.input("f32", onnc::Value::kFloat, {1, 8, 4, 4});
  auto* a = g.input("a", onnc::Value::kFloat16, {1, 8, 4, 4});
  auto* c = g.weight("c", onnc::Value::kFloat16, {8});
  auto* v4 = g.input("v4", onnc::Value::kFloat16, {4});
  auto* p = g.input("p", onnc::Value::kFloat16, {1, 8, 2, 2});
  auto* q = g.input("q", onnc::Value::kFloat16, {2, 1});
  EXPECT_FALSE(v2::isDivSupported(*g.op<onnc::Div>({f32, c}, {})));
  EXPECT_TRUE(v2::isDivSupported(*g.op<onnc::Div>({a, c}, {})));
  EXPECT_TRUE(v2::isDivSupported(*g.op<onnc::Div>({c, a}, {})));
  EXPECT_FALSE(v2::isDivSupported(*g.op<onnc::Div>({v4, p}, {})));
  EXPECT_TRUE(v2::isDivSupported(*g.op<onnc::Div>({v4, q}, {})));
  EXPECT_TRUE(v2::isDivSupported(*g.op<onnc::Div>({a, p}, {})));
}
