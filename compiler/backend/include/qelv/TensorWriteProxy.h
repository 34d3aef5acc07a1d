//===- TensorWriteProxy.h - Where the interpreter's outputs go ------------===//
//
// The host interpreter hands every output tensor it computes, with a pointer
// to its data, to a writer callback. TensorWriteProxy is that writer: it
// either writes each float32 or float16 tensor as a serialised ONNX
// TensorProto (named after the tensor) or prints its values.
//
// Written to files, the first tensor goes to the proxy's path
// (<dump dir>/output.tensor) and each later one to the same path with its
// count before the extension (output.1.tensor, output.2.tensor, ...), so
// every tensor of a run is kept. Copies of a proxy share the count.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_TENSORWRITEPROXY_H
#define QELV_TENSORWRITEPROXY_H

#include <onnc/Support/Path.h>

#include <functional>
#include <memory>

struct QELVTargetOptions;

namespace onnc {
class PassManager;
class Tensor;
class TargetBackend;
} // namespace onnc

namespace qelv {
namespace internal {

class TensorWriteProxy {
public:
  TensorWriteProxy(bool pWriteToFile, const onnc::Path& pPath);

  /// float32 and float16 tensors are written or printed; any other element
  /// type is skipped (true).
  bool operator()(const onnc::Tensor& pTensor, const void* pData);

  bool writeFloat(const onnc::Tensor& pTensor, const void* pData);
  bool writeFloat16(const onnc::Tensor& pTensor, const void* pData);

  /// The file of the pIndex-th tensor written (0: the proxy's own path).
  onnc::Path pathOf(unsigned pIndex) const;

private:
  bool write(const onnc::Tensor& pTensor, const void* pData, bool pHalf);

  bool m_WriteToFile;
  onnc::Path m_Path;
  std::shared_ptr<unsigned> m_Written;
};

} // namespace internal

/// The callback the interpreter pass takes: (tensor, its data) -> success.
typedef std::function<bool(const onnc::Tensor&, const void*)> TensorWriter;

/// Adds the interpreter pass (pipeline step "InterpreterPass") over the
/// backend, the options record and pProxy as its writer.
void addInterpreterPass(onnc::PassManager& pPM, onnc::TargetBackend& pBackend,
                        const QELVTargetOptions& pOptions,
                        const internal::TensorWriteProxy& pProxy);

} // namespace qelv

#endif
