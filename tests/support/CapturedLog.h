// Collects, in memory, the lines one logger (and its children) writes while
// the object lives, as "LEVEL logger - message", so a test can assert the
// exact text of log lines. The logger's level is lowered to TRACE meanwhile.
// Lines may arrive on any thread.
#ifndef CORVALINTHUS_TESTS_SUPPORT_CAPTUREDLOG_H_
#define CORVALINTHUS_TESTS_SUPPORT_CAPTUREDLOG_H_

#include <string>
#include <vector>

#include <log4cxx/appender.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>

namespace corvtest {

class CapturedLog {
 public:
  explicit CapturedLog(const std::string& loggerName);
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> lines() const;
  // How many captured lines equal line exactly.
  int count(const std::string& line) const;
  // The captured lines that start with prefix.
  std::vector<std::string> startingWith(const std::string& prefix) const;

 private:
  log4cxx::LoggerPtr logger;
  log4cxx::AppenderPtr appender;
  log4cxx::LevelPtr previous;
};

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_SUPPORT_CAPTUREDLOG_H_
