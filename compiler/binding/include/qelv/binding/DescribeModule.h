//===- DescribeModule.h - Modules as Python dictionaries, for tests --------===//
//
// The test entries of the layers describe what a pipeline built:
// operators (type, instance name, attributes, inputs, outputs) and values
// (kind, dims, uses, definer, data).
//
//===----------------------------------------------------------------------===//
#ifndef QELV_BINDING_DESCRIBEMODULE_H
#define QELV_BINDING_DESCRIBEMODULE_H

#include <onnc/IR/Compute/CustomOperator.h>
#include <onnc/IR/Module.h>
#include <onnc/Transforms/TensorSel.h>
#include <onnc/Transforms/TensorSel/OperatorAttributes.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

namespace qelv {
namespace testing {

namespace py = pybind11;

/// A Python text of bytes that need not be UTF-8 (broken models).
inline py::str text(const std::string& pBytes) {
  // The explicit size keeps embedded zero bytes, and "replace" turns undecodable bytes such as
  // 0xFF into U+FFFD instead of raising.
  PyObject* o = PyUnicode_DecodeUTF8(pBytes.data(), static_cast<Py_ssize_t>(pBytes.size()), "replace");
  if (!o)
    throw py::error_already_set();
  // The decode call returned a new reference, so it is stolen; borrowing it would leak the string.
  return py::reinterpret_steal<py::str>(o);
}

// Tries each attribute class in turn and returns None for a class not listed. Strings come back as
// bytes, so model text that is not UTF-8 survives unchanged.
inline py::object attributeValue(const onnc::Attribute& pAttr) {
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

inline py::dict describeOperator(const onnc::ComputeOperator& pOp) {
  py::dict d;
  d["type"] = text(pOp.getTypeName().str());
  d["name"] = text(pOp.getInstanceName());
  py::dict attrs, kinds;
  if (const auto* custom = dynamic_cast<const onnc::CustomOperator*>(&pOp)) {
    // This local string hides the text() function inside the block. The replace handler matters
    // because nlohmann's default strict handler throws on invalid UTF-8.
    const std::string text =
        custom->attributes.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    d["attributes"] = py::module_::import("json").attr("loads")(text);
  } else {
    for (const onnc::OperatorAttribute& a : onnc::getOperatorAttributes(pOp)) {
      // The key is source unless that is an empty string, then member. The same key is used in
      // attrs and kinds, so a test can look up the kind of an attribute whose value is None. For a
      // custom operator kinds stays empty.
      const char* key = a.source[0] ? a.source : a.member;
      attrs[key] = attributeValue(*a.value);
      kinds[key] = static_cast<int>(a.value->kind());
    }
    d["attributes"] = attrs;
  }
  d["kinds"] = kinds;
  // A null input or output is listed as None rather than skipped, so list positions still match
  // operand numbers.
  py::list inputs, outputs;
  for (const onnc::Value* v : pOp.getInputs())
    inputs.append(v ? py::object(text(v->getName())) : py::object(py::none()));
  for (const onnc::Value* v : pOp.getOutputs())
    outputs.append(v ? py::object(text(v->getName())) : py::object(py::none()));
  d["inputs"] = inputs;
  d["outputs"] = outputs;
  return d;
}

inline py::dict describeValue(const onnc::Value& pValue) {
  py::dict d;
  d["kind"] = static_cast<int>(pValue.kind());
  const auto* t = dynamic_cast<const onnc::Tensor*>(&pValue);
  // A value that is not a Tensor gets an empty list here, the same as a tensor without dimensions;
  // only tensors get the "quant" entry below.
  d["dims"] = t ? py::cast(t->getDimensions()) : py::cast(std::vector<int64_t>());
  py::list uses;
  for (const onnc::Use& u : pValue.getUses())
    uses.append(py::make_tuple(text(u.getUser() ? u.getUser()->getInstanceName() : std::string()),
                               u.getOperandNo()));
  d["uses"] = uses;
  // The static_cast is unchecked and relies on the definer being a ComputeOperator; a null definer
  // passes through and becomes None.
  const auto* definer = static_cast<const onnc::ComputeOperator*>(pValue.getDefine());
  d["definer"] = definer ? py::object(text(definer->getInstanceName())) : py::object(py::none());
  d["omitted"] = onnc::isOmittedValue(&pValue);
  if (t) {
    py::dict q;
    q["qmethod"] = text(t->qmethod);
    q["dtype"] = text(t->dtype);
    q["qcoeff"] = t->qcoeff;
    q["min"] = t->min;
    q["max"] = t->max;
    q["scale"] = t->scale;
    q["zero_point"] = t->zeroPoint;
    q["quantized"] = t->quantized;
    d["quant"] = q;
  }
  // Bytes are read only when the data is in CPU memory, otherwise "data" is None. py::bytes copies
  // them, so the dictionary does not depend on the module's lifetime.
  if (t && t->getData() && t->getData()->bytes() && t->getData()->memKind == qelv::kCpuMemory)
    d["data"] = py::bytes(reinterpret_cast<const char*>(t->getData()->bytes()),
                          t->getData()->size);
  else
    d["data"] = py::none();
  return d;
}

// Without a root compute graph "operators" is an empty list, while the values are still described.
inline py::dict describeModule(onnc::Module& pModule) {
  py::dict d;
  py::list ops;
  if (onnc::ComputeGraph* cg = pModule.getRootComputeGraph())
    for (const onnc::ComputeOperator& op : *cg)
      ops.append(describeOperator(op));
  d["operators"] = ops;
  py::dict values;
  // Entries with a null value are skipped. Names pass through text(), so two that differ only in
  // invalid bytes, such as a 0xFE and a 0xFF ending, share one key and the later entry wins.
  for (const auto& entry : pModule.getValues())
    if (entry.second)
      values[text(entry.first)] = describeValue(*entry.second);
  d["values"] = values;
  return d;
}

} // namespace testing
} // namespace qelv

#endif
