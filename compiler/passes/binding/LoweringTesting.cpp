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

/// A Python text of bytes that need not be UTF-8 (broken models).
py::str text(const std::string& pBytes) {
  PyObject* o = PyUnicode_DecodeUTF8(pBytes.data(), static_cast<Py_ssize_t>(pBytes.size()), "replace");
  if (!o)
    throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

py::object attributeValue(const onnc::Attribute& pAttr) {
  using namespace onnc;
  if (auto* a = dynamic_cast<const BoolAttr*>(&pAttr))
    return py::bool_(a->value());
  if (auto* a = dynamic_cast<const FloatAttr*>(&pAttr))
    return py::float_(a->value());
  if (auto* a = dynamic_cast<const IntAttr*>(&pAttr))
    return py::int_(a->value());
  if (auto* a = dynamic_cast<const StringAttr*>(&pAttr))
    return py::bytes(a->value());
  if (auto* a = dynamic_cast<const FloatsAttr*>(&pAttr))
    return py::cast(a->value());
  if (auto* a = dynamic_cast<const IntsAttr*>(&pAttr))
    return py::cast(a->value());
  if (auto* a = dynamic_cast<const StringsAttr*>(&pAttr)) {
    py::list l;
    for (const std::string& s : a->value())
      l.append(py::bytes(s));
    return std::move(l);
  }
  return py::none();
}

py::dict describeOperator(const onnc::ComputeOperator& pOp) {
  py::dict d;
  d["type"] = text(pOp.getTypeName().str());
  d["name"] = text(pOp.getInstanceName());
  py::dict attrs, kinds;
  if (const auto* custom = dynamic_cast<const onnc::CustomOperator*>(&pOp)) {
    const std::string text =
        custom->attributes.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    d["attributes"] = py::module_::import("json").attr("loads")(text);
  } else {
    for (const onnc::OperatorAttribute& a : onnc::getOperatorAttributes(pOp)) {
      const char* key = a.source[0] ? a.source : a.member;
      attrs[key] = attributeValue(*a.value);
      kinds[key] = static_cast<int>(a.value->kind());
    }
    d["attributes"] = attrs;
  }
  d["kinds"] = kinds;
  py::list inputs, outputs;
  for (const onnc::Value* v : pOp.getInputs())
    inputs.append(v ? py::object(text(v->getName())) : py::object(py::none()));
  for (const onnc::Value* v : pOp.getOutputs())
    outputs.append(v ? py::object(text(v->getName())) : py::object(py::none()));
  d["inputs"] = inputs;
  d["outputs"] = outputs;
  return d;
}

py::dict describeValue(const onnc::Value& pValue) {
  py::dict d;
  d["kind"] = static_cast<int>(pValue.kind());
  const auto* t = dynamic_cast<const onnc::Tensor*>(&pValue);
  d["dims"] = t ? py::cast(t->getDimensions()) : py::cast(std::vector<int64_t>());
  py::list uses;
  for (const onnc::Use& u : pValue.getUses())
    uses.append(py::make_tuple(text(u.getUser() ? u.getUser()->getInstanceName() : std::string()),
                               u.getOperandNo()));
  d["uses"] = uses;
  const auto* definer = static_cast<const onnc::ComputeOperator*>(pValue.getDefine());
  d["definer"] = definer ? py::object(text(definer->getInstanceName())) : py::object(py::none());
  d["omitted"] = onnc::isOmittedValue(&pValue);
  if (t && t->getData() && t->getData()->bytes() && t->getData()->memKind == qelv::kCpuMemory)
    d["data"] = py::bytes(reinterpret_cast<const char*>(t->getData()->bytes()),
                          t->getData()->size);
  else
    d["data"] = py::none();
  return d;
}

py::dict describeModule(onnc::Module& pModule) {
  py::dict d;
  py::list ops;
  if (onnc::ComputeGraph* cg = pModule.getRootComputeGraph())
    for (const onnc::ComputeOperator& op : *cg)
      ops.append(describeOperator(op));
  d["operators"] = ops;
  py::dict values;
  for (const auto& entry : pModule.getValues())
    if (entry.second)
      values[text(entry.first)] = describeValue(*entry.second);
  d["values"] = values;
  return d;
}

/// Reads the model with pParse, runs the pipeline and describes the module.
template <typename ParseFn>
py::dict lower(ParseFn pParse, int pSetting) {
  std::unique_ptr<onnc::Module> module(new onnc::Module(pSetting));
  int status = 0;
  py::object error = py::none();
  try {
    onnc::onnx::Reader reader;
    status = pParse(reader, *module).code();
    if (0 == status) {
      onnc::PassManager pm;
      pm.add(onnc::createBookONNXGraphsPass())
          .add(onnc::createBuildInitializersPass())
          .add(onnc::createBuildInputOperatorsPass());
      auto* sel = new onnc::TensorSel();
      onnc::addStandardLowers(sel->getLowerRegistry());
      pm.add(sel).add(onnc::createBuildOutputOperatorsPass());
      if (!pm.run(*module))
        status = 4;
    }
  } catch (const onnc::FatalError& e) {
    if (!e.printed())
      std::fprintf(stderr, "E QELV: %s\n", e.what());
    status = e.status();
    error = text(e.message());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "E QELV: %s\n", e.what());
    status = 1;
    error = text(e.what());
  }
  std::fflush(stdout);
  std::fflush(stderr);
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
