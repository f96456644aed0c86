#include "core/lang/SpinLock.h"

#include <sched.h>

namespace core {
namespace lang {

namespace {
// Looks at the lock word before the waiter starts yielding the processor
// between tries.
const int kSpinsBeforeYield = 100;
}  // namespace

void SpinLock::lockContended() {
  for (int spins = 0;; ++spins) {
    if (!locked.load(std::memory_order_relaxed) && !locked.exchange(true, std::memory_order_acquire)) return;
    if (spins < kSpinsBeforeYield) {
      __builtin_ia32_pause();
    } else {
      sched_yield();
    }
  }
}

}  // namespace lang
}  // namespace core
