// What the node does when an operator's own code throws while its slice
// runs (an adapter callback, for instance): nothing the call held can be
// trusted any more, so the node ends with one ERROR line naming the
// operator, the slice uid, the call and the exception's text, and exit
// status 1. The manager sees the node leave and recovery takes over.
//
// Class operations only; any thread, called from inside the catch block
// that caught the operator's exception.
#ifndef CORVALINTHUS_LAYERS_BASE_OPERATORFAILURE_H_
#define CORVALINTHUS_LAYERS_BASE_OPERATORFAILURE_H_

#include <log4cxx/logger.h>

namespace corvalinthus {
namespace layers {
namespace base {

class OperatorFailure {
 public:
  // "Operator <name> - sliceUId: <uid> - <call> failed: <text>" on `logger`
  // and standard error, then the process ends.
  [[noreturn]] static void endNode(const log4cxx::LoggerPtr& logger, int operatorId, int sliceUId, const char* call);

  // Runs fn(); whatever it throws ends the node as above.
  template <class F>
  static void guard(const log4cxx::LoggerPtr& logger, int operatorId, int sliceUId, const char* call, F fn) {
    try {
      fn();
    } catch (...) {
      endNode(logger, operatorId, sliceUId, call);
    }
  }

 private:
  OperatorFailure() = delete;
};

}  // namespace base
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_BASE_OPERATORFAILURE_H_
