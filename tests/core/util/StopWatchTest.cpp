/*
 * Checks StopWatch against the system clock. A timestamp must fall between two gettimeofday
 * readings taken around it. An interval must be the full 64-bit difference of its two real
 * readings. A start followed at once by a stop must give a span no longer than the timestamps
 * taken around it.
 */
#include <sys/time.h>

#include <gtest/gtest.h>

#include "core/util/StopWatch.h"

namespace core {
namespace util {
namespace {

TEST(StopWatchTest, TimestampIsFullMicrosecondsSinceTheEpoch) {
  struct timeval before, after;
  gettimeofday(&before, nullptr);
  int64_t now = StopWatch::getTimestamp();
  gettimeofday(&after, nullptr);
  // 2^32 microseconds is about 71 minutes after the epoch, so a reading cut to 32 bits could not
  // pass this.
  EXPECT_GT(now, int64_t{1} << 32);
  EXPECT_GE(now, static_cast<int64_t>(before.tv_sec) * 1000000 + before.tv_usec);
  EXPECT_LE(now, static_cast<int64_t>(after.tv_sec) * 1000000 + after.tv_usec);
}

// A watch whose readings the test chooses.
class SetStopWatch : public StopWatch {
 public:
  void set(int64_t startReal, int64_t stopReal) {
    startTimeReal = startReal;
    stopTimeReal = stopReal;
  }
};

TEST(StopWatchTest, IntervalAcrossA32BitBoundaryIsTrue) {
  SetStopWatch watch;
  const int64_t start = (int64_t{3} << 32) - 250;
  watch.set(start, start + 1000);
  EXPECT_EQ(1000, watch.getRealTime());
  // Cut to 32 bits, this span of 2^32 + 7 would read as 7.
  watch.set(start, start + (int64_t{1} << 32) + 7);
  EXPECT_EQ((int64_t{1} << 32) + 7, watch.getRealTime());
}

TEST(StopWatchTest, StartAndStopBracketTheInterval) {
  StopWatch watch;
  int64_t before = StopWatch::getTimestamp();
  watch.start();
  watch.stop();
  int64_t after = StopWatch::getTimestamp();
  EXPECT_GE(watch.getRealTime(), 0);
  EXPECT_LE(watch.getRealTime(), after - before);
  EXPECT_GE(watch.getUserSysTime(), 0.0);
}

}  // namespace
}  // namespace util
}  // namespace core
