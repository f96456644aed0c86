/*
 * Holds one logger's output in memory while a CapturedLog lives: the constructor saves the
 * logger's level, lowers it to TRACE and attaches a MemoryAppender, and the destructor detaches it
 * and restores the level. The appender stores each event as "LEVEL logger - message". lines()
 * returns a copy, which count and startingWith filter.
 */
#include "support/CapturedLog.h"

#include <memory>
#include <mutex>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/helpers/transcoder.h>
#include <log4cxx/spi/loggingevent.h>

namespace corvtest {

namespace {

class MemoryAppender : public log4cxx::AppenderSkeleton {
 public:
  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
    std::string level, name, message;
    log4cxx::helpers::Transcoder::encode(event->getLevel()->toString(), level);
    log4cxx::helpers::Transcoder::encode(event->getLoggerName(), name);
    log4cxx::helpers::Transcoder::encode(event->getRenderedMessage(), message);
    // Transcoding runs before the lock, so the lock only guards the push against lines() on
    // another thread.
    std::lock_guard<std::mutex> guard(m);
    captured.push_back(level + " " + name + " - " + message);
  }
  void close() override {}
  bool requiresLayout() const override { return false; }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> guard(m);
    return captured;
  }

 private:
  std::mutex m;
  std::vector<std::string> captured;
};

}  // namespace

// previous reads the logger's level here, which works because logger is declared before it.
CapturedLog::CapturedLog(const std::string& loggerName)
    : logger(log4cxx::Logger::getLogger(loggerName)),
      appender(std::make_shared<MemoryAppender>()),
      previous(logger->getLevel()) {
  logger->setLevel(log4cxx::Level::getTrace());
  logger->addAppender(appender);
}

CapturedLog::~CapturedLog() {
  logger->removeAppender(appender);
  logger->setLevel(previous);
}

std::vector<std::string> CapturedLog::lines() const {
  return std::dynamic_pointer_cast<MemoryAppender>(appender)->lines();
}

int CapturedLog::count(const std::string& line) const {
  int n = 0;
  for (const std::string& l : lines()) n += l == line ? 1 : 0;
  return n;
}

std::vector<std::string> CapturedLog::startingWith(const std::string& prefix) const {
  std::vector<std::string> result;
  for (const std::string& l : lines()) {
    // A line shorter than prefix compares unequal, so it is left out.
    if (l.compare(0, prefix.size(), prefix) == 0) result.push_back(l);
  }
  return result;
}

}  // namespace corvtest
