//===- FrameworkBindings.cpp - libqelvc._framework ------------------------===//
//
// Internal submodule that exposes framework services to the Python tests
// (cross-checks against json, base64, os.path, strtoull) and the process-wide
// reset hook. Not part of the public interface.
//
//===----------------------------------------------------------------------===//
#include <qelv/binding/Registrar.h>

#include <onnc/ADT/StringRef.h>
#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/Support/FatalError.h>
#include <onnc/Support/ManagedStatic.h>

#include <pybind11/stl.h>

namespace py = pybind11;

namespace {

py::object parseUnsigned(const std::string& pText, unsigned pRadix) {
  uint64_t value = 0;
  if (!onnc::StringRef(pText).getAsInteger(pRadix, value))
    return py::none();
  return py::int_(value);
}

py::object parseSigned(const std::string& pText, unsigned pRadix) {
  int64_t value = 0;
  if (!onnc::StringRef(pText).getAsInteger(pRadix, value))
    return py::none();
  return py::int_(value);
}

/// Emits one diagnostic; returns 0, or the status of the fatal error it caused.
int report(unsigned pID, int pSeverity, const std::vector<std::string>& pArgs) {
  return onnc::runGuarded([&]() -> int {
    {
      onnc::diagnostic::Report r = onnc::diagnostic::getReporter()->report(
          pID, static_cast<onnc::diagnostic::Severity>(pSeverity));
      for (const std::string& arg : pArgs)
        r << arg;
    }
    return 0;
  });
}

void defineFramework(py::module_& pModule) {
  py::module_ m = pModule.def_submodule("_framework", "framework services for tests");
  m.def("parse_unsigned", &parseUnsigned, py::arg("text"), py::arg("radix") = 0);
  m.def("parse_signed", &parseSigned, py::arg("text"), py::arg("radix") = 0);
  m.def("report", &report, py::arg("id"), py::arg("severity"),
        py::arg("args") = std::vector<std::string>());
  m.def("shutdown_managed_statics", &onnc::shutdownManagedStatics,
        "destroy every process-wide object of the compiler (the reset between compilations)");
  m.def("num_managed_statics", &onnc::numManagedStatics);
}

} // anonymous namespace

QELV_PYBIND_REGISTER(framework, defineFramework);
