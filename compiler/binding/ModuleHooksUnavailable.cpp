//===- ModuleHooksUnavailable.cpp - Module hooks without the IR layer -----===//
//
// Linked into libqelvc only when compiler/ir is not part of the build: every
// hook reports that the compute-graph IR is missing.
//
//===----------------------------------------------------------------------===//
#include <onnc/Core/ModuleHooks.h>
#include <onnc/Support/FatalError.h>

namespace onnc {
namespace modulehooks {

[[noreturn]] static void missingIR() {
  fatalError("the compute-graph IR is not built into this library");
}

uint32_t getChangeStamp(const Module&) { missingIR(); }
void setChangeStamp(Module&, uint32_t) { missingIR(); }
void forEachComputeGraph(Module&, const std::function<bool(ComputeGraph&)>&) { missingIR(); }
ComputeGraph* getComputeGraph(Module&, StringRef) { missingIR(); }
bool hasLiveONNXGraph(const Module&) { missingIR(); }
void forEachBookedONNXGraph(Module&, const std::function<bool(StringRef, ::onnx::Graph&)>&) {
  missingIR();
}
void forEachRootOperator(Module&, const std::function<void(StringRef, bool)>&) { missingIR(); }
void eraseUnusedValues(Module&) { missingIR(); }

} // namespace modulehooks
} // namespace onnc
