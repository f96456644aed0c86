// Logging macros over log4cxx. Every call carries its source location. The
// level check comes before any formatting, so a disabled line costs one
// branch. TRACE lines exist only in the debug build: in the release build
// they are compiled out together with their arguments.
#ifndef CORE_UTIL_LOGGING_H_
#define CORE_UTIL_LOGGING_H_

#include <log4cxx/logger.h>

#define CORV_LOG_DEBUG(logger, expr) LOG4CXX_DEBUG(logger, expr)
#define CORV_LOG_INFO(logger, expr) LOG4CXX_INFO(logger, expr)
#define CORV_LOG_WARN(logger, expr) LOG4CXX_WARN(logger, expr)
#define CORV_LOG_ERROR(logger, expr) LOG4CXX_ERROR(logger, expr)

#ifdef CORVALINTHUS_DEBUG_BUILD
#define CORV_LOG_TRACE(logger, expr) LOG4CXX_TRACE(logger, expr)
// Lines that only the debug build emits (besides TRACE).
#define CORV_DEBUG_ONLY(stmt) \
  do {                        \
    stmt;                     \
  } while (0)
#else
#define CORV_LOG_TRACE(logger, expr) \
  do {                               \
  } while (0)
#define CORV_DEBUG_ONLY(stmt) \
  do {                        \
  } while (0)
#endif

namespace core {
namespace util {

// The logger of the given name ("corvalinthus.Node", "core.net.TCPServer").
inline log4cxx::LoggerPtr getLogger(const char* name) { return log4cxx::Logger::getLogger(name); }

}  // namespace util
}  // namespace core

#endif  // CORE_UTIL_LOGGING_H_
