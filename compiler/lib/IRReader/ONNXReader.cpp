//===- ONNXReader.cpp - Reading an ONNX model into a module ---------------===//
#include <onnc/IRReader/ONNXReader.h>

#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/Support/PosixFile.h>

#include <onnx/defs/schema.h>
#include <onnx/shape_inference/implementation.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/common.h>

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace onnc {
namespace onnx {

namespace {

/// Protobuf streams count bytes in int: a model must be smaller than 2 GiB.
const uint64_t kStreamLimit = static_cast<uint64_t>(std::numeric_limits<int>::max()) + 1;

bool parseCoded(::google::protobuf::io::ZeroCopyInputStream& pStream, int32_t pLimit,
                ::onnx::ModelProto& pModel) {
  ::google::protobuf::io::CodedInputStream coded(&pStream);
  coded.SetTotalBytesLimit(pLimit);
  return pModel.ParseFromCodedStream(&coded);
}

/// The onnx library's conversion trusts that every graph output names a
/// value of the graph (and dereferences null where one does not): a model
/// whose graph output is no graph input, initializer or node output is
/// refused before the conversion, as a fatal import error.
void checkGraphOutputs(const ::onnx::ModelProto& pModel) {
  const ::onnx::GraphProto& g = pModel.graph();
  std::set<std::string> defined;
  for (const ::onnx::ValueInfoProto& v : g.input())
    defined.insert(v.name());
  for (const ::onnx::TensorProto& t : g.initializer())
    defined.insert(t.name());
  // An output of the empty name is one a node leaves out: it is no value.
  for (const ::onnx::NodeProto& n : g.node())
    for (const std::string& out : n.output())
      if (!out.empty())
        defined.insert(out);
  for (const ::onnx::ValueInfoProto& v : g.output()) {
    if (defined.count(v.name()))
      continue;
    diagnostic::getReporter()->report(
        "Cannot import onnx model: graph output `%0` is no input, initializer or node output "
        "of the graph.",
        diagnostic::Fatal)
        << v.name();
  }
}

/// Names whose element type the graph's records give: graph inputs,
/// outputs and value records of a typed tensor, and initializers.
std::set<std::string> typedNames(const ::onnx::GraphProto& pGraph) {
  std::set<std::string> typed;
  auto add = [&typed](const ::onnx::ValueInfoProto& pInfo) {
    const ::onnx::TypeProto& t = pInfo.type();
    if (t.value_case() == ::onnx::TypeProto::kTensorType) {
      if (t.tensor_type().elem_type() != 0)
        typed.insert(pInfo.name());
    } else if (t.value_case() != ::onnx::TypeProto::VALUE_NOT_SET) {
      typed.insert(pInfo.name()); // a sequence or map: no tensor to type
    }
  };
  for (const ::onnx::ValueInfoProto& v : pGraph.input())
    add(v);
  for (const ::onnx::ValueInfoProto& v : pGraph.output())
    add(v);
  for (const ::onnx::ValueInfoProto& v : pGraph.value_info())
    add(v);
  for (const ::onnx::TensorProto& t : pGraph.initializer())
    if (t.data_type() != 0)
      typed.insert(t.name());
  return typed;
}

/// The first node output without an element type: the node's index and the
/// output's position, or -1 when every output has one.
std::pair<int, int> firstUntypedOutput(const ::onnx::GraphProto& pGraph) {
  const std::set<std::string> typed = typedNames(pGraph);
  for (int i = 0; i < pGraph.node_size(); ++i) {
    const ::onnx::NodeProto& n = pGraph.node(i);
    for (int j = 0; j < n.output_size(); ++j)
      if (!n.output(j).empty() && 0 == typed.count(n.output(j)))
        return {i, j};
  }
  return {-1, -1};
}

/// Whether onnx shape inference can type the graph without reading a value
/// it has no type for (some of its inference functions dereference a missing
/// input type): every node has a schema and reads only typed values or
/// outputs of earlier nodes. Otherwise \p pWhy says why not.
bool inferable(const ::onnx::ModelProto& pModel, std::string& pWhy) {
  std::map<std::string, int> versions;
  for (const ::onnx::OperatorSetIdProto& op : pModel.opset_import())
    versions[op.domain() == "ai.onnx" ? std::string() : op.domain()] = static_cast<int>(op.version());
  const ::onnx::GraphProto& g = pModel.graph();
  std::set<std::string> known = typedNames(g);
  for (const ::onnx::NodeProto& n : g.node()) {
    const std::string node = n.op_type() + "(name=\"" + n.name() + "\")";
    const std::string domain = n.domain() == "ai.onnx" ? std::string() : n.domain();
    auto v = versions.find(domain);
    if (v == versions.end() || nullptr == ::onnx::OpSchemaRegistry::Schema(n.op_type(), v->second, domain)) {
      pWhy = "onnx has no schema for node " + node;
      return false;
    }
    for (const std::string& in : n.input())
      if (!in.empty() && 0 == known.count(in)) {
        pWhy = "input `" + in + "` of node " + node + " has no type and is no output of an earlier node";
        return false;
      }
    for (const std::string& out : n.output())
      known.insert(out);
  }
  return true;
}

/// Gives the parsed model to the module. A model whose records leave a node
/// output without an element type (exporters may write no value records for
/// intermediate tensors) is read with the types onnx shape inference gives;
/// where it gives none, the model is refused saying so.
void loadModel(const ::onnx::ModelProto& pModel, Module& pModule) {
  checkGraphOutputs(pModel);
  OnnxModuleLoader loader(pModule);
  if (firstUntypedOutput(pModel.graph()).first < 0) {
    loader.load(pModel);
    return;
  }

  ::onnx::ModelProto inferred(pModel);
  std::string why;
  if (inferable(inferred, why)) {
    try {
      ::onnx::shape_inference::InferShapes(inferred);
    } catch (const std::exception& e) {
      why = e.what();
    }
  }
  const std::pair<int, int> untyped = firstUntypedOutput(inferred.graph());
  if (untyped.first >= 0) {
    const ::onnx::NodeProto& n = inferred.graph().node(untyped.first);
    if (why.empty())
      why = "inference gives it none";
    diagnostic::getReporter()->report(
        "Cannot import onnx model: tensor `%0` (output %1 of node %2(name=\"%3\")) has no element type, and "
        "onnx shape inference cannot give one: %4. Run onnx shape inference on the model "
        "(onnx.shape_inference.infer_shapes) first.",
        diagnostic::Fatal)
        << n.output(untyped.second) << untyped.second << n.op_type() << n.name() << why;
  }
  loader.load(inferred);
}

} // namespace

Reader::Reader() : m_TotalBytesLimit(kDefaultTotalBytesLimit) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
}

Reader::~Reader() {}

SystemError Reader::parse(const void* pBuffer, size_t pSize, Module& pModule) const {
  if (pSize >= kStreamLimit) {
    diagnostic::getReporter()->report(
        "The ONNX model is %0 bytes; models of 2 GiB or more cannot be read.", diagnostic::Error)
        << static_cast<unsigned long long>(pSize);
    return kNotParsable;
  }
  if ((nullptr == pBuffer && 0 != pSize) || pSize > static_cast<size_t>(std::max(0, m_TotalBytesLimit)))
    return kNotParsable;

  ::google::protobuf::io::ArrayInputStream stream(pBuffer, static_cast<int>(pSize));
  ::onnx::ModelProto model;
  if (!parseCoded(stream, m_TotalBytesLimit, model))
    return kNotParsable;

  loadModel(model, pModule);
  return SystemError::Success;
}

SystemError Reader::parse(const Path& pPath, Module& pModule) const {
  PosixFile file;
  SystemError err = file.open(pPath, PosixFile::ReadOnly, PosixFile::NoPermissionGiven);
  if (!err.isGood())
    return err;

  struct stat st;
  if (0 == ::fstat(file.fd(), &st) && S_ISREG(st.st_mode)) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > static_cast<uint64_t>(std::max(0, m_TotalBytesLimit)) || size >= kStreamLimit) {
      onnc::error(62) << pPath.native();
      diagnostic::getReporter()->report(
          "`%0` is %1 bytes; the reader takes models of at most %2 bytes.", diagnostic::Note)
          << pPath.native() << static_cast<unsigned long long>(size)
          << static_cast<long>(m_TotalBytesLimit);
      return kNotParsable;
    }
  }

  ::onnx::ModelProto model;
  bool parsed = false;
  {
    ::google::protobuf::io::FileInputStream stream(file.fd());
    parsed = parseCoded(stream, m_TotalBytesLimit, model);
    // The stream ends at a read error (a directory, an I/O error) as at the
    // end of the file: what it read is no model.
    if (0 != stream.GetErrno())
      parsed = false;
  }
  if (!parsed) {
    onnc::error(62) << pPath.native();
    return kNotParsable;
  }

  loadModel(model, pModule);
  return file.close();
}

} // namespace onnx

void onnxReaderCleanupHook() {}

} // namespace onnc
