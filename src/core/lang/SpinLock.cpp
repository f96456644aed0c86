#include "core/lang/SpinLock.h"

#include <sched.h>

namespace core {
namespace lang {

namespace {
// Attempts before the spinner starts yielding the processor between tries.
const int kSpinsBeforeYield = 100;
}  // namespace

SpinLock::SpinLock() : spinlock(new pthread_spinlock_t) { pthread_spin_init(spinlock, PTHREAD_PROCESS_PRIVATE); }

SpinLock::~SpinLock() {
  pthread_spin_destroy(spinlock);
  delete spinlock;
}

void SpinLock::lock() {
  for (int i = 0; i < kSpinsBeforeYield; ++i) {
    if (pthread_spin_trylock(spinlock) == 0) return;
    __builtin_ia32_pause();
  }
  while (pthread_spin_trylock(spinlock) != 0) sched_yield();
}

bool SpinLock::tryLock() { return pthread_spin_trylock(spinlock) == 0; }

void SpinLock::unlock() { pthread_spin_unlock(spinlock); }

}  // namespace lang
}  // namespace core
