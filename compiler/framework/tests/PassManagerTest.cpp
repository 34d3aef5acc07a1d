//===- PassManagerTest.cpp - Passes, registry, manager, operator count ----===//
#include "FakeModule.h"

#include <onnc/Analysis/CountOperatorsPass.h>
#include <onnc/Analysis/Statistics.h>
#include <onnc/Core/PassManager.h>
#include <onnc/Core/PassRegistry.h>
#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Support/IOStream.h>
#include <onnc/Support/ManagedStatic.h>
#include <qelv/Logging.h>

#include <onnc/Testing/CapturedDiagnostics.h>

#include <qelv/testing/Captured.h>

#include <gtest/gtest.h>

#include <algorithm>

using namespace onnc;

namespace {

std::vector<std::string> g_Log;

/// A pass class per letter; results are returned in turn (the last repeats).
template <char Name>
class TP : public CustomPass<TP<Name>> {
public:
  explicit TP(std::vector<unsigned> pResults = {}, std::vector<PassID> pReqs = {})
      : results(std::move(pResults)), reqs(std::move(pReqs)) {}
  StringRef getPassName() const override { return m_Name; }
  void getRequiredPasses(std::vector<PassID>& pIDs) const override {
    for (PassID id : reqs)
      addRequiredPassID(pIDs, id);
  }
  Pass::ReturnType runOnModule(Module&) override {
    g_Log.push_back(m_Name);
    unsigned r = results.empty() ? 0 : results[std::min(runs, results.size() - 1)];
    ++runs;
    return r;
  }
  std::vector<unsigned> results;
  std::vector<PassID> reqs;
  size_t runs = 0;

private:
  const char m_Name[2] = {Name, '\0'};
};

typedef TP<'A'> A;
typedef TP<'B'> B;
typedef TP<'C'> C;
typedef TP<'P'> P;

template <typename T>
Pass* make() {
  return new T();
}

std::string joined() {
  std::string s;
  for (const std::string& e : g_Log)
    s += e;
  return s;
}

class PassManagerTest : public onnc::CapturedDiagnosticsTest {
protected:
  void SetUp() override {
    CapturedDiagnosticsTest::SetUp();
    g_Log.clear();
  }

  std::string queueLine(PassManager& pPM) {
    std::string out;
    BasicOStrStream os(out);
    pPM.printState(os);
    return out;
  }

  Module m_Module;
};

} // anonymous namespace

TEST_F(PassManagerTest, EmptyManager) {
  PassManager pm;
  EXPECT_EQ("Execution queue: empty.\n", queueLine(pm));
  EXPECT_TRUE(pm.run(m_Module));
  EXPECT_EQ(1u, m_Module.changeStamp);
  EXPECT_EQ(0u, pm.size());
}

TEST_F(PassManagerTest, MissingRequirementsComeFromTheRegistry) {
  PassRegistry registry;
  registry.registerPass(new PassRegistry::Entry("A", A::id(), &make<A>));
  registry.registerPass(new PassRegistry::Entry("B", B::id(), &make<B>));
  PassManager pm(registry);
  P* p = new P({}, {A::id(), B::id()});
  pm.add(p);
  // Of two requirements the one listed last comes first.
  EXPECT_EQ("Execution queue: Start -> B -> A -> P\n", queueLine(pm));
  EXPECT_EQ(3u, pm.size());
  ASSERT_NE(nullptr, p->getResolver());
  EXPECT_EQ(pm.findLatest(A::id()), p->getResolver()->find(A::id()));
  EXPECT_EQ(pm.findLatest(B::id()), p->getResolver()->get<B>());
  EXPECT_EQ(nullptr, p->getResolver()->find(C::id()));
  // A class that requires nothing has one in-arc, from the start node.
  PassManager::DepNode* a = pm.findNode(A::id());
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(pm.getStartNode(), a->first_in->source);
  EXPECT_EQ(a->first_in, a->last_in);

  EXPECT_TRUE(pm.run(m_Module));
  EXPECT_EQ("BAP", joined());
  EXPECT_EQ("Execution queue: empty.\n", queueLine(pm));
}

