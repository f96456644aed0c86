/*
 * Storage and members of the port-id singleton; each id comes from a counter guarded by a spin
 * lock.
 */
#include "corvalinthus/utils/ConnectTokenManager.h"

#include "core/lang/Guard.h"

namespace corvalinthus {
namespace utils {

ConnectTokenManager* ConnectTokenManager::instance = nullptr;

void ConnectTokenManager::init() { instance = new ConnectTokenManager(); }

void ConnectTokenManager::release() {
  delete instance;
  instance = nullptr;
}

int ConnectTokenManager::getNewToken() {
  core::lang::Guard<core::lang::SpinLock> guard(lock);
  // The post-increment returns the value before the increment, so the first token gets 0.
  return counter++;
}

}  // namespace utils
}  // namespace corvalinthus
