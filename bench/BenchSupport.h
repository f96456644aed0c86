// What the benchmark programs share: quiet logging and where a bench writes
// its CSV by default (next to the program).
#ifndef CORVALINTHUS_BENCH_BENCHSUPPORT_H_
#define CORVALINTHUS_BENCH_BENCHSUPPORT_H_

#include <memory>
#include <string>

#include <log4cxx/consoleappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

namespace benchsupport {

// Warnings and errors to stderr, nothing below.
inline void quietLogs() {
  log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
  LOG4CXX_DECODE_CHAR(pattern, std::string("%p %c - %m%n"));
  LOG4CXX_DECODE_CHAR(target, std::string("System.err"));
  root->addAppender(std::make_shared<log4cxx::ConsoleAppender>(
      std::make_shared<log4cxx::PatternLayout>(pattern), target));
  root->setLevel(log4cxx::Level::getWarn());
}

// fileName in the directory of the program argv0.
inline std::string defaultCsvPath(const std::string& argv0, const std::string& fileName) {
  size_t slash = argv0.rfind('/');
  return (slash == std::string::npos ? std::string() : argv0.substr(0, slash + 1)) + fileName;
}

}  // namespace benchsupport

#endif  // CORVALINTHUS_BENCH_BENCHSUPPORT_H_
