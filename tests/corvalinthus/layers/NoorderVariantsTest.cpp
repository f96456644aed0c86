// The unordered layer types with try-lock, delegation and duplicate
// filtering: what they share with the unordered type under concurrent
// passes, the try-lock's strict head order, the delegation's bucket queues
// (queue limit, per-call budget, left-over events, purge at removal), the
// duplicate filter over replica lists and the common output sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/CapturedLog.h"
#include "NoorderTestSupport.h"
#include "core/lang/RuntimeException.h"
#include "corvalinthus/layers/noorderdelegate/OperatorSliceContainer.h"
#include "corvalinthus/layers/noordernoduplicates/Collector.h"
#include "corvalinthus/layers/noordernoduplicates/OperatorSliceContainer.h"

namespace {

using corvalinthus::Collector;
using corvalinthus::StateAccess;
using corvalinthus::layers::Event;
using corvalinthus::utils::BufferGC;
using noordertest::NoorderSlice;
namespace layers = corvalinthus::layers;

// The upstream every delivered test event names (operator 5, slice 1,
// uid 11), registered as a duplicate-free slice needs it.
void registerDefaultUpstream(NoorderSlice& s) {
  s.slice->registerUpstreamOperator(5, 2, 1);
  s.slice->registerUpstreamSlice(3, 5, 1, 11);
}

int64_t seqOf(void* payload) {
  int64_t seq;
  std::memcpy(&seq, payload, 8);
  return seq;
}

using noordertest::Gate;
using noordertest::Seen;

struct TypeCase {
  const char* name;
  int layerType;
};

const TypeCase kTypes[] = {
    {"noorder", layers::NOORDER},
    {"noorderrpc", layers::NOORDERRPC},
    {"noorderdelegate", layers::NOORDERDELEGATE},
    {"noordernoduplicates", layers::NOORDERNODUPLICATES},
    {"noordernoduplicatesdelegate", layers::NOORDERNODUPLICATESDELEGATE},
};

// Four pool threads pass over one slice of each type while events of four
// buckets arrive; some events only read. Writers never share a bucket with
// anyone, each bucket's events are processed in arrival order, every event
// exactly once, and every input is released.
TEST(NoorderVariantsThreads, BucketsStayExclusiveForWritersAndInOrder) {
  const int kBuckets = 4;
  const int kPerBucket = 800;
  for (const TypeCase& type : kTypes) {
    for (const char* lockType : {"spinlock", "mutexlock", "rwlock"}) {
      SCOPED_TRACE(std::string(type.name) + " " + lockType);
      slicetest::PoolScheduler scheduler(4);
      NoorderSlice s(std::string("stateAccessBuckets = 4\nprocessingTasksProcessor = 4\nprocessingBatchSize = 3\n"
                                 "processingDelegatedProcessingSize = 3\nlockType = ") +
                         lockType + "\n",
                     &scheduler, type.layerType);
      registerDefaultUpstream(s);
      s.layer.keepSent = false;
      std::atomic<int> readers[kBuckets] = {};
      std::atomic<int> writers[kBuckets] = {};
      std::atomic<int> conflicts{0};
      std::atomic<int> outOfOrder{0};
      std::atomic<int> processed{0};
      std::atomic<int64_t> last[kBuckets];
      for (auto& l : last) l = -1;
      s.op->onStateAccess = [](int key, void* payload, int, StateAccess* access) {
        access->setKey(key);
        access->setAccessType(seqOf(payload) % 3 == 1 ? corvalinthus::READLOCK : corvalinthus::WRITELOCK);
      };
      s.op->onProcess = [&](int key, void* payload, int, void*, Collector* collector) {
        int64_t seq = seqOf(payload);
        bool write = seq % 3 != 1;
        if (write) {
          if (writers[key].fetch_add(1) != 0 || readers[key].load() != 0) ++conflicts;
        } else {
          if (readers[key].fetch_add(1), writers[key].load() != 0) ++conflicts;
        }
        // Readers may overtake each other; writers are ordered against all.
        int64_t before = last[key].load();
        if (write && before >= seq) ++outOfOrder;
        if (write) last[key] = seq;
        ++processed;
        collector->allocEvent(key, 0, 1);
        (write ? writers : readers)[key].fetch_sub(1);
      };
      s.startAll();
      for (int i = 0; i < kPerBucket; ++i) {
        for (int b = 0; b < kBuckets; ++b) {
          s.deliver(b, i, 8, i);
          s.slice->triggerProcessing();
        }
      }
      ASSERT_TRUE(scheduler.waitIdle());
      // Events a delegating holder left behind are taken by later passes.
      while (s.slice->process()) {
      }
      EXPECT_EQ(0, conflicts.load());
      EXPECT_EQ(0, outOfOrder.load());
      EXPECT_EQ(kBuckets * kPerBucket, processed.load());
      EXPECT_EQ(kBuckets * kPerBucket, s.layer.sentCount.load());
      EXPECT_EQ(0, s.slice->getQueueItemCount());
      s.close();
      EXPECT_EQ(0, s.liveInputs.load());
    }
  }
}

// Runs one pass on its own thread.
struct Pass {
  explicit Pass(NoorderSlice& s) : thread([&s] { s.slice->process(); }) {}
  ~Pass() {
    if (thread.joinable()) thread.join();
  }
  std::thread thread;
};

// With bucket 0 held by a first pass, a second pass keeps asking for the
// head event (state access asked again at every try) and processes it only
// after the first pass let go; an event without a bucket, or any event
// under NOLOCK, does not wait.
TEST(NoorderRpc, HeadWaitsForItsBucketUnlessThereIsNothingToLock) {
  struct Case {
    const char* lockType;
    int secondKey;
    bool waits;
  } cases[] = {
      {"spinlock", 0, true},
      {"mutexlock", 0, true},
      {"spinlock", -1, false},
      {"nolock", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lockType) + " key " + std::to_string(c.secondKey));
    NoorderSlice s(std::string("processingTasksProcessor = 2\nlockType = ") + c.lockType + "\n", nullptr,
                   layers::NOORDERRPC);
    Gate gate;
    Seen seen;
    std::atomic<int> secondAsked{0};
    s.op->onStateAccess = [&](int key, void* payload, int, StateAccess* access) {
      access->setKey(key);
      if (seqOf(payload) == 2) ++secondAsked;
    };
    s.op->onProcess = [&](int, void* payload, int, void*, Collector*) {
      if (seqOf(payload) == 1) gate.arriveAndWait();
      seen.add(seqOf(payload));
    };
    s.startAll();
    s.deliver(0, 1, 8, 1);
    s.deliver(c.secondKey, 2, 8, 2);
    std::unique_ptr<Pass> first(new Pass(s));
    gate.waitArrived();
    if (c.waits) {
      std::thread second([&s] { s.slice->process(); });
      while (secondAsked.load() < 3) std::this_thread::yield();
      EXPECT_TRUE(seen.snapshot().empty());
      gate.release();
      second.join();
      first.reset();
      EXPECT_EQ((std::vector<int64_t>{1, 2}), seen.snapshot());
    } else {
      s.slice->process();
      EXPECT_EQ((std::vector<int64_t>{2}), seen.snapshot());
      gate.release();
      first.reset();
    }
    EXPECT_EQ(0, s.slice->getQueueItemCount());
  }
}