TEST_F(PassManagerTest, AddedRequirementIsNotCreatedAgain) {
  PassRegistry registry; // empty: nothing may be created
  PassManager pm(registry);
  A* a = new A();
  pm.add(a).add(new P({}, {A::id()}));
  EXPECT_EQ(2u, pm.size());
  EXPECT_EQ(a, pm.findLatest(P::id())->getResolver()->find(A::id()));
  EXPECT_TRUE(pm.run(m_Module));
  // A ran once: its second place in the queue (before P) is skipped.
  EXPECT_EQ("AP", joined());
  EXPECT_TRUE(diagnostic::noErrorReported());
}

TEST_F(PassManagerTest, SameInstanceTwiceAndTwoInstances) {
  PassManager pm;
  A* a = new A();
  pm.add(a).add(a);
  EXPECT_EQ(1u, pm.size());
  EXPECT_EQ("Execution queue: Start -> A -> A\n", queueLine(pm));
  EXPECT_TRUE(pm.run(m_Module));
  EXPECT_EQ("A", joined()); // the second occurrence is still valid

  g_Log.clear();
  PassManager pm2;
  A* again = new A();
  pm2.add(again).add(new C({1})).add(again);
  EXPECT_TRUE(pm2.run(m_Module));
  EXPECT_EQ("ACA", joined()); // the module changed after its first run

  g_Log.clear();
  PassManager pm3;
  pm3.add(new B()).add(new B());
  EXPECT_EQ(2u, pm3.size());
  EXPECT_TRUE(pm3.run(m_Module));
  EXPECT_EQ("BB", joined());
}

TEST_F(PassManagerTest, Retries) {
  // 2 with up-to-date requirements: removed at its next turn.
  PassManager pm;
  pm.add(new A()).add(new P({2, 0}, {A::id()}));
  EXPECT_TRUE(pm.run(m_Module));
  EXPECT_EQ("AP", joined());

  // 3: the requirement runs again, then the pass.
  g_Log.clear();
  PassManager pm2;
  pm2.add(new A()).add(new P({3, 0}, {A::id()}));
  EXPECT_TRUE(pm2.run(m_Module));
  EXPECT_EQ("APAP", joined());

  // A pass without requirements that returns 3 is removed at its next turn.
  g_Log.clear();
  PassManager pm3;
  pm3.add(new C({3}));
  EXPECT_TRUE(pm3.run(m_Module));
  EXPECT_EQ("C", joined());
}

TEST_F(PassManagerTest, EndlessRetryEndsWithADiagnostic) {
  PassManager pm;
  pm.setRetryLimit(5);
  pm.add(new A()).add(new P({3}, {A::id()}));
  EXPECT_FALSE(pm.run(m_Module));
  EXPECT_NE(std::string::npos,
            m_Diag.find("Error: pass P asked for a retry 6 times in one run; the pass manager gives up"))
      << m_Diag;
  EXPECT_EQ(std::count(g_Log.begin(), g_Log.end(), "P"), 6);
}

TEST_F(PassManagerTest, RequirementCycleEndsWithADiagnostic) {
  PassRegistry registry;
  registry.registerPass(new PassRegistry::Entry("B", B::id(), []() -> Pass* {
    return new B({}, {A::id()});
  }));
  PassManager pm(registry);
  pm.add(new A({}, {B::id()}));
  EXPECT_TRUE(pm.hasRequirementCycle());
  EXPECT_NE(std::string::npos, m_Diag.find("Error: the passes required by A form a cycle"))
      << m_Diag;
  EXPECT_FALSE(pm.run(m_Module));
  EXPECT_TRUE(g_Log.empty());
}

TEST_F(PassManagerTest, FailureStopsTheRun) {
  PassManager pm;
  P* failing = new P({5});
  pm.add(new A()).add(failing).add(new C());
  std::string err = qelv::testing::stderrOf([&] { EXPECT_FALSE(pm.run(m_Module)); });
  EXPECT_NE(std::string::npos, err.find("E QELV: [")) << err;
  EXPECT_NE(std::string::npos, err.find("] failed to run pass: P\n")) << err;
  EXPECT_EQ("AP", joined());
  EXPECT_EQ(1u, m_Module.changeStamp); // flag 1 came with the failure
  EXPECT_EQ(failing, pm.getState().queue.front());
  EXPECT_FALSE(pm.hasExecuted(P::id()));
  EXPECT_TRUE(pm.hasExecuted(A::id()));
}

