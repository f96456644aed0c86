// The thread object: run() on a new thread, an escaping exception of the
// family handed to uncaughtException() on that same thread, and sleep()
// returning for every argument.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "core/io/IOException.h"
#include "core/lang/Thread.h"

namespace {

using core::lang::Thread;
using core::lang::Throwable;

// Records which pthread runs run() and which runs the handler, and what the handler receives.
class FailingThread : public Thread {
 public:
  void run() override {
    runThread = pthread_self();
    thrown = new core::io::IOException("read failed");
    // The exception is thrown as a pointer, and the test frees it later through the handler's
    // copy.
    throw thrown;
  }
  void uncaughtException(Thread* thread, Throwable* throwable) override {
    handlerThread = pthread_self();
    reportedThread = thread;
    reported = throwable;
  }

  core::io::IOException* thrown = nullptr;
  Throwable* reported = nullptr;
  Thread* reportedThread = nullptr;
  pthread_t runThread{};
  pthread_t handlerThread{};
};

TEST(ThreadTest, EscapingExceptionReachesUncaughtExceptionOnTheSameThread) {
  FailingThread t;
  t.start();
  t.join();
  ASSERT_NE(nullptr, t.thrown);
  EXPECT_EQ(static_cast<Throwable*>(t.thrown), t.reported);
  EXPECT_EQ(&t, t.reportedThread);
  // The handler ran on the thread that ran run(), and that thread is not the test's own.
  EXPECT_TRUE(pthread_equal(t.runThread, t.handlerThread));
  EXPECT_FALSE(pthread_equal(t.runThread, pthread_self()));
  EXPECT_EQ("read failed", t.reported->getMessage());
  // reported is the same object as thrown, so this single delete frees it.
  delete t.reported;
}

class CountingThread : public Thread {
 public:
  explicit CountingThread(std::atomic<int>* counter) : counter(counter) {}
  void run() override { counter->fetch_add(1); }
  std::atomic<int>* counter;
};

TEST(ThreadTest, EachThreadRunsOnceAndJoinWaitsForIt) {
  std::atomic<int> counter(0);
  CountingThread a(&counter), b(&counter);
  // Ids differ before either thread has started.
  EXPECT_NE(a.getId(), b.getId());
  a.start();
  b.start();
  a.join();
  b.join();
  EXPECT_EQ(2, counter.load());

  Thread plain;  // the default run() returns at once
  plain.start();
  plain.join();
}

TEST(ThreadTest, SleepReturnsForZeroAndNegativeDurations) {
  const long durations[] = {0, -1, -1500, 1};
  // The test passes just by returning, including for the negative durations.
  for (long millis : durations) Thread::sleep(millis);
}

}  // namespace
