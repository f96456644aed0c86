// Holds one side of a ReadWriteLock for a scope: taken by the constructor,
// given back by release() or, whatever way the scope is left, by the
// destructor. Owned by the stack frame that made it; the thread that made
// it releases it.
#ifndef CORE_LANG_SCOPEDREADWRITELOCK_H_
#define CORE_LANG_SCOPEDREADWRITELOCK_H_

#include "core/lang/ReadWriteLock.h"

namespace core {
namespace lang {

class ScopedReadWriteLock {
 public:
  ScopedReadWriteLock(ReadWriteLock* lock, bool writer) : lock(lock), held(true) {
    if (writer) {
      lock->lockWriter();
    } else {
      lock->lockReader();
    }
  }
  ~ScopedReadWriteLock() { release(); }
  void release() {
    if (!held) return;
    held = false;
    lock->unlock();
  }

 private:
  ScopedReadWriteLock(const ScopedReadWriteLock&) = delete;
  ScopedReadWriteLock& operator=(const ScopedReadWriteLock&) = delete;
  ReadWriteLock* lock;  // not owned
  bool held;
};

}  // namespace lang
}  // namespace core

#endif  // CORE_LANG_SCOPEDREADWRITELOCK_H_
