// Scope guards for the core lock kinds: Guard holds a Lock or a SpinLock,
// ReadGuard and WriteGuard one side of a ReadWriteLock. Each takes its lock
// in the constructor and gives it back in release() or, whatever way the
// scope is left, in the destructor; they are the one way engine code holds
// a lock for a scope. A guard made with std::adopt_lock takes over a lock
// the thread already holds (after a tryLock that succeeded).
//
// Ownership: the lock is the caller's and outlives the guard. Threads: a
// guard belongs to the thread whose scope it guards, which also releases it.
#ifndef CORE_LANG_GUARD_H_
#define CORE_LANG_GUARD_H_

#include <mutex>

#include "core/lang/ReadWriteLock.h"
#include "core/lang/ThreadSafety.h"

namespace core {
namespace lang {

// Lockable: Lock or SpinLock (lock() and unlock()).
template <typename Lockable>
class SCOPED_CAPABILITY Guard {
 public:
  explicit Guard(Lockable& lock) ACQUIRE(lock) : lock(&lock), held(true) { lock.lock(); }
  explicit Guard(Lockable* lock) ACQUIRE(lock) : lock(lock), held(true) { lock->lock(); }
  Guard(Lockable& lock, std::adopt_lock_t) REQUIRES(lock) : lock(&lock), held(true) {}
  ~Guard() RELEASE() {
    if (held) lock->unlock();
  }
  // Gives the lock back before the scope ends.
  void release() RELEASE() {
    held = false;
    lock->unlock();
  }

 private:
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  Lockable* lock;  // not owned
  bool held;
};

class SCOPED_CAPABILITY ReadGuard {
 public:
  explicit ReadGuard(ReadWriteLock& lock) ACQUIRE_SHARED(lock) : lock(&lock), held(true) { lock.lockReader(); }
  explicit ReadGuard(ReadWriteLock* lock) ACQUIRE_SHARED(lock) : lock(lock), held(true) { lock->lockReader(); }
  ~ReadGuard() RELEASE() {
    if (held) lock->unlock();
  }
  void release() RELEASE() {
    held = false;
    lock->unlock();
  }

 private:
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

  ReadWriteLock* lock;  // not owned
  bool held;
};

class SCOPED_CAPABILITY WriteGuard {
 public:
  explicit WriteGuard(ReadWriteLock& lock) ACQUIRE(lock) : lock(&lock), held(true) { lock.lockWriter(); }
  explicit WriteGuard(ReadWriteLock* lock) ACQUIRE(lock) : lock(lock), held(true) { lock->lockWriter(); }
  ~WriteGuard() RELEASE() {
    if (held) lock->unlock();
  }
  void release() RELEASE() {
    held = false;
    lock->unlock();
  }

 private:
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

  ReadWriteLock* lock;  // not owned
  bool held;
};

}  // namespace lang
}  // namespace core

#endif  // CORE_LANG_GUARD_H_