// Bucket 0 busy: ten events wait in its queue, which the queue getters do
// not count; the eleventh makes its thread wait for the lock. The holder
// processes ten (its own first), then the rest follow, all in arrival order.
TEST(NoorderDelegate, AFullBucketQueueMakesTheAddingThreadTakeOver) {
  NoorderSlice s("processingTasksProcessor = 3\n", nullptr, layers::NOORDERDELEGATE);
  auto* slice = static_cast<layers::noorderdelegate::OperatorSliceContainer*>(s.slice.get());
  Gate gate;
  Seen seen;
  std::atomic<bool> lastTaken{false};
  s.op->onStateAccess = [&](int key, void* payload, int, StateAccess* access) {
    access->setKey(key);
    if (seqOf(payload) == 12) lastTaken = true;
  };
  s.op->onProcess = [&](int, void* payload, int, void*, Collector* collector) {
    if (seqOf(payload) == 1) gate.arriveAndWait();
    seen.add(seqOf(payload));
    // Allocated outputs leave with their event, before the next is taken.
    std::memcpy(collector->allocEvent(0, seqOf(payload), 8), payload, 8);
  };
  s.startAll();
  s.deliver(0, 1, 8, 1);
  std::unique_ptr<Pass> holder(new Pass(s));
  gate.waitArrived();
  std::thread::id holderThread = holder->thread.get_id();
  for (int i = 2; i <= 11; ++i) s.deliver(0, i, 8, i);
  s.slice->process();
  EXPECT_EQ(10u, slice->getDelegatedCount(0));
  EXPECT_EQ(0, s.slice->getQueueItemCount());
  s.deliver(0, 12, 8, 12);
  // Once the taker has the eleventh event in hand it waits for the lock,
  // and the holder can no longer take that event from the queue.
  std::thread taker([&] { s.slice->process(); });
  while (!lastTaken.load()) std::this_thread::yield();
  gate.release();
  taker.join();
  holder.reset();
  std::vector<int64_t> expected;
  for (int i = 1; i <= 12; ++i) expected.push_back(i);
  EXPECT_EQ(expected, seen.snapshot());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(holderThread, seen.threads[i]) << i;
  ASSERT_EQ(12u, s.layer.sent.size());
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(static_cast<int64_t>(i + 1), s.layer.sentEvent(i)->getTimestamp());
  EXPECT_EQ(0u, slice->getDelegatedCount(0));
}

