// The concrete base of every exception the system throws. The report text is
// built once, in the constructor, from the constructing thread's stack, and
// always names the type "core::lang::Exception" whatever the subclass.
// Immutable after construction; safe to read from any thread.
#ifndef CORE_LANG_EXCEPTION_H_
#define CORE_LANG_EXCEPTION_H_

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
  std::string getStacktrace() override;

 protected:
  void* array[64];   // reserved, not filled
  char* name;        // demangled type name, owned (malloc'ed), may be null
  std::string reason;
  std::string stacktrace;

 private:
  Exception(const Exception&) = delete;
  Exception& operator=(const Exception&) = delete;
};

}  // namespace lang
}  // namespace core

#endif  // CORE_LANG_EXCEPTION_H_
