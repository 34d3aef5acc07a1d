//===- BufferPool.h - The proxy's 16 MiB of transfer buffers ---------------===//
//
// One 16 MiB block cut into 16 buffers of 1 MiB, each large enough for a
// transfer header and the largest payload the proxy relays in one frame
// (1 MiB less the header). A mutex guards the free list; acquire waits until
// a buffer is free or the pool is shut down.
//
//===----------------------------------------------------------------------===//
#ifndef DEVBRIDGE_BUFFERPOOL_H
#define DEVBRIDGE_BUFFERPOOL_H

#include "Framing.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace devbridge {

constexpr size_t kPoolBytes = 16u << 20;
constexpr size_t kBufferBytes = 1u << 20;
constexpr size_t kMaxPayload = kBufferBytes - kTransferHeaderSize;

struct Buffer {
  uint8_t* data = nullptr; ///< kBufferBytes: the header, then the payload
  size_t used = 0;         ///< bytes in use (header included)
  uint32_t channel = 0;    ///< the client the buffer belongs to
};

class BufferPool {
public:
  BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  /// A free buffer, waiting for one; null once the pool is shut down.
  Buffer* acquire();
  /// A free buffer or null at once.
  Buffer* tryAcquire();
  void release(Buffer* pBuffer);
  void shutdown();
  size_t freeCount();
  static constexpr size_t bufferCount() { return kPoolBytes / kBufferBytes; }

private:
  Buffer* takeLocked(); ///< a free buffer or null; the caller holds mMutex
  std::unique_ptr<uint8_t[]> mMemory;
  std::vector<Buffer> mBuffers;
  std::vector<Buffer*> mFree;
  std::mutex mMutex;
  std::condition_variable mAvailable;
  bool mShutdown = false;
};

} // namespace devbridge

#endif
