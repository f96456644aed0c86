// Thread pool: where posted work runs, how the pool ends, resizing while
// handlers run, and what a failure escaping a handler does to the process.
#include "core/System.h"
#include "corvalinthus/ThreadPool.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <log4cxx/consoleappender.h>
#include <log4cxx/patternlayout.h>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/io/IOException.h"
#include "core/lang/RuntimeException.h"

namespace corvalinthus {
namespace {

constexpr std::chrono::seconds kPatience(30);

// Waits (bounded) until pred holds; a false result is a hang, not a speed
// verdict.
bool waitFor(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Live threads of this process (the pool's workers plus the test's own).
int liveThreads() {
  // Sanitizer runtimes start a helper thread along with the process's first
  // thread; have it running before anything is counted.
  static const bool helperStarted = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)helperStarted;
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') {
      n++;
    }
  }
  closedir(dir);
  return n;
}

// The thread count at rest. A joined thread may still be listed for a
// moment (its join returns before the kernel has reaped it), so a count
// taken just after a join can be one too high: wait until it holds still.
int restingThreads() {
  int last = liveThreads();
  int steadyReads = 0;
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (steadyReads < 50 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int now = liveThreads();
    steadyReads = now == last ? steadyReads + 1 : 0;
    last = now;
  }
  return last;
}

// Holds the handlers that wait on it until it is opened.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> hold(mutex);
    opened = true;
    changed.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait_for(hold, kPatience, [this] { return opened; });
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool opened = false;
};

TEST(ThreadPoolTest, PostedWorkRunsConcurrentlyOnPoolThreadsAndJoinWaitsForIt) {
  ThreadPool pool(3);
  std::mutex mutex;
  std::condition_variable allThere;
  int arrived = 0;
  bool metConcurrently = true;
  std::set<pthread_t> threads;
  std::atomic<int> ran{0};
  auto record = [&] {
    std::lock_guard<std::mutex> hold(mutex);
    threads.insert(pthread_self());
  };
  // Three handlers that only finish when all three run at the same time.
  for (int i = 0; i < 3; i++) {
    boost::asio::post(*pool.getIoService(), [&] {
      record();
      std::unique_lock<std::mutex> hold(mutex);
      arrived++;
      allThere.notify_all();
      if (!allThere.wait_for(hold, kPatience, [&] { return arrived == 3; })) {
        metConcurrently = false;
      }
      ran++;
    });
  }
  for (int i = 0; i < 30; i++) {
    boost::asio::post(*pool.getIoService(), [&] {
      record();
      ran++;
    });
  }
  pool.start();
  pool.join();

  EXPECT_EQ(ran.load(), 33);
  EXPECT_TRUE(metConcurrently);
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(pthread_self()), 0u);
  EXPECT_EQ(pool.getSize(), 0);  // every worker left for lack of work
}

TEST(ThreadPoolTest, JoinReturnsAtOnceWithoutWork) {
  int before = restingThreads();
  {
    ThreadPool idle(4);
    idle.start();
    idle.join();
    EXPECT_EQ(idle.getSize(), 0);
  }
  {
    ThreadPool neverStarted(2);
    neverStarted.join();
  }
  EXPECT_TRUE(waitFor([&] { return liveThreads() == before; }));
}

TEST(ThreadPoolTest, JoinWaitsUntilRepeatingTimerStopsReArming) {
  ThreadPool pool(2);
  boost::asio::steady_timer timer(*pool.getIoService());
  std::atomic<int> runs{0};
  std::function<void(const boost::system::error_code&)> tick = [&](const boost::system::error_code&) {
    if (++runs < 5) {
      timer.expires_after(std::chrono::milliseconds(2));
      timer.async_wait(tick);
    }
  };
  timer.expires_after(std::chrono::milliseconds(2));
  timer.async_wait(tick);
  pool.start();
  pool.join();
  EXPECT_EQ(runs.load(), 5);
}

// Resizing while handlers run. A work guard keeps the loop from running out
// of work between the phases of a test.
class ThreadPoolResizeTest : public ::testing::Test {
 protected:
  // Posts n handlers that wait on gate.
  void postWaiting(ThreadPool& pool, Gate& gate, int n) {
    for (int i = 0; i < n; i++) {
      boost::asio::post(*pool.getIoService(), [this, &gate] {
        inside++;
        gate.pass();
        inside--;
        done++;
      });
    }
  }
  bool insideReaches(int n) {
    return waitFor([&] { return inside.load() == n; });
  }

  std::atomic<int> inside{0};
  std::atomic<int> done{0};
};

TEST_F(ThreadPoolResizeTest, ShrinkEndsWorkersAfterTheirHandlersAndGrowRestartsThem) {
  int base = restingThreads();
  ThreadPool pool(4);
  auto guard = boost::asio::make_work_guard(*pool.getIoService());
  Gate first, second;
  postWaiting(pool, first, 4);
  pool.start();
  ASSERT_TRUE(insideReaches(4));

  pool.setSize(2);
  EXPECT_EQ(pool.getSize(), 2);
  first.open();
  // The two shut-down workers end after their handlers; two remain.
  ASSERT_TRUE(waitFor([&] { return liveThreads() == base + 2; }));
  postWaiting(pool, second, 4);
  ASSERT_TRUE(insideReaches(2));

  // Restarts the two stopped workers (joining their old threads) and adds
  // a fifth: four of the waiting handlers now run at once.
  pool.setSize(5);
  EXPECT_EQ(pool.getSize(), 5);
  ASSERT_TRUE(insideReaches(4));
  EXPECT_EQ(liveThreads(), base + 5);

  second.open();
  guard.reset();
  pool.join();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(pool.getSize(), 0);
}

