//===- ONNXGraphUtils.h - Helpers of the passes over ONNX graphs -----------===//
#ifndef ONNC_TRANSFORMS_LIB_ONNXGRAPHUTILS_H
#define ONNC_TRANSFORMS_LIB_ONNXGRAPHUTILS_H

#include <onnc/Core/Pass.h>
#include <onnc/Core/PassRegistry.h>
#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/Support/FatalError.h>

#include <onnx/common/assertions.h>
#include <onnx/common/ir.h>

#include <algorithm>
#include <exception>
#include <string>

namespace onnc {

/// Registers P under pName with a factory and no target factory.
template <typename P>
PassRegistry::Entry* registerPlainPass(PassRegistry& pRegistry, const char* pName) {
  auto* entry = new PassRegistry::Entry(pName, P::id(), []() -> Pass* { return new P(); });
  pRegistry.registerPass(entry);
  return entry;
}

namespace onnxutil {

inline bool isGraphOutput(::onnx::Graph& pGraph, const ::onnx::Value* pValue) {
  auto outs = pGraph.outputs();
  return std::find(outs.begin(), outs.end(), pValue) != outs.end();
}

/// Runs pBody; an exception of the onnx library (a form the pass cannot
/// take, a broken invariant of the graph) becomes an error diagnostic with
/// the library's text and the pass's failure.
template <typename Body>
Pass::ReturnType guarded(StringRef pPass, Body pBody) {
  try {
    return pBody();
  } catch (const FatalError&) {
    throw;
  } catch (const std::exception& e) {
    diagnostic::getReporter()->report("%0: the ONNX graph cannot be rewritten: %1",
                                      diagnostic::Error)
        << pPass.str() << std::string(e.what());
    return Pass::kPassFailure;
  }
}

} // namespace onnxutil
} // namespace onnc

#endif
