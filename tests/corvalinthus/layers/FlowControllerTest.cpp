// Flow control of a slice's processing and generator requests: the counts
// step by step against a layer that only counts what it is handed, then
// with real threads, a ThreadPool-backed scheduler and a queueing slice,
// where a lost wake-up leaves events behind at the end of a stream and a
// count driven below zero lets more requests run than the limit allows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SliceTestSupport.h"
#include "corvalinthus/layers/FlowController.h"

namespace {

using corvalinthus::layers::FlowController;
using slicetest::config;
using slicetest::CounterOperator;
using slicetest::PoolScheduler;
using slicetest::QueueSlice;
using slicetest::TestLayer;

// OVER and BACK: slice `arg` of the node goes over its queue bound, comes
// back.
enum Op { TRIGGER, DONE, MORE, LIMIT, GENERATE, GEN_DONE, GEN_MORE, GEN_LIMIT, OVER, BACK };

struct Step {
  Op op;
  int arg;         // the limit, or the generator interval
  int handedOver;  // requests handed to the layer by this step
  int active;      // requests counted in flight afterwards
  // Processing steps: generator requests the step let go on.
  int generatorsResumed = 0;
};

struct Sequence {
  const char* name;
  int generatorTasks;
  int processorTasks;
  std::vector<Step> steps;
};

TEST(FlowController, CountsStepByStep) {
  const std::vector<Sequence> sequences = {
      {"more work goes on, none ends one request, the next trigger tops up",
       1,
       2,
       {{TRIGGER, 0, 2, 2}, {MORE, 0, 1, 2}, {DONE, 0, 0, 1}, {TRIGGER, 0, 1, 2}}},
      {"a trigger while every request is in flight hands nothing over",
       1,
       1,
       {{TRIGGER, 0, 1, 1}, {TRIGGER, 0, 0, 1}, {TRIGGER, 0, 0, 1}}},
      // An event queued after the pass looked: its trigger found the request
      // still counted, so the pass must look again instead of ending.
      {"a trigger during a pass is not lost",
       1,
       1,
       {{TRIGGER, 0, 1, 1}, {TRIGGER, 0, 0, 1}, {DONE, 0, 1, 1}, {DONE, 0, 0, 0}}},
      {"a trigger answered by a new request is not answered twice",
       1,
       2,
       {{TRIGGER, 0, 2, 2}, {DONE, 0, 0, 1}, {TRIGGER, 0, 1, 2}, {DONE, 0, 0, 1}, {DONE, 0, 0, 0}}},
      {"a lowered limit never drives the count below zero",
       1,
       3,
       {{TRIGGER, 0, 3, 3},
        {LIMIT, 1, 0, 3},
        {TRIGGER, 0, 0, 3},
        {DONE, 0, 0, 2},
        {DONE, 0, 0, 1},
        {DONE, 0, 1, 1},
        {DONE, 0, 0, 0},
        {TRIGGER, 0, 1, 1},
        {TRIGGER, 0, 0, 1}}},
      {"over a lowered limit a pass with more work ends and leaves it to the others",
       1,
       2,
       {{TRIGGER, 0, 2, 2}, {LIMIT, 1, 0, 2}, {MORE, 0, 0, 1}, {MORE, 0, 1, 1}, {DONE, 0, 1, 1}, {DONE, 0, 0, 0}}},
      {"limit 0 hands nothing over until it is raised",
       1,
       0,
       {{TRIGGER, 0, 0, 0}, {LIMIT, 2, 0, 0}, {TRIGGER, 0, 2, 2}}},
      {"a raised limit takes effect at the next trigger",
       1,
       1,
       {{TRIGGER, 0, 1, 1}, {LIMIT, 3, 0, 1}, {TRIGGER, 0, 2, 3}}},
      // Triggers that find one remembered add nothing, unless the limit
      // changed since; a limit change forgets no remembered trigger.
      {"a raised limit takes effect at the next trigger also after remembered ones",
       1,
       1,
       {{TRIGGER, 0, 1, 1}, {TRIGGER, 0, 0, 1}, {TRIGGER, 0, 0, 1}, {LIMIT, 3, 0, 1}, {TRIGGER, 0, 2, 3},
        {DONE, 0, 0, 2}}},
      {"a remembered trigger outlives a limit change",
       1,
       1,
       {{TRIGGER, 0, 1, 1}, {TRIGGER, 0, 0, 1}, {LIMIT, 1, 0, 1}, {TRIGGER, 0, 0, 1}, {DONE, 0, 1, 1},
        {DONE, 0, 0, 0}}},
      {"generator requests the node would drop are not counted",
       1,
       1,
       {{GENERATE, -1, 0, 0}, {GENERATE, 0, 1, 1}, {GEN_MORE, -1, 0, 0}, {GENERATE, 5, 1, 1}}},
      {"generator: more work goes on, none ends",
       2,
       1,
       {{GENERATE, 0, 2, 2}, {GENERATE, 0, 0, 2}, {GEN_MORE, 0, 1, 2}, {GEN_DONE, 0, 0, 1}, {GEN_DONE, 0, 0, 0}}},
      {"generator: over a lowered limit a call with more work ends",
       2,
       1,
       {{GENERATE, 0, 2, 2}, {GEN_LIMIT, 1, 0, 2}, {GEN_MORE, 0, 0, 1}, {GEN_MORE, 0, 1, 1}}},
      {"generator: a call with more work while a slice is over its bound is held until it is back",
       1,
       1,
       {{GENERATE, 0, 1, 1}, {OVER, 0, 0, 1}, {GEN_MORE, 0, 0, 0}, {BACK, 0, 1, 1}, {GEN_MORE, 0, 1, 1}}},
      {"generator: held requests come back within the limit",
       2,
       1,
       {{GENERATE, 0, 2, 2}, {OVER, 0, 0, 2}, {GEN_MORE, 0, 0, 1}, {GEN_MORE, 0, 0, 0}, {BACK, 0, 2, 2}}},
      {"generator: a start while held tops up, and the held request then finds the limit reached",
       1,
       1,
       {{GENERATE, 0, 1, 1}, {OVER, 0, 0, 1}, {GEN_MORE, 0, 0, 0}, {GENERATE, 0, 1, 1}, {BACK, 0, 0, 1}}},
      {"generator: only the last slice back resumes, and a call with no more work is not held",
       1,
       1,
       {{GENERATE, 0, 1, 1},
        {OVER, 0, 0, 1},
        {OVER, 1, 0, 1},
        {GEN_MORE, 0, 0, 0},
        {BACK, 0, 0, 0},
        {BACK, 1, 1, 1},
        {OVER, 0, 0, 1},
        {GEN_DONE, 0, 0, 0},
        {BACK, 0, 0, 0}}},
      // A generator that went on while its own slice processes would fill
      // the queue from one thread while another drains it.
      {"generator: a call while its slice processes waits until a processing request ends",
       1,
       1,
       {{GENERATE, 0, 1, 1},
        {TRIGGER, 0, 1, 1},
        {GEN_MORE, 0, 0, 0},
        {MORE, 0, 1, 1},
        {DONE, 0, 0, 0, 1},
        {GEN_MORE, 0, 1, 1},
        {GEN_DONE, 0, 0, 0}}},
      {"generator: a waiting call goes on after ten passes while its slice stays busy",
       1,
       1,
       {{GENERATE, 0, 1, 1},
        {TRIGGER, 0, 1, 1},
        {GEN_MORE, 0, 0, 0},
        {MORE, 0, 1, 1},
        {MORE, 0, 1, 1},
        {MORE, 0, 1, 1},
        {MORE, 0, 1, 1},
        {MORE, 0, 1, 1},
        {MORE, 0, 1, 1},
        {MORE, 0, 1, 1},
        {MORE, 0, 1, 1},
        {MORE, 0, 1, 1},
        {MORE, 0, 1, 1, 1},
        {MORE, 0, 1, 1, 0}}},
      {"generator: waiting calls come back within a lowered limit",
       2,
       1,
       {{GENERATE, 0, 2, 2},
        {TRIGGER, 0, 1, 1},
        {GEN_MORE, 0, 0, 1},
        {GEN_MORE, 0, 0, 0},
        {GEN_LIMIT, 1, 0, 0},
        {DONE, 0, 0, 0, 1},
        {GEN_MORE, 0, 1, 1}}},
      {"generator: a call held by a queue bound does not wait for a pass as well",
       1,
       1,
       {{GENERATE, 0, 1, 1},
        {TRIGGER, 0, 1, 1},
        {OVER, 0, 0, 1},
        {GEN_MORE, 0, 0, 0},
        {DONE, 0, 0, 0, 0},
        {BACK, 0, 1, 1}}},
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    TestLayer layer;
    corvalinthus::layers::QueueBounds bounds;
    const int slices[2] = {0, 1};  // stand-ins for two slices of the node
    FlowController flow(sequence.generatorTasks, sequence.processorTasks, &layer, nullptr, &bounds);
    for (size_t i = 0; i < sequence.steps.size(); ++i) {
      const Step& step = sequence.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      int processingBefore = layer.processingRequests;
      int generateBefore = layer.generateRequests;
      bool generator = step.op >= GENERATE;
      switch (step.op) {
        case TRIGGER:
          flow.submitProcessingTasks(1);
          break;
        case DONE:
          flow.onProcessComplete(1, false);
          break;
        case MORE:
          flow.onProcessComplete(1, true);
          break;
        case LIMIT:
          flow.setProcessorTasks(step.arg);
          break;
        case GENERATE:
          flow.submitGenerateTasks(step.arg);
          break;
        case GEN_DONE:
          flow.onGenerateComplete(step.arg, false);
          break;
        case GEN_MORE:
          flow.onGenerateComplete(step.arg, true);
          break;
        case GEN_LIMIT:
          flow.setGeneratorTasks(step.arg);
          break;
        case OVER:
          bounds.sliceOverBound(&slices[step.arg]);
          break;
        case BACK:
          bounds.sliceBackInBound(&slices[step.arg]);
          break;
      }
      if (generator) {
        EXPECT_EQ(step.handedOver, layer.generateRequests - generateBefore);
        EXPECT_EQ(0, layer.processingRequests - processingBefore);
        EXPECT_EQ(step.active, flow.getActiveGeneratorTasks());
      } else {
        EXPECT_EQ(step.handedOver, layer.processingRequests - processingBefore);
        EXPECT_EQ(step.generatorsResumed, layer.generateRequests - generateBefore);
        EXPECT_EQ(step.active, flow.getActiveProcessingTasks());
      }
    }
  }
}

// A slice fed by several producers, processed on a real pool.
class FlowUnderLoad : public ::testing::Test {
 protected:
  // `afterLastLook` replaces the slice's hook before any pass can run.
  void build(const std::string& parameters, int threads, std::function<void()> afterLastLook = nullptr) {
    scheduler.reset(new PoolScheduler(threads));
    layer.reset(new TestLayer(scheduler.get()));
    std::shared_ptr<CounterOperator> op = std::make_shared<CounterOperator>();
    auto configuration = config(parameters);
    slice.reset(new QueueSlice(layer.get(), op, configuration.get()));
    slice->handler = [this](int item) { seen[item].fetch_add(1); };
    if (afterLastLook) slice->afterLastLook = afterLastLook;
    slice->init();
    slice->start(corvalinthus::CONSUME);
    slice->start(corvalinthus::PROCESS);
  }

