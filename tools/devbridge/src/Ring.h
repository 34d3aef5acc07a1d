//===- Ring.h - A 4-slot lock-free ring of buffers -------------------------===//
//
// The proxy's threads hand buffers to each other through bounded rings of
// four slots. A ring is lock-free for any number of producers and consumers:
// each slot carries a sequence number that tells whose turn it is (the
// bounded queue of D. Vyukov). tryPush and tryPop never block; push and pop
// wait (yielding, then sleeping briefly) until they succeed or the ring is
// closed.
//
//===----------------------------------------------------------------------===//
#ifndef DEVBRIDGE_RING_H
#define DEVBRIDGE_RING_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

namespace devbridge {

template <typename T, size_t N = 4>
class Ring {
  static_assert(N >= 2 && (N & (N - 1)) == 0, "ring size must be a power of two");

public:
  Ring() {
    for (size_t i = 0; i < N; ++i)
      mSlots[i].seq.store(i, std::memory_order_relaxed);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  static constexpr size_t capacity() { return N; }

  bool tryPush(T pValue) {
    size_t pos = mTail.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = mSlots[pos & (N - 1)];
      const size_t seq = slot.seq.load(std::memory_order_acquire);
      const intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
      if (diff == 0) {
        if (mTail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          slot.value = pValue;
          slot.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false; // full
      } else {
        pos = mTail.load(std::memory_order_relaxed);
      }
    }
  }

  bool tryPop(T& pValue) {
    size_t pos = mHead.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = mSlots[pos & (N - 1)];
      const size_t seq = slot.seq.load(std::memory_order_acquire);
      const intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
      if (diff == 0) {
        if (mHead.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          pValue = slot.value;
          slot.seq.store(pos + N, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false; // empty
      } else {
        pos = mHead.load(std::memory_order_relaxed);
      }
    }
  }

  /// Waits for a free slot; false when the ring was closed first.
  bool push(T pValue) { return waitFor([&] { return tryPush(pValue); }); }
  /// Waits for an entry; false when the ring is closed and empty.
  bool pop(T& pValue) { return waitFor([&] { return tryPop(pValue); }); }

  void close() { mClosed.store(true, std::memory_order_release); }
  bool closed() const { return mClosed.load(std::memory_order_acquire); }

private:
  template <typename F>
  bool waitFor(F pTry) {
    for (unsigned spins = 0;; ++spins) {
      if (pTry())
        return true;
      if (closed())
        return pTry();
      if (spins < 64)
        std::this_thread::yield();
      else
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  struct Slot {
    std::atomic<size_t> seq;
    T value{};
  };
  alignas(64) std::atomic<size_t> mHead{0};
  alignas(64) std::atomic<size_t> mTail{0};
  Slot mSlots[N];
  std::atomic<bool> mClosed{false};
};

} // namespace devbridge

#endif
