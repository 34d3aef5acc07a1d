//===- QELVTensor.h - Tensor byte buffers ---------------------------------===//
//
// qelv::QELVTensor carries a tensor's bytes together with the metadata that
// the emitters, the interpreter and the simulation runtime need. Every
// onnc::Tensor holds one through a shared pointer; copies of the pointer see
// the same bytes. A buffer lives in host memory (memory kind 0, 16-byte
// aligned blocks) or in NPU memory obtained from the device layer (kind 2;
// on the host every NPU allocation fails with -12).
//
//     auto buf = std::make_shared<qelv::QELVTensor>();
//     if (buf->resize(64) != 0) { ... }           // -12: no memory
//     std::memcpy(buf->bytes(), src, 64);
//
//===----------------------------------------------------------------------===//
#ifndef QELV_QELVTENSOR_H
#define QELV_QELVTENSOR_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qelv {

enum MemoryKind : uint8_t { kCpuMemory = 0, kNpuMemory = 2 };

/// The result of an allocation that could not be satisfied (-ENOMEM).
static const int kNoMemory = -12;

class QELVTensor {
public:
  QELVTensor() = default;
  QELVTensor(const QELVTensor&) = delete;
  QELVTensor& operator=(const QELVTensor&) = delete;
  /// Releases the buffer when this tensor owns it.
  ~QELVTensor();

  /// Releases the current buffer and allocates pSize bytes of the given
  /// memory kind. 0 on success; -12 when no memory could be obtained (or the
  /// kind is neither CPU nor NPU); the tensor is then empty.
  virtual int allocate(uint64_t pSize, uint8_t pMemKind, uint32_t pFlags, void* pExtra = nullptr);

  /// Makes the tensor view a buffer it does not own. Always 0.
  virtual int attachBuffer(void* pAddress, uint64_t pSize, uint64_t pOffset, uint8_t pMemKind,
                           uint32_t pFlags);

  /// Makes the tensor view a device buffer it does not own. Always 0.
  virtual int attachNpuBuffer(void* pHandle, uint64_t pSize, uint64_t pOffset, int32_t pFd,
                              uint64_t pDeviceAddress, uint32_t pFlags);

  /// allocate() again with the current memory kind and flags; the old bytes
  /// are not kept. 0 or -12.
  int resize(uint64_t pSize);

  /// Frees the buffer when this tensor owns one (of any size, whatever
  /// `size` says by then); the tensor is left holding none, its size kept.
  void release();

  /// The tensor's first byte (data + offset); null when empty.
  uint8_t* bytes() { return data ? static_cast<uint8_t*>(data) + offset : nullptr; }
  const uint8_t* bytes() const {
    return data ? static_cast<const uint8_t*>(data) + offset : nullptr;
  }

  // Fields, in declaration order.
  void* data = nullptr;              ///< CPU: first usable byte; NPU: device handle
  uint64_t size = 0;                 ///< bytes in use
  uint64_t allocatedSize = 0;        ///< bytes the allocator reserved (kept on release)
  uint64_t capacity = 0;             ///< bytes available in the current buffer
  uint32_t offset = 0;               ///< first element at data + offset
  uint8_t memKind = kCpuMemory;      ///< 0 CPU, 2 NPU
  uint32_t allocFlags = 0;           ///< flags handed to the device allocator
  uint8_t ownsBuffer = 1;            ///< 1 when this tensor must free the buffer
  uint8_t elemType = 0;              ///< element-type code of the data
  uint8_t layout = 0;                ///< layout code (0 plain, 1 NHWC, 2 NCHW, ...)
  uint8_t category = 0;              ///< tensor category
  std::vector<int32_t> dims;         ///< current shape
  std::vector<int32_t> preLayoutDims;///< shape before any layout change
  std::string name;
  std::string attr2;                 ///< model-file attribute
  std::string attr3;                 ///< model-file attribute
  std::vector<float> floatList1;     ///< model-file attribute
  std::vector<float> floatList2;     ///< model-file attribute
  std::vector<float> scales;         ///< quantisation scales (empty: 1)
  std::vector<int32_t> zeroPoints;   ///< quantisation zero points (empty: 0)
  int32_t npuByteSize = 0;
  int32_t placementOffset = 0;
  int32_t compressed = 0;
  std::vector<int32_t> blockDataSizes;
  std::vector<int32_t> blockOffsets;
  std::vector<int32_t> blockHeaderSizes;
  int32_t reserved1 = 0;
  int32_t planeAlign = 1;
  int32_t widthAlign = 1;
  int32_t modelFileMode = 1;
  int32_t reserved2 = 0;
  int32_t fd = -1;                   ///< device buffer's file descriptor
  uint64_t deviceAddress = 0;
  void* memObject = nullptr;
  uint64_t usableSize = 0;
};

/// A 16-byte aligned host block of pSize bytes, or null (logged) when the
/// allocator fails. Free it with freeCpuMemory().
void* allocCpuMemory(uint64_t pSize);
void freeCpuMemory(void* pBlock);

/// Device memory for pTensor; null (logged) when the device has none.
void* allocNpuMemory(QELVTensor& pTensor, uint64_t pSize, uint32_t pFlags, void* pExtra);

/// Makes the device see what the host wrote into the buffer (0 on the host).
int syncTensorMemory(const QELVTensor& pTensor);

} // namespace qelv

#endif
