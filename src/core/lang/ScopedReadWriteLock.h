// Holds one side of a ReadWriteLock for a scope: taken by the constructor,
// given back by release() or, whatever way the scope is left, by the
// destructor. Owned by the stack frame that made it; the thread that made
// it releases it. Superseded by ReadGuard and WriteGuard (core/lang/Guard.h),
// which the thread-safety analysis follows: this one picks its side at run
// time, so its functions are not analysed and what it holds is unknown to
// the analysis.
#ifndef CORE_LANG_SCOPEDREADWRITELOCK_H_
#define CORE_LANG_SCOPEDREADWRITELOCK_H_

#include "core/lang/ReadWriteLock.h"
#include "core/lang/ThreadSafety.h"

namespace core {
namespace lang {

class ScopedReadWriteLock {
 public:
  // Not analysed: which side is taken depends on `writer`.
  ScopedReadWriteLock(ReadWriteLock* lock, bool writer) NO_THREAD_SAFETY_ANALYSIS : lock(lock), held(true) {
    if (writer) {
      lock->lockWriter();
    } else {
      lock->lockReader();
    }
  }
  ~ScopedReadWriteLock() { release(); }
  void release() NO_THREAD_SAFETY_ANALYSIS {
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
