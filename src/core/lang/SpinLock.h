// A short-section lock. It spins briefly, then yields the processor between
// attempts, because some holders keep it across blocking writes. Any thread;
// not recursive.
//
// The lock word lives in the object and every operation is inline: the hot
// paths take several of these per event, and a lock that is not contended
// costs one atomic exchange to take and one store to give back. Waiters
// spin on a plain load (no bus traffic while the lock is held) before they
// try the exchange again.
#ifndef CORE_LANG_SPINLOCK_H_
#define CORE_LANG_SPINLOCK_H_

#include <atomic>

#include "core/lang/ThreadSafety.h"

namespace core {
namespace lang {

class CAPABILITY("mutex") SpinLock {
 public:
  SpinLock() : locked(false) {}
  ~SpinLock() {}

  void lock() ACQUIRE() {
    if (!locked.exchange(true, std::memory_order_acquire)) return;
    lockContended();
  }
  // True when taken; false at once otherwise.
  bool tryLock() TRY_ACQUIRE(true) {
    return !locked.load(std::memory_order_relaxed) && !locked.exchange(true, std::memory_order_acquire);
  }
  void unlock() RELEASE() { locked.store(false, std::memory_order_release); }

 private:
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  // The wait: a while with the pause hint, then with the processor yielded.
  void lockContended();

  std::atomic<bool> locked;
};

}  // namespace lang
}  // namespace core

#endif  // CORE_LANG_SPINLOCK_H_
