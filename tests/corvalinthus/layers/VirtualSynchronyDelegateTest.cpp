// The delegating epoch slice containers (types 9, 11 and 13): a pass whose
// event finds its bucket busy hands it to the bucket's holder and returns
// at once; a holder's turn is bounded and what it leaves is taken by later
// passes; the epoch boundary of handed-over events; events without state;
// the purge at removal; the checkpoint point with several passes; and, on
// real pool threads, exclusive buckets in arrival order with every event
// released once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NoorderTestSupport.h"
#include "core/lang/RuntimeException.h"
#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceContainerFactory.h"
#include "corvalinthus/layers/LayerBase.h"
#include "corvalinthus/layers/StateTimestamp.h"
#include "corvalinthus/layers/virtualsynchronydelayagreedelegate/OperatorSliceContainer.h"
#include "corvalinthus/layers/virtualsynchronydelaydelegate/OperatorSliceContainer.h"
#include "corvalinthus/layers/virtualsynchronydelegate/OperatorSliceContainer.h"
#include "support/CapturedLog.h"

namespace {

using corvalinthus::Collector;
using corvalinthus::StateAccess;
using corvalinthus::layers::Event;
using corvalinthus::layers::SliceContainerFactory;
using corvalinthus::utils::BufferGC;
using noordertest::Gate;
using noordertest::Seen;
using EpochContainer = corvalinthus::layers::base::OperatorSliceContainer;
namespace layers = corvalinthus::layers;

const int kUpstream = 5;

struct TypeCase {
  int layerType;
  const char* logger;
};

const TypeCase kTypes[] = {
    {layers::VIRTUALSYNCHRONYDELEGATE, "corvalinthus.layers.virtualsynchronydelegate.OperatorSliceContainer"},
    {layers::VIRTUALSYNCHRONYDELAYDELEGATE, "corvalinthus.layers.virtualsynchronydelaydelegate.OperatorSliceContainer"},
    {layers::VIRTUALSYNCHRONYDELAYAGREEDELEGATE,
     "corvalinthus.layers.virtualsynchronydelayagreedelegate.OperatorSliceContainer"},
};

// The layer of the tests; `onCheckpoint` runs inside the checkpoint point.
class CheckpointLayer : public noordertest::RecordingLayer {
 public:
  using RecordingLayer::RecordingLayer;
  void checkpointNotifierSlice(int sliceUId, bool lockRequired) override {
    RecordingLayer::checkpointNotifierSlice(sliceUId, lockRequired);
    if (onCheckpoint) onCheckpoint();
  }
  // An agreement slice alone in its stage is its own leader: its Notify
  // and the Commit it answers with come back to it at once, as the node
  // hands them to a slice of its own.
  void sendLayerSliceControl(int, int, int, int sliceUId, LayerSliceControlMessage* message) override {
    if (self != nullptr && sliceUId == selfUId && self->getOperations().sliceControlMessage != nullptr) {
      self->getOperations().sliceControlMessage(self, message);
    }
  }
  std::function<void()> onCheckpoint;
  layers::base::OperatorSliceContainer* self = nullptr;
  int selfUId = -1;
};

// One delegating slice made through the registered creator, wired to one
// upstream slice. Each event's payload is its timestamp; the state access
// names the bucket that `bucketOf` gives for it.
struct DelegateSlice {
  DelegateSlice(int layerType, const std::string& parameters, corvalinthus::ProcessingScheduler* scheduler = nullptr)
      : layer(scheduler), op(std::make_shared<noordertest::ScriptOperator>()) {
    auto configuration = slicetest::config(parameters);
    corvalinthus::layers::base::OperatorSliceContainer* created =
        SliceContainerFactory::create(layerType, &layer, 2, 42, op, configuration.get());
    slice.reset(dynamic_cast<EpochContainer*>(created));
    if (!slice) delete created;
    layer.self = created;
    layer.selfUId = 42;
    op->onStateAccess = [this](int, void* payload, int, StateAccess* access) {
      access->setKey(bucketOf(timestampOf(payload)));
    };
    slice->init();
    slice->registerUpstreamOperator(kUpstream, 1, 1);
    slice->registerUpstreamSlice(1, kUpstream, 0, 10);
    slice->start(corvalinthus::CONSUME);
    slice->start(corvalinthus::PROCESS);
  }
  ~DelegateSlice() { close(); }

