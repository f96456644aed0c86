// The node's processing scheduler on a real event loop: how many tasks a
// submission posts, the order of priorities and of the visits of 10 slices,
// no submission ever left without a task (many producers, many ends of
// work), the bound on tasks running at once, where work made by a task's
// own pass runs, and generator tasks.
#include "corvalinthus/NodeScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "core/lang/ReadWriteLock.h"
#include "corvalinthus/ThreadPool.h"
#include "support/HookSlice.h"

namespace corvalinthus {
namespace {

constexpr std::chrono::seconds kPatience(30);

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds patience = kPatience) {
  auto until = std::chrono::steady_clock::now() + patience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

using corvtest::HookSlice;

// A scheduler over a pool whose loop the test either drives itself
// (poll(), on the test thread, counting the handlers that ran) or runs on
// the pool's threads.
class NodeSchedulerTest : public testing::Test {
 protected:
  void make(int threads, int priorities, int poolSize = 1) {
    guard.reset();
    scheduler.reset();
    pool.reset(new ThreadPool(poolSize));
    guard.reset(new Guard(pool->getIoService()->get_executor()));
    scheduler.reset(new NodeScheduler(pool->getIoService(), threads, priorities, &sliceLock, &running,
                                      [this](int uid) {
                                        std::lock_guard<std::mutex> hold(registryMutex);
                                        return registered.count(uid) != 0;
                                      }));
  }

  void TearDown() override {
    running.store(false);
    guard.reset();
    if (started) pool->join();
    scheduler.reset();
    pool.reset();
  }

  // Runs every ready handler (also those posted meanwhile) on this thread.
  size_t poll() {
    pool->getIoService()->restart();
    return pool->getIoService()->poll();
  }
  void startPool() {
    started = true;
    pool->start();
  }

  typedef boost::asio::executor_work_guard<boost::asio::io_service::executor_type> Guard;
  core::lang::ReadWriteLock sliceLock{true};
  std::atomic<bool> running{true};
  std::mutex registryMutex;
  std::set<int> registered;
  std::unique_ptr<ThreadPool> pool;
  std::unique_ptr<Guard> guard;
  std::unique_ptr<NodeScheduler> scheduler;
  bool started = false;
};

TEST_F(NodeSchedulerTest, FirstSubmissionPostsAllTaskSlotsAndLaterOnesNone) {
  make(4, 2);
  std::vector<std::unique_ptr<HookSlice>> slices;
  for (int i = 0; i < 4; ++i) {
    slices.emplace_back(new HookSlice(i));
    ASSERT_TRUE(scheduler->submitProcessingTask(slices.back().get(), 0));
    EXPECT_EQ(scheduler->getActiveTasks(), 4);
  }
  // Four tasks in all: the first takes every slice, the others find none.
  EXPECT_EQ(poll(), 4u);
  for (auto& slice : slices) EXPECT_EQ(slice->processed.load(), 1);
  EXPECT_EQ(scheduler->getActiveTasks(), 0);
}

TEST_F(NodeSchedulerTest, VisitsTenSlicesOfAListBeforeLookingAgain) {
  make(1, 2);
  HookSlice slice(1);
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(scheduler->submitProcessingTask(&slice, 0));
  // 10, 10 and 5: the task goes on twice and then ends.
  EXPECT_EQ(poll(), 3u);
  EXPECT_EQ(slice.processed.load(), 25);
  EXPECT_EQ(scheduler->getActiveTasks(), 0);
}

TEST_F(NodeSchedulerTest, LowerPriorityWaitsWhileAHigherOneHasWork) {
  make(1, 3);
  std::vector<std::string> order;
  HookSlice urgent(1), normal(2), low(3);
  int resubmissions = 25;
  urgent.onProcess = [&] {
    order.push_back("urgent");
    // Keeps receiving work while it runs.
    if (resubmissions-- > 0) scheduler->submitProcessingTask(&urgent, 0);
  };
  normal.onProcess = [&] { order.push_back("normal"); };
  low.onProcess = [&] { order.push_back("low"); };
  ASSERT_TRUE(scheduler->submitProcessingTask(&low, 2));
  ASSERT_TRUE(scheduler->submitProcessingTask(&normal, 1));
  ASSERT_TRUE(scheduler->submitProcessingTask(&urgent, 0));
  poll();
  std::vector<std::string> expected(26, "urgent");
  expected.push_back("normal");
  expected.push_back("low");
  EXPECT_EQ(order, expected);
}

TEST_F(NodeSchedulerTest, PrioritiesOutsideTheListsAreRefused) {
  make(2, 2);
  HookSlice slice(1);
  for (int priority : {-1, 2, 1 << 30}) {
    EXPECT_FALSE(scheduler->submitProcessingTask(&slice, priority)) << priority;
  }
  EXPECT_EQ(scheduler->getActiveTasks(), 0);
  EXPECT_EQ(poll(), 0u);
  EXPECT_EQ(slice.processed.load(), 0);
}

TEST_F(NodeSchedulerTest, RemovedSliceIsTakenOutOfEveryList) {
  make(1, 2);
  HookSlice gone(1), kept(2);
  scheduler->submitProcessingTask(&gone, 0);
  scheduler->submitProcessingTask(&kept, 1);
  scheduler->submitProcessingTask(&gone, 1);
  scheduler->removeProcessingTask(&gone);
  poll();
  EXPECT_EQ(gone.processed.load(), 0);
  EXPECT_EQ(kept.processed.load(), 1);
}

// Many producers, many moments at which all work is done: a submission that
// arrives while the tasks are ending must still be processed. Each round
// waits for its own submissions; a stranded one makes the wait run out.
TEST_F(NodeSchedulerTest, EverySubmissionIsProcessedUnderConcurrentProducers) {
  make(2, 2, 4);
  startPool();
  const int kProducers = 4;
  const int kRounds = 400;
  const int kPerRound = 3;
  std::vector<std::unique_ptr<HookSlice>> slices;
  for (int i = 0; i < kProducers; ++i) slices.emplace_back(new HookSlice(i));
  std::atomic<int> submitted{0};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p, round] {
        for (int i = 0; i < kPerRound; ++i) {
          if ((round + i) % 3 == 0) std::this_thread::yield();
          scheduler->submitProcessingTask(slices[p].get(), (p + i) % 2);
          submitted.fetch_add(1);
        }
      });
    }
    for (auto& producer : producers) producer.join();
    bool done = waitFor(
        [&] {
          int processed = 0;
          for (auto& slice : slices) processed += slice->processed.load();
          return processed == submitted.load();
        },
        std::chrono::milliseconds(5000));
    ASSERT_TRUE(done) << "round " << round << ": a submitted slice was left without a task";
  }
  EXPECT_TRUE(waitFor([&] { return scheduler->getActiveTasks() == 0; }));
}