  void TearDown() override {
    // Nothing may run on the slice once it is gone.
    if (scheduler) {
      EXPECT_TRUE(scheduler->waitIdle());
    }
    if (slice) slice->uninit();
    slice.reset();
    scheduler.reset();
  }

  // `producers` threads deliver `perProducer` items each, numbered from
  // `first`, and the test waits until the pool has nothing left to run.
  // With `pause`, each producer waits that long between two events, so
  // the passes keep catching up and events land while a pass that found
  // the queue empty has not ended yet.
  void burst(int first, int producers, int perProducer,
             std::chrono::microseconds pause = std::chrono::microseconds(0)) {
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([this, first, p, perProducer, pause] {
        for (int i = 0; i < perProducer; ++i) {
          slice->deliver(first + p * perProducer + i);
          if (pause.count() > 0) {
            std::this_thread::sleep_for(pause);
          } else if (i % 7 == 0) {
            std::this_thread::yield();
          }
        }
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(scheduler->waitIdle()) << "requests still running after 60 s";
  }

  std::vector<std::atomic<int>> seen = std::vector<std::atomic<int>>(40000);
  std::unique_ptr<PoolScheduler> scheduler;
  std::unique_ptr<TestLayer> layer;
  std::unique_ptr<QueueSlice> slice;
};

// Many short streams: each ends with the pool idle, and then nothing may be
// left in the queue. A pass that ended while its last trigger found it still
// counted would strand the stream's tail.
TEST_F(FlowUnderLoad, EveryEventIsProcessedOnceAndNothingWaitsAtTheEnd) {
  struct Case {
    const char* parameters;
    int limit;
  };
  for (const Case& c : {Case{"processingTasksProcessor = 1\nprocessingBatchSize = 1\n", 1},
                        Case{"processingTasksProcessor = 2\nprocessingBatchSize = 3\n", 2}}) {
    SCOPED_TRACE(c.parameters);
    // Widens the gap between a pass's last look and its end.
    build(c.parameters, 4, [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
    for (auto& s : seen) s.store(0);
    const int rounds = 100, producers = 4, perProducer = 20;
    for (int round = 0; round < rounds; ++round) {
      burst(round * producers * perProducer, producers, perProducer, std::chrono::microseconds(50));
      ASSERT_EQ(0u, slice->queued()) << "events left waiting with no request in flight, round " << round;
      ASSERT_EQ(0, slice->getFlowController()->getActiveProcessingTasks());
    }
    for (int i = 0; i < rounds * producers * perProducer; ++i) ASSERT_EQ(1, seen[i].load()) << "item " << i;
    EXPECT_LE(slice->passes.most.load(), c.limit);
    TearDown();
  }
}

// The limit moves between 0 and 4 while producers deliver. The count of
// requests in flight must never go below zero, and once the limit settles
// the slice never runs more requests than it allows.
TEST_F(FlowUnderLoad, LimitsLoweredWhileBusyNeverGoNegative) {
  build("processingTasksProcessor = 4\nprocessingBatchSize = 2\n", 4);
  std::atomic<bool> producing{true};
  std::atomic<int> lowest{0};
  std::thread tuner([&] {
    const int limits[] = {1, 4, 0, 2, 1, 3};
    int i = 0;
    while (producing.load()) {
      slice->setProcesserTasks(limits[i++ % 6]);
      int active = slice->getFlowController()->getActiveProcessingTasks();
      if (active < lowest.load()) lowest.store(active);
      std::this_thread::yield();
    }
  });
  const int producers = 4, perProducer = 5000;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < perProducer; ++i) slice->deliver(p * perProducer + i);
    });
  }
  for (std::thread& t : threads) t.join();
  producing.store(false);
  tuner.join();
  EXPECT_EQ(0, lowest.load());