  void close() {
    if (!slice) return;
    slice->uninit();
    slice.reset();
    EXPECT_EQ(0, liveInputs.load()) << "queued events not released";
  }

  static int64_t timestampOf(void* payload) {
    int64_t t;
    std::memcpy(&t, payload, 8);
    return t;
  }

  void deliver(int64_t t) {
    noordertest::CountedEvent* event = new noordertest::CountedEvent(8, &liveInputs);
    event->setKey(0);
    event->setTimestamp(t);
    event->setOperatorId(kUpstream);
    event->setSliceId(0);
    event->setSliceUId(10);
    event->setPayloadSize(8);
    std::memcpy(event->getPayload(), &t, 8);
    BufferGC* handle = Event::newHandle(event);
    handle->incReferenceCounter();
    slice->process(handle);
    noordertest::release(handle);
    slice->triggerProcessing();
  }

  template <class Delegating>
  bool delegatedAs(int k, size_t* count) {
    auto* s = dynamic_cast<Delegating*>(slice.get());
    if (s != nullptr) *count = s->getDelegatedCount(k);
    return s != nullptr;
  }
  size_t delegated(int k) {
    size_t count = 0;
    bool found = delegatedAs<layers::virtualsynchronydelegate::OperatorSliceContainer>(k, &count) ||
                 delegatedAs<layers::virtualsynchronydelaydelegate::OperatorSliceContainer>(k, &count) ||
                 delegatedAs<layers::virtualsynchronydelayagreedelegate::OperatorSliceContainer>(k, &count);
    EXPECT_TRUE(found);
    return count;
  }

