// A short-section lock. It spins briefly, then yields the processor between
// attempts, because some holders keep it across blocking writes. Any thread;
// not recursive.
#ifndef CORE_LANG_SPINLOCK_H_
#define CORE_LANG_SPINLOCK_H_

#include <pthread.h>

namespace core {
namespace lang {

class SpinLock {
 public:
  SpinLock();
  virtual ~SpinLock();
  void lock();
  // True when taken; false at once otherwise.
  bool tryLock();
  void unlock();

 private:
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  pthread_spinlock_t* spinlock;  // owned, process-private
};

}  // namespace lang
}  // namespace core

#endif  // CORE_LANG_SPINLOCK_H_
