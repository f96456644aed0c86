// A plain (not recursive) mutex with one condition variable. wait() is
// called with the mutex held. Any thread; no re-entry detection.
#ifndef CORE_LANG_LOCK_H_
#define CORE_LANG_LOCK_H_

#include <pthread.h>

#include "core/lang/ThreadSafety.h"

namespace core {
namespace lang {

class CAPABILITY("mutex") Lock {
 public:
  Lock();
  virtual ~Lock();
  void lock() ACQUIRE();
  // True when the mutex was taken; false at once when it is held.
  bool tryLock() TRY_ACQUIRE(true);
  void unlock() RELEASE();
  // Called with the mutex held, which it gives up while it waits.
  void wait() REQUIRES(this);
  void notify();
  void notifyAll();

 private:
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  pthread_mutex_t* mutex;      // owned
  pthread_cond_t* condition;   // owned
};

}  // namespace lang
}  // namespace core

#endif  // CORE_LANG_LOCK_H_