  std::function<int(int64_t)> bucketOf = [](int64_t) { return 0; };
  std::atomic<int> liveInputs{0};
  CheckpointLayer layer;
  std::shared_ptr<noordertest::ScriptOperator> op;
  std::unique_ptr<EpochContainer> slice;
};

// Runs one pass on its own thread.
struct Pass {
  explicit Pass(DelegateSlice& s) : thread([&s] { s.slice->process(); }) {}
  ~Pass() {
    if (thread.joinable()) thread.join();
  }
  std::thread thread;
};

TEST(VirtualSynchronyDelegate, EachTypeIsRegisteredAsItsOwnClass) {
  DelegateSlice nine(layers::VIRTUALSYNCHRONYDELEGATE, "");
  EXPECT_NE(nullptr, dynamic_cast<layers::virtualsynchronydelegate::OperatorSliceContainer*>(nine.slice.get()));
  DelegateSlice eleven(layers::VIRTUALSYNCHRONYDELAYDELEGATE, "");
  EXPECT_NE(nullptr,
            dynamic_cast<layers::virtualsynchronydelaydelegate::OperatorSliceContainer*>(eleven.slice.get()));
  // The delay stays the base's: an open epoch is not processed.
  eleven.deliver(3);
  eleven.slice->process();
  EXPECT_EQ(1, eleven.slice->getQueueItemCount());
  DelegateSlice thirteen(layers::VIRTUALSYNCHRONYDELAYAGREEDELEGATE, "");
  EXPECT_NE(nullptr,
            dynamic_cast<layers::virtualsynchronydelayagreedelegate::OperatorSliceContainer*>(thirteen.slice.get()));
  // So does the agreement: an epoch without its Commit is not processed.
  thirteen.deliver(3);
  thirteen.slice->process();
  EXPECT_EQ(1, thirteen.slice->getQueueItemCount());
}

// One pass at a time: every bucket is obtained at once and each event is
// processed in its own call, with its bucket's state and its state
// timestamp recorded, and its pending outputs committed when the collector
// goes. An event without a bucket is processed without state and leaves
// the state timestamps alone.
TEST(VirtualSynchronyDelegate, WithoutContentionEachEventIsProcessedInItsOwnCall) {
  for (const TypeCase& type : kTypes) {
    for (int key : {0, -1, 7}) {
      SCOPED_TRACE(std::string(type.logger) + " key " + std::to_string(key));
      DelegateSlice s(type.layerType, "stateAccessBuckets = 2\n");
      s.bucketOf = [key](int64_t t) { return t < 20 ? key : -1; };
      std::vector<void*> states;
      s.op->onProcess = [&](int, void* payload, int, void* state, Collector* collector) {
        if (DelegateSlice::timestampOf(payload) < 20) states.push_back(state);
        // Left pending: it must still leave the slice.
        collector->allocEvent(0, 1, 1);
      };
      int64_t initial = s.slice->getStateTimestamp(0)->getTimestamp(kUpstream, 0, 10, 0);
      s.deliver(4);
      s.deliver(6);
      s.deliver(25);  // closes epoch 10
      while (s.slice->process()) {
      }
      ASSERT_EQ(2u, states.size());
      // A key outside the buckets counts as no bucket.
      bool stateful = key == 0;
      EXPECT_EQ(stateful, states[0] != nullptr);
      EXPECT_EQ(states[0], states[1]);
      EXPECT_EQ(stateful ? 6 : initial, s.slice->getStateTimestamp(0)->getTimestamp(kUpstream, 0, 10, 0));
      EXPECT_EQ(0u, s.delegated(0));
      EXPECT_LE(2u, s.layer.sent.size());
    }
  }
}

// Bucket 0 is held by a first pass, inside the operator for the event at
// 1. Passes on this thread hand five more events (two of epoch 10, three of
// epoch 20) to the bucket's queue and return at once. The holder then
// processes, in its own call and with that call's epoch boundary, as many
// of them as its turn allows, oldest first; the passes after it take the
// rest with the epoch they were filed under, its own pass first. In order.
TEST(VirtualSynchronyDelegate, ABusyBucketIsHandedToItsHolder) {
  struct Case {
    const char* parameters;
    std::vector<int64_t> boundaries;
    size_t byHolder;  // the holder's call and the left-overs its pass takes
  };
  const Case cases[] = {
      {"", {10, 10, 10, 10, 10, 10}, 6},  // the default turn: 10 events
      {"processingDelegatedProcessingSize = 4\n", {10, 10, 10, 10, 20, 20}, 6},
      {"processingDelegatedProcessingSize = 3\n", {10, 10, 10, 20, 20, 20}, 6},
      {"processingDelegatedProcessingSize = 1\n", {10, 10, 10, 20, 20, 20}, 2},
  };
  for (const TypeCase& type : kTypes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(type.logger) + " " + c.parameters);
      DelegateSlice s(type.layerType, std::string("processingTasksProcessor = 2\nprocessingBatchSize = 1\n"
                                                  "renumberOutputEvents = 1\n") +
                                          c.parameters);
      s.bucketOf = [](int64_t t) { return t < 20 ? 0 : -1; };
      Gate gate;
      Seen seen;
      s.op->onProcess = [&](int, void* payload, int, void* state, Collector* collector) {
        int64_t t = DelegateSlice::timestampOf(payload);
        if (state == nullptr) return;
        if (t == 1) gate.arriveAndWait();
        seen.add(t);
        collector->allocEvent(0, 1, 1);
      };
      for (int64_t t : {1, 2, 3, 12, 13, 14, 25}) s.deliver(t);
      std::unique_ptr<Pass> holder(new Pass(s));
      gate.waitArrived();
      std::thread::id holderThread = holder->thread.get_id();
      // Two of epoch 10, its discard, three of epoch 20, its discard.
      for (int i = 0; i < 6; ++i) s.slice->process();
      EXPECT_TRUE(seen.snapshot().empty());
      EXPECT_EQ(5u, s.delegated(0));
      gate.release();
      holder.reset();
      while (s.slice->process()) {
      }
      EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 12, 13, 14}), seen.snapshot());
      for (size_t i = 0; i < seen.threads.size(); ++i) {
        EXPECT_EQ(i < c.byHolder, holderThread == seen.threads[i]) << i;
      }
      std::vector<int64_t> boundaries;
      for (size_t i = 0; i < s.layer.sent.size(); ++i) boundaries.push_back(s.layer.sentEvent(i)->getTimestamp());
      EXPECT_EQ(c.boundaries, boundaries);
      EXPECT_EQ(0u, s.delegated(0));
      // State timestamps are recorded by whoever processes the event.
      EXPECT_EQ(14, s.slice->getStateTimestamp(0)->getTimestamp(kUpstream, 0, 10, 0));
    }
  }
}

