//===- ONNXReader.cpp - Reading an ONNX model into a module ---------------===//
#include <onnc/IRReader/ONNXReader.h>

#include <onnc/Diagnostic/Diagnostic.h>
#include <onnc/Support/PosixFile.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/common.h>

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>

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

/// Gives the parsed model to the module; the weights move into its graph.
void loadModel(::onnx::ModelProto& pModel, Module& pModule) {
  checkGraphOutputs(pModel);
  OnnxModuleLoader loader(pModule);
  loader.load(std::move(pModel));
}

} // namespace

Reader::Reader() : m_TotalBytesLimit(kDefaultTotalBytesLimit) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
}

Reader::~Reader() {}

SystemError Reader::parse(const void* pBuffer, size_t pSize, Module& pModule) const {
  return parse(pBuffer, pSize, pModule, std::function<void()>());
}

SystemError Reader::parse(const void* pBuffer, size_t pSize, Module& pModule,
                          const std::function<void()>& pParsed) const {
  if (pSize >= kStreamLimit) {
    diagnostic::getReporter()->report(
        "The ONNX model is %0 bytes; models of 2 GiB or more cannot be read.", diagnostic::Error)
        << static_cast<unsigned long long>(pSize);
    return kNotParsable;
  }
  // Every refusal says why: the caller has no file name to show.
  if (nullptr == pBuffer && 0 != pSize) {
    diagnostic::getReporter()->report("Cannot parse the onnx model in memory: no bytes given for its %0 bytes.",
                                      diagnostic::Error)
        << static_cast<unsigned long long>(pSize);
    return kNotParsable;
  }
  if (pSize > static_cast<size_t>(std::max(0, m_TotalBytesLimit))) {
    diagnostic::getReporter()->report(
        "Cannot parse the onnx model in memory: it is %0 bytes; the reader takes models of at most %1 bytes.",
        diagnostic::Error)
        << static_cast<unsigned long long>(pSize) << static_cast<long>(m_TotalBytesLimit);
    return kNotParsable;
  }

  ::google::protobuf::io::ArrayInputStream stream(pBuffer, static_cast<int>(pSize));
  ::onnx::ModelProto model;
  if (!parseCoded(stream, m_TotalBytesLimit, model)) {
    diagnostic::getReporter()->report(
        "Cannot parse the onnx model in memory: its %0 bytes are no serialised ONNX model (truncated or damaged).",
        diagnostic::Error)
        << static_cast<unsigned long long>(pSize);
    return kNotParsable;
  }
  if (pParsed)
    pParsed();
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
