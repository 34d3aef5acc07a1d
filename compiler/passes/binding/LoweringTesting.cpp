//===- LoweringTesting.cpp - libqelvc._lowering: tensor selection from Python
//
// A test entry that runs a model through the reader and the graph-building
// pipeline up to the output operators (BookONNXGraphs, BuildInitializers,
// BuildInputOperators, TensorSel with every lowering of the system,
// BuildOutputOperators) and describes what it built:
//
//     from libqelvc import _lowering
//     r = _lowering.lower_bytes(model.SerializeToString())
//     r = _lowering.lower_file("model.onnx", setting=10)
//     r["status"]      # 0; the reader's error code; or 1 after a fatal error
//     r["error"]       # the fatal error's message, or None
//     r["operators"]   # in node-list order: {"type", "name", "attributes",
//                      #   "kinds", "inputs", "outputs"}
//     r["values"]      # name -> {"kind", "dims", "uses", "definer", "data"}
//
// Attributes are keyed by the ONNX attribute each is read from (the member's
// name when none); a custom operator's attributes are its JSON object.
//
//===----------------------------------------------------------------------===//
#include <qelv/binding/Registrar.h>

#include <qelv/binding/DescribeModule.h>
#include <qelv/binding/TestEntry.h>

#include <onnc/Core/PassManager.h>
#include <onnc/IR/Compute/CustomOperator.h>
#include <onnc/IR/Module.h>
#include <onnc/IRReader/ONNXReader.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Support/ManagedStatic.h>
#include <onnc/Transforms/GraphBuildingPasses.h>
#include <onnc/Transforms/TensorSel.h>
#include <onnc/Transforms/TensorSel/OperatorAttributes.h>

#include <pybind11/stl.h>

#include <cstdio>
#include <memory>
#include <string>

namespace py = pybind11;

namespace {

using namespace qelv::testing;

/// Reads the model with pParse, runs the pipeline and describes the module.
template <typename ParseFn>
py::dict lower(ParseFn pParse, int pSetting) {
  std::unique_ptr<onnc::Module> module(new onnc::Module(pSetting));
  int status = 0;
  py::object error = py::none();
  runGuarded(status, error, [&] {
    onnc::onnx::Reader reader;
    status = pParse(reader, *module).code();
    if (0 == status && !buildComputeGraph(*module))
      status = 4;
  });
  py::dict d = describeModule(*module);
  d["status"] = status;
  d["error"] = error;
  module.reset();
  onnc::shutdownManagedStatics();
  return d;
}

py::dict lowerBytes(const py::bytes& pData, int pSetting) {
  const std::string bytes = pData;
  return lower(
      [&](onnc::onnx::Reader& r, onnc::Module& m) { return r.parse(bytes.data(), bytes.size(), m); },
      pSetting);
}

py::dict lowerFile(const std::string& pPath, int pSetting) {
  return lower([&](onnc::onnx::Reader& r, onnc::Module& m) { return r.parse(onnc::Path(pPath), m); },
               pSetting);
}

void defineLowering(py::module_& pModule) {
  py::module_ m = pModule.def_submodule("_lowering", "tensor selection, for tests");
  m.def("lower_bytes", &lowerBytes, py::arg("data"), py::arg("setting") = 1,
        "read serialised model bytes and lower them through tensor selection");
  m.def("lower_file", &lowerFile, py::arg("path"), py::arg("setting") = 1,
        "read a model file and lower it through tensor selection");
}

} // namespace

QELV_PYBIND_REGISTER(lowering, defineLowering);
