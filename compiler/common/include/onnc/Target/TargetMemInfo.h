//===- TargetMemInfo.h - What a target tells the memory planning ----------===//
//
// The memory-allocation passes ask the backend's TargetMemInfo how many bytes
// each tensor occupies in the target's memory and at which alignment it must
// be placed. The base answers 0 for everything; a target overrides what it
// knows (the NPU backend: qelv::QELVTargetMemInfo, qelv/QELVTargetContext.h).
//
//     onnc::TargetMemInfo* info = backend->getMemInfo();
//     onnc::MemSize s = info->getTensorMemSize(tensor);   // {bytes, alignment}
//
//===----------------------------------------------------------------------===//
#ifndef ONNC_TARGET_TARGETMEMINFO_H
#define ONNC_TARGET_TARGETMEMINFO_H

#include <cstdint>
#include <utility>

namespace onnc {

class Tensor;

/// {size in bytes, alignment in bytes} of one tensor.
typedef std::pair<uint64_t, uint32_t> MemSize;

class TargetMemInfo {
public:
  virtual ~TargetMemInfo() {}

  /// Sizes of the target's memories in bytes (0: not known).
  virtual uint64_t getGlobalMemSize() const { return 0; }
  virtual uint64_t getLocalMemSize() const { return 0; }
  virtual uint64_t getWeightMemSize() const { return 0; }
  virtual uint64_t getDefaultAlignment() const { return 0; }
  /// First and last address of the target's shared region ({0, 0}: none).
  virtual std::pair<uint64_t, uint64_t> getMemoryRange() const { return {0, 0}; }

  /// Bytes and alignment of pTensor in the target's memory; {0, 0} here.
  virtual MemSize getTensorMemSize(const Tensor& pTensor) { return MemSize(0, 0); }
};

} // namespace onnc

#endif
