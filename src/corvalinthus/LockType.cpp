/*
 * Matches the exact texts spinlock, mutexlock and rwlock; any other value gives NOLOCK.
 */
#include "corvalinthus/LockType.h"

namespace corvalinthus {

LockType lockTypeFromParameter(const std::string& value) {
  if (value == "spinlock") return SPINLOCK;
  if (value == "mutexlock") return MUTEXLOCK;
  if (value == "rwlock") return RWLOCK;
  return NOLOCK;
}

}  // namespace corvalinthus
