//===- ModuleHooks.h - What the pass machinery needs of a module ----------===//
//
// The pass interface and the pass manager work on onnc::Module, which the
// compute-graph IR (compiler/ir) defines. So that the framework does not
// depend on the IR, it reaches the module only through these functions; the
// IR defines them next to onnc::Module (in the same source file as the
// Module constructor, so that every program that builds a Module links them):
//
//     namespace onnc { namespace modulehooks {
//     uint32_t getChangeStamp(const Module& m) { return m.changeStamp(); }
//     ...
//     }}
//
// Until the IR layer exists, libqelvc links a stand-in that reports the
// missing layer (compiler/binding/ModuleHooksUnavailable.cpp); framework tests
// define the functions over a small test module.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_CORE_MODULEHOOKS_H
#define ONNC_CORE_MODULEHOOKS_H

#include <onnc/ADT/StringRef.h>

#include <cstdint>
#include <functional>

namespace onnx {
struct Graph;
} // namespace onnx

namespace onnc {

class Module;
class ComputeGraph;

namespace modulehooks {

/// The module's change stamp (0 at construction; only the pass manager writes it).
uint32_t getChangeStamp(const Module& pModule);
void setChangeStamp(Module& pModule, uint32_t pStamp);

/// Calls pVisit on every compute graph of the module's table of compute
/// graphs, in the table's (bucket) order, until pVisit returns false.
void forEachComputeGraph(Module& pModule, const std::function<bool(ComputeGraph&)>& pVisit);

/// The compute graph of that name, or null.
ComputeGraph* getComputeGraph(Module& pModule, StringRef pName);

/// Whether the module still holds its ONNX graph.
bool hasLiveONNXGraph(const Module& pModule);

/// Calls pVisit with the name and the graph of every booked ONNX graph, in
/// the table's order, until pVisit returns false.
void forEachBookedONNXGraph(Module& pModule,
                            const std::function<bool(StringRef, ::onnx::Graph&)>& pVisit);

/// Calls pVisit on every operator of the module's root compute graph (the
/// first one created) in operator-list order, with its type name and whether
/// it is an InputOperator, Initializer or OutputOperator. Does nothing when
/// the module has no root compute graph.
void forEachRootOperator(Module& pModule,
                         const std::function<void(StringRef pType, bool pIsBoundary)>& pVisit);

/// Module::eraseUnusedValues: deletes every value of the module that has
/// no definer and no uses. The per-graph driver calls it after a run that
/// changed something. Until the IR defines this hook, a do-nothing default
/// of the framework stands in (so programs built before it link).
void eraseUnusedValues(Module& pModule);

} // namespace modulehooks
} // namespace onnc

#endif
