// Hands out the process-unique port ids of connect tokens: 0, 1, 2, ... in
// the order tokens are created, on any thread. A singleton that the program
// entry creates before the node and releases after it.
#ifndef CORVALINTHUS_UTILS_CONNECTTOKENMANAGER_H_
#define CORVALINTHUS_UTILS_CONNECTTOKENMANAGER_H_

#include <stdint.h>

#include "core/lang/SpinLock.h"

namespace corvalinthus {
namespace utils {

class ConnectTokenManager {
 public:
  static void init();
  // Deletes the singleton and clears the pointer.
  static void release();
  // Null before init() and after release().
  static ConnectTokenManager* getInstance() { return instance; }

  int getNewToken();

 private:
  ConnectTokenManager() : counter(0) {}
  virtual ~ConnectTokenManager() {}

  static ConnectTokenManager* instance;

  int32_t counter GUARDED_BY(lock);  // the next port id
  core::lang::SpinLock lock;
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_CONNECTTOKENMANAGER_H_