namespace {

/// Reports what it is given at the given log level and returns "no change".
class Reporting : public CustomPass<Reporting> {
public:
  explicit Reporting(int pLevel) : level(pLevel) {}
  StringRef getPassName() const override { return "Reporting"; }
  Pass::ReturnType runOnModule(Module&) override {
    g_Log.push_back("R");
    qelv::Logging(level).printf("the graph cannot be ordered");
    return kModuleNoChanged;
  }
  int level;
};

} // anonymous namespace

TEST_F(PassManagerTest, APassThatReportsAnErrorFailsTheRun) {
  // Its own status says nothing changed; the error it logged decides.
  PassManager pm;
  pm.setFailOnReportedErrors(true);
  pm.add(new A()).add(new Reporting(qelv::Logging::Error)).add(new C());
  clearReportedErrors();
  qelv::testing::stderrOf([&] { EXPECT_FALSE(pm.run(m_Module)); });
  EXPECT_EQ("AR", joined());
  EXPECT_EQ(reportedErrors(), (std::vector<std::string>{"the graph cannot be ordered",
                                                        "failed to run pass: Reporting"}));
  // A warning is no failure; nor is an error where the manager is not told
  // to fail on one.
  for (bool fail : {true, false}) {
    g_Log.clear();
    PassManager going;
    going.setFailOnReportedErrors(fail);
    going.add(new Reporting(fail ? qelv::Logging::Warning : qelv::Logging::Error)).add(new C());
    qelv::testing::stderrOf([&] { EXPECT_TRUE(going.run(m_Module)); });
    EXPECT_EQ("RC", joined());
  }
}

TEST_F(PassManagerTest, UnregisteredRequirement) {
  PassRegistry registry;
  PassManager pm(registry);
  pm.add(new P({}, {A::id(), B::id()}));
  EXPECT_EQ("Error: Pass nullptr is not registered in global registry\n", m_Diag);
  EXPECT_EQ("Execution queue: Start -> P\n", queueLine(pm));
  EXPECT_TRUE(pm.run(m_Module)); // needRun copes with the missing class
  EXPECT_EQ("P", joined());
}

TEST_F(PassManagerTest, RegistryAndEntries) {
  PassRegistry* registry = getPassRegistry();
  EXPECT_TRUE(registry->isEmpty());
  auto* first = new PassRegistry::Entry("A", A::id(), &make<A>);
  registry->registerPass(first);
  registry->registerPass(new PassRegistry::Entry("A2", A::id(), &make<A>));
  EXPECT_EQ("Error: Pass A2 registered multiple times!\n", m_Diag);
  EXPECT_EQ(first, registry->getPassInfo(A::id()));
  EXPECT_EQ(nullptr, registry->getPassInfo(B::id()));
  EXPECT_EQ(1u, registry->size());

  static int targetCalls = 0;
  PassRegistry::Entry both("B", B::id(), &make<B>, [](TargetBackend* pBackend) -> Pass* {
    ++targetCalls;
    EXPECT_EQ(nullptr, pBackend);
    return new B();
  });
  std::unique_ptr<Pass> created(both.createPass(nullptr));
  EXPECT_EQ(1, targetCalls);
  EXPECT_EQ(B::id(), created->getPassID());

  // The registry is a managed static: the reset between compilations empties it.
  shutdownManagedStatics();
  EXPECT_TRUE(getPassRegistry()->isEmpty());
}

namespace {
class Unnamed : public ModulePass {
public:
  PassID getPassID() const override { return &s_ID; }
  ReturnType runOnModule(Module&) override { return 0; }
  static char s_ID;
};
char Unnamed::s_ID = 0;

class Tiling : public CustomPass<Tiling> {};

class PerGraph : public CustomPass<PerGraph> {
public:
  std::vector<unsigned> results;
  std::vector<std::string> visited;
  ReturnType runOnComputeGraph(ComputeGraph& pCG) override {
    visited.push_back(pCG.name);
    return results[visited.size() - 1];
  }
};

class Building : public CustomPass<Building, GraphBuildingPass> {
public:
  std::vector<unsigned> results;
  std::vector<std::string> visited;
  ReturnType runOnGraph(::onnx::Graph& pGraph, ComputeGraph& pCG) override {
    visited.push_back(pGraph.name + "/" + pCG.name);
    return results[visited.size() - 1];
  }
};
} // anonymous namespace

