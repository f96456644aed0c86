// The message of the core exception a call throws, "" when it throws none;
// the exception is deleted. For tests that assert exact failure texts.
#ifndef CORVALINTHUS_TESTS_SUPPORT_FAILURE_H_
#define CORVALINTHUS_TESTS_SUPPORT_FAILURE_H_

#include <string>

#include "core/lang/Exception.h"

namespace corvtest {

template <class F>
std::string failureOf(F f) {
  try {
    f();
  } catch (core::lang::Exception* e) {
    std::string message = e->getMessage();
    delete e;
    return message;
  }
  return "";
}

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_SUPPORT_FAILURE_H_
