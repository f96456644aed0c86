// A request to the coordination service that failed, with the library's
// result code, so that a handler can tell a failure of the connection or the
// session (the request may not even have reached the ensemble) from a
// failure about the record itself (missing, changed, not permitted).
//
// Thrown by pointer like every core exception, by the coordination client;
// whoever catches it last deletes it. Immutable once thrown: any thread.
#ifndef CORVALINTHUS_COORDINATIONEXCEPTION_H_
#define CORVALINTHUS_COORDINATIONEXCEPTION_H_

#include <string>

#include "core/lang/RuntimeException.h"

namespace corvalinthus {

class CoordinationException : public core::lang::RuntimeException {
 public:
  // reason is the whole message; code the library's result (ZNONODE, ...).
  CoordinationException(std::string reason, int code);

  int code() const { return code_; }
  // True when the code says the connection or the session failed
  // (connection loss, operation time-out, expired session, a handle no
  // longer usable), not the record.
  bool isConnectionFailure() const;

  // The exception being handled as a CoordinationException, or null when
  // it is of another kind. Call only from inside a catch block; the
  // exception stays the handler's.
  static const CoordinationException* caught();

 private:
  int code_;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_COORDINATIONEXCEPTION_H_
