//===- ModelTesting.cpp - libqelvc._model: the model file from Python -----===//
//
//     from libqelvc import _model
//     data = _model.sample_model("CORVU v2")     # a small serialised model
//     r = _model.load(data)                      # {"ok": bool, "target": ..., ...}
//     r = _model.load(data, check_platform=False)   # a model of another generation
//     r["target"], r["tensors"], r["config"]
//     r["operators"]                             # (type, name, execution target)
//     _model.check(data)                         # "" or why the reader refuses it
//
// check is the package's too: load_qelv takes only a file that passes the
// reader's container and table checks.
//
// A mini model reads back from its description: its tensors hold no bytes
// and its operators no register tasks.
//
//===----------------------------------------------------------------------===//
#include <qelv/binding/Registrar.h>

#include "SampleModel.h"
#include "../lib/ModelLoad.h"

#include <onnc/Support/FatalError.h>
#include <onnc/Support/Sha256.h>
#include <qelv/Logging.h>
#include <qelv/QELVModel.h>

#include <pybind11/stl.h>

namespace py = pybind11;

namespace qelv {
namespace {

py::bytes sampleModel(const std::string& pTarget) {
  std::shared_ptr<QELVTensor> out;
  if (!testing::makeSampleModel(pTarget)->serialize(out))
    throw std::runtime_error("the sample model cannot be serialised");
  return py::bytes(reinterpret_cast<const char*>(out->bytes()), out->size);
}

py::dict load(const py::bytes& pData, bool pCheckPlatform) {
  const std::string bytes = pData;
  QELVModel model;
  model.checkPlatform = pCheckPlatform;
  py::dict result;
  const int level = Logging::s_GlobalLogLevel;
  Logging::s_GlobalLogLevel = -1;
  bool ok = model.setModelBuffer(bytes.data(), bytes.size()) == 0 &&
            model.buildFromContainer(model.modelBuffer->bytes(), model.modelBuffer->size, false);
  Logging::s_GlobalLogLevel = level;
  result["ok"] = ok;
  result["target"] = py::bytes(model.target);
  result["description"] = py::bytes(model.description);
  py::list tensors;
  for (const auto& g : model.subGraphs)
    for (const auto& t : g->tensors)
      tensors.append(py::make_tuple(py::bytes(t->name), t->category, t->dims,
                                    py::bytes(reinterpret_cast<const char*>(t->bytes()),
                                              t->bytes() ? t->size : 0)));
  result["tensors"] = tensors;
  py::list operators;
  for (const auto& g : model.subGraphs)
    for (const auto& op : g->operators)
      operators.append(py::make_tuple(py::bytes(op->type), py::bytes(op->name),
                                      static_cast<int>(op->executionTarget)));
  result["operators"] = operators;
  if (ok && model.fileVersion > kMiniVersionBase)
    // A mini model's objects lack the quantisation labels of its text.
    result["config"] = py::bytes(reinterpret_cast<const char*>(model.fileInfo.modelData) +
                                     model.fileInfo.exportDataSize + 8,
                                 model.fileInfo.configSize);
  else if (ok)
    // The text that describes the model data it was read from.
    result["config"] = py::bytes(model.buildConfigText(
        onnc::sha256Hex(model.fileInfo.modelData, static_cast<size_t>(model.fileInfo.exportDataSize))));
  return result;
}

// The reason the library's own model file reader refuses the container
// bytes pData (the first error it reports), or the empty text when they
// pass its checks: the container (parseQELV) and, for a full model, the
// model table's verification and version (checkModelVersion). The package's
// load_qelv takes only what passes these.
std::string check(const py::bytes& pData) {
  const std::string bytes = pData;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  QELVModel model;
  ModelFileInfo info;
  const int level = Logging::s_GlobalLogLevel;
  Logging::s_GlobalLogLevel = -1;
  onnc::clearReportedErrors();
  std::string why;
  try {
    if (!parseQELV(model, data, bytes.size(), info)) {
      why = "its container is refused";
    } else if (info.version <= kMiniVersionBase) {
      const size_t at = static_cast<size_t>(info.modelData - data);
      if (!checkModelVersion(info.modelData, static_cast<size_t>(info.exportDataSize), why))
        why += " (the model table at byte " + std::to_string(at) + ")";
    }
  } catch (const std::exception& e) {
    why = std::string("its configuration text is no JSON: ") + e.what();
  }
  Logging::s_GlobalLogLevel = level;
  if (why.empty())
    return why;
  for (std::string text : onnc::reportedErrors()) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
      text.pop_back();
    if (!text.empty() && why.find(text) == std::string::npos)
      return why + ": " + text;
  }
  return why;
}

void defineModel(py::module_& m) {
  py::module_ sub = m.def_submodule("_model", "Test entry of the compiled model's file");
  sub.def("sample_model", &sampleModel, py::arg("target"));
  sub.def("load", &load, py::arg("data"), py::arg("check_platform") = true);
  sub.def("check", &check, py::arg("data"),
          "Why the compiler's model reader refuses the model file bytes, or an empty text");
}

} // namespace
QELV_PYBIND_REGISTER(model, defineModel);
} // namespace qelv