  // Settle at 2: what a limit of 0 held back is taken at the next trigger.
  slice->setProcesserTasks(2);
  ASSERT_TRUE(scheduler->waitIdle());
  slice->triggerProcessing();
  ASSERT_TRUE(scheduler->waitIdle());
  EXPECT_EQ(0u, slice->queued());
  EXPECT_EQ(0, slice->getFlowController()->getActiveProcessingTasks());
  for (int i = 0; i < producers * perProducer; ++i) ASSERT_EQ(1, seen[i].load()) << "item " << i;

  slice->passes.most.store(0);
  burst(producers * perProducer, 4, 2000);
  EXPECT_LE(slice->passes.most.load(), 2);
  EXPECT_EQ(0u, slice->queued());
}

// Generator requests on the pool: every call that reported more work is
// followed by exactly one more, and the requests end with the work.
TEST_F(FlowUnderLoad, GeneratorRequestsRunUntilTheOperatorHasNoMore) {
  build("processingTasksGenerator = 2\ntimerInterval = 0\n", 4);
  std::atomic<int> left{1000};
  std::atomic<int> calls{0};
  slice->generator = [&] {
    calls.fetch_add(1);
    return left.fetch_sub(1) > 1;
  };
  slice->start(corvalinthus::GENERATE);
  ASSERT_TRUE(scheduler->waitIdle());
  // 999 calls reported more; each of the two requests ended with one that
  // did not (the countdown keeps going below zero for the second).
  EXPECT_EQ(1001, calls.load());
  EXPECT_EQ(0, slice->getFlowController()->getActiveGeneratorTasks());
  EXPECT_LE(slice->generatorCalls.most.load(), 2);
}

// With the default interval (-1, never) a start hands nothing over and
// counts nothing, so a later start with an interval generates.
TEST_F(FlowUnderLoad, AStartThatCouldNotGenerateDoesNotBlockTheNextOne) {
  build("", 2);
  std::atomic<int> calls{0};
  slice->generator = [&] {
    calls.fetch_add(1);
    return false;
  };
  slice->start(corvalinthus::GENERATE);
  ASSERT_TRUE(scheduler->waitIdle());
  EXPECT_EQ(0, calls.load());
  EXPECT_EQ(0, slice->getFlowController()->getActiveGeneratorTasks());

  slice->setGeneratorInterval(0);
  slice->stop(corvalinthus::GENERATE);
  slice->start(corvalinthus::GENERATE);
  ASSERT_TRUE(scheduler->waitIdle());
  EXPECT_EQ(1, calls.load());
}

}  // namespace
