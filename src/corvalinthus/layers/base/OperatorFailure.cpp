#include "corvalinthus/layers/base/OperatorFailure.h"

#include <string>

#include "core/System.h"
#include "core/lang/CaughtException.h"
#include "corvalinthus/Directory.h"

namespace corvalinthus {
namespace layers {
namespace base {

void OperatorFailure::endNode(const log4cxx::LoggerPtr& logger, int operatorId, int sliceUId, const char* call) {
  std::string text = core::lang::CaughtException::message();
  // An operator the directory does not name yet is named by its id.
  std::string name = Directory::operatorText(operatorId);
  if (name.empty()) name = std::to_string(operatorId);
  core::System::exitOnFatalError(logger, "Operator " + name +
                                             " - sliceUId: " + std::to_string(sliceUId) + " - " + call +
                                             " failed: " + text);
}

}  // namespace base
}  // namespace layers
}  // namespace corvalinthus
