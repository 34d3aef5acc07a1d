//===- QELVDevice.h - The NPU device layer --------------------------------===//
//
// One process-wide handle to the NPU driver. On the host every operation is a
// stub with a fixed result: memory allocation fails (null handle), lookups
// give -1 / 0 / null, synchronisation, submission and queries succeed without
// touching anything.
//
//===----------------------------------------------------------------------===//
#ifndef QELV_QELVDEVICE_H
#define QELV_QELVDEVICE_H

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace qelv {

class QELVDevice {
public:
  /// The owning pointer of the singleton; created (and opened) on first use.
  /// Stays null when the device cannot be opened.
  static std::unique_ptr<QELVDevice>& getInstance();

  QELVDevice();
  ~QELVDevice();

  int open();
  void close();

  void* allocMemory(uint64_t pSize, uint32_t pFlags, void* pExtra);
  void freeMemory(void* pHandle);
  int32_t getMemoryFd(const void* pAddress) const;
  uint64_t getMemoryDeviceAddress(const void* pAddress) const;
  void* getMemoryObject(const void* pAddress) const;
  uint64_t getMemorySize(const void* pAddress) const;
  uint64_t getAllocatedSize(const void* pHandle) const;
  int submit(const void* pTaskBatch);
  int syncMemoryForRead(const void* pData, int64_t pOffset, uint64_t pSize);
  int syncMemory(const void* pData, int32_t pOffset, uint64_t pSize);
  int query(int32_t pCommand, void* pOut);

  int32_t fd() const { return m_Fd; }
  int32_t hardwareVersion() const { return m_HardwareVersion; }

private:
  int32_t m_Fd = -1;
  uint8_t m_Flag = 1;
  int32_t m_HardwareVersion = 0;
  int32_t m_Reserved = 0;
  uint64_t m_DriverState[10] = {0};
  std::unordered_map<const void*, uint64_t> m_Buffers;
};

} // namespace qelv

#endif
