#include "core/System.h"

namespace core {

std::string System::backtrace(int skipFrames) { return std::string(); }

}  // namespace core
