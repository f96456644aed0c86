// How a slice locks a state bucket while the operator works on it, chosen by
// the operator parameter "lockType". Stateless helper; any thread.
#ifndef CORVALINTHUS_LOCKTYPE_H_
#define CORVALINTHUS_LOCKTYPE_H_

#include <string>

namespace corvalinthus {

enum LockType {
  NOLOCK = 0,     // no bucket lock
  SPINLOCK = 1,   // core::lang::SpinLock ("spinlock", the default)
  MUTEXLOCK = 2,  // core::lang::Lock ("mutexlock")
  RWLOCK = 3,     // core::lang::ReadWriteLock ("rwlock"): shared for READLOCK
                  // events, exclusive for WRITELOCK ones
};

// The lock type a "lockType" value names. The names are matched exactly
// (case included); any other text, "nolock" among them, is NOLOCK.
LockType lockTypeFromParameter(const std::string& value);

}  // namespace corvalinthus

#endif  // CORVALINTHUS_LOCKTYPE_H_
