/*
 * Keeps the coordination library's result code with the message and sorts it into connection
 * failures and record failures; caught rethrows the active exception to find out whether it is a
 * CoordinationException pointer.
 */
#include "corvalinthus/CoordinationException.h"

#include <zookeeper/zookeeper.h>

#include <utility>

namespace corvalinthus {

CoordinationException::CoordinationException(std::string reason, int code)
    : RuntimeException(std::move(reason)), code_(code) {}

bool CoordinationException::isConnectionFailure() const {
  switch (code_) {
    case ZCONNECTIONLOSS:
    case ZOPERATIONTIMEOUT:
    case ZSESSIONEXPIRED:
    case ZINVALIDSTATE:
      return true;
    default:
      return false;
  }
}

const CoordinationException* CoordinationException::caught() {
  try {
    // Rethrows the exception being handled; with none active, std::terminate is called.
    throw;
  } catch (CoordinationException* e) {
    return e;
  } catch (...) {
    // The exception object stays with the caller's handler; only this inner catch ends.
    return nullptr;
  }
}

}  // namespace corvalinthus
