// The node's timer chains on a real event loop: a chain runs until its run
// says stop, whatever delay it asks for; stop(), a restart and the handle's
// end drop a run that is armed (the loop then runs dry at once instead of
// waiting an hour), also from inside a run and from another thread; a
// launched chain ends itself and lets go of what its run holds.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "corvalinthus/utils/RearmingTimer.h"

namespace {

using corvalinthus::utils::RearmingTimer;

const int64_t kHour = 3600LL * 1000 * 1000;

struct ChainCase {
  const char* what;
  int64_t firstDelay;
  int64_t nextDelay;
};

const ChainCase kChains[] = {
    {"posted at once, again at once", 0, 0},
    {"first posted, then timed", 0, 1000},
    {"timed throughout", 2000, 500},
    {"negative first delay runs at once", -5, 0},
};

TEST(RearmingTimerTest, ChainRunsUntilItsRunSaysStop) {
  for (const ChainCase& c : kChains) {
    boost::asio::io_context ios;
    RearmingTimer timer(ios);
    std::vector<int> runs;
    timer.start(c.firstDelay, [&]() -> int64_t {
      runs.push_back(static_cast<int>(runs.size()));
      return runs.size() < 4 ? c.nextDelay : RearmingTimer::kStop;
    });
    ios.run();
    EXPECT_EQ(runs, (std::vector<int>{0, 1, 2, 3})) << c.what;
  }
}

TEST(RearmingTimerTest, StopDropsTheArmedRun) {
  boost::asio::io_context ios;
  RearmingTimer timer(ios);
  int runs = 0;
  timer.start(kHour, [&]() -> int64_t { return ++runs, RearmingTimer::kStop; });
  timer.stop();
  ios.run();
  EXPECT_EQ(runs, 0);

  // A stopped chain starts again.
  ios.restart();
  timer.start(0, [&]() -> int64_t { return ++runs, RearmingTimer::kStop; });
  ios.run();
  EXPECT_EQ(runs, 1);
}

TEST(RearmingTimerTest, StopInsideTheRunEndsTheChain) {
  boost::asio::io_context ios;
  RearmingTimer timer(ios);
  int runs = 0;
  timer.start(0, [&]() -> int64_t {
    if (++runs == 3) timer.stop();
    return 1000;  // ignored once stopped
  });
  ios.run();
  EXPECT_EQ(runs, 3);
}

TEST(RearmingTimerTest, RestartReplacesTheArmedChain) {
  boost::asio::io_context ios;
  RearmingTimer timer(ios);
  int first = 0;
  int second = 0;
  timer.start(kHour, [&]() -> int64_t { return ++first, 0; });
  timer.start(0, [&]() -> int64_t { return ++second < 2 ? 0 : RearmingTimer::kStop; });
  ios.run();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 2);
}

TEST(RearmingTimerTest, DestroyedHandleDropsItsRunUnrun) {
  boost::asio::io_context ios;
  int runs = 0;
  auto held = std::make_shared<int>(0);
  {
    RearmingTimer timedOut(ios);
    timedOut.start(kHour, [&runs, held]() -> int64_t { return ++runs, 0; });
    RearmingTimer posted(ios);
    posted.start(0, [&runs, held]() -> int64_t { return ++runs, 0; });
  }
  EXPECT_EQ(held.use_count(), 1);  // both runs freed with their handles
  ios.run();
  EXPECT_EQ(runs, 0);
}

TEST(RearmingTimerTest, LaunchedChainEndsItselfAndFreesItsRun) {
  boost::asio::io_context ios;
  auto held = std::make_shared<int>(0);
  int timed = 0;
  int once = 0;
  RearmingTimer::launch(ios, 1000, [&timed, held]() -> int64_t { return ++timed < 3 ? 500 : RearmingTimer::kStop; });
  RearmingTimer::launch(ios, 0, [&once, held]() -> int64_t { return ++once, RearmingTimer::kStop; });
  EXPECT_EQ(held.use_count(), 3);
  ios.run();
  EXPECT_EQ(timed, 3);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(held.use_count(), 1);
}

TEST(RearmingTimerTest, StopFromAnotherThreadWhileTheChainRuns) {
  for (int round = 0; round < 20; ++round) {
    boost::asio::io_context ios;
    RearmingTimer timer(ios);
    std::atomic<int> runs{0};
    std::atomic<bool> running{false};
    timer.start(0, [&]() -> int64_t {
      running = true;
      ++runs;
      return round % 2 == 0 ? 0 : 1;
    });
    std::thread loop([&] { ios.run(); });
    while (!running.load()) std::this_thread::yield();
    timer.stop();
    // The loop runs dry: nothing is armed after the stop, though the run
    // being dispatched meanwhile may have begun once more.
    loop.join();
    EXPECT_GE(runs.load(), 1) << round;
  }
}

}  // namespace