// Events still queued when the slice goes are released unprocessed, one
// purge line per bucket under the type's own logger.
TEST(VirtualSynchronyDelegate, RemovalPurgesTheBucketQueues) {
  for (const TypeCase& type : kTypes) {
    SCOPED_TRACE(type.logger);
    corvtest::CapturedLog log(type.logger);
    DelegateSlice s(type.layerType, "stateAccessBuckets = 2\nprocessingTasksProcessor = 2\nprocessingBatchSize = 1\n"
                                    "processingDelegatedProcessingSize = 1\n");
    s.bucketOf = [](int64_t t) { return t < 20 ? 1 : -1; };
    Gate gate;
    std::atomic<int> processed{0};
    s.op->onProcess = [&](int, void* payload, int, void* state, Collector*) {
      if (state == nullptr) return;
      ++processed;
      if (DelegateSlice::timestampOf(payload) == 1) gate.arriveAndWait();
    };
    for (int64_t t : {1, 2, 3, 4, 25}) s.deliver(t);
    std::unique_ptr<Pass> holder(new Pass(s));
    gate.waitArrived();
    for (int i = 0; i < 3; ++i) s.slice->process();
    EXPECT_EQ(3u, s.delegated(1));
    // The holder's call takes its own event, its pass one left-over.
    s.slice->stop(corvalinthus::PROCESS);
    gate.release();
    holder.reset();
    EXPECT_EQ(2, processed.load());
    s.close();
    EXPECT_EQ(2, processed.load());
    std::string prefix = "DEBUG " + std::string(type.logger) + " - (sliceUId: 42) - Purging delegation event queue w/ ";
    EXPECT_EQ((std::vector<std::string>{prefix + "0 events", prefix + "2 events"}), log.startingWith(prefix));
  }
}

// With several passes the checkpoint point lets the epoch lock go before
// the layer takes the bucket locks: a holder waits for that lock while it
// keeps its bucket. The epoch lock is therefore free inside the callback.
TEST(VirtualSynchronyDelegate, ACheckpointWithSeveralPassesRunsWithoutTheEpochLock) {
  struct Case {
    int tasks;
    bool lockRequired;
  };
  for (const TypeCase& type : kTypes) {
    for (const Case& c : {Case{1, false}, Case{2, true}}) {
      SCOPED_TRACE(std::string(type.logger) + " tasks " + std::to_string(c.tasks));
      DelegateSlice s(type.layerType,
                      "checkPointEpochLength = 0\nprocessingTasksProcessor = " + std::to_string(c.tasks) + "\n");
      int queuedSeen = -1;
      if (c.lockRequired) s.layer.onCheckpoint = [&] { queuedSeen = s.slice->getQueueItemCount(); };
      s.op->onProcess = [](int, void*, int, void*, Collector*) {};
      s.deliver(4);
      s.deliver(15);
      while (s.slice->process()) {
      }
      EXPECT_EQ(1, s.layer.checkpoints.load());
      EXPECT_EQ(c.lockRequired, s.layer.lastCheckpointLockRequired);
      // The event at 15 waits in epoch 20.
      if (c.lockRequired) EXPECT_EQ(1, queuedSeen);
    }
  }
}

