//===- PassManager.h - Runs the passes of one compilation -----------------===//
//
//     onnc::PassManager pm;                 // uses getPassRegistry()
//     pm.add(new BookONNXGraphs()).add(new TensorSel(backend));
//     bool ok = pm.run(module);             // false: a pass failed
//
// Each added pass is queued behind its transitive requirements; a required
// class that nobody added is created from the registry. A run skips a pass
// whose last results are still valid, stops at the first failure ("failed to
// run pass: %s" at log level 0) and, when a pass asks for a retry, places its
// requirements in front of it again. A pass that keeps asking for a retry,
// and requirements that form a cycle, end the run with a diagnostic.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_CORE_PASSMANAGER_H
#define ONNC_CORE_PASSMANAGER_H

#include <onnc/ADT/Digraph.h>
#include <onnc/Core/Pass.h>
#include <onnc/Core/PassRegistry.h>

#include <deque>
#include <unordered_map>
#include <vector>

namespace onnc {

class TargetBackend;

class PassManager {
public:
  struct DepNode : public digraph::NodeBase {
    PassID passID = nullptr;
  };

  typedef Digraph<DepNode, digraph::ArcBase> DepGraph;

  struct State {
    std::deque<Pass*> queue;
    bool changed = false;
    bool ran = false;
    Pass* current = nullptr;
  };

  /// Retries of one pass within one run after which the run is given up.
  static const unsigned DefaultRetryLimit = 100;

  PassManager();
  explicit PassManager(PassRegistry& pRegistry);
  ~PassManager();

  PassManager(const PassManager&) = delete;
  PassManager& operator=(const PassManager&) = delete;

  /// The manager takes ownership of the pass.
  PassManager& add(Pass* pPass);
  PassManager& add(Pass* pPass, TargetBackend* pBackend);
  PassManager& add(Pass* pPass, State& pState);
  PassManager& add(Pass* pPass, TargetBackend* pBackend, State& pState);

  /// True when the queue was drained, false when a pass failed (it stays at
  /// the front of the queue).
  bool run(Module& pModule);
  bool run(Module& pModule, State& pState);

  /// One step; false only when the examined pass failed.
  bool step(Module& pModule);
  bool step(Module& pModule, State& pState);

  /// The reset at the start of a run.
  void initRunState(Module& pModule);

  /// "Execution queue: Start -> A -> B" (or "empty.") and a newline.
  void printState(const State& pState, BasicOStream& pOS) const;
  void printState(BasicOStream& pOS) const { printState(m_State, pOS); }
  void dumpState(const State& pState) const;
  void dumpState() const { dumpState(m_State); }

  DepNode* findNode(PassID pID) const;
  bool hasNode(PassID pID) const { return nullptr != findNode(pID); }
  bool hasExecuted(PassID pID) const;
  Pass* findExecuted(PassID pID) const;
  Pass* findLatest(PassID pID) const;
  Pass* lookup(PassID pID) const;
  unsigned size() const;

  PassRegistry* getRegistry() const { return m_Registry; }
  State& getState() { return m_State; }
  const DepGraph& getDependencyGraph() const { return m_Graph; }
  DepNode* getStartNode() const { return m_Start; }

  void setRetryLimit(unsigned pLimit) { m_RetryLimit = pLimit; }
  unsigned getRetryLimit() const { return m_RetryLimit; }

  /// With this set, a pass that reports an error (an error log record or
  /// diagnostic) fails the run, whatever status it returns. A build sets it:
  /// the module such a pass leaves is no model to hand out. Off by default,
  /// for runs whose passes report what they leave out and go on.
  void setFailOnReportedErrors(bool pFail) { m_FailOnReportedErrors = pFail; }

  /// Whether the requirements of the added passes form a cycle (reported
  /// once as a diagnostic; every later run fails).
  bool hasRequirementCycle() const { return m_HasCycle; }

private:
  void addPassInstance(Pass* pPass);
  DepNode* addNode(PassID pID);
  void addDependencies(PassID pID, TargetBackend* pBackend);
  void updateExecutionOrder(std::deque<Pass*>& pQueue);
  void enqueue(Pass* pPass, State& pState);
  bool needRun(Pass& pPass, Module& pModule);
  Pass::ReturnType doRun(Pass& pPass, Module& pModule);
  void setExecuted(Pass* pPass);

  PassRegistry* m_Registry;
  DepGraph m_Graph;
  std::unordered_map<PassID, DepNode*> m_NodeMap;
  std::unordered_map<PassID, Pass*> m_Executed;
  std::unordered_map<PassID, std::vector<Pass*>> m_Instances;
  State m_State;
  DepNode* m_Start;
  uint32_t m_RunCounter;
  unsigned m_RetryLimit;
  std::unordered_map<Pass*, unsigned> m_Retries;
  bool m_HasCycle;
  bool m_FailOnReportedErrors = false;
};

} // namespace onnc

#endif
