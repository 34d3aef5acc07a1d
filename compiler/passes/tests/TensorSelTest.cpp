//===- TensorSelTest.cpp - Lowering selection and the walk ----------------===//
#include <onnc/Transforms/TensorSel.h>

#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/IR/Module.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Support/IOStream.h>
#include <onnc/Support/ManagedStatic.h>

#include <onnc/Testing/CapturedDiagnostics.h>

#include <qelv/testing/Captured.h>

#include <gtest/gtest.h>

#include <memory>

using namespace onnc;

namespace {

/// A lowering with a fixed score that records whether it was asked to build.
class FixedLower : public Lower {
public:
  FixedLower(int pScore, int* pBuilt) : m_Score(pScore), m_Built(pBuilt) {}
  int matchScore(const ::onnx::Node&) const override { return m_Score; }
  ComputeOperator* lowerNode(ComputeGraph&, ::onnx::Node&) const override {
    ++*m_Built;
    return nullptr;
  }

private:
  int m_Score;
  int* m_Built;
};

class TensorSelTest : public onnc::CapturedDiagnosticsTest {
protected:
  void SetUp() override {
    CapturedDiagnosticsTest::SetUp();
    m_CG = m_Module.createComputeGraph("g");
  }

  ::onnx::Node* addNode(const char* pKind, const char* pName = nullptr) {
    ::onnx::Node* n = m_Graph.create(::onnx::Symbol(pKind), 1);
    ::onnx::Value* in = m_Graph.addInput();
    in->setUniqueName(std::string("in_") + pKind);
    in->setElemType(1);
    n->addInput(in);
    n->output()->setUniqueName(std::string("out_") + pKind);
    n->output()->setElemType(1);
    if (pName)
      n->setName(pName);
    m_Graph.appendNode(n);
    return n;
  }

  ::onnx::Graph m_Graph;
  Module m_Module;
  ComputeGraph* m_CG = nullptr;
};

} // namespace

TEST_F(TensorSelTest, HighestScoreFirstRegisteredWins) {
  int low = 0, first = 0, second = 0;
  LowerRegistry registry;
  EXPECT_EQ(nullptr, registry.lookup(*addNode("Relu")));
  registry.add(new FixedLower(3, &low));
  registry.add(new FixedLower(10, &first));
  registry.add(new FixedLower(10, &second));
  const Lower* best = registry.lookup(**m_Graph.nodes().begin());
  ASSERT_NE(nullptr, best);
  const_cast<Lower*>(best)->lowerNode(*m_CG, **m_Graph.nodes().begin());
  EXPECT_EQ(1, first);
  EXPECT_EQ(0, second + low);

  LowerRegistry zeros;
  zeros.add(new FixedLower(0, &low));
  zeros.add(new FixedLower(-1, &low));
  EXPECT_EQ(nullptr, zeros.lookup(**m_Graph.nodes().begin()));
}

TEST_F(TensorSelTest, EmptyGraphAndNoLowerings) {
  TensorSel sel;
  EXPECT_EQ("TensorSel", sel.getPassName().str());
  EXPECT_EQ(Pass::kModuleChanged, sel.runOnGraph(m_Graph, *m_CG));
  EXPECT_EQ(0u, m_CG->getNumOfOperators());

  addNode("Relu");
  try {
    sel.runOnGraph(m_Graph, *m_CG);
    FAIL() << "a node without lowering ends the compilation";
  } catch (const FatalError& e) {
    EXPECT_EQ("Meet unsupported operator: Relu(name=\"\").", e.message());
  }
  m_Stream->flush();
  EXPECT_NE(std::string::npos, m_Diag.find("Fatal: Meet unsupported operator: Relu(name=\"\")."));
}

TEST_F(TensorSelTest, RefusedNodesDoNotStopTheWalk) {
  TensorSel sel;
  addStandardLowers(sel.getLowerRegistry());
  EXPECT_EQ(86u, sel.getLowerRegistry().size());
  addNode("Concat", "cat");  // refused: no axis
  addNode("Relu", "r");
  const std::string err = qelv::testing::stderrOf([&] {
    EXPECT_EQ(Pass::kModuleChanged, sel.runOnGraph(m_Graph, *m_CG));
  });
  EXPECT_NE(std::string::npos, err.find("Failed to lowering: cat, node type = Concat\n"));
  ASSERT_EQ(1u, m_CG->getNumOfOperators());
  EXPECT_EQ("Relu:r", m_CG->head()->getInstanceName());
}

TEST_F(TensorSelTest, ABackendFillsTheRegistry) {
  static int calls = 0;
  setBackendLowerRegistration([](TargetBackend&, LowerRegistry& pRegistry) {
    ++calls;
    addStandardLowers(pRegistry);
  });
  TargetBackend* backend = reinterpret_cast<TargetBackend*>(&calls);  // never dereferenced here
  TensorSel withBackend(backend);
  TensorSel without;
  setBackendLowerRegistration(nullptr);
  EXPECT_EQ(1, calls);
  EXPECT_EQ(86u, withBackend.getLowerRegistry().size());
  EXPECT_TRUE(without.getLowerRegistry().empty());
}
