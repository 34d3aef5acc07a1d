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
#include <onnc/JSON/Reader.h>
#include <onnc/Support/Base64.h>
#include <onnc/Support/ManagedStatic.h>
#include <onnc/Support/Path.h>

#include <sstream>

#include <pybind11/stl.h>

namespace py = pybind11;

namespace {

// getAsInteger returns true on success here, so a false result becomes None and text that does not
// parse never raises in Python.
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
  // A FatalError raised while reporting ends the body early, and its status becomes the return
  // value in place of the 0 below.
  return onnc::runGuarded([&]() -> int {
    {
      // The inner scope destroys the Report before 0 is returned, so its destructor also runs
      // inside the guard. pSeverity must be the number of a Severity enumerator, since the cast
      // does not check it.
      onnc::diagnostic::Report r = onnc::diagnostic::getReporter()->report(
          pID, static_cast<onnc::diagnostic::Severity>(pSeverity));
      for (const std::string& arg : pArgs)
        r << arg;
    }
    return 0;
  });
}

// Recurses through arrays and objects, so [1, {"a": null}] becomes a list holding 1 and a dict
// whose "a" is None. A kind without a case also yields None.
py::object toPython(const onnc::json::Value& pV) {
  using onnc::json::Notation;
  switch (pV.kind) {
  case Notation::IntegerKind: return py::int_(pV.toInteger());
  case Notation::FloatingKind: return py::float_(static_cast<double>(pV.toFloating()));
  case Notation::BoolKind: return py::bool_(pV.toBool());
  case Notation::StringKind: return py::str(pV.toString());
  case Notation::NullKind: return py::none();
  case Notation::ArrayKind: {
    py::list list;
    for (const onnc::json::Value& e : pV.asArray())
      list.append(toPython(e));
    // The return type is py::object, so the move hands over the list's reference instead of taking
    // another one.
    return std::move(list);
  }
  case Notation::ObjectKind: {
    py::dict dict;
    for (const auto& e : pV.asObject())
      dict[py::str(e.key().str())] = toPython(e.value());
    return std::move(dict);
  }
  default: return py::none();
  }
}

/// (ok, value as Python objects, printed text)
py::tuple parseJSON(const std::string& pText) {
  onnc::json::Reader reader;
  onnc::json::Value value;
  bool ok = false;
  // ok is written through the capture and stays false if parse throws. The result needs both ok
  // and a zero status, yet value is converted and printed even after a failure.
  int status = onnc::runGuarded([&]() -> int {
    ok = reader.parse(pText, value);
    return 0;
  });
  std::ostringstream os;
  value.print(os);
  return py::make_tuple(ok && 0 == status, toPython(value), os.str());
}

py::dict pathParts(const std::string& pText) {
  onnc::Path p(pText);
  py::dict d;
  d["parent"] = p.parent().native();
  d["filename"] = p.filename().native();
  d["stem"] = p.stem().native();
  d["extension"] = p.extension().native();
  d["is_absolute"] = p.isAbsolute();
  // canonicalize changes the path in place, so it works on a second Path and leaves p as given.
  onnc::Path canon(pText);
  canon.canonicalize();
  d["canonical"] = canon.native();
  return d;
}

std::string joinPaths(const std::string& pLeft, const std::string& pRight) {
  return (onnc::Path(pLeft) + onnc::Path(pRight)).native();
}

void defineFramework(py::module_& pModule) {
  py::module_ m = pModule.def_submodule("_framework", "framework services for tests");
  m.def("parse_unsigned", &parseUnsigned, py::arg("text"), py::arg("radix") = 0);
  m.def("parse_signed", &parseSigned, py::arg("text"), py::arg("radix") = 0);
  // The default vector is converted to a Python object during this call, which needs the
  // converters of pybind11/stl.h.
  m.def("report", &report, py::arg("id"), py::arg("severity"),
        py::arg("args") = std::vector<std::string>());
  m.def("shutdown_managed_statics", &onnc::shutdownManagedStatics,
        "destroy every process-wide object of the compiler (the reset between compilations)");
  m.def("num_managed_statics", &onnc::numManagedStatics);
  m.def("parse_json", &parseJSON, py::arg("text"));
  m.def("base64_encode", [](py::bytes pData) { return onnc::base64Encode(std::string(pData)); });
  // None marks a failed decode and stays distinct from a decode to zero bytes. Returning py::bytes
  // matters because a std::string would be decoded as UTF-8, which arbitrary data can fail.
  m.def("base64_decode", [](const std::string& pText) -> py::object {
    std::string data;
    if (!onnc::base64Decode(pText, data))
      return py::none();
    return py::bytes(data);
  });
  m.def("path_parts", &pathParts, py::arg("path"));
  m.def("join_paths", &joinPaths);
}

} // anonymous namespace

// The static object registers at load time under the name "framework", which decides its place
// when defineAll sorts.
QELV_PYBIND_REGISTER(framework, defineFramework);