// The narrow case of the above: the only task has just processed the last
// slice and is ending when the next submission comes. The submission is
// made a little later in each round, so that some rounds land between the
// task's last look at the lists and its leaving.
TEST_F(NodeSchedulerTest, SubmissionWhileTheLastTaskEndsIsProcessed) {
  make(1, 2, 2);
  startPool();
  HookSlice slice(1);
  std::atomic<bool> ran{false};
  slice.onProcess = [&] { ran.store(true); };
  for (int round = 0; round < 10000; ++round) {
    int before = slice.processed.load();
    ran.store(false);
    scheduler->submitProcessingTask(&slice, 0);
    while (!ran.load()) {
    }
    for (volatile int spin = 0; spin < round % 150; spin = spin + 1) {
    }
    scheduler->submitProcessingTask(&slice, 0);
    ASSERT_TRUE(waitFor([&] { return slice.processed.load() == before + 2; }, std::chrono::milliseconds(5000)))
        << "round " << round << ": the second submission was left without a task";
  }
}

TEST_F(NodeSchedulerTest, NoMoreThanThreadsTasksRunAtOnce) {
  make(2, 2, 6);
  startPool();
  std::atomic<int> inside{0}, most{0};
  std::vector<std::unique_ptr<HookSlice>> slices;
  for (int i = 0; i < 12; ++i) {
    slices.emplace_back(new HookSlice(i));
    slices.back()->onProcess = [&] {
      int now = inside.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      inside.fetch_sub(1);
    };
  }
  for (int repeat = 0; repeat < 20; ++repeat) {
    for (auto& slice : slices) scheduler->submitProcessingTask(slice.get(), repeat % 2);
    EXPECT_LE(scheduler->getActiveTasks(), 2);
  }
  ASSERT_TRUE(waitFor([&] {
    int processed = 0;
    for (auto& slice : slices) processed += slice->processed.load();
    return processed == 240;
  }));
  EXPECT_EQ(most.load(), 2);
}

