// Measures one interval in processor time and in wall-clock time, and gives
// the wall-clock microsecond timestamps of the performance reports.
//
// Threads: a stop watch belongs to one owner (a slice container uses it under
// its own lock); getTimestamp may be called from any thread.
#ifndef CORE_UTIL_STOPWATCH_H_
#define CORE_UTIL_STOPWATCH_H_

#include <cstdint>
#include <ctime>

namespace core {
namespace util {

class StopWatch {
 public:
  StopWatch();
  virtual ~StopWatch();

  void start();
  void stop();
  // Processor seconds between start and stop.
  double getUserSysTime();
  // Wall-clock microseconds between start and stop.
  int64_t getRealTime();

  // Now, in microseconds since the epoch.
  static int64_t getTimestamp();

 protected:
  clock_t startTime;  // processor time, clock() ticks
  clock_t stopTime;
  int64_t startTimeReal;  // wall clock, microseconds
  int64_t stopTimeReal;
  double diff;      // unused
  double diffReal;  // unused
};

}  // namespace util
}  // namespace core

#endif  // CORE_UTIL_STOPWATCH_H_
