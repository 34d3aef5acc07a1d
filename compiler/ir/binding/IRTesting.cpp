//===- IRTesting.cpp - libqelvc._testing: the IR seen from Python ---------===//
//
// A small test entry into the compute-graph IR, used by the Python tests to
// compare the IR with the onnx package and ONNX Runtime on real models:
//
//     from libqelvc import _testing as t
//     info = t.load_model(open("model.onnx", "rb").read())       # from memory
//     info = t.load_model_file("model.onnx")                      # from a file
//     tensors = t.initializer_tensors(model_bytes)               # createTensor
//     exported = t.export_model(model_bytes)                      # exportModelProto
//
//===----------------------------------------------------------------------===//
#include <qelv/binding/Registrar.h>

#include <onnc/IR/IRBuilder.h>
#include <onnc/IR/Module.h>
#include <qelv/Float16.h>

#include <pybind11/stl.h>

#include <onnc/IR/Compute/Operators.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// Protobuf reports malformed input only through the return value, so it is checked here. pybind11
// turns the std::runtime_error into a Python RuntimeError.
onnx::ModelProto parseBytes(const std::string& pBytes) {
  onnx::ModelProto model;
  if (!model.ParseFromString(pBytes))
    throw std::runtime_error("the bytes are not an ONNX model");
  return model;
}

onnx::ModelProto parseFile(const std::string& pPath) {
  // Binary mode keeps the bytes as stored; a text-mode stream may translate line ends on some
  // platforms and corrupt the protobuf data.
  std::ifstream in(pPath, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot open " + pPath);
  onnx::ModelProto model;
  if (!model.ParseFromIstream(&in))
    throw std::runtime_error("cannot parse " + pPath);
  return model;
}

// The caller owns the module. The loader works on the heap object through a reference, and
// returning the unique_ptr moves only the pointer, so the module's address stays the same.
std::unique_ptr<onnc::Module> loadModule(const onnx::ModelProto& pModel, int pSetting = 0) {
  std::unique_ptr<onnc::Module> module(new onnc::Module(pSetting));
  onnc::OnnxModuleLoader loader(*module);
  loader.load(pModel);
  return module;
}

// Fills the dict with converted copies, not references into the module. The bindings below need
// this, because their module is a temporary that is gone before Python sees the result.
py::dict moduleInfo(const onnc::Module& pModule) {
  const onnc::ModelMetaData& md = pModule.getMetaData();
  py::dict d;
  d["ir_version"] = md.irVersion;
  d["producer_name"] = md.producerName;
  d["producer_version"] = md.producerVersion;
  d["domain"] = md.domain;
  d["model_version"] = md.modelVersion;
  d["doc_string"] = md.docString;
  d["opset_import"] = pModule.getSetId();
  d["metadata_props"] = pModule.getMetaDataProps();
  // Only the params of each quantization entry are collected. pybind11/stl.h converts the nested
  // maps to a dict of dicts keyed by the entry's name.
  std::map<std::string, std::map<std::string, std::string>> quant;
  for (const auto& q : pModule.getQuantizationInfo())
    quant[q.first] = q.second.params;
  d["quantization"] = quant;
  // The cast reduces the graph pointer to a plain Python bool, so a module without a root graph
  // reports False here.
  d["has_graph"] = static_cast<bool>(pModule.getRootTensorGraph());
  std::vector<std::string> graphs;
  for (const auto& g : pModule.getOnnxGraphs())
    graphs.push_back(g.first);
  d["booked_graphs"] = graphs;
  return d;
}

/// Every initializer that some value of the graph stands for, made into a
/// compute tensor: name -> (kind, dims, bytes).
py::dict initializerTensors(const std::string& pBytes) {
  onnx::ModelProto model = parseBytes(pBytes);
  std::unique_ptr<onnc::Module> module = loadModule(model);
  onnx::Graph& graph = *module->getRootTensorGraph();
  onnc::ComputeGraph* cg = module->createComputeGraph("main");

  // Index from unique name to value, pointing into the module's graph, so it is valid only while
  // the module lives. Both loops are needed: since ONNX IR version 4 an initializer need not be
  // listed among the graph inputs, and then it is found only as a node input.
  std::map<std::string, const onnx::Value*> values;
  for (const onnx::Value* v : graph.inputs())
    values[v->uniqueName()] = v;
  for (const onnx::Node* n : graph.nodes())
    for (const onnx::Value* v : n->inputs())
      values[v->uniqueName()] = v;

  py::dict out;
  for (const onnx::Tensor& t : graph.initializers()) {
    // An initializer that is neither a graph input nor read by a node of this graph has no entry
    // and is left out of the result. This differs from the None stored below, which means a value
    // was found but createTensor returned null.
    auto it = values.find(t.name());
    if (it == values.end())
      continue;
    onnc::Tensor* tensor = onnc::createTensor(*cg, *it->second, t);
    if (!tensor) {
      out[py::str(t.name())] = py::none();
      continue;
    }
    const qelv::QELVTensor& buf = *tensor->data;
    // py::bytes copies the buffer, so the result stays valid after the module is destroyed on
    // return.
    py::bytes data(reinterpret_cast<const char*>(buf.bytes()), buf.size);
    // The kind is passed as its Value::Type number, so a float tensor shows 1 and an int64 tensor
    // 7.
    out[py::str(t.name())] = py::make_tuple(static_cast<int>(tensor->kind()), tensor->dims, data);
  }
  return out;
}

py::bytes exportModel(const std::string& pBytes, bool pReload) {
  std::unique_ptr<onnc::Module> module = loadModule(parseBytes(pBytes));
  // The reload has to come before serializeModule, so that the exported bytes show the reloaded
  // graph and the two Python entries can be compared.
  if (pReload)
    onnc::reloadOnnxGraph(*module);
  std::string out;
  onnc::serializeModule(out, *module);
  // Wrapped explicitly, because pybind11 would decode a returned std::string as UTF-8 text, which
  // serialised protobuf data need not be.
  return py::bytes(out);
}

std::string dumpModule(const std::string& pBytes) {
  std::unique_ptr<onnc::Module> module = loadModule(parseBytes(pBytes));
  std::ostringstream os;
  module->print(os);
  return os.str();
}

/// Seconds to sort a chain of pCount operators listed consumer first, and
/// seconds to erase them one by one afterwards.
std::pair<double, double> timeSortAndErase(unsigned pCount) {
  onnc::Module module;
  onnc::ComputeGraph* g = module.createComputeGraph("bench");
  // A chain of pCount operators needs one tensor more than it has operators: with 3, Relu i reads
  // t[i] and writes t[i + 1], so t0 is the chain's input and t3 its final output.
  std::vector<onnc::Tensor*> t(pCount + 1);
  for (unsigned i = 0; i <= pCount; ++i)
    t[i] = g->addFloatTensor("t" + std::to_string(i));
  std::vector<onnc::ComputeOperator*> ops;
  // The test runs before the decrement, so the unsigned index never wraps inside the body. With
  // pCount 3 it takes 2, 1, 0, which appends the last consumer first; with 0 the body never runs.
  for (unsigned i = pCount; i-- > 0;) {
    onnc::Relu* r = g->addOperator<onnc::Relu>();
    r->addInput(*t[i]);
    r->addOutput(*t[i + 1]);
    g->addOperand(*r, *t[i], 0);
    ops.push_back(r);
  }
  // Appended last, so the sort must bring it from the tail to the head. It also gives t0 a
  // definer; without one, the Relu reading t0 and those after it could never be placed.
  onnc::InputOperator* in = g->addOperator<onnc::InputOperator>();
  in->setTensor(*t[0]);
  auto start = std::chrono::steady_clock::now();
  g->topologicalSort();
  auto sorted = std::chrono::steady_clock::now();
  // The input operator is the only one without inputs, so a correct sort puts it first. The order
  // of the Relus behind it is not checked.
  if (g->head() != in)
    throw std::runtime_error("sort failed");
  // ops still lists consumers first, so an operator goes only after the one reading its output.
  // Detaching must precede erase, which deletes the operator; its pointer in ops dangles from then
  // on and is not used again. The input operator stays in the graph.
  for (onnc::ComputeOperator* op : ops) {
    op->removeAllInputs();
    op->removeAllOutputs();
    g->erase(*op);
  }
  auto erased = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(sorted - start).count(),
          std::chrono::duration<double>(erased - sorted).count()};
}

