#include "core/System.h"

namespace core {

std::string System::backtrace(int skipFrames) { return std::string(); }

void System::installSignalHandler() {}

std::string System::getIP() { return "127.0.0.1"; }

}  // namespace core