TEST_F(PassManagerTest, PassNamesAndDefaults) {
  Unnamed raw;
  EXPECT_EQ("unamed pass", raw.getPassName().str());
  EXPECT_EQ("Error: Pass::getPassName not implemented for pass!\n", m_Diag);
  m_Diag.clear();
  std::string out;
  BasicOStrStream os(out);
  raw.print(os, nullptr);
  EXPECT_EQ("", out);
  EXPECT_NE(std::string::npos, m_Diag.find("Pass::print not implemented for pass: 'unamed pass'!"));

  Tiling t;
  EXPECT_EQ(typeid(Tiling).name(), t.getPassName().str());
  EXPECT_EQ(0u, t.run(m_Module)); // neither run hook overridden
  t.setStatus(1);
  EXPECT_EQ(Pass::kPassFailure, t.run(m_Module));
}

TEST_F(PassManagerTest, PerGraphDriver) {
  m_Module.addComputeGraph("g1");
  m_Module.addComputeGraph("g2");
  m_Module.addComputeGraph("g3");
  PerGraph pass;
  pass.results = {1, 2, 0};
  EXPECT_EQ(3u, pass.run(m_Module));
  EXPECT_EQ((std::vector<std::string>{"g1", "g2"}), pass.visited);
  // A result that is not 0 sweeps the unused values once, also after an
  // early stop; an unchanged module is not swept.
  EXPECT_EQ(1u, m_Module.unusedValueSweeps);
  struct Case {
    std::vector<unsigned> results;
    unsigned expect;
    unsigned sweeps;
  } cases[] = {{{0, 0, 0}, 0, 0}, {{0, 1, 0}, 1, 1}, {{4, 0, 0}, 4, 1}, {{0, 0, 2}, 2, 1}};
  for (const Case& c : cases) {
    Module m;
    m.addComputeGraph("g1");
    m.addComputeGraph("g2");
    m.addComputeGraph("g3");
    PerGraph p;
    p.results = c.results;
    EXPECT_EQ(c.expect, p.run(m));
    EXPECT_EQ(c.sweeps, m.unusedValueSweeps) << c.expect;
  }

  Module empty;
  EXPECT_EQ(0u, PerGraph().run(empty));
  EXPECT_EQ(0u, empty.unusedValueSweeps);
}

TEST_F(PassManagerTest, GraphBuildingDriver) {
  Building pass;
  pass.results = {1, 1};
  m_Module.book("main");
  m_Module.book("other");
  m_Module.addComputeGraph("main");
  EXPECT_EQ(Pass::kPassFailure, pass.run(m_Module)); // "other" has no compute graph
  EXPECT_EQ((std::vector<std::string>{"main/main"}), pass.visited);

  m_Module.addComputeGraph("other");
  Building second;
  second.results = {1, 4};
  EXPECT_EQ(4u, second.run(m_Module)); // not 5

  Building third;
  third.results = {1, 0};
  EXPECT_EQ(1u, third.run(m_Module));
  EXPECT_EQ(0u, m_Module.unusedValueSweeps); // only the per-graph driver sweeps

  m_Module.liveONNXGraph = false;
  Building none;
  EXPECT_EQ(0u, none.run(m_Module));
  EXPECT_TRUE(none.visited.empty());
}

namespace qelvnames {
// A pass named by its type alone, in a namespace, as the compiler's passes are.
class MiniModelWriterPass : public onnc::CustomPass<MiniModelWriterPass> {
public:
  ReturnType runOnModule(onnc::Module&) override { return onnc::Pass::kPassFailure; }
};
} // namespace qelvnames

// A failing pass that has no name of its own is named in its source form,
// never as the compiler mangles its type.
TEST_F(PassManagerTest, AFailingPassIsNamedInWords) {
  PassManager pm;
  pm.add(new qelvnames::MiniModelWriterPass());
  std::string err = qelv::testing::stderrOf([&] { EXPECT_FALSE(pm.run(m_Module)); });
  EXPECT_NE(std::string::npos, err.find("] failed to run pass: MiniModelWriterPass\n")) << err;
  EXPECT_EQ(std::string::npos, err.find("N9qelvnames")) << err;
}