// A slice that a task's pass makes ready is processed by that task, on its
// thread, even while another thread is idle: the events it is to process
// were made there.
TEST_F(NodeSchedulerTest, WorkMadeByATaskStaysOnItsThread) {
  make(2, 2, 2);
  startPool();
  HookSlice first(1), next(2);
  std::thread::id firstThread, nextThread;
  first.onProcess = [&] {
    firstThread = std::this_thread::get_id();
    // The second task of the submission has ended: a thread is idle.
    ASSERT_TRUE(waitFor([&] { return scheduler->getActiveTasks() == 1; }));
    scheduler->submitProcessingTask(&next, 0);
  };
  next.onProcess = [&] { nextThread = std::this_thread::get_id(); };
  for (int round = 0; round < 100; ++round) {
    scheduler->submitProcessingTask(&first, 0);
    ASSERT_TRUE(waitFor([&] { return next.processed.load() == round + 1; })) << "round " << round;
    ASSERT_EQ(firstThread, nextThread) << "round " << round;
    ASSERT_TRUE(waitFor([&] { return scheduler->getActiveTasks() == 0; }));
  }
}

// A pass that makes more slices ready than its task takes next shares them
// with idle task slots: they run at the same time on other threads.
TEST_F(NodeSchedulerTest, WorkBeyondWhatATaskTakesNextIsShared) {
  make(4, 2, 4);
  startPool();
  HookSlice fanOut(1);
  std::vector<std::unique_ptr<HookSlice>> targets;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 4; ++i) {
    targets.emplace_back(new HookSlice(10 + i));
    targets.back()->onProcess = [&] {
      inside.fetch_add(1);
      // Waits (bounded) for another target to run beside it, unless two
      // already did.
      if (waitFor([&] { return inside.load() >= 2 || overlapped.load(); }, std::chrono::milliseconds(5000))) {
        overlapped = true;
      }
      inside.fetch_sub(1);
    };
  }
  fanOut.onProcess = [&] {
    for (auto& target : targets) scheduler->submitProcessingTask(target.get(), 0);
  };
  scheduler->submitProcessingTask(&fanOut, 0);
  ASSERT_TRUE(waitFor([&] {
    int processed = 0;
    for (auto& target : targets) processed += target->processed.load();
    return processed == 4;
  }));
  EXPECT_TRUE(overlapped.load()) << "the slices made ready by one pass ran one after the other";
}

// A slice removed while it waits in a task's own list is not processed.
TEST_F(NodeSchedulerTest, RemovedSliceIsTakenOutOfATasksOwnList) {
  make(1, 2, 2);
  startPool();
  HookSlice first(1), gone(2), kept(3);
  first.onProcess = [&] {
    scheduler->submitProcessingTask(&gone, 0);
    scheduler->submitProcessingTask(&kept, 0);
    // What the layer does when the slice is removed (the visit holds the
    // read side of the slice lock, so no writer runs here; the removal
    // itself takes no slice lock).
    scheduler->removeProcessingTask(&gone);
  };
  scheduler->submitProcessingTask(&first, 0);
  ASSERT_TRUE(waitFor([&] { return kept.processed.load() == 1; }));
  ASSERT_TRUE(waitFor([&] { return scheduler->getActiveTasks() == 0; }));
  EXPECT_EQ(gone.processed.load(), 0);
}

// Work a pool thread does outside the tasks (a received packet's delivery)
// under a Capture: the first slice it makes ready is processed there before
// processHere() returns, the others are handed to the lists at once and
// processed by tasks; a Capture made elsewhere than on the processing pool
// hands everything on.
TEST_F(NodeSchedulerTest, ACaptureProcessesTheFirstSliceItKeptOnItsThread) {
  make(2, 2, 2);
  startPool();
  HookSlice first(1), second(2);
  std::thread::id handlerThread, firstThread;
  first.onProcess = [&] { firstThread = std::this_thread::get_id(); };
  for (int round = 0; round < 50; ++round) {
    // -1 until the handler has ended; then whether the first slice had
    // been processed when processHere() returned.
    std::atomic<int> processedInside{-1};
    boost::asio::post(*pool->getIoService(), [&] {
      handlerThread = std::this_thread::get_id();
      NodeScheduler::Capture capture(scheduler.get());
      scheduler->submitProcessingTask(&first, 0);
      scheduler->submitProcessingTask(&second, 0);
      capture.processHere();
      processedInside = first.processed.load() == round + 1 ? 1 : 0;
    });
    ASSERT_TRUE(waitFor([&] {
      return processedInside.load() != -1 && first.processed.load() == round + 1 &&
             second.processed.load() == round + 1;
    })) << "round "
        << round;
    ASSERT_EQ(1, processedInside.load()) << "round " << round;
    ASSERT_EQ(handlerThread, firstThread) << "round " << round;
    ASSERT_TRUE(waitFor([&] { return scheduler->getActiveTasks() == 0; }));
  }
  HookSlice outside(3);
  std::thread::id outsideThread;
  outside.onProcess = [&] { outsideThread = std::this_thread::get_id(); };
  {
    NodeScheduler::Capture capture(scheduler.get());
    scheduler->submitProcessingTask(&outside, 0);
    capture.processHere();  // on the test's thread: not the pool's
  }
  ASSERT_TRUE(waitFor([&] { return outside.processed.load() == 1; }));
  EXPECT_NE(std::this_thread::get_id(), outsideThread);
}

