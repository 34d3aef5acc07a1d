//===- TensorWriteProxy.cpp - Where the interpreter's outputs go ----------===//
#include <qelv/TensorWriteProxy.h>

#include <onnc/IR/Compute/Tensor.h>
#include <onnc/Support/IOStream.h>
#include <onnc/Support/OutputFolder.h>
#include <onnc/Target/TargetBackend.h>
#include <qelv/Float16.h>
#include <qelv/Logging.h>
#include <qelv/Quoting.h>

#include <onnx/onnx_pb.h>

#include <cstring>
#include <fstream>
#include <iomanip>

namespace qelv {
namespace internal {

// Sends float and half-float output tensors either to stdout as text or to ONNX TensorProto files,
// one per tensor. The count of files written sits behind a shared pointer, so copies of a proxy
// continue one numbering instead of each starting again at the first path.
TensorWriteProxy::TensorWriteProxy(bool pWriteToFile, const onnc::Path& pPath)
    : m_WriteToFile(pWriteToFile), m_Path(pPath), m_Written(std::make_shared<unsigned>(0)) {}

bool TensorWriteProxy::operator()(const onnc::Tensor& pTensor, const void* pData) {
  switch (pTensor.kind()) {
  case onnc::Value::kFloat: return writeFloat(pTensor, pData);
  case onnc::Value::kFloat16: return writeFloat16(pTensor, pData);
  // Other element kinds are passed over and still count as success, so a model with integer
  // outputs does not fail here.
  default: return true;
  }
}

bool TensorWriteProxy::writeFloat(const onnc::Tensor& pTensor, const void* pData) {
  return write(pTensor, pData, false);
}

bool TensorWriteProxy::writeFloat16(const onnc::Tensor& pTensor, const void* pData) {
  return write(pTensor, pData, true);
}

// Index 0 keeps the path as given; later ones go before the extension, so "out/res.onnx" with
// index 2 becomes "out/res.2.onnx". A dot inside a folder name or at the start of the file name is
// no extension: "a.b/c" becomes "a.b/c.1".
onnc::Path TensorWriteProxy::pathOf(unsigned pIndex) const {
  if (pIndex == 0)
    return m_Path;
  const std::string& text = m_Path.native();
  const size_t slash = text.rfind('/');
  size_t dot = text.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    dot = text.size();
  return onnc::Path(text.substr(0, dot) + "." + std::to_string(pIndex) + text.substr(dot));
}

bool TensorWriteProxy::write(const onnc::Tensor& pTensor, const void* pData, bool pHalf) {
  // A tensor without dimensions is a scalar and keeps the count of 1; a zero dimension gives an
  // empty list or empty raw data.
  uint64_t count = 1;
  for (int64_t d : pTensor.getDimensions())
    count *= static_cast<uint64_t>(d);
  const size_t elemBytes = pHalf ? 2 : 4;

  if (!m_WriteToFile) {
    onnc::BasicOStream& os = onnc::stdoutStream();
    os << std::fixed << "[";
    for (uint64_t i = 0; i < count; ++i) {
      float value = 0.f;
      if (pHalf) {
        uint16_t bits = 0;
        std::memcpy(&bits, static_cast<const char*>(pData) + 2 * i, 2);
        value = halfBitsToFloat(bits);
      } else {
        std::memcpy(&value, static_cast<const char*>(pData) + 4 * i, 4);
      }
      os << value << ", ";
    }
    os << "]\n";
    os.flush();
    return true;
  }

  const onnc::Path path = pathOf(*m_Written);
  ::onnx::TensorProto proto;
  for (int64_t d : pTensor.getDimensions())
    proto.add_dims(d);
  proto.set_data_type(pHalf ? ::onnx::TensorProto::FLOAT16 : ::onnx::TensorProto::FLOAT);
  proto.set_name(pTensor.getName());
  proto.set_raw_data(std::string(static_cast<const char*>(pData), count * elemBytes));
  std::string bytes;
  if (!proto.SerializeToString(&bytes)) {
    QELV_LOG_E("failed to write content to file: %s", qelv::quoted(path.native()).c_str());
    return false;
  }
  // By the output-folder rule: the dump folder opened once, the file
  // filled through its own descriptor and put in place of a file or link.
  const std::string& text = path.native();
  // A slash at position 0 is kept as the folder "/", since cutting before it would leave no folder
  // name.
  const size_t slash = text.rfind('/');
  std::string error;
  onnc::files::OutputFolder folder;
  if (!folder.open(slash == std::string::npos ? std::string() : text.substr(0, slash == 0 ? 1 : slash), false,
                   true, error) ||
      !folder.writeFile(
          slash == std::string::npos ? text : text.substr(slash + 1),
          [&](int pFD) { return onnc::files::writeAll(pFD, bytes.data(), bytes.size()); }, error)) {
    QELV_LOG_E("cannot open file to write: %s (%s)", qelv::quoted(text).c_str(), error.c_str());
    return false;
  }
  // Counted after a successful write, so a tensor that fails leaves its number to the next one.
  ++*m_Written;
  return true;
}

} // namespace internal

void addInterpreterPass(onnc::PassManager& pPM, onnc::TargetBackend& pBackend,
                        const QELVTargetOptions& pOptions,
                        const internal::TensorWriteProxy& pProxy) {
  PipelineStepArgs args = pBackend.makeStepArgs();
  // The arguments carry the address of the options, not a copy, so pOptions must outlive whatever
  // reads it through them.
  args.options = &pOptions;
  args.writer = pProxy;
  pBackend.addStep(pPM, "InterpreterPass", args);
}

} // namespace qelv
