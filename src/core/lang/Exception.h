// The concrete base of every exception the system throws. The constructor
// takes the return addresses of the constructing thread's stack; the report
// text (which names source lines through addr2line, a child process per
// module) is built from them the first time someone asks for it, so an
// exception that is only caught and logged by its reason costs no child
// process. The report always names the type "core::lang::Exception"
// whatever the subclass. Safe to read from any thread.
#ifndef CORE_LANG_EXCEPTION_H_
#define CORE_LANG_EXCEPTION_H_

#include <mutex>
#include <string>

#include "core/lang/Throwable.h"

namespace core {
namespace lang {

class Exception : public Throwable {
 public:
  // Empty reason, empty report, no type name.
  Exception();
  explicit Exception(std::string reason);
  virtual ~Exception();

  std::string getMessage() override;
  // Built on the first call.
  std::string getStacktrace() override;

 protected:
  static const int kFrames = 64;
  void* array[kFrames];  // return addresses of the constructing thread
  int frames;            // used entries of array; -1: no report at all
  char* name;            // demangled type name, owned (malloc'ed), may be null
  std::string reason;
  std::once_flag built;  // stacktrace is built once
  std::string stacktrace;

 private:
  Exception(const Exception&) = delete;
  Exception& operator=(const Exception&) = delete;
};

}  // namespace lang
}  // namespace core

#endif  // CORE_LANG_EXCEPTION_H_
