#include "core/lang/Exception.h"

#include <cxxabi.h>
#include <stdlib.h>

#include <typeinfo>

#include "core/System.h"

namespace core {
namespace lang {

Exception::Exception() : array(), frames(-1), name(nullptr) {}

Exception::Exception(std::string reason) : array(), frames(0), name(nullptr), reason(std::move(reason)) {
  // The report names the base type whatever the subclass: the dynamic type
  // is not known yet while this constructor runs.
  int status = 0;
  name = abi::__cxa_demangle(typeid(Exception).name(), nullptr, nullptr, &status);
  // Without the frame taker itself, this constructor and a subclass's.
  frames = core::System::captureFrames(array, kFrames, 2);
}

Exception::~Exception() { free(name); }

std::string Exception::getMessage() { return reason; }

std::string Exception::getStacktrace() {
  if (frames < 0) return stacktrace;
  std::call_once(built, [this] {
    std::string typeName = name != nullptr ? name : "core::lang::Exception";
    stacktrace = typeName + " thrown: " + reason + "\nStacktrace:\n" + core::System::describeFrames(array, frames);
  });
  return stacktrace;
}

}  // namespace lang
}  // namespace core
