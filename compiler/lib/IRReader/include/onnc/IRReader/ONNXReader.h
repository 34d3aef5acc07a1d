//===- ONNXReader.h - Reading an ONNX model into a module -----------------===//
//
// onnc::onnx::Reader parses a serialised ONNX model held in memory or in a
// file and hands it to OnnxModuleLoader, which gives the module the model's
// ONNX graph and model information. One reader serves any number of parses.
//
//     onnc::Module module;
//     onnc::onnx::Reader reader;
//     onnc::SystemError err = reader.parse(bytes.data(), bytes.size(), module);
//     if (!err.isGood()) ...          // 95: not a parsable ONNX model
//
// Results: 0 on success; 95 (EOPNOTSUPP) for bytes that do not parse, a
// model above the reader's limit (1.5 GiB) or one of 2 GiB or more; for a
// file, the error of opening or closing it. The file variant reports
// diagnostic 62 naming the file when its content does not parse; a model of
// 2 GiB or more is refused, with a message, before anything is parsed. The
// ONNX library's exceptions while converting the model become the fatal
// diagnostic 76 (onnc::FatalError).
//
// The namespace onnc::onnx sees everything of ::onnx, so that onnx::Graph
// written inside namespace onnc still names the onnx library's graph.
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_IRREADER_ONNXREADER_H
#define ONNC_IRREADER_ONNXREADER_H

#include <onnc/IR/IRBuilder.h>
#include <onnc/IR/Module.h>
#include <onnc/Support/Path.h>
#include <onnc/Support/SystemError.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace onnc {
namespace onnx {

using namespace ::onnx;

class Reader {
public:
  /// The result for a model that does not parse (EOPNOTSUPP).
  static const int kNotParsable = 95;
  /// The default limit of one model's bytes: 1.5 GiB.
  static const int32_t kDefaultTotalBytesLimit = 0x60000000;

  /// Limit 1.5 GiB; checks that the protobuf runtime fits the one the
  /// library was built with.
  Reader();
  virtual ~Reader();

  void setTotalBytesLimit(int32_t pLimit) { m_TotalBytesLimit = pLimit; }
  int32_t getTotalBytesLimit() const { return m_TotalBytesLimit; }

  /// Parses pSize bytes at pBuffer into pModule (untouched on failure).
  SystemError parse(const void* pBuffer, size_t pSize, Module& pModule) const;
  /// The same; pParsed (when set) is called once the bytes are parsed,
  /// before the model is loaded: the caller may let them go there.
  SystemError parse(const void* pBuffer, size_t pSize, Module& pModule,
                    const std::function<void()>& pParsed) const;

  /// Parses the model file at pPath into pModule (untouched on failure).
  SystemError parse(const Path& pPath, Module& pModule) const;
  /// Parses the model file opened as pFD (the caller's: it stays open;
  /// pPath only names it in the messages) into pModule. The file is read
  /// through that descriptor only, whatever its name stands for meanwhile;
  /// a descriptor of no regular file is refused.
  SystemError parse(int pFD, const Path& pPath, Module& pModule) const;

private:
  SystemError parseOpened(int pFD, const Path& pPath, Module& pModule) const;

  int32_t m_TotalBytesLimit;
};

} // namespace onnx

/// Called by the compiler facade before the process-wide objects go away;
/// the reader keeps nothing that needs it.
void onnxReaderCleanupHook();

} // namespace onnc

#endif