TEST(VirtualSynchronyDelegate, AHolderTurnBelowOneFailsTheDeploy) {
  for (const TypeCase& type : kTypes) {
    for (const char* size : {"0", "-3"}) {
      SCOPED_TRACE(std::string(type.logger) + " " + size);
      noordertest::RecordingLayer layer;
      auto op = std::make_shared<noordertest::ScriptOperator>();
      auto configuration = slicetest::config(std::string("processingDelegatedProcessingSize = ") + size + "\n");
      bool thrown = false;
      try {
        delete SliceContainerFactory::create(type.layerType, &layer, 0, 1, op, configuration.get());
      } catch (core::lang::RuntimeException* e) {
        thrown = true;
        delete e;
      }
      EXPECT_TRUE(thrown);
      EXPECT_EQ(0, op->liveStates.load());
    }
  }
}

// Four pool threads pass over one slice while events of four buckets
// arrive; some only read. Nobody shares a bucket with a writer (a reader
// holder also processes queued writers, so buckets are taken exclusively),
// each bucket's events are processed in arrival order, each once, and
// every input is released.
TEST(VirtualSynchronyDelegateThreads, BucketsStayExclusiveAndInOrder) {
  const int kBuckets = 4;
  const int64_t kPerBucket = 600;
  for (const TypeCase& type : kTypes) {
    for (const char* lockType : {"spinlock", "mutexlock", "rwlock"}) {
      SCOPED_TRACE(std::string(type.logger) + " " + lockType);
      slicetest::PoolScheduler scheduler(4);
      DelegateSlice s(type.layerType,
                      std::string("stateAccessBuckets = 4\nprocessingTasksProcessor = 4\nprocessingBatchSize = 3\n"
                                  "processingDelegatedProcessingSize = 2\nvirtualSynchronyEpochLength = 7\n"
                                  "lockType = ") +
                          lockType + "\n",
                      &scheduler);
      s.layer.keepSent = false;
      s.bucketOf = [](int64_t t) { return t > kBuckets * kPerBucket ? -1 : static_cast<int>(t % kBuckets); };
      s.op->onStateAccess = [&s](int, void* payload, int, StateAccess* access) {
        int64_t t = DelegateSlice::timestampOf(payload);
        access->setKey(s.bucketOf(t));
        access->setAccessType((t / kBuckets) % 3 == 1 ? corvalinthus::READLOCK : corvalinthus::WRITELOCK);
      };
      std::atomic<int> inside[kBuckets] = {};
      std::atomic<int> conflicts{0};
      std::atomic<int> outOfOrder{0};
      std::atomic<int> processed{0};
      std::atomic<int64_t> last[kBuckets];
      for (auto& l : last) l = 0;
      s.op->onProcess = [&](int, void* payload, int, void* state, Collector* collector) {
        if (state == nullptr) return;
        int64_t t = DelegateSlice::timestampOf(payload);
        int k = static_cast<int>(t % kBuckets);
        if (inside[k].fetch_add(1) != 0) ++conflicts;
        if (last[k].load() >= t) ++outOfOrder;
        last[k] = t;
        ++processed;
        collector->allocEvent(k, 0, 1);
        inside[k].fetch_sub(1);
      };
      for (int64_t t = 1; t <= kBuckets * kPerBucket; ++t) s.deliver(t);
      s.deliver(kBuckets * kPerBucket + 100);  // closes the last epoch of the buckets
      ASSERT_TRUE(scheduler.waitIdle());
      EXPECT_EQ(0, conflicts.load());
      EXPECT_EQ(0, outOfOrder.load());
      EXPECT_EQ(kBuckets * kPerBucket, processed.load());
      EXPECT_LE(kBuckets * kPerBucket, s.layer.sentCount.load());
      for (int k = 0; k < kBuckets; ++k) EXPECT_EQ(0u, s.delegated(k)) << k;
      s.close();
    }
  }
}

}  // namespace
