// Text of the exception that the current catch handler is handling, for
// handlers that catch whatever a call lets out (catch (...)): a pointer of
// the core family, a std::exception or any other thrown value.
//
// Call only from inside a catch block. Class operations only; any thread.
// A core exception is deleted by message() and report(), as its final
// handler must; peek() leaves it to a handler that rethrows it.
#ifndef CORE_LANG_CAUGHTEXCEPTION_H_
#define CORE_LANG_CAUGHTEXCEPTION_H_

#include <string>

namespace core {
namespace lang {

class CaughtException {
 public:
  // The reason alone: getMessage() of a core exception, what() of a
  // std::exception, "unknown exception" for any other value.
  static std::string message();
  // As message(), but the full report (reason and frames) of a core
  // exception that has one.
  static std::string report();
  // As message(), but the exception is not deleted: for a handler that
  // looks at the reason before it rethrows.
  static std::string peek();

 private:
  CaughtException() = delete;
};

}  // namespace lang
}  // namespace core

#endif  // CORE_LANG_CAUGHTEXCEPTION_H_
