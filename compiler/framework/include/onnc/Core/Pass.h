//===- Pass.h - The pass interface ----------------------------------------===//
//
// Every compiler pass derives from onnc::CustomPass over onnc::ModulePass or
// onnc::GraphBuildingPass:
//
//     class MyPass : public onnc::CustomPass<MyPass> {          // over ModulePass
//     public:
//       onnc::StringRef getPassName() const override { return "MyPass"; }
//       void getRequiredPasses(std::vector<onnc::PassID>& pIDs) const override {
//         onnc::addRequiredPassID(pIDs, OtherPass::id());
//       }
//       ReturnType runOnComputeGraph(onnc::ComputeGraph& pCG) override;   // per graph
//       // or: ReturnType runOnModule(onnc::Module& pModule) override;    // whole module
//     };
//
// A run returns flags combined with OR: kModuleChanged (1), kPassRetry (2:
// the pass manager runs the requirements again, then this pass), kPassFailure
// (4: the pass manager stops). A result with 2 or 4 set stops every driver.
// Reach a required pass from a run with getResolver()->find(OtherPass::id()).
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_CORE_PASS_H
#define ONNC_CORE_PASS_H

#include <onnc/ADT/StringRef.h>

#include <cstdint>
#include <functional>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace onnx {
struct Graph;
} // namespace onnx

namespace onnc {

class Module;
class ComputeGraph;
class BasicOStream;
class PassManager;
class Pass;

/// Identity of a pass class: the address of its one-byte static.
typedef const void* PassID;

/// The passes a pass required, resolved by the pass manager.
class PassResolver {
public:
  typedef std::pair<PassID, Pass*> Pair;

  explicit PassResolver(PassManager* pOwner = nullptr) : m_Owner(pOwner) {}

  /// The pass of the first pair with that id, or null.
  Pass* find(PassID pID) const;

  template <typename PassType>
  PassType* get() const {
    return static_cast<PassType*>(find(PassType::id()));
  }

  /// Appends the pair unless the first pair for that id has a pass.
  void add(PassID pID, Pass* pPass);

  const std::vector<Pair>& pairs() const { return m_Pairs; }
  PassManager* owner() const { return m_Owner; }

private:
  std::vector<Pair> m_Pairs;
  PassManager* m_Owner;
};

class Pass {
public:
  typedef unsigned ReturnType;
  enum : unsigned {
    kModuleNoChanged = 0,
    kModuleChanged = 1,
    kPassRetry = 2,
    kPassFailure = 4,
  };

  static bool IsRetry(ReturnType pR) { return 0 != (pR & kPassRetry); }
  static bool IsFailed(ReturnType pR) { return 0 != (pR & kPassFailure); }
  static bool IsChanged(ReturnType pR) { return 0 != (pR & kModuleChanged); }
  /// A result with the retry or the failure bit ends every loop.
  static bool IsStopping(ReturnType pR) { return 0 != (pR & (kPassRetry | kPassFailure)); }

  Pass() : m_Status(0), m_Resolver(nullptr), m_RunStamp(0), m_Module(nullptr) {}
  virtual ~Pass();

  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  virtual PassID getPassID() const = 0;
  /// Reports diagnostic 59 and answers "unamed pass" unless overridden.
  virtual StringRef getPassName() const;
  virtual ReturnType initialize(Module& pModule) { return kModuleNoChanged; }
  virtual ReturnType finalize(Module& pModule) { return kModuleNoChanged; }
  /// Discards what an earlier run computed.
  virtual void clear() {}
  /// Reports diagnostic 58 unless overridden.
  virtual void print(BasicOStream& pOS, const Module* pModule) const;
  /// Appends the ids of the pass classes that must have run before this one.
  virtual void getRequiredPasses(std::vector<PassID>& pIDs) const {}

  /// kPassFailure when the status word is set, else the pass's module run.
  ReturnType run(Module& pModule);

  /// print() on the standard error stream.
  void dump() const;

  PassResolver* getResolver() const { return m_Resolver; }
  void setResolver(PassResolver* pResolver);

  uint32_t getRunStamp() const { return m_RunStamp; }
  void setRunStamp(uint32_t pStamp) { m_RunStamp = pStamp; }
  Module* getModule() const { return m_Module; }
  void setModule(Module* pModule) { m_Module = pModule; }
  uint32_t getStatus() const { return m_Status; }
  void setStatus(uint32_t pStatus) { m_Status = pStatus; }

protected:
  /// The module run of the concrete pass family (ModulePass::runOnModule).
  virtual ReturnType doRunOnModule(Module& pModule) = 0;

private:
  uint32_t m_Status;
  PassResolver* m_Resolver;
  uint32_t m_RunStamp;
  Module* m_Module;
};

class ModulePass : public Pass {
public:
  virtual ReturnType runOnModule(Module& pModule) = 0;

protected:
  ReturnType doRunOnModule(Module& pModule) final { return runOnModule(pModule); }
};

/// A module pass that runs once per booked ONNX graph with the compute
/// graph of the same name.
class GraphBuildingPass : public ModulePass {
public:
  StringRef getPassName() const override { return "GraphBuilding"; }

  /// The graph-building driver: 0 without a live ONNX graph; kPassFailure
  /// when a booked graph has no compute graph of its name; a stopping result
  /// of one graph is returned alone.
  ReturnType runOnModule(Module& pModule) override;

  virtual ReturnType runOnGraph(::onnx::Graph& pGraph, ComputeGraph& pCG) = 0;
};

/// The per-graph driver: runs pVisit on every compute graph of the module in
/// table order, ORing the results and stopping before the next graph at a
/// stopping result. When the result is not 0 (also after an early stop), the
/// module's unused values are erased (modulehooks::eraseUnusedValues).
Pass::ReturnType runOnEveryComputeGraph(Module& pModule,
                                        const std::function<Pass::ReturnType(ComputeGraph&)>& pVisit);

namespace internal {
template <typename Base>
struct IsGraphBuilding {
  static const bool value = std::is_base_of<GraphBuildingPass, Base>::value;
};
} // namespace internal

/// The class template of every concrete pass P.
template <typename P, typename Base = ModulePass, typename = void>
class CustomPass : public Base {
public:
  typedef Pass::ReturnType ReturnType;

  static PassID id() { return &s_ID; }
  PassID getPassID() const override { return &s_ID; }
  /// The type-name string of P (for example "N4qelv14QELVTilingPassE").
  StringRef getPassName() const override { return typeid(P).name(); }

  /// Per-graph work; the per-graph driver calls it for every compute graph.
  /// Never called for a graph-building pass.
  virtual ReturnType runOnComputeGraph(ComputeGraph& pCG) { return Pass::kModuleNoChanged; }

  ReturnType runOnModule(Module& pModule) override {
    if constexpr (internal::IsGraphBuilding<Base>::value) {
      return Base::runOnModule(pModule);
    } else {
      return runOnEveryComputeGraph(
          pModule, [this](ComputeGraph& pCG) { return this->runOnComputeGraph(pCG); });
    }
  }

private:
  static char s_ID;
};

template <typename P, typename Base, typename E>
char CustomPass<P, Base, E>::s_ID = 0;

/// Appends pID to pIDs and returns pIDs (for chaining in getRequiredPasses).
std::vector<PassID>& addRequiredPassID(std::vector<PassID>& pIDs, PassID pID);

} // namespace onnc

#endif
