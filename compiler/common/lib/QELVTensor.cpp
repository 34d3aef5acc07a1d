//===- QELVTensor.cpp - Tensor byte buffers -------------------------------===//
#include <qelv/QELVDevice.h>
#include <qelv/QELVTensor.h>

#include <qelv/Logging.h>

#include <algorithm>
#include <cstdlib>

namespace qelv {

// Manages the byte buffer behind a tensor, in host or device memory. allocate drops the old block,
// obtains a new one and marks it as owned, while the attach calls borrow a block that release
// later leaves alone. release frees by memKind and only when ownsBuffer is 1, so both fields must
// change together with data. Host blocks must go back through freeCpuMemory, since the address
// handed out is not the one malloc returned.
void* allocCpuMemory(uint64_t pSize) {
  // Room for the alignment and for the allocator's own pointer, stored in the
  // eight bytes just below the returned address.
  void* raw = std::malloc(static_cast<size_t>(pSize) + 23);
  if (!raw) {
    QELV_LOG_E("failed to malloc cpu memory!, size: %zu", static_cast<size_t>(pSize));
    return nullptr;
  }
  // Adding 23 and clearing the low four bits gives a 16-byte boundary with at least eight bytes
  // below it. With raw at 0x1000 the block starts at 0x1010 and raw is stored at 0x1008, where
  // freeCpuMemory reads it back.
  uintptr_t addr = (reinterpret_cast<uintptr_t>(raw) + 23) & ~uintptr_t(15);
  reinterpret_cast<void**>(addr)[-1] = raw;
  return reinterpret_cast<void*>(addr);
}

void freeCpuMemory(void* pBlock) {
  if (pBlock)
    std::free(reinterpret_cast<void**>(pBlock)[-1]);
}

void* allocNpuMemory(QELVTensor& pTensor, uint64_t pSize, uint32_t pFlags, void* pExtra) {
  QELVDevice* dev = QELVDevice::getInstance().get();
  void* handle = dev ? dev->allocMemory(pSize, pFlags, pExtra) : nullptr;
  if (!handle) {
    QELV_LOG_E("failed to malloc npu memory!, size: %zu, flags: %#x",
                  static_cast<size_t>(pSize), pFlags);
    return nullptr;
  }
  // The tensor's fields are written only once a handle exists, so a failed request leaves them as
  // they were.
  pTensor.allocatedSize = dev->getAllocatedSize(handle);
  pTensor.fd = dev->getMemoryFd(handle);
  pTensor.deviceAddress = dev->getMemoryDeviceAddress(handle);
  pTensor.memObject = dev->getMemoryObject(handle);
  pTensor.usableSize = dev->getMemorySize(handle);
  return handle;
}

int syncTensorMemory(const QELVTensor& pTensor) {
  QELVDevice* dev = QELVDevice::getInstance().get();
  // Without a device there is nothing to sync, which counts as success.
  return dev ? dev->syncMemory(pTensor.data, static_cast<int32_t>(pTensor.offset), pTensor.size)
             : 0;
}

QELVTensor::~QELVTensor() { release(); }

void QELVTensor::release() {
  // The block is freed by what it is, not by the size in use: a buffer of
  // no bytes is a block too, and callers clear the size to mark a tensor
  // empty. The size stays as it was; the tensor no longer holds the block.
  if (!data || ownsBuffer != 1)
    return;
  if (memKind == kCpuMemory) {
    freeCpuMemory(data);
  } else if (memKind == kNpuMemory) {
    fd = -1;
    deviceAddress = 0;
    memObject = nullptr;
    if (QELVDevice* dev = QELVDevice::getInstance().get())
      dev->freeMemory(data);
  }
  data = nullptr;
  capacity = 0;
  offset = 0;
  ownsBuffer = 0;
}

int QELVTensor::allocate(uint64_t pSize, uint8_t pMemKind, uint32_t pFlags, void* pExtra) {
  // This must come before the resets below: release still needs the old data, memKind and
  // ownsBuffer to free the block.
  release();
  data = nullptr;
  size = 0;
  capacity = 0;
  offset = 0;
  memKind = kCpuMemory;
  allocFlags = 0;
  ownsBuffer = 0;

  void* block = nullptr;
  if (pMemKind == kCpuMemory) {
    uint64_t before = allocatedSize;
    block = allocCpuMemory(pSize);
    allocatedSize = before;
  } else if (pMemKind == kNpuMemory) {
    uint64_t before = allocatedSize;
    block = allocNpuMemory(*this, pSize, pFlags, pExtra);
    if (!block)
      allocatedSize = before;
  } else {
    return kNoMemory;
  }
  // On failure the tensor stays empty with size 0; the previous block is already gone.
  if (!block)
    return kNoMemory;
  data = block;
  size = pSize;
  if (allocatedSize == 0)
    allocatedSize = pSize;
  capacity = pSize;
  memKind = pMemKind;
  allocFlags = pFlags;
  offset = 0;
  ownsBuffer = 1;
  return 0;
}

int QELVTensor::attachBuffer(void* pAddress, uint64_t pSize, uint64_t pOffset, uint8_t pMemKind,
                             uint32_t pFlags) {
  // The old block is freed first, so pAddress must not be a block this tensor owns.
  release();
  memKind = pMemKind;
  allocFlags = pFlags;
  ownsBuffer = 0;
  data = pAddress;
  size = capacity = pSize;
  offset = static_cast<uint32_t>(pOffset);
  usableSize = 0;
  if (QELVDevice* dev = QELVDevice::getInstance().get()) {
    fd = dev->getMemoryFd(pAddress);
    deviceAddress = dev->getMemoryDeviceAddress(pAddress);
    memObject = dev->getMemoryObject(pAddress);
    uint64_t total = dev->getMemorySize(pAddress);
    // The usable part is what remains behind the offset, capped at the attached size: 4096 bytes
    // in total with offset 1024 and size 4000 leave 3072. An offset at or past the end leaves 0.
    if (total > pOffset)
      usableSize = std::min<uint64_t>(total - pOffset, pSize);
  }
  return 0;
}

int QELVTensor::attachNpuBuffer(void* pHandle, uint64_t pSize, uint64_t pOffset, int32_t pFd,
                                uint64_t pDeviceAddress, uint32_t pFlags) {
  release();
  fd = pFd;
  deviceAddress = pDeviceAddress;
  ownsBuffer = 0;
  data = pHandle;
  size = capacity = pSize;
  offset = static_cast<uint32_t>(pOffset);
  memKind = kNpuMemory;
  allocFlags = pFlags;
  if (QELVDevice* dev = QELVDevice::getInstance().get()) {
    uint64_t total = dev->getMemorySize(pHandle);
    if (total > pOffset)
      usableSize = std::min<uint64_t>(total - pOffset, pSize);
  }
  return 0;
}

// The kind and flags are passed by value, so they survive the resets in allocate. The old contents
// are not carried over.
int QELVTensor::resize(uint64_t pSize) { return allocate(pSize, memKind, allocFlags); }

} // namespace qelv
