// The noorderstate slice container: per-channel queue timestamps (set by the
// first queued event of a channel, then following the dequeued ones), the
// discard of events whose bucket state already holds them (after a restore,
// an invalidation, or a duplicate delivery through the layer base), the
// bucket lock released after a discard, the serialized queue timestamps a
// replica synchronisation reads, and a restore racing with processing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NoorderTestSupport.h"
#include "corvalinthus/layers/LayerBase.h"
#include "corvalinthus/layers/SliceContainerFactory.h"
#include "corvalinthus/layers/StateTimestampSimple.h"
#include "corvalinthus/layers/noorderstate/OperatorSliceContainer.h"
#include "support/CapturedLog.h"
#include "support/VirtualSlot.h"

namespace {

using corvalinthus::Buffer;
using corvalinthus::Collector;
using corvalinthus::StateAccess;
using corvalinthus::layers::Event;
using corvalinthus::layers::StateTimestampSimple;
using corvalinthus::utils::BufferGC;

const int64_t kUnset = std::numeric_limits<int64_t>::max();
const char kLogger[] = "corvalinthus.layers.noorderstate.OperatorSliceContainer";
// The upstream channel the fixture's events come from by default
// (operator 5, slice 1, replica 11, bucket 0); operator 5 has two slices
// with one bucket each.
const int kUpOperator = 5;
const int kUpSlice = 1;
const int kUpReplica = 11;

// The container with its bucket try-lock visible, so a test sees that a
// discard left the bucket unlocked.
class StateContainer : public corvalinthus::layers::noorderstate::OperatorSliceContainer {
 public:
  using corvalinthus::layers::noorderstate::OperatorSliceContainer::OperatorSliceContainer;
  using corvalinthus::layers::noorderstate::OperatorSliceContainer::tryLockBucket;
  using corvalinthus::layers::noorderstate::OperatorSliceContainer::unlockBucket;
};

// A started slice whose operator uses the event's key as its bucket, records
// the value of every event it processes and emits one output per event.
struct StateSlice : noordertest::SliceOf<StateContainer> {
  explicit StateSlice(const std::string& parameters = "stateAccessBuckets = 2\n")
      : noordertest::SliceOf<StateContainer>(parameters) {
    slice->registerUpstreamOperator(kUpOperator, 2, 1);
    slice->registerUpstreamSlice(3, kUpOperator, kUpSlice, kUpReplica);
    op->onStateAccess = [](int key, void*, int, StateAccess* access) { access->setKey(key); };
    op->onProcess = [this](int key, void* payload, int size, void*, Collector* collector) {
      int64_t value = 0;
      if (size >= 8) std::memcpy(&value, payload, 8);
      {
        std::lock_guard<std::mutex> guard(processedLock);
        processed.push_back(value);
      }
      collector->allocEvent(key, value, 1);
    };
    layer.keepSent = false;
    startAll();
  }

  // An event of the default channel whose payload carries `timestamp`.
  void deliverAt(int64_t timestamp, int key = 0, int upstreamSlice = kUpSlice) {
    deliver(key, timestamp, 8, timestamp, kUpOperator, upstreamSlice, kUpReplica, 0);
  }
  int64_t queueEntry(int upstreamSlice = kUpSlice) {
    return slice->getQueueTimestampe()->getTimestamp(kUpOperator, upstreamSlice, kUpReplica, 0);
  }
  int64_t bucketEntry(int bucket, int upstreamSlice = kUpSlice) {
    return slice->getStateTimestamp(bucket)->getTimestamp(kUpOperator, upstreamSlice, kUpReplica, 0);
  }
  // Restores bucket 0 as a state packet or checkpoint file would: operator
  // state 0 and a timestamp whose channel (kUpOperator, upstreamSlice) is
  // `timestamp`.
  void restoreBucket0(int64_t timestamp, int upstreamSlice = kUpSlice) {
    StateTimestampSimple stored;
    stored.registerUpstreamOperator(kUpOperator, 2, 1);
    stored.setTimestamp(kUpOperator, upstreamSlice, kUpReplica, 0, timestamp);
    std::string blob = stored.serializeToBlob();
    int64_t state = 0;
    Buffer stateBuffer(&state, 8);
    Buffer timestampBuffer(&blob[0], static_cast<int>(blob.size()));
    std::list<Buffer*> buffers{&stateBuffer, &timestampBuffer};
    slice->deserializeStateBucket(nullptr, &buffers, 0);
  }
  std::vector<int64_t> processedValues() {
    std::lock_guard<std::mutex> guard(processedLock);
    return processed;
  }

