//===- TestEntry.h - Running a test entry of the module -------------------===//
//
// The layers' test entries read a model, build its compute graph, run
// something on it and hand Python a status and the error's text:
//
//     int status = 0;
//     py::object error = py::none();
//     qelv::testing::runGuarded(status, error, [&] {
//       status = reader.parse(bytes.data(), bytes.size(), *module).code();
//       if (status == 0 && !qelv::testing::buildComputeGraph(*module))
//         status = 4;
//     });
//
//===----------------------------------------------------------------------===//
#ifndef QELV_BINDING_TESTENTRY_H
#define QELV_BINDING_TESTENTRY_H

#include <onnc/Core/PassManager.h>
#include <onnc/IR/Module.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Support/IOStream.h>
#include <onnc/Transforms/GraphBuildingPasses.h>
#include <onnc/Transforms/TensorSel.h>
#include <onnc/Transforms/TensorSel/OperatorAttributes.h>
#include <qelv/binding/DescribeModule.h>

#include <pybind11/pybind11.h>

#include <cstdio>
#include <exception>
#include <string>

namespace qelv {
namespace testing {

namespace py = pybind11;

/// Builds the compute graph of a read module as the compiler does: the
/// graphs booked, initializers, input operators, tensor selection with the
/// standard lowerings, output operators. False when a pass fails.
inline bool buildComputeGraph(onnc::Module& pModule) {
  onnc::PassManager pm;
  pm.add(onnc::createBookONNXGraphsPass())
      .add(onnc::createBuildInitializersPass())
      .add(onnc::createBuildInputOperatorsPass());
  auto* sel = new onnc::TensorSel();
  onnc::addStandardLowers(sel->getLowerRegistry());
  pm.add(sel).add(onnc::createBuildOutputOperatorsPass());
  return pm.run(pModule);
}

/// Runs pBody, which may set pStatus. An exception it throws ends the run as
/// the entry points end a compilation: the library's fatal error gives its
/// status and message (logged as "E QELV: ..." unless it was already), any
/// other exception status 1 and its text (logged); pError receives the text
/// (bytes that are not UTF-8 replaced). The output streams are flushed after.
template <typename F>
void runGuarded(int& pStatus, py::object& pError, F&& pBody) {
  try {
    pBody();
  } catch (const onnc::FatalError& e) {
    if (!e.printed())
      std::fprintf(stderr, "E QELV: %s\n", e.what());
    pStatus = e.status();
    pError = text(e.message());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "E QELV: %s\n", e.what());
    pStatus = 1;
    pError = text(e.what());
  }
  onnc::stdoutStream().flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

} // namespace testing
} // namespace qelv

#endif
