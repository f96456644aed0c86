#include "core/util/StopWatch.h"

#include <sys/time.h>

namespace core {
namespace util {

StopWatch::StopWatch() : startTime(0), stopTime(0), startTimeReal(0), stopTimeReal(0), diff(0), diffReal(0) {}

StopWatch::~StopWatch() {}

// The wall clock is read outside the processor-time reads, so the processor
// interval never includes the gettimeofday calls.
void StopWatch::start() {
  startTimeReal = getTimestamp();
  startTime = clock();
}

void StopWatch::stop() {
  stopTime = clock();
  stopTimeReal = getTimestamp();
}

double StopWatch::getUserSysTime() { return static_cast<double>(stopTime - startTime) / CLOCKS_PER_SEC; }

int64_t StopWatch::getRealTime() { return stopTimeReal - startTimeReal; }

int64_t StopWatch::getTimestamp() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + static_cast<int64_t>(now.tv_usec);
}

}  // namespace util
}  // namespace core