// A Capture made while another lives on the thread (a packet delivered
// inside a generator call) keeps its own slices: each processHere() runs
// the first slice of its own Capture, round after round with the thread's
// kept workers.
TEST_F(NodeSchedulerTest, NestedCapturesEachProcessTheirOwnFirstSlice) {
  make(2, 2, 2);
  startPool();
  HookSlice outer(1), inner(2);
  for (int round = 0; round < 20; ++round) {
    // -1 until the handler has ended; then 1 when each processHere() ran
    // its own slice, and on the handler's thread.
    std::atomic<int> ownSlices{-1};
    boost::asio::post(*pool->getIoService(), [&] {
      const std::thread::id here = std::this_thread::get_id();
      std::thread::id outerThread, innerThread;
      outer.onProcess = [&] { outerThread = std::this_thread::get_id(); };
      inner.onProcess = [&] { innerThread = std::this_thread::get_id(); };
      NodeScheduler::Capture capture(scheduler.get());
      scheduler->submitProcessingTask(&outer, 1);
      bool innerHere;
      {
        NodeScheduler::Capture nested(scheduler.get());
        scheduler->submitProcessingTask(&inner, 0);
        nested.processHere();
        innerHere = inner.processed.load() == round + 1 && outer.processed.load() == round && innerThread == here;
      }
      capture.processHere();
      const bool outerHere = outer.processed.load() == round + 1 && outerThread == here;
      ownSlices = innerHere && outerHere ? 1 : 0;
    });
    ASSERT_TRUE(waitFor([&] { return ownSlices.load() != -1; })) << "round " << round;
    ASSERT_EQ(1, ownSlices.load()) << "round " << round;
    ASSERT_TRUE(waitFor([&] { return scheduler->getActiveTasks() == 0; }));
  }
}

TEST_F(NodeSchedulerTest, TasksStopOnceTheNodeShutsDown) {
  make(2, 2);
  HookSlice slice(1);
  scheduler->submitProcessingTask(&slice, 0);
  running.store(false);
  poll();
  EXPECT_EQ(slice.processed.load(), 0);
  EXPECT_FALSE(scheduler->submitGeneratorTask(&slice, 0));
}

TEST_F(NodeSchedulerTest, GeneratorTaskFollowsItsInterval) {
  struct Case {
    int interval;
    bool scheduled;
  };
  for (Case c : {Case{-1, false}, Case{0, true}, Case{2000, true}}) {
    make(1, 2);
    HookSlice slice(7);
    registered = {7};
    EXPECT_EQ(scheduler->submitGeneratorTask(&slice, c.interval), c.scheduled) << c.interval;
    if (c.scheduled) {
      EXPECT_TRUE(waitFor([&] {
        poll();
        return slice.generated.load() == 1;
      })) << c.interval;
    } else {
      poll();
    }
    EXPECT_EQ(slice.generated.load(), c.scheduled ? 1 : 0) << c.interval;
    guard.reset();
    pool->getIoService()->restart();
    pool->getIoService()->run();
  }
}

TEST_F(NodeSchedulerTest, GeneratorTaskOfARemovedSliceIsSkipped) {
  make(1, 2);
  HookSlice slice(7);
  registered = {7};
  ASSERT_TRUE(scheduler->submitGeneratorTask(&slice, 20000));
  {
    std::lock_guard<std::mutex> hold(registryMutex);
    registered.clear();
  }
  guard.reset();
  // The timer fires, finds the uid gone and deletes itself.
  pool->getIoService()->restart();
  pool->getIoService()->run();
  EXPECT_EQ(slice.generated.load(), 0);
}

}  // namespace
}  // namespace corvalinthus
