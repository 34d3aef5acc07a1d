//===- Ring.h - A 4-slot lock-free ring of buffers -------------------------===//
//
// The proxy's threads hand buffers to each other through bounded rings of
// four slots. A ring is lock-free for any number of producers and consumers:
// each slot carries a sequence number that tells whose turn it is (the
// bounded queue of D. Vyukov). tryPush and tryPop never block; push and pop
// wait (a few yields, then asleep until the other side moves or the ring is
// closed) until they succeed or the ring is closed, so an idle proxy's
// threads take no processor time.
//
//===----------------------------------------------------------------------===//
#ifndef DEVBRIDGE_RING_H
#define DEVBRIDGE_RING_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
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
          slot.seq.store(pos + 1, std::memory_order_seq_cst);
          wakeWaiters();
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
          slot.seq.store(pos + N, std::memory_order_seq_cst);
          wakeWaiters();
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

  void close() {
    mClosed.store(true, std::memory_order_seq_cst);
    wakeWaiters();
  }
  bool closed() const { return mClosed.load(std::memory_order_acquire); }

private:
  template <typename F>
  bool waitFor(F pTry) {
    for (unsigned spins = 0;; ++spins) {
      if (pTry())
        return true;
      if (closed())
        return pTry();
      if (spins < 64) {
        std::this_thread::yield();
        continue;
      }
      // Asleep until a push, a pop or close() on this ring moves its epoch.
      // The waiter count is raised and the epoch read before the last try,
      // and a mover counts the epoch up before it reads the waiter count, so
      // no wake-up is lost; the time limit is only a guard.
      mWaiters.fetch_add(1, std::memory_order_seq_cst);
      const unsigned epoch = mEpoch.load(std::memory_order_seq_cst);
      bool moved = pTry();
      if (!moved && !closed()) {
        std::unique_lock<std::mutex> lock(mWaitMutex);
        mWake.wait_for(lock, std::chrono::milliseconds(100),
                       [&] { return mEpoch.load(std::memory_order_seq_cst) != epoch || closed(); });
      }
      mWaiters.fetch_sub(1, std::memory_order_seq_cst);
      if (moved)
        return true;
    }
  }

  void wakeWaiters() {
    mEpoch.fetch_add(1, std::memory_order_seq_cst);
    if (mWaiters.load(std::memory_order_seq_cst) == 0)
      return;
    std::lock_guard<std::mutex> lock(mWaitMutex);
    mWake.notify_all();
  }

  struct Slot {
    std::atomic<size_t> seq;
    T value{};
  };
  alignas(64) std::atomic<size_t> mHead{0};
  alignas(64) std::atomic<size_t> mTail{0};
  Slot mSlots[N];
  std::atomic<bool> mClosed{false};
  std::atomic<unsigned> mWaiters{0};
  std::atomic<unsigned> mEpoch{0};
  std::mutex mWaitMutex;
  std::condition_variable mWake;
};

} // namespace devbridge

#endif
