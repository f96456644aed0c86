/*
 * Wraps a heap-allocated pthread mutex and condition variable with default attributes; each method
 * is one pthread call, and the destructor destroys and frees both.
 */
#include "core/lang/Lock.h"

namespace core {
namespace lang {

Lock::Lock() : mutex(new pthread_mutex_t), condition(new pthread_cond_t) {
  pthread_mutex_init(mutex, nullptr);
  pthread_cond_init(condition, nullptr);
}

Lock::~Lock() {
  pthread_cond_destroy(condition);
  pthread_mutex_destroy(mutex);
  delete condition;
  delete mutex;
}

void Lock::lock() { pthread_mutex_lock(mutex); }
bool Lock::tryLock() { return pthread_mutex_trylock(mutex) == 0; }
void Lock::unlock() { pthread_mutex_unlock(mutex); }
// The wait uses this object's own mutex, so notify and notifyAll reach only waiters on this Lock.
void Lock::wait() { pthread_cond_wait(condition, mutex); }
void Lock::notify() { pthread_cond_signal(condition); }
void Lock::notifyAll() { pthread_cond_broadcast(condition); }

}  // namespace lang
}  // namespace core
