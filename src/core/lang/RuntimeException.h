// Run-time failures: loading, version checks, coordination errors, failures
// that escaped a worker.
#ifndef CORE_LANG_RUNTIMEEXCEPTION_H_
#define CORE_LANG_RUNTIMEEXCEPTION_H_

#include "core/lang/Exception.h"

namespace core {
namespace lang {

class RuntimeException : public Exception {
 public:
  RuntimeException() {}
  explicit RuntimeException(std::string reason) : Exception(std::move(reason)) {}
};

}  // namespace lang
}  // namespace core

#endif  // CORE_LANG_RUNTIMEEXCEPTION_H_
