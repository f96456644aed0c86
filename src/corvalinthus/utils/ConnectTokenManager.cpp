#include "corvalinthus/utils/ConnectTokenManager.h"

namespace corvalinthus {
namespace utils {

ConnectTokenManager* ConnectTokenManager::instance = nullptr;

void ConnectTokenManager::init() { instance = new ConnectTokenManager(); }

void ConnectTokenManager::release() {
  delete instance;
  instance = nullptr;
}

int ConnectTokenManager::getNewToken() {
  lock.lock();
  int token = counter++;
  lock.unlock();
  return token;
}

}  // namespace utils
}  // namespace corvalinthus
