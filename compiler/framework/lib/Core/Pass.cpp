//===- Pass.cpp -----------------------------------------------------------===//
#include <onnc/Core/ModuleHooks.h>
#include <onnc/Core/Pass.h>
#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/Support/IOStream.h>

using namespace onnc;

// Supplies what passes have in common: a resolver from pass id to pass, a run() that fails at once
// when the status is nonzero, and walks over the graphs of a module. Both walks join the flags of
// the single graphs with |= and end early on a stopping result. A Pass owns its resolver and
// deletes it.
Pass* PassResolver::find(PassID pID) const {
  for (const Pair& p : m_Pairs)
    if (p.first == pID)
      return p.second;
  return nullptr;
}

void PassResolver::add(PassID pID, Pass* pPass) {
  for (const Pair& p : m_Pairs) {
    if (p.first == pID) {
      // A pass already bound to this id stays; the later one is dropped.
      if (nullptr != p.second)
        return;
      break;
    }
  }
  m_Pairs.emplace_back(pID, pPass);
}

Pass::~Pass() { delete m_Resolver; }

void Pass::setResolver(PassResolver* pResolver) {
  // Setting the same resolver again must not delete it, or the member would be left pointing at
  // freed memory.
  if (pResolver != m_Resolver)
    delete m_Resolver;
  m_Resolver = pResolver;
}

StringRef Pass::getPassName() const {
  error(59);
  return "unamed pass";
}

void Pass::print(BasicOStream& pOS, const Module* pModule) const {
  // The name first: asking for it may report on its own, and one report is
  // built at a time.
  std::string name = getPassName().str();
  error(58) << name;
}

Pass::ReturnType Pass::run(Module& pModule) {
  if (0 != m_Status)
    return kPassFailure;
  return doRunOnModule(pModule);
}

void Pass::dump() const { print(stderrStream(), nullptr); }

Pass::ReturnType onnc::runOnEveryComputeGraph(
    Module& pModule, const std::function<Pass::ReturnType(ComputeGraph&)>& pVisit) {
  Pass::ReturnType result = Pass::kModuleNoChanged;
  modulehooks::forEachComputeGraph(pModule, [&](ComputeGraph& pCG) {
    result |= pVisit(pCG);
    return !Pass::IsStopping(result);
  });
  // Values that the graph runs left without definer and uses go away.
  if (Pass::kModuleNoChanged != result)
    modulehooks::eraseUnusedValues(pModule);
  return result;
}

namespace onnc {
namespace modulehooks {
// Stand-in until the IR defines the hook; the IR's definition replaces it.
__attribute__((weak)) void eraseUnusedValues(Module&) {}
} // namespace modulehooks
} // namespace onnc

Pass::ReturnType GraphBuildingPass::runOnModule(Module& pModule) {
  if (!modulehooks::hasLiveONNXGraph(pModule))
    return kModuleNoChanged;
  ReturnType result = kModuleNoChanged;
  bool stopped = false;
  modulehooks::forEachBookedONNXGraph(pModule, [&](StringRef pName, ::onnx::Graph& pGraph) {
    ComputeGraph* cg = modulehooks::getComputeGraph(pModule, pName);
    if (nullptr == cg) {
      result = kPassFailure;
      stopped = true;
      return false;
    }
    ReturnType r = runOnGraph(pGraph, *cg);
    if (IsStopping(r)) {
      // This assigns instead of using |=, so the flags gathered from earlier graphs are dropped
      // and the caller gets the stopping result alone.
      result = r;
      stopped = true;
      return false;
    }
    result |= r;
    return true;
  });
  (void)stopped;
  return result;
}

// Returns the list it was given, so that calls can be nested or chained.
std::vector<PassID>& onnc::addRequiredPassID(std::vector<PassID>& pIDs, PassID pID) {
  pIDs.push_back(pID);
  return pIDs;
}
