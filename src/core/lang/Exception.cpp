#include "core/lang/Exception.h"

#include <cxxabi.h>
#include <stdlib.h>

#include <typeinfo>

#include "core/System.h"

namespace core {
namespace lang {

Exception::Exception() : array(), name(nullptr) {}

Exception::Exception(std::string reason) : array(), name(nullptr), reason(std::move(reason)) {
  // The report names the base type whatever the subclass: the dynamic type
  // is not known yet while this constructor runs.
  int status = 0;
  name = abi::__cxa_demangle(typeid(Exception).name(), nullptr, nullptr, &status);
  std::string typeName = name != nullptr ? name : "core::lang::Exception";
  stacktrace = typeName + " thrown: " + this->reason + "\nStacktrace:\n" + core::System::backtrace(2);
}

Exception::~Exception() { free(name); }

std::string Exception::getMessage() { return reason; }

std::string Exception::getStacktrace() { return stacktrace; }

}  // namespace lang
}  // namespace core
