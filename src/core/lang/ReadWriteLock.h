// A reader/writer lock. With prioritizeWriter a waiting writer blocks new
// readers (glibc's PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP kind), so one
// thread must never take the read side twice. Without it readers are
// preferred. Any thread.
#ifndef CORE_LANG_READWRITELOCK_H_
#define CORE_LANG_READWRITELOCK_H_

#include <pthread.h>

#include "core/lang/ThreadSafety.h"

namespace core {
namespace lang {

class CAPABILITY("mutex") ReadWriteLock {
 public:
  explicit ReadWriteLock(bool prioritizeWriter);
  virtual ~ReadWriteLock();
  void lockReader() ACQUIRE_SHARED();
  bool tryLockReader() TRY_ACQUIRE_SHARED(true);   // true when taken; false at once otherwise
  void lockWriter() ACQUIRE();
  bool tryLockWriter() TRY_ACQUIRE(true);   // true when taken; false at once otherwise
  // Releases whichever side the caller holds.
  void unlock() RELEASE_GENERIC();

 private:
  ReadWriteLock(const ReadWriteLock&) = delete;
  ReadWriteLock& operator=(const ReadWriteLock&) = delete;

  pthread_rwlock_t* rwlock;          // owned
  pthread_rwlockattr_t* lockAttr;    // owned; null unless writers preferred
};

}  // namespace lang
}  // namespace core

#endif  // CORE_LANG_READWRITELOCK_H_