// Growing again before the shut-down workers have noticed their shutdown
// (still inside a handler, or still waiting for one) re-activates their
// threads: no worker gets a second OS thread and none quits afterwards.
class ThreadPoolRegrowTest : public ThreadPoolResizeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ThreadPoolRegrowTest, GrowBeforeDeactivatedWorkersLeaveKeepsOneThreadPerWorker) {
  const bool busy = GetParam();
  int base = restingThreads();
  ThreadPool pool(4);
  auto guard = boost::asio::make_work_guard(*pool.getIoService());
  Gate first, second;
  if (busy) {
    postWaiting(pool, first, 4);
  }
  pool.start();
  if (busy) {
    ASSERT_TRUE(insideReaches(4));
  } else {
    ASSERT_TRUE(waitFor([&] { return liveThreads() == base + 4; }));
  }

  pool.setSize(2);
  EXPECT_EQ(pool.getSize(), 2);
  pool.setSize(4);
  EXPECT_EQ(pool.getSize(), 4);
  EXPECT_EQ(liveThreads(), base + 4);

  first.open();
  postWaiting(pool, second, 4);
  ASSERT_TRUE(insideReaches(4));
  EXPECT_EQ(liveThreads(), base + 4);

  second.open();
  guard.reset();
  pool.join();
  EXPECT_EQ(done.load(), busy ? 8 : 4);
  EXPECT_TRUE(waitFor([&] { return liveThreads() == base; }));
}

INSTANTIATE_TEST_SUITE_P(DeactivatedWorkers, ThreadPoolRegrowTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("InsideHandler") : std::string("WaitingForHandler");
                         });

// A handler adds a worker and shuts down the one it runs on while another
// thread is in join(): join must also wait for the added worker, which
// outlives the one join was waiting for.
TEST_F(ThreadPoolResizeTest, JoinWaitsForWorkerAddedByHandler) {
  ThreadPool pool(1);
  Gate go, last;
  boost::asio::post(*pool.getIoService(), [&] {
    go.pass();
    postWaiting(pool, last, 1);
    pool.setSize(2);  // adds a second worker
    pool.setSize(1);  // shuts down the first, which runs this handler
  });
  int base = restingThreads();
  pool.start();
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    pool.join();
    joined = true;
  });
  // Give the joiner time to reach the first worker before the list grows.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  go.open();
  ASSERT_TRUE(insideReaches(1));
  // The first worker has ended; the added one holds the waiting handler.
  ASSERT_TRUE(waitFor([&] { return liveThreads() == base + 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(joined.load());

  last.open();
  joiner.join();
  EXPECT_EQ(done.load(), 1);
  EXPECT_TRUE(waitFor([&] { return liveThreads() == base; }));
}

// Runs in a child process: log4cxx lines of the pool to standard error.
void logPoolToStandardError() {
  auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%p %c - %m%n"));
  auto appender = std::make_shared<log4cxx::ConsoleAppender>(layout, LOG4CXX_STR("System.err"));
  log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("corvalinthus");
  logger->addAppender(appender);
  logger->setAdditivity(false);
  logger->setLevel(log4cxx::Level::getDebug());
}

TEST(ThreadPoolDeathTest, LogsPoolAndWorkerLaunchAndTeardown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        logPoolToStandardError();
        ThreadPool pool(2);
        pool.start();
        pool.join();
        exit(0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::AllOf(
          ::testing::ContainsRegex("DEBUG corvalinthus.ThreadPool - Launching threadPool with 2 threads\n"),
          ::testing::ContainsRegex(
              "(DEBUG corvalinthus.WorkerThread - Launching worker thread: \\[0x[0-9a-f]+\\]\n.*){2}"),
          ::testing::ContainsRegex(
              "(DEBUG corvalinthus.WorkerThread - Tearing down worker thread: \\[0x[0-9a-f]+\\]\n.*){2}")));
}

struct EscapeCase {
  const char* name;
  std::function<void()> thrower;
  const char* report;  // the ERROR line's text after "Exception escaped a handler: "
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class ThreadPoolEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

// Whatever a handler lets out ends the process with one ERROR line and exit
// status 1: the pool neither swallows it and runs the next handler, nor
// takes the abort path of the fatal-signal handler.
TEST_P(ThreadPoolEscapeTest, EndsProcessWithOneErrorLineAndExitOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const EscapeCase& c = GetParam();
  EXPECT_EXIT(
      {
        logPoolToStandardError();
        core::System::installSignalHandler();
        ThreadPool pool(1);
        auto guard = boost::asio::make_work_guard(*pool.getIoService());
        boost::asio::post(*pool.getIoService(), c.thrower);
        boost::asio::post(*pool.getIoService(), [] { fprintf(stderr, "next handler ran\n"); });
        pool.start();
        pool.join();
        exit(0);
      },
      ::testing::ExitedWithCode(1),
      ::testing::AllOf(
          ::testing::HasSubstr(std::string("ERROR corvalinthus.WorkerThread - Exception escaped a handler: ") +
                                c.report),
          ::testing::Not(::testing::HasSubstr("next handler ran")),
          ::testing::Not(::testing::HasSubstr("Caught signal"))));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ThreadPoolEscapeTest,
    ::testing::Values(
        EscapeCase{"IOException", [] { throw new core::io::IOException("disk gone"); },
                   "core::lang::Exception thrown: disk gone\nStacktrace:\n"},
        EscapeCase{"RuntimeException", [] { throw new core::lang::RuntimeException("abortOnCrashWorker"); },
                   "core::lang::Exception thrown: abortOnCrashWorker\n"},
        EscapeCase{"StandardException", [] { throw std::out_of_range("bucket 7"); }, "bucket 7\n"},
        EscapeCase{"OutsideEveryFamily", [] { throw 42; }, "unknown exception\n"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvalinthus
