/*
 * Lends out slices of one allocation through a last-in, first-out free list. The mutex covers the
 * list and the shutdown flag, not the bytes of a buffer, which belong to its holder until release.
 * After shutdown both ways of taking yield null, even with buffers free.
 */
#include "BufferPool.h"

namespace devbridge {

BufferPool::BufferPool() : mMemory(new uint8_t[kPoolBytes]), mBuffers(bufferCount()) {
  for (size_t i = 0; i < mBuffers.size(); ++i) {
    mBuffers[i].data = mMemory.get() + i * kBufferBytes;
    // These pointers stay valid because mBuffers is not resized after construction.
    mFree.push_back(&mBuffers[i]);
  }
}

Buffer* BufferPool::takeLocked() {
  if (mShutdown || mFree.empty())
    return nullptr;
  Buffer* b = mFree.back();
  mFree.pop_back();
  b->used = 0;
  b->channel = 0;
  return b;
}

Buffer* BufferPool::acquire() {
  std::unique_lock<std::mutex> lock(mMutex);
  mAvailable.wait(lock, [&] { return mShutdown || !mFree.empty(); });
  return takeLocked();
}

Buffer* BufferPool::tryAcquire() {
  std::lock_guard<std::mutex> lock(mMutex);
  return takeLocked();
}

void BufferPool::release(Buffer* pBuffer) {
  if (!pBuffer)
    return;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mFree.push_back(pBuffer);
  }
  mAvailable.notify_one();
}

void BufferPool::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mShutdown = true;
  }
  mAvailable.notify_all();
}

size_t BufferPool::freeCount() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mFree.size();
}

} // namespace devbridge
