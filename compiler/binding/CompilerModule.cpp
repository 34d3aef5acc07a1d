//===- CompilerModule.cpp - libqelvc's classes and functions --------------===//
//
// What the toolkit's Python side calls to compile a model and to run the host
// simulation:
//
//     import libqelvc
//     config, norm, model = libqelvc.Config(), libqelvc.Normalize(), libqelvc.Model()
//     config.target, config.request_type = "CORVU v2", "int8"
//     norm.channel_means, norm.channel_stds = [[123.5, 116.5, 103.5]], [[58.5, 57, 57.5]]
//     model.onnx_model = onnx_bytes
//     status = libqelvc.build(config, norm, model)   # 0: model.qelv_model holds the result
//     (model.release_onnx_model = True: the build empties model.onnx_model once parsed;
//     or model.onnx_path = saved_file, onnx_model left empty: the build reads the file)
//     libqelvc.last_errors()                          # otherwise: what the compiler reported
//
// build and simulator each have a second form with the ten arguments of the C
// entry points. Calls hold the interpreter lock; one compilation at a time.
// The simulation dumps the graph outputs into config.dump_dir from log level
// 4 on, or always with config.dump_outputs; dump_name(name) is how a tensor
// name appears in those file names.
//
//===----------------------------------------------------------------------===//
#include <qelv/binding/CEntryPoints.h>
#include <qelv/binding/Registrar.h>

#include <onnc/Support/FatalError.h>
#include <qelv/QELVCompiler.h>
#include <qelv/QELVTensor.h>
#include <qelv/simruntime/TensorDump.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace py = pybind11;

namespace {

struct Model {
  py::object onnx_model = py::bytes();
  py::object qelv_model = py::bytes();
  /// A build sets onnx_model to empty bytes once the compiler has parsed it,
  /// so the caller's bytes (when nothing else holds them) go before the
  /// compile goes on.
  bool release_onnx_model = false;
  /// The saved model's file, which the build reads itself when onnx_model
  /// is empty.
  std::string onnx_path;
};

/// The contents of the bytes object pObject, in place (the caller keeps the
/// object while it reads them): a model's weights are not copied once more.
std::string_view bytesOf(const py::object& pObject) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(pObject.ptr(), &data, &size) != 0) {
    PyErr_Clear();
    throw std::runtime_error("Unable to extract bytes contents!");
  }
  return std::string_view(data, static_cast<size_t>(size));
}

int moduleBuild(const qelv::ModuleConfig& pConfig, const qelv::ModuleNormalize& pNorm,
                Model& pModel) {
  py::object keep = pModel.onnx_model;
  const std::string_view onnx = bytesOf(keep);
  std::function<void()> parsed;
  if (pModel.release_onnx_model)
    parsed = [&]() {
      pModel.onnx_model = py::bytes();
      keep = py::object();
    };
  // The compiler is gone by the time the bytes object is made: only the
  // serialised model is held twice, not the compile's own records.
  std::shared_ptr<qelv::QELVTensor> compiled;
  const int status = onnx.empty() && !pModel.onnx_path.empty()
                         ? qelv::runModuleBuildOfFile(pConfig, pNorm, pModel.onnx_path, compiled)
                         : qelv::runModuleBuild(pConfig, pNorm, onnx, compiled, parsed);
  if (status != 0)
    return 1;
  if (compiled) {
    PyObject* bytes = PyBytes_FromStringAndSize(
        compiled->size ? reinterpret_cast<const char*>(compiled->bytes()) : "", compiled->size);
    compiled.reset();
    if (!bytes) {
      PyErr_Clear();
      throw std::runtime_error("Could not allocate bytes object!");
    }
    pModel.qelv_model = py::reinterpret_steal<py::object>(bytes);
  }
  return 0;
}

int moduleSimulate(const qelv::ModuleConfig& pConfig, const qelv::ModuleNormalize& pNorm,
                   const py::bytes& pOnnx, const std::vector<py::array>& pInputs) {
  const std::string_view onnx = bytesOf(pOnnx);
  py::object contiguous = py::module_::import("numpy").attr("ascontiguousarray");
  onnc::clearReportedErrors();
  return onnc::runGuarded([&]() -> int {
    qelv::QELVCompiler compiler;
    qelv::setUpModuleSimulation(compiler, pConfig, pNorm, onnx);
    int index = 0;
    for (const py::array& given : pInputs) {
      py::array array = (given.flags() & py::array::c_style) ? given
                                                             : contiguous(given).cast<py::array>();
      std::vector<int64_t> shape(array.shape(), array.shape() + array.ndim());
      std::shared_ptr<qelv::QELVTensor> tensor = qelv::makeSimulatorInput(
          shape, static_cast<int>(array.itemsize()), array.dtype().kind(), array.data(), index++);
      if (!tensor)
        return 1;
      compiler.options().inputTensors.push_back(tensor);
    }
    return compiler.run();
  });
}

void defineCompiler(py::module_& m) {
  m.doc() = "QELV Compiler";

  py::class_<qelv::ModuleConfig>(m, "Config")
      .def(py::init<>())
      .def_readwrite("target", &qelv::ModuleConfig::target)
      .def_readwrite("request_type", &qelv::ModuleConfig::requestType)
      .def_readwrite("dump_dir", &qelv::ModuleConfig::dumpDir)
      .def_readwrite("optimize_options", &qelv::ModuleConfig::optimizeOptions)
      .def_readwrite("verbose_level", &qelv::ModuleConfig::verboseLevel)
      .def_readwrite("dump_outputs", &qelv::ModuleConfig::dumpOutputs);

  py::class_<qelv::ModuleNormalize>(m, "Normalize")
      .def(py::init<>())
      .def_readwrite("channel_means", &qelv::ModuleNormalize::means)
      .def_readwrite("channel_stds", &qelv::ModuleNormalize::stds)
      .def_readwrite("channel_orders", &qelv::ModuleNormalize::orders);

  py::class_<Model>(m, "Model")
      .def(py::init<>())
      .def_readwrite("onnx_model", &Model::onnx_model)
      .def_readwrite("qelv_model", &Model::qelv_model)
      .def_readwrite("release_onnx_model", &Model::release_onnx_model)
      .def_readwrite("onnx_path", &Model::onnx_path);

  // Overloads in this order: pybind11 tries them as registered.
  m.def("build", &QELVCompiler_build, "Convert onnx model to qelv model");
  m.def("simulator", &QELVCompiler_simulator, "Inference onnx model base on CORVU specification");
  m.def("build", &moduleBuild);
  m.def("simulator", &moduleSimulate);
  m.def("dump_name", &qelv::safeDumpName, py::arg("name"),
        "The tensor name as the host simulation's dump files spell it: every '/', ':', '.' and ';' "
        "made '_'");
  m.def("last_errors", &onnc::reportedErrors,
        "The error messages that the last build or simulator call reported, in order");
}

} // namespace

// Named to be defined before every other registration (they are ordered by
// name): the module's public classes and functions come first.
QELV_PYBIND_REGISTER(_0_compiler, defineCompiler);
