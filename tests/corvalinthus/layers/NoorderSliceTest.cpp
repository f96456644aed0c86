// The unordered slice container and its collectors: output headers, bursts
// of allocated events, zero-copy forwarding of the input payload,
// renumbering, checkpoint points (by epoch and on request, and what a point
// that stops processing leaves queued), the runs a pass drains outside the
// queue lock (checkpoint points between them, order, a discard during
// one), events a restored state already holds, the activity modes,
// generator commits,
// and, with real pool threads, per-bucket exclusivity and order, no lost
// wake-up and every buffer released exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "NoorderTestSupport.h"
#include "core/lang/RuntimeException.h"
#include "corvalinthus/faulttolerance/RecoveryHandlerSliceReplica.h"
#include "corvalinthus/layers/StateTimestampSimple.h"
#include "corvalinthus/layers/noorder/Collector.h"

namespace {

using corvalinthus::Collector;
using corvalinthus::StateAccess;
using corvalinthus::layers::Event;
using noordertest::NoorderSlice;

TEST(NoorderSlice, CollectorHeaderNamesTheSliceAndTheInput) {
  struct Case {
    int stateKey;  // what the operator's stateAccess names
    int bucket;    // the outputs' bucket
    bool state;    // the operator got a state
  };
  const Case cases[] = {{2, 2, true}, {0, 0, true}, {-1, 0, false}, {3, 0, false}, {-2, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stateKey);
    NoorderSlice s("stateAccessBuckets = 3\n");
    bool gotState = false;
    char* own = s.op->ownBuffer(3);
    s.op->onStateAccess = [&](int, void*, int, StateAccess* access) { access->setKey(c.stateKey); };
    s.op->onProcess = [&](int, void*, int, void* state, Collector* collector) {
      gotState = state != nullptr;
      collector->allocEvent(21, 123, 6);
      collector->emitEvent(22, 124, own, 3);
    };
    s.startAll();
    s.deliver(5, 77, 16, 0, /*operatorId*/ 9, /*sliceId*/ 3, /*sliceUId*/ 33, /*bucketId*/ 1);
    s.slice->process();
    EXPECT_EQ(c.state, gotState);
    ASSERT_EQ(2u, s.layer.sent.size());
    // The emitted event leaves at once, before the allocated one.
    Event* emitted = s.layer.sentEvent(0);
    Event* allocated = s.layer.sentEvent(1);
    EXPECT_EQ(own, emitted->getPayload());
    struct Expected {
      Event* event;
      int key;
      int64_t timestamp;
      int size;
    };
    for (const Expected& e : {Expected{allocated, 21, 123, 6}, Expected{emitted, 22, 124, 3}}) {
      EXPECT_EQ(e.key, e.event->getKey());
      EXPECT_EQ(e.timestamp, e.event->getTimestamp());
      EXPECT_EQ(12, e.event->getOperatorId());
      EXPECT_EQ(+NoorderSlice::kSliceId, e.event->getSliceId());
      EXPECT_EQ(+NoorderSlice::kSliceUId, e.event->getSliceUId());
      EXPECT_EQ(c.bucket, e.event->getBucketId());
      EXPECT_EQ(77, e.event->getTimestampUpstream());
      EXPECT_EQ(9, e.event->getOperatorIdUpstream());
      EXPECT_EQ(3, e.event->getSliceIdUpstream());
      EXPECT_EQ(33, e.event->getSliceUIdUpstream());
      EXPECT_EQ(1, e.event->getBucketIdUpstream());
      EXPECT_FALSE(e.event->isReplay());
      EXPECT_EQ(e.size, e.event->getPayloadSize());
      EXPECT_EQ(e.size, e.event->getBufferGCPayload()->getSize());
    }
  }
}

TEST(NoorderSlice, GeneratorHeaderCarriesThePseudoOriginAndReentersTheOperator) {
  NoorderSlice s("stateAccessBuckets = 2\ntimerInterval = 0\n");
  char* own = s.op->ownBuffer(4);
  std::vector<int> triggersSeen;
  s.op->onGenerate = [&](Collector* collector) {
    collector->allocEvent(31, 500, 7);
    collector->emitEvent(32, 501, own, 4);
    triggersSeen.push_back(s.layer.triggers.load());
    collector->sendCustomProbe(own, 2);
    return false;
  };
  s.slice->start(corvalinthus::GENERATE);
  s.slice->generate();
  // emitEvent triggered processing at once, the closing commit once more.
  EXPECT_EQ(std::vector<int>{1}, triggersSeen);
  EXPECT_EQ(2, s.layer.triggers.load());
  EXPECT_TRUE(s.layer.sent.empty());
  ASSERT_EQ(2u, s.layer.generated.size());
  EXPECT_EQ(own, s.layer.generatedEvent(0)->getPayload());
  int keys[] = {32, 31};
  int64_t timestamps[] = {501, 500};
  int sizes[] = {4, 7};
  for (int i = 0; i < 2; ++i) {
    Event* e = s.layer.generatedEvent(i);
    EXPECT_EQ(keys[i], e->getKey());
    EXPECT_EQ(timestamps[i], e->getTimestamp());
    EXPECT_EQ(100000, e->getOperatorId());
    EXPECT_EQ(0, e->getSliceId());
    EXPECT_EQ(100000, e->getSliceUId());
    EXPECT_EQ(0, e->getBucketId());
    EXPECT_EQ(0, e->getTimestampUpstream());
    EXPECT_EQ(0, e->getOperatorIdUpstream());
    EXPECT_EQ(0, e->getSliceIdUpstream());
    EXPECT_EQ(0, e->getSliceUIdUpstream());
    EXPECT_EQ(0, e->getBucketIdUpstream());
    EXPECT_FALSE(e->isReplay());
    EXPECT_EQ(sizes[i], e->getPayloadSize());
  }
  ASSERT_EQ(1u, s.layer.probes.size());
  EXPECT_EQ(100000, s.layer.probes[0].first);
}

TEST(NoorderSlice, CollectorProbesCarryTheSliceUId) {
  NoorderSlice s("");
  s.op->onProcess = [](int, void* payload, int, void*, Collector* collector) { collector->sendCustomProbe(payload, 5); };
  s.startAll();
  s.deliver(0, 1, 8);
  s.slice->process();
  ASSERT_EQ(1u, s.layer.probes.size());
  EXPECT_EQ(std::make_pair(+NoorderSlice::kSliceUId, 5), s.layer.probes[0]);
}

TEST(NoorderSlice, AllocatedEventsLeaveInBurstsOfAHundred) {
  NoorderSlice s("");
  int allocated = 0;
  std::map<int, int> sentAtAllocationCount;
  std::vector<int64_t> order;
  s.layer.onDisseminate = [&](Event* e) {
    ++sentAtAllocationCount[allocated];
    order.push_back(e->getTimestamp());
  };
  s.op->onProcess = [&](int, void*, int, void*, Collector* collector) {
    for (int i = 0; i < 250; ++i) {
      void* payload = collector->allocEvent(1, i, 4);
      std::memcpy(payload, &i, 4);
      ++allocated;
    }
  };
  s.startAll();
  s.deliver(0, 1, 8);
  s.slice->process();
  // At the 101st allocation, at the 201st, and at complete().
  EXPECT_EQ((std::map<int, int>{{100, 100}, {200, 100}, {250, 50}}), sentAtAllocationCount);
  ASSERT_EQ(250u, order.size());
  for (int i = 0; i < 250; ++i) {
    EXPECT_EQ(i, order[i]);
    int written;
    std::memcpy(&written, s.layer.sentEvent(i)->getPayload(), 4);
    EXPECT_EQ(i, written);
  }
  EXPECT_EQ(250, s.slice->getEventCountOut());
}

TEST(NoorderSlice, ForwardingTheInputPayloadSharesItsBytesAtTheGivenSize) {
  struct Case {
    int size;
    bool rejected;
  };
  const Case cases[] = {{100, false}, {40, false}, {0, false}, {101, true}, {-1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    NoorderSlice s("");
    void* inputPayload = nullptr;
    bool rejected = false;
    s.op->onProcess = [&](int, void* payload, int size, void*, Collector* collector) {
      EXPECT_EQ(100, size);
      inputPayload = payload;
      try {
        collector->emitEvent(3, 9, payload, c.size);
      } catch (core::lang::RuntimeException* e) {
        rejected = true;
        delete e;
      }
    };
    s.startAll();
    Event* input = s.deliver(0, 1, 100);
    corvalinthus::utils::MemoryRecord* inputRecord = input->getBufferGCPayload()->getMemoryRecord();
    s.slice->process();
    EXPECT_EQ(c.rejected, rejected);
    EXPECT_EQ(0, s.liveInputs.load());
    if (c.rejected) {
      EXPECT_TRUE(s.layer.sent.empty());
      continue;
    }
    ASSERT_EQ(1u, s.layer.sent.size());
    // The output keeps the input's payload block alive, not the input event:
    // its view shows the same bytes and names the same owner.
    Event* out = s.layer.sentEvent(0);
    corvalinthus::utils::BufferGC* view = out->getBufferGCPayload();
    EXPECT_EQ(inputRecord, view->getMemoryRecord());
    EXPECT_EQ(inputPayload, out->getPayload());
    EXPECT_EQ(inputPayload, view->getData());
    EXPECT_EQ(c.size, view->getSize());
    EXPECT_EQ(c.size, out->getPayloadSize());
    EXPECT_EQ(0u, s.op->blockCount());
  }
}

TEST(NoorderSlice, RenumberingCountsPerBucketFromZero) {
  struct Case {
    const char* parameters;
    std::vector<int> keys;            // stateAccess key per input
    std::vector<int> bucket;          // expected bucket per output
    std::vector<int64_t> timestamps;  // expected timestamp per output
  };
  const Case cases[] = {
      {"stateAccessBuckets = 0\nrenumberOutputEvents = 1\n", {0, -1, 0}, {0, 0, 0}, {0, 1, 2}},
      {"stateAccessBuckets = 2\nrenumberOutputEvents = 1\n",
       {0, 1, 1, -1, 0, 1},
       {0, 1, 1, 0, 0, 1},
       {0, 0, 1, 1, 2, 2}},
      {"stateAccessBuckets = 2\nrenumberOutputEvents = 0\n", {0, 1}, {0, 1}, {999, 999}},
      {"stateAccessBuckets = 2\nrenumberOutputEvents = 2\n", {0, 1}, {0, 1}, {999, 999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    NoorderSlice s(c.parameters);
    s.op->onStateAccess = [](int key, void*, int, StateAccess* access) { access->setKey(key); };
    s.op->onProcess = [](int, void*, int, void*, Collector* collector) { collector->allocEvent(0, 999, 1); };
    s.startAll();
    for (int key : c.keys) s.deliver(key, 5, 8);
    while (s.slice->process()) {
    }
    ASSERT_EQ(c.bucket.size(), s.layer.sent.size());
    for (size_t i = 0; i < c.bucket.size(); ++i) {
      EXPECT_EQ(c.bucket[i], s.layer.sentEvent(i)->getBucketId()) << i;
      EXPECT_EQ(c.timestamps[i], s.layer.sentEvent(i)->getTimestamp()) << i;
    }
  }
}

TEST(NoorderSlice, CheckpointPointsOnePerPassedBoundary) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* parameters;
    std::vector<int64_t> timestamps;
    std::vector<int> notificationsAfter;  // after each event
    int64_t boundary;                     // at the end
  };
  const Case cases[] = {
      {"checkPointEpochLength = 1000\n", {1001, 2000, 5000, 3000, 3001}, {1, 1, 2, 2, 3}, 4000},
      {"", {1, 1000000000000LL, kMax}, {0, 0, 0}, kMax},
      {"checkPointEpochLength = -5\n", {1, kMax}, {0, 0}, kMax},
      {"checkPointEpochLength = 0\n", {0, 1, 5, -3}, {0, 1, 2, 2}, 0},
      {"checkPointEpochLength = 4611686018427387904\n", {kMax, kMax}, {1, 1}, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    NoorderSlice s(c.parameters);
    s.startAll();
    for (size_t i = 0; i < c.timestamps.size(); ++i) {
      s.deliver(0, c.timestamps[i], 8);
      s.slice->process();
      EXPECT_EQ(c.notificationsAfter[i], s.layer.checkpoints.load()) << i;
    }
    EXPECT_EQ(c.boundary, s.slice->getNextCheckpointBoundary());
    if (s.layer.checkpoints.load() > 0) {
      EXPECT_EQ(+NoorderSlice::kSliceUId, s.layer.lastCheckpointSlice);
      EXPECT_TRUE(s.layer.lastCheckpointLockRequired);
    }
  }
}

// A started slice whose operator uses the event's key as its bucket and
// records the payload value of each event it processes. Events come from
// channel (operator 5, slice 1, bucket 0) with their timestamp as payload.
struct CountingSlice : NoorderSlice {
  explicit CountingSlice(const std::string& parameters) : NoorderSlice(parameters) {
    slice->registerUpstreamOperator(5, 2, 1);
    op->onStateAccess = [](int key, void*, int, StateAccess* access) { access->setKey(key); };
    op->onProcess = [this](int, void* payload, int, void*, Collector*) {
      int64_t value = 0;
      std::memcpy(&value, payload, 8);
      processed.push_back(value);
    };
    layer.keepSent = false;
    startAll();
  }
  void deliverAt(int64_t timestamp, int key = 0) { deliver(key, timestamp, 8, timestamp); }
  // Bucket 0 as a state packet (with its replica handler) or a checkpoint
  // file (without) brings it: operator state 0 and `timestamp` for the
  // events' channel.
  void restoreBucket0(int64_t timestamp, bool fromReplica) {
    corvalinthus::layers::StateTimestampSimple stored;
    stored.registerUpstreamOperator(5, 2, 1);
    stored.setTimestamp(5, 1, 11, 0, timestamp);
    std::string blob = stored.serializeToBlob();
    int64_t state = 0;
    corvalinthus::Buffer stateBuffer(&state, 8);
    corvalinthus::Buffer timestampBuffer(&blob[0], static_cast<int>(blob.size()));
    std::list<corvalinthus::Buffer*> buffers{&stateBuffer, &timestampBuffer};
    corvalinthus::faulttolerance::RecoveryHandlerSliceReplica replica(&layer, 1, kSliceUId);
    slice->deserializeStateBucket(fromReplica ? &replica : nullptr, &buffers, 0);
  }
  std::vector<int64_t> processed;  // the tests process on their own thread
};

// A slice that got its bucket's state from a replica (the events it queued
// meanwhile were also seen by the state's source) drops what that state
// holds; otherwise the unordered type filters nothing.
TEST(NoorderSlice, ABucketSyncedFromAReplicaDropsTheEventsItsStateHolds) {
  struct Case {
    const char* name;
    bool restore, fromReplica;
    int key;
    std::vector<int64_t> processed;
  };
  const Case cases[] = {
      {"never restored", false, false, 0, {48, 50, 51, 52}},
      {"synced up to 50", true, true, 0, {51, 52}},
      {"synced bucket 0, events of bucket 1", true, true, 1, {48, 50, 51, 52}},
      {"restored from a checkpoint", true, false, 0, {48, 50, 51, 52}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingSlice s("stateAccessBuckets = 2\n");
    s.slice->stop(corvalinthus::PROCESS);
    for (int64_t t : {48, 50}) s.deliverAt(t, c.key);
    if (c.restore) s.restoreBucket0(50, c.fromReplica);
    for (int64_t t : {51, 52}) s.deliverAt(t, c.key);
    s.slice->start(corvalinthus::PROCESS);
    s.slice->process();
    EXPECT_EQ(c.processed, s.processed);
    EXPECT_EQ(0, s.liveInputs.load());
  }
}

// Without checkpoint epochs a synchronisation asks for its point: it comes
// at the start of the first pass that finds every event queued before the
// request taken. With epochs the request changes nothing.
TEST(NoorderSlice, ARequestedCheckpointPointWaitsForTheEventsQueuedBeforeIt) {
  struct Case {
    const char* name;
    const char* parameters;
    int queuedBefore, queuedAfter;
    std::vector<int> pointsAfterPass;
    int processedAtPoint;  // -1: no point
  };
  const Case cases[] = {
      {"three queued before", "processingBatchSize = 2\n", 3, 2, {0, 0, 1}, 4},
      {"nothing queued", "processingBatchSize = 2\n", 0, 2, {1, 1}, 0},
      {"with epochs", "processingBatchSize = 2\ncheckPointEpochLength = 1000\n", 3, 2, {0, 0, 0}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingSlice s(c.parameters);
    int processedAtPoint = -1;
    s.layer.onCheckpoint = [&] { processedAtPoint = static_cast<int>(s.processed.size()); };
    int64_t t = 1;
    for (int i = 0; i < c.queuedBefore; ++i) s.deliverAt(t++);
    s.slice->requestCheckpointPoint();
    for (int i = 0; i < c.queuedAfter; ++i) s.deliverAt(t++);
    std::vector<int> points;
    for (size_t pass = 0; pass < c.pointsAfterPass.size(); ++pass) {
      s.slice->process();
      points.push_back(s.layer.checkpoints.load());
    }
    EXPECT_EQ(c.pointsAfterPass, points);
    EXPECT_EQ(c.processedAtPoint, processedAtPoint);
  }
}

// A point whose handler stops processing (a synchronisation handing the
// state over) ends the pass there: the event at the head stays queued with
// the rest, and each is processed once after processing starts again.
TEST(NoorderSlice, APointThatStopsProcessingLeavesTheRestQueued) {
  struct Case {
    const char* name;
    const char* parameters;
    bool request;  // before the events are queued
    std::vector<int64_t> beforeStop;
    int points;
  };
  const Case cases[] = {
      {"epoch boundary at 2", "checkPointEpochLength = 2\n", false, {1, 2}, 2},
      {"requested", "", true, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingSlice s(c.parameters);
    s.layer.onCheckpoint = [&] { s.slice->stop(corvalinthus::PROCESS); };
    if (c.request) s.slice->requestCheckpointPoint();
    for (int64_t t = 1; t <= 5; ++t) s.deliverAt(t);
    s.slice->process();
    EXPECT_EQ(c.beforeStop, s.processed);
    EXPECT_EQ(static_cast<int>(5 - c.beforeStop.size()), s.slice->getQueueItemCount());
    s.layer.onCheckpoint = nullptr;
    s.slice->start(corvalinthus::PROCESS);
    s.slice->process();
    EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4, 5}), s.processed);
    EXPECT_EQ(c.points, s.layer.checkpoints.load());
  }
}

// A pass that an exception leaves (here the layer's checkpoint point
// throws) gives back the queue lock and the processing request: the slice
// takes deliveries again, the next trigger asks for a new pass, and that
// pass processes the event the failed one left queued.
TEST(NoorderSlice, APassLeftByAnExceptionGivesBackTheLockAndTheRequest) {
  CountingSlice s("checkPointEpochLength = 10\n");
  bool failing = true;
  s.layer.onCheckpoint = [&] {
    if (failing) throw std::runtime_error("checkpoint store unreachable");
  };
  s.deliverAt(5);
  s.deliverAt(15);  // beyond the boundary at 10: a checkpoint point first
  // The request the start of processing made is the pass's.
  ASSERT_EQ(1, s.layer.processingRequests.load());
  ASSERT_EQ(1, s.slice->getFlowController()->getActiveProcessingTasks());
  EXPECT_THROW(s.slice->process(), std::runtime_error);
  EXPECT_EQ((std::vector<int64_t>{5}), s.processed);
  EXPECT_EQ(0, s.slice->getFlowController()->getActiveProcessingTasks());
  s.deliverAt(16);
  EXPECT_EQ(2, s.slice->getQueueItemCount());
  failing = false;
  s.slice->triggerProcessing();
  EXPECT_EQ(2, s.layer.processingRequests.load());
  while (s.slice->process()) {
  }
  EXPECT_EQ((std::vector<int64_t>{5, 15, 16}), s.processed);
  EXPECT_EQ(1, s.layer.checkpoints.load());
  EXPECT_EQ(0, s.slice->getFlowController()->getActiveProcessingTasks());
}

// A pass takes the events at the head as one run and drains it without the
// queue lock, never past a checkpoint point: every point finds exactly the
// events before its boundary processed, also when the batch size cuts the
// runs shorter than the epochs.
TEST(NoorderSlice, CheckpointPointsFallBetweenRuns) {
  struct Case {
    const char* name;
    const char* parameters;
    std::vector<int64_t> timestamps;
    std::vector<int> processedAtPoints;
  };
  const Case cases[] = {
      {"one pass", "checkPointEpochLength = 10\nprocessingBatchSize = 20\n", {1, 5, 10, 11, 15, 20, 21, 35}, {3, 6, 7}},
      {"runs cut by the batch", "checkPointEpochLength = 10\nprocessingBatchSize = 2\n",
       {1, 5, 10, 11, 15, 20, 21, 35}, {3, 6, 7}},
      {"a point at the first event", "checkPointEpochLength = 10\nprocessingBatchSize = 20\n", {11, 12, 31}, {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingSlice s(c.parameters);
    std::vector<int> processedAtPoints;
    s.layer.onCheckpoint = [&] { processedAtPoints.push_back(static_cast<int>(s.processed.size())); };
    for (int64_t t : c.timestamps) s.deliverAt(t);
    while (s.slice->process()) {
    }
    EXPECT_EQ(c.processedAtPoints, processedAtPoints);
    EXPECT_EQ(c.timestamps, s.processed);
    EXPECT_EQ(0, s.slice->getQueueItemCount());
    EXPECT_EQ(0, s.slice->getQueueSize());
  }
}

// While a pass drains a run (here: from inside the operator's call for one
// of its events), deliveries go on and queue behind it in their order, the
// run's events not yet begun still count as queued, and a discard at
// recovery drops exactly those and the queue, each released once.
TEST(NoorderSlice, ARunDrainedOutsideTheLockKeepsOrderAndDiscardsWhatItHasNotBegun) {
  struct Case {
    const char* name;
    int64_t actAt;      // the event whose processing acts
    bool discard;       // discards the queue, else delivers event 7
    int queuedThen;     // item count seen by the act
    int dropped;        // the discard's count
    std::vector<int64_t> processed;
  };
  // The batch is 4: the first run is events 1 to 4, 5 and 6 wait behind it.
  const Case cases[] = {
      {"delivery during the run", 2, false, 4, 0, {1, 2, 3, 4, 5, 6, 7}},
      {"discard during the run", 2, true, 4, 4, {1, 2, 8}},
      {"discard at the run's last event", 4, true, 2, 2, {1, 2, 3, 4, 8}},
      {"discard during the next run", 5, true, 1, 1, {1, 2, 3, 4, 5, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingSlice s("processingBatchSize = 4\n");
    int queuedThen = -1;
    int dropped = 0;
    auto record = s.op->onProcess;
    s.op->onProcess = [&](int key, void* payload, int size, void* state, Collector* collector) {
      record(key, payload, size, state, collector);
      if (s.processed.back() != c.actAt) return;
      queuedThen = s.slice->getQueueItemCount();
      if (c.discard) {
        dropped = s.slice->discardQueuedEvents();
      } else {
        s.deliverAt(7);
      }
    };
    for (int64_t t = 1; t <= 6; ++t) s.deliverAt(t);
    while (s.slice->process()) {
    }
    EXPECT_EQ(c.queuedThen, queuedThen);
    EXPECT_EQ(c.dropped, dropped);
    EXPECT_EQ(0, s.slice->getQueueItemCount());
    EXPECT_EQ(0, s.slice->getQueueSize());
    if (c.discard) {
      // The slice goes on with what comes after the discard.
      s.deliverAt(8);
      s.slice->process();
    }
    EXPECT_EQ(c.processed, s.processed);
    EXPECT_EQ(0, s.liveInputs.load());
  }
}

TEST(NoorderSlice, ModesGateDeliveryAndProcessing) {
  NoorderSlice s("processingBatchSize = 2\n");
  int processed = 0;
  s.op->onProcess = [&](int, void*, int, void*, Collector*) { ++processed; };
  // Not consuming: dropped at the door, nothing counted.
  s.deliver(0, 1, 8);
  EXPECT_EQ(0, s.liveInputs.load());
  EXPECT_EQ(0, s.slice->getQueueItemCount());
  EXPECT_EQ(0, s.slice->getEventCountIn());
  EXPECT_EQ(0, s.slice->getDataVolumeIn());
  // Consuming but not processing: queued, counted, a pass does nothing.
  s.slice->start(corvalinthus::CONSUME);
  for (int i = 0; i < 5; ++i) s.deliver(0, 10 + i, 8);
  EXPECT_EQ(5, s.slice->getQueueItemCount());
  EXPECT_EQ(14, s.slice->getQueueTimestamp());
  const int64_t bytes = 5 * (static_cast<int64_t>(sizeof(noordertest::CountedEvent)) + 8);
  EXPECT_EQ(bytes, s.slice->getQueueSize());
  EXPECT_EQ(5, s.slice->getEventCountIn());
  EXPECT_EQ(bytes, s.slice->getDataVolumeIn());
  EXPECT_FALSE(s.slice->process());
  EXPECT_EQ(0, processed);
  // Processing: passes of processingBatchSize events.
  s.slice->start(corvalinthus::PROCESS);
  EXPECT_TRUE(s.slice->process());
  EXPECT_EQ(2, processed);
  EXPECT_EQ(3, s.slice->getQueueItemCount());
  EXPECT_EQ(2, s.slice->getEventCountProcessing());
  // Queued events are released unprocessed when the slice goes.
  s.close();
  EXPECT_EQ(0, s.liveInputs.load());
}

TEST(NoorderSlice, GeneratorOutputsLeaveBeforeTheNextGeneratorCallIsRequested) {
  NoorderSlice s("timerInterval = 0\n");
  int calls = 0;
  s.op->onGenerate = [&](Collector* collector) {
    for (int i = 0; i < 3; ++i) collector->allocEvent(i, i, 2);
    return ++calls < 2;
  };
  s.slice->start(corvalinthus::GENERATE);
  s.slice->generate();  // more work: the next call is requested
  s.slice->generate();  // no more work
  EXPECT_EQ((std::vector<int>{0, 3}), s.layer.generatedAtGenerateRequest);
  EXPECT_EQ(6u, s.layer.generated.size());
  // A commit with nothing pending still triggers processing.
  s.op->onGenerate = [&](Collector* collector) {
    collector->commit();
    return false;
  };
  int before = s.layer.triggers.load();
  s.slice->generate();
  EXPECT_EQ(before + 2, s.layer.triggers.load());  // the commit and the closing one
}

TEST(NoorderSlice, AdapterCallbacksGetAGeneratorCollectorThatCommitsWhenTheyReturn) {
  NoorderSlice s("");
  char bytes[3] = {1, 2, 3};
  int seenSource = -1;
  s.op->onRead = [&](void* buf, int size, int sourceId, Collector* collector) {
    EXPECT_EQ(bytes, buf);
    EXPECT_EQ(3, size);
    seenSource = sourceId;
    std::memcpy(collector->allocEvent(4, 8, size), buf, size);
    EXPECT_TRUE(s.layer.generated.empty());
  };
  s.slice->onReadDataAdapter(bytes, 3, 9);
  EXPECT_EQ(9, seenSource);
  ASSERT_EQ(1u, s.layer.generated.size());
  EXPECT_EQ(0, std::memcmp(bytes, s.layer.generatedEvent(0)->getPayload(), 3));
  EXPECT_EQ(100000, s.layer.generatedEvent(0)->getSliceUId());
}

TEST(NoorderSlice, ACollectorDiscardedWithoutCompleteSendsNothing) {
  NoorderSlice s("");
  std::atomic<int> live{0};
  corvalinthus::utils::BufferGC* input = Event::newHandle(new noordertest::CountedEvent(8, &live));
  input->incReferenceCounter();
  {
    corvalinthus::layers::noorder::Collector collector(&s.layer, s.slice.get(), s.slice->getOperator(), input,
                                                       false, -1);
    for (int i = 0; i < 3; ++i) collector.allocEvent(0, i, 16);
    EXPECT_EQ(3, collector.getPendingCount());
  }
  noordertest::release(input);
  EXPECT_EQ(0, live.load());
  EXPECT_EQ(0, s.layer.sentCount.load());
}

// Four pool threads process while one thread delivers: the events of one
// bucket never overlap and are processed in the order they were queued,
// whatever the bucket lock kind.
// With one processing request the passes take runs; a limit raised while
// they do makes passes meet a run that is out and the slice go over to
// passes of single events side by side.
TEST(NoorderSliceThreads, BucketsAreExclusiveAndInOrderWithFourThreads) {
  const int kBuckets = 4;
  const int kPerBucket = 1500;
  struct Case {
    int tasks;
    int raisedTo;  // halfway; 0 keeps the limit
  };
  const Case cases[] = {{4, 0}, {1, 0}, {1, 4}};
  for (const Case& c : cases) {
    for (const char* lockType : {"spinlock", "mutexlock", "rwlock"}) {
      SCOPED_TRACE(std::string(lockType) + ", tasks " + std::to_string(c.tasks) + " raised to " +
                   std::to_string(c.raisedTo));
      slicetest::PoolScheduler scheduler(4);
      NoorderSlice s("stateAccessBuckets = 4\nprocessingTasksProcessor = " + std::to_string(c.tasks) +
                         "\nprocessingBatchSize = 3\nrenumberOutputEvents = 1\nlockType = " + lockType + "\n",
                     &scheduler);
      s.layer.keepSent = false;
      std::atomic<int> inside[kBuckets] = {};
      std::atomic<int> overlaps{0};
      std::atomic<int> outOfOrder{0};
      std::atomic<int64_t> nextOutput[kBuckets] = {};
      std::atomic<int> badOutputs{0};
      s.op->onStateAccess = [](int key, void*, int, StateAccess* access) { access->setKey(key); };
      s.op->onProcess = [&](int key, void* payload, int, void* state, Collector* collector) {
        if (inside[key].fetch_add(1) != 0) ++overlaps;
        int64_t seq;
        std::memcpy(&seq, payload, 8);
        int64_t* seen = static_cast<int64_t*>(state);
        if (seq != *seen) ++outOfOrder;
        *seen = seq + 1;
        collector->allocEvent(key, 0, 1);
        inside[key].fetch_sub(1);
      };
      // Outputs of one bucket are sent under its lock: numbered in order.
      s.layer.onDisseminate = [&](Event* e) {
        if (nextOutput[e->getBucketId()].fetch_add(1) != e->getTimestamp()) ++badOutputs;
      };
      s.startAll();
      for (int i = 0; i < kPerBucket; ++i) {
        if (i == kPerBucket / 2 && c.raisedTo > 0) s.slice->setProcesserTasks(c.raisedTo);
        for (int b = 0; b < kBuckets; ++b) {
          s.deliver(b, i, 8, i);
          s.slice->triggerProcessing();
        }
      }
      ASSERT_TRUE(scheduler.waitIdle());
      EXPECT_EQ(0, overlaps.load());
      EXPECT_EQ(0, outOfOrder.load());
      EXPECT_EQ(0, badOutputs.load());
      EXPECT_EQ(0, s.slice->getQueueItemCount());
      EXPECT_EQ(kBuckets * kPerBucket, s.layer.sentCount.load());
      for (int b = 0; b < kBuckets; ++b) EXPECT_EQ(kPerBucket, nextOutput[b].load());
      EXPECT_EQ(0, s.liveInputs.load());
      s.close();
    }
  }
}

// Several delivering threads against short passes on real pool threads:
// every event is processed (none waits for a wake-up that never comes) and
// every buffer comes back exactly once, the operator's own blocks through
// onReleaseBuffer, the forwarded input payloads with their events.
TEST(NoorderSliceThreads, EventsQueuedWhilePassesEndAreNeverLost) {
  const int kProducers = 4;
  const int kPerProducer = 3000;
  slicetest::PoolScheduler scheduler(4);
  NoorderSlice s("stateAccessBuckets = 2\nprocessingTasksProcessor = 2\nprocessingBatchSize = 1\n", &scheduler);
  s.layer.keepSent = false;
  std::atomic<int> processed{0};
  s.op->onStateAccess = [](int key, void*, int, StateAccess* access) { access->setKey(key % 3 - 1); };
  auto ownBlocks = s.op;
  s.op->onProcess = [&, ownBlocks](int, void* payload, int size, void*, Collector* collector) {
    ++processed;
    collector->emitEvent(1, 2, payload, size);
    collector->emitEvent(1, 3, payload, size / 2);
    collector->emitEvent(1, 4, ownBlocks->ownBuffer(5), 5);
    collector->allocEvent(1, 5, 3);
  };
  s.startAll();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&s, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        s.deliver(p + i, i, 16);
        s.slice->triggerProcessing();
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  for (std::thread& t : producers) t.join();
  ASSERT_TRUE(scheduler.waitIdle());
  EXPECT_EQ(kProducers * kPerProducer, processed.load());
  EXPECT_EQ(0, s.slice->getQueueItemCount());
  EXPECT_EQ(0, s.slice->getQueueSize());
  EXPECT_EQ(4 * kProducers * kPerProducer, s.layer.sentCount.load());
  EXPECT_EQ(0, s.liveInputs.load());
  EXPECT_EQ(static_cast<size_t>(kProducers * kPerProducer), s.op->blockCount());
  EXPECT_TRUE(s.op->everyBlockReleasedOnce());
  EXPECT_EQ(0, s.slice->getFlowController()->getActiveProcessingTasks());
  s.close();
}

}  // namespace
