//===- FakeModule.cpp - Module hooks over the test module -----------------===//
#include "FakeModule.h"

#include <onnc/Core/ModuleHooks.h>

namespace onnc {
namespace modulehooks {

// The hooks answer straight from the plain fields of the test Module, so a test sets a field and
// the code under test sees it at the next call.
uint32_t getChangeStamp(const Module& pModule) { return pModule.changeStamp; }
void setChangeStamp(Module& pModule, uint32_t pStamp) { pModule.changeStamp = pStamp; }

// A visitor that returns false ends the walk, so later graphs in table order are not visited.
void forEachComputeGraph(Module& pModule, const std::function<bool(ComputeGraph&)>& pVisit) {
  for (auto& g : pModule.graphs)
    if (!pVisit(*g))
      return;
}

// Names are not checked for duplicates when graphs are added; the first match in table order wins,
// and the module keeps ownership.
ComputeGraph* getComputeGraph(Module& pModule, StringRef pName) {
  for (auto& g : pModule.graphs)
    if (g->name == pName.str())
      return g.get();
  return nullptr;
}

bool hasLiveONNXGraph(const Module& pModule) { return pModule.liveONNXGraph; }

void forEachBookedONNXGraph(Module& pModule,
                            const std::function<bool(StringRef, ::onnx::Graph&)>& pVisit) {
  for (auto& g : pModule.booked)
    if (!pVisit(g->name, *g))
      return;
}

void forEachRootOperator(Module& pModule,
                         const std::function<void(StringRef, bool)>& pVisit) {
  // The first graph is the root one, and front() on an empty vector is undefined.
  if (pModule.graphs.empty())
    return;
  for (auto& op : pModule.graphs.front()->operators)
    pVisit(op.first, op.second);
}

// Removes nothing; it counts the calls so that a test can check them.
void eraseUnusedValues(Module& pModule) { ++pModule.unusedValueSweeps; }

} // namespace modulehooks
} // namespace onnc
