// The code emission pass drives a visitor over every compute graph.
#include <gtest/gtest.h>

#include <onnc/IR/CodeEmit.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Module.h>
#include <onnc/Support/FatalError.h>
#include <qelv/Logging.h>
#include <qelv/testing/Captured.h>

#include <string>
#include <vector>

using namespace onnc;

namespace {

struct Recorder : public CustomVisitor<Recorder> {
  using ComputeVisitor::visit;
  void visit(const Relu& pOp) override { seen.push_back("Relu"); }
  void visit(const Tanh& pOp) override { seen.push_back("Tanh"); }
  void visit(Tanh& pOp) override { seen.push_back("mutable Tanh"); }
  std::vector<std::string> seen;
};

TEST(CodeEmit, VisitsInNodeListOrder) {
  Module module;
  Recorder none;
  CodeEmit onEmpty(none);
  EXPECT_EQ(onEmpty.runOnModule(module), 0u);
  EXPECT_TRUE(none.seen.empty());

  ComputeGraph* g = module.createComputeGraph("g");
  EXPECT_EQ(onEmpty.runOnModule(module), 0u);
  g->addOperator<Tanh>();
  g->addOperator<Add>();
  g->addOperator<Relu>();
  Recorder first, second;
  CodeEmit a(first), b(second);
  EXPECT_EQ(a.getPassName().str(), "OpEmit");
  EXPECT_EQ(a.runOnModule(module), 0u);
  EXPECT_EQ(b.runOnModule(module), 0u);
  // The read-only accept: visit(Tanh&) is not reached.
  EXPECT_EQ(first.seen, (std::vector<std::string>{"Tanh", "Relu"}));
  EXPECT_EQ(second.seen, first.seen);
}

} // namespace

namespace {

/// Refuses Tanh as an emitter does: an error logged, or a fatal error thrown.
struct Refusing : public CustomVisitor<Refusing> {
  using ComputeVisitor::visit;
  explicit Refusing(bool pThrow) : fatal(pThrow) {}
  void visit(const Relu& pOp) override {}
  void visit(const Tanh& pOp) override {
    if (fatal)
      throw FatalError("emitTanh: lanes(9000) > limitations(8192)");
    QELV_LOG_E("emitTanh: lanes(%d) > limitations(%d)", 9000, 8192);
  }
  bool fatal;
};

} // namespace

TEST(CodeEmit, ARefusalInsideAVisitNamesTheLayerAndTheLimit) {
  for (const bool fatal : {false, true}) {
    SCOPED_TRACE(fatal ? "thrown" : "logged");
    Module module;
    ComputeGraph* g = module.createComputeGraph("g");
    g->addOperator<Relu>()->setInstanceName("before");
    g->addOperator<Tanh>()->setInstanceName("lm_head");
    clearReportedErrors();
    Refusing visitor(fatal);
    CodeEmit pass(visitor);
    if (fatal) {
      // The error the build ends with names the layer beside the emitter's words.
      const std::string thrown = qelv::testing::fatalMessageOf([&] { pass.runOnModule(module); });
      EXPECT_EQ(thrown, "the layer 'lm_head' (Tanh): emitTanh: lanes(9000) > limitations(8192)");
    } else {
      pass.runOnModule(module);
    }
    const std::vector<std::string> errors = reportedErrors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "the layer 'lm_head' (Tanh) cannot be compiled: emitTanh: "
                             "lanes(9000) > limitations(8192)");
    // The layer that emitted before it is not named.
    for (const std::string& e : errors)
      EXPECT_EQ(std::string::npos, e.find("'before'")) << e;
  }
}

namespace {

/// Refuses every layer it visits with an error of that layer's own, as the
/// emitters log a limit that the layer passes.
struct RefusingEach : public CustomVisitor<RefusingEach> {
  using ComputeVisitor::visit;
  void visit(const Relu& pOp) override {
    QELV_LOG_E("emitRelu: lanes(%d) > limitations(%d)", 9001, 8192);
  }
  void visit(const Tanh& pOp) override {
    QELV_LOG_E("emitTanh: lanes(%d) > limitations(%d)", 9002, 8192);
  }
};

} // namespace

TEST(CodeEmit, EachRefusedLayerIsNamedBesideItsOwnError) {
  // Two layers that each log an error in one run: the line of the second
  // names its own limit, not the first error of the run.
  Module module;
  ComputeGraph* g = module.createComputeGraph("g");
  g->addOperator<Relu>()->setInstanceName("first");
  g->addOperator<Tanh>()->setInstanceName("second");
  clearReportedErrors();
  RefusingEach visitor;
  CodeEmit pass(visitor);
  pass.runOnModule(module);
  const std::vector<std::string> errors = reportedErrors();
  const std::vector<std::string> expected = {
      "emitRelu: lanes(9001) > limitations(8192)",
      "the layer 'first' (Relu) cannot be compiled: emitRelu: lanes(9001) > limitations(8192)",
      "emitTanh: lanes(9002) > limitations(8192)",
      "the layer 'second' (Tanh) cannot be compiled: emitTanh: lanes(9002) > limitations(8192)"};
  EXPECT_EQ(errors, expected);
}