// A holder stops after processingDelegatedProcessingSize events, its own
// included; what it leaves is taken by later passes, which report more
// work until nothing is left, even when no further event of the bucket
// arrives. Both delegating types.
TEST(NoorderDelegate, EventsBeyondTheHoldersBudgetAreTakenByLaterPasses) {
  for (int layerType : {layers::NOORDERDELEGATE, layers::NOORDERNODUPLICATESDELEGATE}) {
    SCOPED_TRACE(layerType);
    NoorderSlice s("processingTasksProcessor = 2\nprocessingDelegatedProcessingSize = 2\n", nullptr, layerType);
    registerDefaultUpstream(s);
    Gate gate;
    Seen seen;
    s.op->onStateAccess = [](int key, void*, int, StateAccess* access) { access->setKey(key); };
    s.op->onProcess = [&](int, void* payload, int, void*, Collector*) {
      if (seqOf(payload) == 1) gate.arriveAndWait();
      seen.add(seqOf(payload));
    };
    s.startAll();
    s.deliver(0, 1, 8, 1);
    std::unique_ptr<Pass> holder(new Pass(s));
    gate.waitArrived();
    for (int i = 2; i <= 6; ++i) s.deliver(0, i, 8, i);
    EXPECT_FALSE(s.slice->process());
    EXPECT_TRUE(seen.snapshot().empty());
    gate.release();
    holder.reset();
    while (s.slice->process()) {
    }
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4, 5, 6}), seen.snapshot());
    s.close();
    EXPECT_EQ(0, s.liveInputs.load());
  }
}

// A delegating type's checkpoint point lets the queue lock go while it
// waits for the bucket locks, and another pass may meanwhile apply a later
// event of a channel whose earlier events wait in a busy bucket's queue.
// The point still hands over one cut: it waits for the holder, applies what
// waits in the bucket queues, and runs with every bucket locked (so the
// layer takes no bucket lock of its own). Both delegating types.
TEST(NoorderDelegate, ACheckpointPointHandsOverOneCutOfEveryBucket) {
  for (int layerType : {layers::NOORDERDELEGATE, layers::NOORDERNODUPLICATESDELEGATE}) {
    SCOPED_TRACE(layerType);
    NoorderSlice s("processingTasksProcessor = 2\nstateAccessBuckets = 2\ncheckPointEpochLength = 10\n", nullptr,
                   layerType);
    registerDefaultUpstream(s);
    Gate gate;
    Seen seen;
    std::vector<int64_t> atCheckpoint;
    s.op->onStateAccess = [](int key, void*, int, StateAccess* access) { access->setKey(key); };
    s.op->onProcess = [&](int, void* payload, int, void*, Collector*) {
      if (seqOf(payload) == 1) gate.arriveAndWait();
      seen.add(seqOf(payload));
    };
    s.layer.onCheckpoint = [&] { atCheckpoint = seen.snapshot(); };
    s.startAll();
    s.deliver(0, 1, 8, 1);
    std::unique_ptr<Pass> holder(new Pass(s));
    gate.waitArrived();
    // 2 and 3 wait in bucket 0's queue behind the holder; 4 is applied.
    for (int i = 2; i <= 3; ++i) s.deliver(0, i, 8, i);
    s.deliver(1, 4, 8, 4);
    s.slice->process();
    EXPECT_EQ((std::vector<int64_t>{4}), seen.snapshot());
    // Beyond the first boundary (10): the point, which must not hand over
    // bucket 1 (holding 4) without bucket 0's 1, 2 and 3.
    s.deliver(1, 11, 8, 5);
    std::thread point([&s] { s.slice->process(); });
    // A point that did not wait for bucket 0 would have run by now.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (s.layer.checkpoints.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    gate.release();
    point.join();
    holder.reset();
    // What a pass left in a bucket queue, a later one takes.
    while (s.slice->process()) {
    }
    EXPECT_EQ(1, s.layer.checkpoints.load());
    // 5 is in the cut too when the holder, done with bucket 0, took it
    // into bucket 1 before the point had that bucket's lock.
    std::vector<int64_t> cut(atCheckpoint.begin(), atCheckpoint.begin() + std::min<size_t>(4, atCheckpoint.size()));
    EXPECT_EQ((std::vector<int64_t>{4, 1, 2, 3}), cut);
    EXPECT_LE(atCheckpoint.size(), 5u);
    EXPECT_FALSE(s.layer.lastCheckpointLockRequired);
    EXPECT_EQ((std::vector<int64_t>{4, 1, 2, 3, 5}), seen.snapshot());
    s.close();
    EXPECT_EQ(0, s.liveInputs.load());
  }
}

