//===- QELVDevice.cpp - Host stub of the NPU device layer -----------------===//
#include <qelv/QELVDevice.h>

#include <qelv/Logging.h>

#include <mutex>

namespace qelv {

namespace {
// Hands out one process-wide device whose operations are placeholders for a host without the NPU.
// getInstance creates the object under this mutex, opens it and keeps it for later calls. Memory
// requests yield null, -1 or 0, so NPU allocations built on them fail, while submit, sync and
// query report success without doing any work.
std::mutex& deviceMutex() {
  static std::mutex m;
  return m;
}
} // namespace

std::unique_ptr<QELVDevice>& QELVDevice::getInstance() {
  static std::unique_ptr<QELVDevice> instance;
  if (instance)
    return instance;
  std::lock_guard<std::mutex> lock(deviceMutex());
  if (instance)
    return instance;
  std::unique_ptr<QELVDevice> dev(new QELVDevice());
  // A failed open leaves the shared pointer empty, so callers must test the result for null, and
  // the next call tries again.
  if (dev->open() < 0) {
    QELV_LOG_E("failed to open qelv device!");
    dev.reset();
  } else {
    instance = std::move(dev);
  }
  return instance;
}

QELVDevice::QELVDevice() = default;
QELVDevice::~QELVDevice() { close(); }

int QELVDevice::open() { return 0; }
void QELVDevice::close() {}
void* QELVDevice::allocMemory(uint64_t, uint32_t, void*) { return nullptr; }
void QELVDevice::freeMemory(void*) {}
int32_t QELVDevice::getMemoryFd(const void*) const { return -1; }
uint64_t QELVDevice::getMemoryDeviceAddress(const void*) const { return 0; }
void* QELVDevice::getMemoryObject(const void*) const { return nullptr; }
uint64_t QELVDevice::getMemorySize(const void*) const { return 0; }
uint64_t QELVDevice::getAllocatedSize(const void*) const { return 0; }
int QELVDevice::submit(const void*) { return 0; }
int QELVDevice::syncMemoryForRead(const void*, int64_t, uint64_t) { return 0; }
int QELVDevice::syncMemory(const void*, int32_t, uint64_t) { return 0; }
int QELVDevice::query(int32_t, void*) { return 0; }

} // namespace qelv
