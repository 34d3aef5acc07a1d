//===- SimulationServices.h - What the interpreter asks of the runtime ----===//
//
// The interpreter pass loads and normalises the graph inputs, dumps tensors
// and prints the best scores of the outputs with the functions of the
// simulation runtime (compiler/simruntime), and the cxDataConvert visit
// converts element types with them. That layer installs its functions here
// from a static initialiser, so the interpreter links without it:
//
//     // compiler/simruntime/lib/Install.cpp
//     static const bool s_Installed = [] {
//       qelv::SimulationServices& s = qelv::simulationServices();
//       s.normalizeInput = &qelv::normalizeInput;
//       s.printTopN = &qelv::printTopN;
//       ...
//       return true;
//     }();
//
// A field left null: input files, normalisation and data conversion fail the
// run with a message naming the missing piece; dumps and the top-N report
// are left out with a warning.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_INTERPRETER_SIMULATIONSERVICES_H
#define QELV_INTERPRETER_SIMULATIONSERVICES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qelv {

class QELVTensor;
struct QELVNormalize;

struct SimulationServices {
  typedef std::shared_ptr<QELVTensor> TensorPtr;

  /// One input file (".txt", ".npy", ".jpg", ".jpeg", ".png", ".bmp") for
  /// the requested dims; null after a logged failure. Decoded images come
  /// back as uint8 with layout 1 (channel-interleaved).
  TensorPtr (*loadInputTensor)(const std::string& pPath, const std::vector<int32_t>& pDims) =
      nullptr;

  /// Converts and normalises pSource into pDestination's buffer by the
  /// (destination type, source type) pair; 0, or -1 after a message.
  int (*normalizeInput)(const TensorPtr& pSource, const TensorPtr& pDestination,
                        const std::shared_ptr<QELVNormalize>& pNormalize) = nullptr;

  /// Copies a source of layout 1 into pDestination by its layout; 0 or -1.
  int (*updateInput)(const TensorPtr& pSource, const TensorPtr& pDestination,
                     const std::shared_ptr<QELVNormalize>& pNormalize) = nullptr;

  /// The pCount best scores of the view, one block per batch item.
  void (*printTopN)(const TensorPtr& pView, int pCount) = nullptr;

  /// Writes the dump files of pView into pDirectory, named from the operator
  /// index (three digits), the operator type and the tensor name; pNative
  /// describes the tensor's layout in the compiled model (no buffer).
  void (*dumpTensor)(const TensorPtr& pView, const std::string& pDirectory, int pIndex,
                     const std::string& pOperatorType, const TensorPtr& pNative) = nullptr;

  /// Element-type conversions of whole tensors (pQuantise: dequantise or
  /// quantise with the tensors' first scale and zero point); 0, or -12 when
  /// host memory cannot be had. An empty destination gets a new tensor, a
  /// destination without storage gets host memory and the source's shape.
  typedef int (*Convert)(const TensorPtr& pSource, TensorPtr& pDestination, bool pQuantise);
  Convert convertInt8ToFp16 = nullptr;
  Convert convertInt8ToFloat = nullptr;
  Convert convertFp16ToInt8 = nullptr;
  Convert convertFp16ToFloat = nullptr;
  Convert convertFloatToFp16 = nullptr;
};

/// The process-wide table (not a managed static: it survives
/// shutdownManagedStatics()).
inline SimulationServices& simulationServices() {
  static SimulationServices s_Services;
  return s_Services;
}

} // namespace qelv

#endif