// Removing a delegating slice with events waiting in its bucket queues
// releases them unprocessed, one purge line per bucket.
TEST(NoorderDelegate, RemovalPurgesTheBucketQueues) {
  struct Case {
    int layerType;
    const char* logger;
  } cases[] = {
      {layers::NOORDERDELEGATE, "corvalinthus.layers.noorderdelegate.OperatorSliceContainer"},
      {layers::NOORDERNODUPLICATESDELEGATE, "corvalinthus.layers.noordernoduplicatesdelegate.OperatorSliceContainer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logger);
    corvtest::CapturedLog log(c.logger);
    NoorderSlice s("stateAccessBuckets = 2\nprocessingTasksProcessor = 2\nprocessingDelegatedProcessingSize = 1\n",
                   nullptr, c.layerType);
    registerDefaultUpstream(s);
    Gate gate;
    std::atomic<int> processed{0};
    s.op->onStateAccess = [](int key, void*, int, StateAccess* access) { access->setKey(key); };
    s.op->onProcess = [&](int, void* payload, int, void*, Collector*) {
      ++processed;
      if (seqOf(payload) == 1) gate.arriveAndWait();
    };
    s.startAll();
    s.deliver(1, 1, 8, 1);
    std::unique_ptr<Pass> holder(new Pass(s));
    gate.waitArrived();
    for (int i = 2; i <= 4; ++i) s.deliver(1, i, 8, i);
    s.slice->process();
    // The holder's pass takes its own event and one left-over (budget 1
    // per call); two stay queued.
    gate.release();
    holder.reset();
    EXPECT_EQ(2, processed.load());
    s.close();
    EXPECT_EQ(2, processed.load());
    EXPECT_EQ(0, s.liveInputs.load());
    std::string prefix = "DEBUG " + std::string(c.logger) + " - (sliceUId: 42) - Purging delegation event queue w/ ";
    EXPECT_EQ((std::vector<std::string>{prefix + "0 events", prefix + "2 events"}), log.startingWith(prefix));
  }
}

TEST(NoorderDelegate, AHolderBudgetBelowOneOrANegativeQueueLimitFailsTheDeploy) {
  for (const char* parameters : {"processingDelegatedProcessingSize = 0\n", "processingDelegatedQueueSize = -1\n"}) {
    SCOPED_TRACE(parameters);
    bool thrown = false;
    try {
      NoorderSlice s(parameters, nullptr, layers::NOORDERDELEGATE);
    } catch (core::lang::RuntimeException* e) {
      thrown = true;
      delete e;
    }
    EXPECT_TRUE(thrown);
  }
}

const int kDuplicateFreeTypes[] = {layers::NOORDERNODUPLICATES, layers::NOORDERNODUPLICATESDELEGATE};

// The filter over replica lists: only the lowest registered uid of each
// upstream slice is listened to; an unregistered upstream, an emptied list
// and (without "generatorInputChannel") the slice's own generated events
// are discarded and counted.
TEST(NoorderNoDuplicates, OnlyTheLowestRegisteredReplicaIsListenedTo) {
  for (int layerType : kDuplicateFreeTypes) {
    for (bool generatorChannel : {false, true}) {
      SCOPED_TRACE(std::to_string(layerType) + (generatorChannel ? " with generator channel" : ""));
      NoorderSlice s(generatorChannel ? "generatorInputChannel = true\n" : "", nullptr, layerType);
      auto* slice = static_cast<layers::noordernoduplicates::OperatorSliceContainer*>(s.slice.get());
      Seen seen;
      s.op->onProcess = [&](int, void* payload, int, void*, Collector*) { seen.add(seqOf(payload)); };
      s.startAll();
      s.slice->registerUpstreamOperator(5, 1, 1);
      s.slice->registerUpstreamSlice(3, 5, 0, 7);
      s.deliver(0, 1, 8, 1, 5, 0, 7);   // the only replica: queued
      s.slice->registerUpstreamSlice(4, 5, 0, 3);
      s.deliver(0, 2, 8, 2, 5, 0, 7);   // 3 is lower now: duplicate
      s.deliver(0, 3, 8, 3, 5, 0, 3);   // queued
      s.deliver(0, 4, 8, 4, 6, 0, 3);   // operator never registered
      s.deliver(0, 5, 8, 5, 5, 1, 3);   // no slice 1 of operator 5
      s.deliver(0, 6, 8, 6, 100000, 0, 100000);  // own generated event
      s.slice->unregisterUpstreamSlice(4, 5, 0, 3);
      s.deliver(0, 7, 8, 7, 5, 0, 7);   // 7 is listened to again
      s.slice->unregisterUpstreamSlice(3, 5, 0, 7);
      s.deliver(0, 8, 8, 8, 5, 0, 7);   // list empty: discarded
      s.slice->unregisterUpstreamOperator(5);
      s.deliver(0, 9, 8, 9, 5, 0, 7);   // operator gone
      while (s.slice->process()) {
      }
      std::vector<int64_t> expected = generatorChannel ? std::vector<int64_t>{1, 3, 6, 7} : std::vector<int64_t>{1, 3, 7};
      EXPECT_EQ(expected, seen.snapshot());
      EXPECT_EQ(generatorChannel ? 5 : 6, slice->getDiscardedEvents());
      // Discarded events were counted in before the filter.
      EXPECT_EQ(9, s.slice->getEventCountIn());
      EXPECT_EQ(0, s.liveInputs.load());
    }
  }
}

TEST(NoorderNoDuplicates, DestructionLogsTheDiscardCountBeforeThePurge) {
  const std::string logger = "corvalinthus.layers.noordernoduplicates.OperatorSliceContainer";
  corvtest::CapturedLog log(logger);
  NoorderSlice s("", nullptr, layers::NOORDERNODUPLICATES);
  s.startAll();
  for (int i = 0; i < 5; ++i) s.deliver(0, i, 8, i);
  registerDefaultUpstream(s);
  s.deliver(0, 9, 8, 9);
  s.close();
  std::vector<std::string> lines = log.startingWith("DEBUG " + logger + " - (sliceUId: 42) - ");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ("DEBUG " + logger + " - (sliceUId: 42) - Discarded 5 duplicated/obsolete events", lines[lines.size() - 2]);
  EXPECT_EQ("DEBUG " + logger + " - (sliceUId: 42) - Purging 1 in-flight events from event queue", lines.back());
  EXPECT_EQ(0, s.liveInputs.load());
}

// Renumbered outputs: one sequence per bucket in the unordered types, one
// for the whole slice in the duplicate-free ones.
TEST(NoorderNoDuplicates, RenumberingSharesOneSequenceAcrossBuckets) {
  struct Case {
    int layerType;
    std::vector<int64_t> timestamps;
  } cases[] = {
      {layers::NOORDER, {0, 0, 1, 1}},
      {layers::NOORDERDELEGATE, {0, 0, 1, 1}},
      {layers::NOORDERNODUPLICATES, {0, 1, 2, 3}},
      {layers::NOORDERNODUPLICATESDELEGATE, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layerType);
    NoorderSlice s("stateAccessBuckets = 2\nrenumberOutputEvents = 1\n", nullptr, c.layerType);
    registerDefaultUpstream(s);
    s.op->onStateAccess = [](int key, void*, int, StateAccess* access) { access->setKey(key); };
    s.op->onProcess = [](int key, void*, int, void*, Collector* collector) { collector->allocEvent(key, 77, 1); };
    s.startAll();
    for (int key : {0, 1, 0, 1}) s.deliver(key, 5, 8);
    while (s.slice->process()) {
    }
    ASSERT_EQ(4u, s.layer.sent.size());
    std::vector<int64_t> timestamps;
    for (size_t i = 0; i < 4; ++i) timestamps.push_back(s.layer.sentEvent(i)->getTimestamp());
    EXPECT_EQ(c.timestamps, timestamps);
  }
}

// The duplicate-free collector sends what is still pending when it goes;
// the unordered one drops it.
TEST(NoorderNoDuplicates, CollectorSendsPendingEventsWhenDestroyed) {
  NoorderSlice s("", nullptr, layers::NOORDERNODUPLICATES);
  registerDefaultUpstream(s);
  s.startAll();
  BufferGC* handle = Event::newHandle(new Event(8));
  handle->incReferenceCounter();
  {
    layers::noordernoduplicates::Collector collector(&s.layer, s.slice.get(), s.slice->getOperator(), handle, false, 0);
    collector.allocEvent(1, 2, 3);
    collector.allocEvent(1, 3, 3);
  }
  EXPECT_EQ(2u, s.layer.sent.size());
  noordertest::release(handle);
}

}  // namespace
