//===- EmitTesting.h - Graphs and contexts for the emitter tests ----------===//
//
// The graph builder and the fatal-error check are the shared test support
// (qelv/testing/GraphBuilder.h, qelv/testing/Captured.h); the emitter tests'
// contexts also have the register-task factory installed.
//
//===----------------------------------------------------------------------===//
#ifndef QELVC_EMIT_TESTS_EMITTESTING_H
#define QELVC_EMIT_TESTS_EMITTESTING_H

#include <qelv/BackendServices.h>
#include <qelv/QELVTargetContext.h>
#include <qelv/QELVTensor.h>
#include <qelv/regtask/QELVRegisterTask.h>
#include <qelv/testing/Captured.h>
#include <qelv/testing/GraphBuilder.h>

#include <memory>

namespace qelv {
namespace testing {

/// A target context of the generation (the register-task factory installed,
/// as the whole library does at load).
inline std::unique_ptr<QELVTargetContext> contextOf(const char* pTarget) {
  backendServices().createRegisterTask = &qelv::createRegisterTask;
  return makeContext(pTarget);
}

} // namespace testing
} // namespace qelv

#endif
