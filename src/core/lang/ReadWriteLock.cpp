#include "core/lang/ReadWriteLock.h"

namespace core {
namespace lang {

ReadWriteLock::ReadWriteLock(bool prioritizeWriter) : rwlock(new pthread_rwlock_t), lockAttr(nullptr) {
  if (prioritizeWriter) {
    // The plain PTHREAD_RWLOCK_PREFER_WRITER_NP kind behaves like the reader
    // preferring default on glibc; only the non-recursive kind really makes
    // a waiting writer block new readers.
    lockAttr = new pthread_rwlockattr_t;
    pthread_rwlockattr_init(lockAttr);
    pthread_rwlockattr_setkind_np(lockAttr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  }
  pthread_rwlock_init(rwlock, lockAttr);
}

ReadWriteLock::~ReadWriteLock() {
  pthread_rwlock_destroy(rwlock);
  delete rwlock;
  if (lockAttr != nullptr) {
    pthread_rwlockattr_destroy(lockAttr);
    delete lockAttr;
  }
}

void ReadWriteLock::lockReader() { pthread_rwlock_rdlock(rwlock); }
bool ReadWriteLock::tryLockReader() { return pthread_rwlock_tryrdlock(rwlock) == 0; }
void ReadWriteLock::lockWriter() { pthread_rwlock_wrlock(rwlock); }
bool ReadWriteLock::tryLockWriter() { return pthread_rwlock_trywrlock(rwlock) == 0; }
void ReadWriteLock::unlock() { pthread_rwlock_unlock(rwlock); }

}  // namespace lang
}  // namespace core