void defineIRTesting(py::module_& pModule) {
  py::module_ m = pModule.def_submodule("_testing", "Test entry into the compute-graph IR");
  // The temporary module lives until the end of the full expression, so the reference passed to
  // moduleInfo is valid throughout the call. Taking py::bytes makes pybind11 refuse a Python str,
  // which a std::string parameter would accept.
  m.def("load_model", [](py::bytes pBytes) { return moduleInfo(*loadModule(parseBytes(pBytes))); },
        "Loads serialised model bytes into a module; returns its model information.");
  m.def("load_model_file",
        [](const std::string& pPath) { return moduleInfo(*loadModule(parseFile(pPath))); },
        "Loads a model file into a module; returns its model information.");
  m.def("initializer_tensors",
        [](py::bytes pBytes) { return initializerTensors(pBytes); },
        "name -> (kind, dims, bytes) of the compute tensor made from each initializer.");
  m.def("export_model", [](py::bytes pBytes) { return exportModel(pBytes, false); },
        "Loads the model into a module and exports the module again.");
  m.def("reload_model", [](py::bytes pBytes) { return exportModel(pBytes, true); },
        "As export_model, with the module's ONNX graph reloaded first.");
  m.def("dump_module", [](py::bytes pBytes) { return dumpModule(pBytes); },
        "The module's ONNX graph dump.");
  // pybind11 returns the pair as a Python tuple: sort time first, erase time second.
  m.def("time_sort_and_erase", &timeSortAndErase,
        "Seconds to sort a reversed chain of N operators, and to erase them.");
  m.def("float_to_half", [](const std::vector<float>& pValues) {
    std::vector<uint16_t> out;
    for (float v : pValues)
      out.push_back(qelv::floatToHalfBits(v));
    return out;
  });
  // pybind11 rejects list items that do not fit uint16_t, such as 65536 or -1, before the lambda
  // runs.
  m.def("half_to_float", [](const std::vector<uint16_t>& pBits) {
    std::vector<float> out;
    for (uint16_t b : pBits)
      out.push_back(qelv::halfBitsToFloat(b));
    return out;
  });
}

} // namespace

QELV_PYBIND_REGISTER(ir_testing, defineIRTesting);