  std::mutex processedLock;
  std::vector<int64_t> processed;
};

TEST(NoorderstateSlice, QueueEntryTakesTheFirstQueuedEventThenFollowsTheDequeuedOnes) {
  StateSlice s("stateAccessBuckets = 2\nprocessingBatchSize = 1\n");
  EXPECT_EQ(kUnset, s.queueEntry());
  for (int64_t timestamp : {10, 20, 30}) s.deliverAt(timestamp);
  EXPECT_EQ(10, s.queueEntry());
  EXPECT_EQ(kUnset, s.queueEntry(0));  // the other slice of the upstream operator
  s.slice->process();
  EXPECT_EQ(10, s.queueEntry());
  // Queueing an older event no longer moves a set entry.
  s.deliverAt(5);
  EXPECT_EQ(10, s.queueEntry());
  s.slice->process();
  EXPECT_EQ(20, s.queueEntry());
  s.slice->process();
  s.slice->process();
  EXPECT_EQ(5, s.queueEntry());
  EXPECT_EQ((std::vector<int64_t>{10, 20, 30}), s.processedValues());
  // The bucket already held 30 for the channel when 5 came out.
  EXPECT_EQ(1, s.slice->getDiscardedEvents());
  EXPECT_EQ(0, s.liveInputs.load());
}

TEST(NoorderstateSlice, EventsTheBucketAlreadyHoldsAreDiscarded) {
  struct Case {
    const char* name;
    std::function<void(StateSlice&)> setUp;
    int64_t timestamp;
    int key;  // the operator's bucket; -1 for none
    bool processed;
  };
  auto restored50 = [](StateSlice& s) { s.restoreBucket0(50); };
  auto invalidated = [](StateSlice& s) { s.slice->getStateTimestamp(0)->setTimestamp(kUnset); };
  auto fresh = [](StateSlice&) {};
  const Case cases[] = {
      {"restored 50, event 49", restored50, 49, 0, false},
      {"restored 50, event 50", restored50, 50, 0, false},
      {"restored 50, event 51", restored50, 51, 0, true},
      {"restored 50, event 10 without state", restored50, 10, -1, true},
      {"restored 50, event 10 in another bucket", restored50, 10, 1, true},
      {"restored 50 on the other upstream slice", [](StateSlice& s) { s.restoreBucket0(50, 0); }, 10, 0, true},
      {"invalidated, event far ahead", invalidated, 1000000000000, 0, false},
      {"invalidated, event without state", invalidated, 7, -1, true},
      {"fresh, event 0", fresh, 0, 0, true},
      {"fresh, event 3", fresh, 3, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corvtest::CapturedLog log(kLogger);
    StateSlice s;
    c.setUp(s);
    int64_t held = s.bucketEntry(0);
    s.deliverAt(c.timestamp, c.key);
    s.slice->process();
    std::vector<std::string> discards = log.startingWith("TRACE " + std::string(kLogger) + " - (sliceUId: 42) - DISC");
    EXPECT_EQ(0, s.liveInputs.load());
    if (c.processed) {
      EXPECT_EQ(std::vector<int64_t>{c.timestamp}, s.processedValues());
      EXPECT_EQ(1, s.layer.sentCount.load());
      EXPECT_EQ(0, s.slice->getDiscardedEvents());
      EXPECT_TRUE(discards.empty());
      if (c.key != -1) EXPECT_EQ(c.timestamp, s.bucketEntry(c.key));
    } else {
      EXPECT_TRUE(s.processedValues().empty());
      EXPECT_EQ(0, s.layer.sentCount.load());
      EXPECT_EQ(1, s.slice->getDiscardedEvents());
      ASSERT_EQ(1u, discards.size());
      EXPECT_EQ("TRACE " + std::string(kLogger) + " - (sliceUId: 42) - DISC PRO TS: " + std::to_string(c.timestamp) +
                    " from U-OP (5/1) [processor] due to state TS: " + std::to_string(held),
                discards[0]);
      // The discard changed nothing in the bucket.
      EXPECT_EQ(held, s.bucketEntry(0));
    }
    // A discarded event still moves its channel's queue entry.
    EXPECT_EQ(c.timestamp, s.queueEntry());
  }
}

TEST(NoorderstateSlice, ADiscardLeavesTheBucketUnlocked) {
  struct Case {
    const char* lockType;
    bool reader;  // the operator asks for a read lock
  };
  for (const Case& c :
       {Case{"spinlock", false}, Case{"mutexlock", false}, Case{"rwlock", false}, Case{"rwlock", true}}) {
    SCOPED_TRACE(std::string(c.lockType) + (c.reader ? " reader" : " writer"));
    StateSlice s(std::string("stateAccessBuckets = 1\nlockType = ") + c.lockType + "\n");
    s.op->onStateAccess = [&c](int key, void*, int, StateAccess* access) {
      access->setKey(key);
      access->setAccessType(c.reader ? corvalinthus::READLOCK : corvalinthus::WRITELOCK);
    };
    s.restoreBucket0(50);
    s.deliverAt(50);
    s.slice->process();
    EXPECT_EQ(1, s.slice->getDiscardedEvents());
    ASSERT_TRUE(s.slice->tryLockBucket(0, corvalinthus::WRITELOCK));
    s.slice->unlockBucket(0);
    s.deliverAt(60);
    s.slice->process();
    EXPECT_EQ(std::vector<int64_t>{60}, s.processedValues());
  }
}

TEST(NoorderstateSlice, DestructionReportsTheDiscardedEvents) {
  corvtest::CapturedLog log(kLogger);
  {
    StateSlice s;
    s.slice->getStateTimestamp(0)->setTimestamp(kUnset);
    for (int64_t timestamp : {1, 2, 3}) s.deliverAt(timestamp);
    s.deliverAt(4, -1);
    s.slice->process();
    EXPECT_EQ(std::vector<int64_t>{4}, s.processedValues());
  }
  EXPECT_EQ(1,
            log.count("DEBUG " + std::string(kLogger) + " - (sliceUId: 42) - Discarded 3 duplicated/obsolete events"));
}

TEST(NoorderstateSlice, RegistrationsShapeTheQueueTimestamps) {
  // The pseudo upstream of generated events is registered too.
  StateSlice s("stateAccessBuckets = 1\ngeneratorInputChannel = true\n");
  s.slice->registerUpstreamOperator(7, 2, 3);
  s.deliver(0, 9, 8, 9, 100000, 0, 100000, 0);
  s.deliver(0, 12, 8, 12, 7, 1, 70, 2);
  s.deliverAt(33);

  std::string blob;
  ASSERT_TRUE(s.slice->serializeQueueTimestamps(&blob));
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ('\0', blob.back());
  StateTimestampSimple read(-1);
  ASSERT_TRUE(read.deserializeFromBlob(blob.data(), blob.size()));
  EXPECT_EQ(9, read.getTimestamp(100000, 0, 100000, 0));
  EXPECT_EQ(33, read.getTimestamp(kUpOperator, kUpSlice, kUpReplica, 0));
  EXPECT_EQ(kUnset, read.getTimestamp(kUpOperator, 0, kUpReplica, 0));
  for (int slice = 0; slice < 2; ++slice) {
    for (int bucket = 0; bucket < 3; ++bucket) {
      EXPECT_EQ(slice == 1 && bucket == 2 ? 12 : kUnset, read.getTimestamp(7, slice, 70, bucket));
    }
  }
  // A bucket of a source that processed the same channels up to the queued
  // events compares as not behind.
  StateTimestampSimple source;
  source.registerUpstreamOperator(kUpOperator, 2, 1);
  source.setTimestamp(kUpOperator, kUpSlice, kUpReplica, 0, 33);
  EXPECT_EQ(0, source.compareTo(&read));
  source.setTimestamp(kUpOperator, kUpSlice, kUpReplica, 0, 32);
  EXPECT_EQ(-1, source.compareTo(&read));

  // Unregistered channels leave the queue timestamps; their events are still
  // processed and leave nothing behind.
  s.slice->unregisterUpstreamOperator(7);
  s.deliver(0, 13, 8, 13, 7, 1, 70, 2);
  while (s.slice->process()) {
  }
  ASSERT_TRUE(s.slice->serializeQueueTimestamps(&blob));
  ASSERT_TRUE(read.deserializeFromBlob(blob.data(), blob.size()));
  EXPECT_EQ(-1, read.getTimestamp(7, 1, 70, 2));
  EXPECT_EQ((std::vector<int64_t>{9, 12, 33, 13}), s.processedValues());
  EXPECT_EQ(0, s.liveInputs.load());
}

TEST(NoorderstateSlice, RestoresRacingWithProcessingKeepEveryEventAccounted) {
  const int kEvents = 3000;
  const int kRestores = 300;
  slicetest::PoolScheduler scheduler(3);
  std::atomic<int> liveInputs{0};
  {
    noordertest::RecordingLayer layer(&scheduler);
    layer.keepSent = false;
    auto op = std::make_shared<noordertest::ScriptOperator>();
    std::atomic<int> processed{0};
    op->onStateAccess = [](int, void*, int, StateAccess* access) { access->setKey(0); };
    op->onProcess = [&](int, void*, int, void*, Collector*) { ++processed; };
    auto configuration = slicetest::config("stateAccessBuckets = 1\nprocessingTasksProcessor = 2\n");
    corvalinthus::layers::noorderstate::OperatorSliceContainer slice(&layer, 0, 9, op, configuration.get());
    slice.init();
    slice.registerUpstreamOperator(kUpOperator, 2, 1);
    slice.start(corvalinthus::CONSUME);
    slice.start(corvalinthus::PROCESS);

    std::thread restorer([&] {
      StateTimestampSimple stored;
      stored.registerUpstreamOperator(kUpOperator, 2, 1);
      for (int i = 0; i < kRestores; ++i) {
        stored.setTimestamp(kUpOperator, kUpSlice, kUpReplica, 0, i * (kEvents / kRestores));
        std::string blob = stored.serializeToBlob();
        Buffer timestampBuffer(&blob[0], static_cast<int>(blob.size()));
        std::list<Buffer*> buffers{&timestampBuffer};
        slice.deserializeStateBucket(nullptr, &buffers, 0);
        std::this_thread::yield();
      }
    });
    for (int i = 0; i < kEvents; ++i) {
      BufferGC* handle = noordertest::newInput(&liveInputs, 0, i, 8);
      Event* event = handle->castAs<Event>();
      event->setOperatorId(kUpOperator);
      event->setSliceId(kUpSlice);
      event->setSliceUId(kUpReplica);
      slice.process(handle);
      noordertest::release(handle);
      slice.triggerProcessing();
    }
    restorer.join();
    ASSERT_TRUE(scheduler.waitIdle());
    while (slice.process()) {
    }
    EXPECT_EQ(kEvents, processed.load() + slice.getDiscardedEvents());
    EXPECT_EQ(0, liveInputs.load());
    slice.stop(corvalinthus::PROCESS);
    ASSERT_TRUE(scheduler.waitIdle());
    slice.uninit();
  }
}

// A noorder source forwards every event to a noorderstate sink through the
// layer base; events delivered twice reach the sink twice and are applied
// once.
TEST(NoorderstateSlice, TheLayerDeploysItAndRedeliveredEventsAreAppliedOnce) {
  using corvalinthus::layers::LayerBase;
  const int kNode = 1, kSource = 1, kSink = 2;
  ASSERT_TRUE(corvalinthus::layers::SliceContainerFactory::hasCreator(corvalinthus::layers::NOORDERSTATE));
  slicetest::ConfigTable configs;
  configs.records[kSource] = "slices = 1\nsendingBatchSize = 1\n";
  configs.records[kSink] = "slices = 1\n";
  slicetest::PoolScheduler scheduler(2);
  slicetest::LocalSender sender;
  std::atomic<int> liveInputs{0};
  {
    LayerBase source(&configs, &scheduler, &sender, nullptr, kNode, kSource);
    LayerBase sink(&configs, &scheduler, nullptr, nullptr, kNode, kSink);
    sink.setLayerType(corvalinthus::layers::NOORDERSTATE);
    sender.sink = &sink;
    auto forwarder = std::make_shared<noordertest::ScriptOperator>();
    forwarder->onProcess = [](int key, void* payload, int size, void*, Collector* collector) {
      int64_t timestamp;
      std::memcpy(&timestamp, payload, 8);
      collector->emitEvent(key, timestamp, payload, size);
    };
    std::mutex seenLock;
    std::vector<int64_t> seen;
    auto counter = std::make_shared<noordertest::ScriptOperator>();
    counter->onStateAccess = [](int, void*, int, StateAccess* access) { access->setKey(0); };
    counter->onProcess = [&](int, void* payload, int, void*, Collector*) {
      int64_t timestamp;
      std::memcpy(&timestamp, payload, 8);
      std::lock_guard<std::mutex> guard(seenLock);
      seen.push_back(timestamp);
    };
    source.deploySlice(0, 11, forwarder);
    sink.deploySlice(0, 21, counter);
    noordertest::wireAndStart(source, 11, sink, 21, kNode);
    for (int64_t timestamp : {1, 2, 2, 3, 1, 4, 4}) {
      BufferGC* handle = noordertest::newInput(&liveInputs, 0, timestamp, 8);
      std::memcpy(handle->castAs<Event>()->getPayload(), &timestamp, 8);
      source.processEvent(handle);
      noordertest::release(handle);
      source.triggerProcessing();
      // One event at a time, so the sink sees them in this order.
      ASSERT_TRUE(scheduler.waitIdle());
    }
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4}), seen);
    source.removeSlice(0, 11);
    sink.removeSlice(0, 21);
  }
  EXPECT_EQ(0, liveInputs.load());
}

// The unordered family's variants replace processEvent through the first
// slot a layer type adds to the slice-container interface; the common
// container adds none before it.
TEST(NoorderstateSlice, ProcessEventTakesTheFirstAddedSlot) {
  corvtest::expectSlots(
      {{"noorder processEvent", 52,
        corvtest::virtualSlot(&corvalinthus::layers::noorder::OperatorSliceContainer::processEvent)},
       {"noorderstate processEvent", 52, corvtest::virtualSlot(&StateContainer::processEvent)}});
}

}  // namespace
