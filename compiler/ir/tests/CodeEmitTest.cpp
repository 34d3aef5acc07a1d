// The code emission pass drives a visitor over every compute graph.
#include <gtest/gtest.h>

#include <onnc/IR/CodeEmit.h>
#include <onnc/IR/Compute/Operators.h>
#include <onnc/IR/Module.h>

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
