// The epoch slice containers (processing as events arrive, and only once an
// epoch is closed): epoch placement and closing, the order of processing
// across epochs, replica acceptance, renumbering to the epoch boundary, the
// checkpoint point at an epoch's discard, generated events, bounds on far
// timestamps, and, on real pool threads, epoch order under concurrent
// delivery with every event released once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "NoorderTestSupport.h"
#include "core/lang/Exception.h"
#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceContainerFactory.h"
#include "corvalinthus/layers/virtualsynchrony/OperatorSliceContainer.h"
#include "corvalinthus/layers/virtualsynchronydelay/OperatorSliceContainer.h"
#include "support/VirtualSlot.h"

namespace {

using corvalinthus::Collector;
using corvalinthus::layers::Event;
using corvalinthus::layers::SliceContainerFactory;
using corvalinthus::layers::VIRTUALSYNCHRONY;
using corvalinthus::layers::VIRTUALSYNCHRONYDELAY;
using corvalinthus::utils::BufferGC;
using EpochContainer = corvalinthus::layers::virtualsynchrony::OperatorSliceContainer;
using Epochs = std::list<std::pair<int64_t, bool>>;

const int kUpstream = 5;

// One epoch slice of the given layer type, made through the engine's
// registered creator, with an operator that records the timestamp it finds
// in each payload and the epoch lock's view of the queue at that moment.
struct EpochSlice {
  EpochSlice(int layerType, const std::string& parameters, corvalinthus::ProcessingScheduler* scheduler = nullptr)
      : layer(scheduler), op(std::make_shared<noordertest::ScriptOperator>()) {
    auto configuration = slicetest::config(parameters);
    corvalinthus::layers::base::OperatorSliceContainer* created =
        SliceContainerFactory::create(layerType, &layer, 2, 42, op, configuration.get());
    slice.reset(dynamic_cast<EpochContainer*>(created));
    if (!slice) delete created;
    op->onProcess = [this](int, void* payload, int, void*, Collector*) {
      int64_t t;
      std::memcpy(&t, payload, 8);
      std::lock_guard<std::mutex> guard(mutex);
      processed.push_back(t);
    };
    slice->init();
    slice->start(corvalinthus::CONSUME);
    slice->start(corvalinthus::PROCESS);
  }
  ~EpochSlice() { close(); }

  void close() {
    if (!slice) return;
    slice->uninit();
    slice.reset();
    EXPECT_EQ(0, liveInputs.load()) << "queued events not released";
  }

  // Upstream operator kUpstream with `slices` slices; `replicas` are
  // (slice id, slice uid) pairs registered in that order.
  void wire(int slices, const std::vector<std::pair<int, int>>& replicas) {
    slice->registerUpstreamOperator(kUpstream, slices, 1);
    for (auto& r : replicas) slice->registerUpstreamSlice(1, kUpstream, r.first, r.second);
  }

  // Delivers one event whose payload is its timestamp, as the layer does,
  // and triggers processing afterwards.
  void deliver(int64_t t, int upstreamSlice = 0, int upstreamUId = 10, int operatorId = kUpstream) {
    noordertest::deliverTimestamp(slice.get(), &liveInputs, t, operatorId, upstreamSlice, upstreamUId);
  }

  std::vector<int64_t> taken() {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<int64_t> copy = processed;
    processed.clear();
    return copy;
  }

  std::atomic<int> liveInputs{0};
  noordertest::RecordingLayer layer;
  std::shared_ptr<noordertest::ScriptOperator> op;
  std::unique_ptr<EpochContainer> slice;
  std::mutex mutex;
  std::vector<int64_t> processed;
};

// Both types file events into the same epochs and close them alike; only
// the passes differ.
TEST(EpochSlice, EventsAreFiledIntoTheirEpochsAndClosedByTheSlowestChannel) {
  struct Delivery {
    int64_t t;
    int slice;
    int uid;
  };
  struct Case {
    const char* name;
    std::string parameters;
    std::vector<Delivery> deliveries;
    Epochs epochs;
    int64_t discarded;
    int queued;
  };
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {"one channel: 11 closes 10, 25 closes 20",
       "",
       {{5, 0, 10}, {10, 0, 10}, {11, 0, 10}, {25, 0, 10}},
       {{10, true}, {20, true}, {30, false}},
       0,
       4},
      {"two slices: 10 stays open until both passed it",
       "",
       {{5, 0, 10}, {15, 0, 10}, {7, 1, 11}, {9, 1, 11}},
       {{10, false}, {20, false}},
       0,
       4},
      {"two slices: the lagging one closes 10 at last",
       "",
       {{5, 0, 10}, {15, 0, 10}, {7, 1, 11}, {12, 1, 11}},
       {{10, true}, {20, false}},
       0,
       4},
      {"a jump creates the epochs in between, closed where every channel passed them",
       "",
       {{5, 0, 10}, {35, 0, 10}},
       {{10, true}, {20, true}, {30, true}, {40, false}},
       0,
       2},
      {"equal timestamp accepted, lower one dropped",
       "",
       {{8, 0, 10}, {8, 0, 10}, {7, 0, 10}},
       {{10, false}},
       1,
       2},
      {"a negative timestamp is below the channel's start",
       "",
       {{-3, 0, 10}},
       {{10, false}},
       1,
       0},
      {"no channel: unknown operator, unknown slice id, slice without replica",
       "",
       {{5, 9, 10}, {5, 2, 10}},
       {{10, false}},
       2,
       0},
      {"epoch length 4: boundaries are its multiples",
       "virtualSynchronyEpochLength = 4\n",
       {{3, 0, 10}, {9, 0, 10}},
       {{4, true}, {8, true}, {12, false}},
       0,
       2},
      {"a far jump creates only its own epoch",
       "",
       {{5, 0, 10}, {1000000000000, 0, 10}},
       {{10, true}, {1000000000000, false}},
       0,
       2},
      {"no epoch boundary reaches the largest timestamp",
       "",
       {{5, 0, 10}, {kMax, 0, 10}},
       {{10, false}},
       1,
       1},
  };
  for (int type : {VIRTUALSYNCHRONY, VIRTUALSYNCHRONYDELAY}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(type) + ": " + c.name);
      EpochSlice s(type, "processingBatchSize = 100\n" + c.parameters);
      s.slice->stop(corvalinthus::PROCESS);
      // Slice 2 is registered without a replica.
      s.wire(3, {{0, 10}, {1, 11}});
      if (std::string(c.name).find("two slices") == std::string::npos) {
        s.slice->unregisterUpstreamSlice(1, kUpstream, 1, 11);
      }
      for (const Delivery& d : c.deliveries) s.deliver(d.t, d.slice, d.uid, d.slice == 9 ? 99 : kUpstream);
      EXPECT_EQ(c.epochs, s.slice->getEpochs());
      EXPECT_EQ(c.discarded, s.slice->getDiscardedEvents());
      EXPECT_EQ(c.queued, s.slice->getQueueItemCount());
      EXPECT_EQ(c.queued > 0, s.slice->getQueueSize() > 0);
    }
  }
}

// The epoch type processes the oldest epoch's events as they arrive, the
// next epoch's only after the oldest was closed, drained and discarded.
TEST(EpochSlice, EpochOrderWithTwoUpstreamSlices) {
  EpochSlice s(VIRTUALSYNCHRONY, "checkPointEpochLength = 0\n");
  s.wire(2, {{0, 10}, {1, 11}});
  s.deliver(5, 0, 10);
  s.deliver(15, 0, 10);
  EXPECT_FALSE(s.slice->process());
  EXPECT_EQ(std::vector<int64_t>{5}, s.taken());
  s.deliver(7, 1, 11);
  EXPECT_FALSE(s.slice->process());
  EXPECT_EQ(std::vector<int64_t>{7}, s.taken());
  EXPECT_EQ(0, s.layer.checkpoints.load());
  // 12 closes epoch 10, which is drained already: this pass discards it,
  // takes nothing from epoch 20 and reports the events waiting there.
  s.deliver(12, 1, 11);
  EXPECT_TRUE(s.slice->process());
  EXPECT_TRUE(s.taken().empty());
  EXPECT_EQ(1, s.layer.checkpoints.load());
  EXPECT_EQ(42, s.layer.lastCheckpointSlice);
  EXPECT_FALSE(s.layer.lastCheckpointLockRequired);
  EXPECT_FALSE(s.slice->process());
  EXPECT_EQ((std::vector<int64_t>{15, 12}), s.taken());
  EXPECT_EQ(1, s.layer.checkpoints.load());
}

TEST(EpochSlice, DelayProcessesAnEpochOnlyOnceClosed) {
  EpochSlice s(VIRTUALSYNCHRONYDELAY, "");
  s.wire(2, {{0, 10}, {1, 11}});
  s.deliver(3, 0, 10);
  s.deliver(7, 1, 11);
  EXPECT_FALSE(s.slice->process());
  EXPECT_TRUE(s.taken().empty());
  s.deliver(12, 0, 10);
  // Slice 1 is silent: nothing moves.
  EXPECT_FALSE(s.slice->process());
  EXPECT_TRUE(s.taken().empty());
  s.deliver(21, 1, 11);
  s.deliver(23, 0, 10);
  // Epochs 10 and 20 are closed; a pass drains and discards only 10 and
  // reports the closed epoch 20, so 12 does not wait for another event.
  EXPECT_EQ((Epochs{{10, true}, {20, true}, {30, false}}), s.slice->getEpochs());
  EXPECT_TRUE(s.slice->process());
  EXPECT_EQ((std::vector<int64_t>{3, 7}), s.taken());
  EXPECT_FALSE(s.slice->process());
  EXPECT_EQ(std::vector<int64_t>{12}, s.taken());
  EXPECT_FALSE(s.slice->process());
  EXPECT_TRUE(s.taken().empty());
  EXPECT_EQ(2, s.slice->getQueueItemCount());
}

// A closed epoch with more events than a pass takes reports more work until
// it is drained; the pass that drains it discards it.
TEST(EpochSlice, ClosedEpochLargerThanABatchTakesSeveralPasses) {
  for (int type : {VIRTUALSYNCHRONY, VIRTUALSYNCHRONYDELAY}) {
    SCOPED_TRACE(type);
    EpochSlice s(type, "processingBatchSize = 2\ncheckPointEpochLength = 0\n");
    s.slice->stop(corvalinthus::PROCESS);
    s.wire(1, {{0, 10}});
    for (int64_t t : {1, 2, 3, 4, 5, 11}) s.deliver(t);
    s.slice->start(corvalinthus::PROCESS);
    std::vector<std::pair<bool, std::vector<int64_t>>> passes;
    for (int i = 0; i < 4; ++i) {
      bool more = s.slice->process();
      passes.push_back({more, s.taken()});
    }
    const std::vector<std::pair<bool, std::vector<int64_t>>> expected = {
        {true, {1, 2}},
        {true, {3, 4}},
        // Epoch 20 holds 11, which only the epoch type may take while open.
        {type == VIRTUALSYNCHRONY, {5}},
        {false, type == VIRTUALSYNCHRONY ? std::vector<int64_t>{11} : std::vector<int64_t>{}}};
    EXPECT_EQ(expected, passes);
    EXPECT_EQ(1, s.layer.checkpoints.load());
  }
}

// One checkpoint notification per discarded epoch, the empty ones skipped by
// a jump included, one per pass; none without "checkPointEpochLength",
// unless a synchronisation asks for one: then at the next discarded epoch.
TEST(EpochSlice, CheckpointAtEveryDiscardedEpoch) {
  struct Case {
    int type;
    std::string parameters;
    bool requested;
    int checkpoints;
  };
  const Case cases[] = {{VIRTUALSYNCHRONY, "checkPointEpochLength = 0\n", false, 4},
                        {VIRTUALSYNCHRONYDELAY, "checkPointEpochLength = 7\n", false, 4},
                        {VIRTUALSYNCHRONY, "", false, 0},
                        {VIRTUALSYNCHRONYDELAY, "checkPointEpochLength = -1\n", false, 0},
                        {VIRTUALSYNCHRONY, "", true, 1},
                        {VIRTUALSYNCHRONYDELAY, "checkPointEpochLength = -1\n", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    SCOPED_TRACE(c.parameters);
    SCOPED_TRACE(c.requested);
    EpochSlice s(c.type, c.parameters);
    if (c.requested) s.slice->requestCheckpointPoint();
    s.wire(1, {{0, 10}});
    s.deliver(5);
    s.deliver(45);
    std::vector<int> perPass;
    for (int i = 0; i < 6; ++i) {
      int before = s.layer.checkpoints.load();
      s.slice->process();
      perPass.push_back(s.layer.checkpoints.load() - before);
    }
    EXPECT_EQ(c.checkpoints, s.layer.checkpoints.load());
    for (int n : perPass) EXPECT_LE(n, 1);
    EXPECT_EQ((Epochs{{50, false}}), s.slice->getEpochs());
  }
}

// Of two replicas of one upstream slice only the smallest uid is accepted,
// and only it holds epochs open; once it goes, the other one is accepted
// from its own channel timestamp on.
TEST(EpochSlice, OnlyTheSmallestReplicaIsAccepted) {
  for (int type : {VIRTUALSYNCHRONY, VIRTUALSYNCHRONYDELAY}) {
    SCOPED_TRACE(type);
    EpochSlice s(type, "");
    s.wire(1, {{0, 7}, {0, 5}});
    s.deliver(3, 0, 7);
    s.deliver(4, 0, 5);
    s.deliver(14, 0, 5);
    s.deliver(15, 0, 7);
    EXPECT_EQ(2, s.slice->getDiscardedEvents());
    EXPECT_EQ((Epochs{{10, true}, {20, false}}), s.slice->getEpochs());
    s.slice->process();
    s.slice->process();
    // The epoch type took 14 from the open epoch 20 as well.
    EXPECT_EQ(type == VIRTUALSYNCHRONY ? (std::vector<int64_t>{4, 14}) : std::vector<int64_t>{4}, s.taken());
    s.slice->unregisterUpstreamSlice(1, kUpstream, 0, 5);
    // uid 7 starts from its channel timestamp 0: a lagging event is
    // accepted into the oldest epoch.
    s.deliver(2, 0, 7);
    s.deliver(25, 0, 7);
    EXPECT_EQ(2, s.slice->getDiscardedEvents());
    while (s.slice->process()) {
    }
    s.slice->process();
    std::vector<int64_t> taken = s.taken();
    EXPECT_EQ(type == VIRTUALSYNCHRONY ? (std::vector<int64_t>{2, 25}) : (std::vector<int64_t>{14, 2}), taken);
    // Once the operator goes, its events find no channel.
    s.slice->unregisterUpstreamSlice(1, kUpstream, 0, 7);
    s.slice->unregisterUpstreamOperator(kUpstream);
    s.deliver(30, 0, 7);
    EXPECT_EQ(3, s.slice->getDiscardedEvents());
  }
}

// With renumbering every output of an event carries its epoch boundary as
// timestamp; the upstream timestamp stays the input's.
TEST(EpochSlice, RenumberedOutputsCarryTheEpochBoundary) {
  struct Case {
    std::string parameters;
    int64_t expected;
  };
  for (const Case& c : {Case{"renumberOutputEvents = 1\n", 30}, Case{"renumberOutputEvents = 2\n", 99},
                        Case{"", 99}}) {
    SCOPED_TRACE(c.parameters);
    EpochSlice s(VIRTUALSYNCHRONY, c.parameters);
    char* own = s.op->ownBuffer(4);
    s.op->onProcess = [own](int, void* payload, int, void*, Collector* collector) {
      collector->allocEvent(1, 99, 4);
      collector->emitEvent(2, 99, own, 4);
      collector->emitEvent(3, 99, payload, 8);
      // Left pending: the collector commits it when it goes.
      collector->commit();
      collector->allocEvent(4, 99, 2);
    };
    s.wire(1, {{0, 10}});
    s.deliver(25);
    // Epochs 10 and 20 are closed and empty: one pass discards each.
    for (int i = 0; i < 3; ++i) s.slice->process();
    ASSERT_EQ(4u, s.layer.sent.size());
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(c.expected, s.layer.sentEvent(i)->getTimestamp());
      EXPECT_EQ(25, s.layer.sentEvent(i)->getTimestampUpstream());
    }
    EXPECT_EQ(4, s.layer.sentEvent(3)->getKey());
  }
}

// Generated events re-enter the own slice; they find a channel only with
// "generatorInputChannel", and then hold epochs open like any channel.
TEST(EpochSlice, GeneratedEventsNeedTheGeneratorChannel) {
  for (bool channel : {false, true}) {
    SCOPED_TRACE(channel);
    EpochSlice s(VIRTUALSYNCHRONYDELAY, std::string("timerInterval = 0\ngeneratorInputChannel = ") +
                                            (channel ? "true" : "false") + "\n");
    s.layer.routeTo = s.slice.get();
    s.wire(1, {{0, 10}});
    std::vector<int64_t> stamps = {4, 12};
    size_t next = 0;
    s.op->onGenerate = [&](Collector* collector) {
      int64_t t = stamps[next++];
      std::memcpy(collector->allocEvent(0, t, 8), &t, 8);
      return false;
    };
    s.deliver(3);
    s.deliver(15);
    s.slice->start(corvalinthus::GENERATE);
    s.slice->generate();
    EXPECT_EQ(channel ? 0 : 1, s.slice->getDiscardedEvents());
    // The generator channel at 4 keeps epoch 10 open.
    s.slice->process();
    EXPECT_TRUE(channel ? s.taken().empty() : s.taken() == std::vector<int64_t>{3});
    s.slice->generate();
    s.slice->process();
    s.slice->process();
    std::vector<int64_t> taken = s.taken();
    EXPECT_EQ(channel ? (std::vector<int64_t>{3, 4}) : std::vector<int64_t>{}, taken);
  }
}

// The variants that derive from the epoch types replace processEvent
// through the first slot a layer type adds to the slice-container interface.
TEST(EpochSlice, ProcessEventTakesTheFirstAddedSlot) {
  corvtest::expectSlots({{"processEvent", 52, corvtest::virtualSlot(&EpochContainer::processEvent)}});
}

TEST(EpochSlice, EpochLengthMustBePositive) {
  for (int type : {VIRTUALSYNCHRONY, VIRTUALSYNCHRONYDELAY}) {
    for (const char* length : {"0", "-10", "ten"}) {
      SCOPED_TRACE(length);
      noordertest::RecordingLayer layer;
      auto op = std::make_shared<noordertest::ScriptOperator>();
      auto configuration = slicetest::config(std::string("virtualSynchronyEpochLength = ") + length + "\n");
      try {
        delete SliceContainerFactory::create(type, &layer, 0, 1, op, configuration.get());
        ADD_FAILURE() << "created with epoch length " << length;
      } catch (core::lang::Exception* e) {
        delete e;
      }
      EXPECT_EQ(0, op->liveStates.load());
    }
  }
}

// Two upstream slices deliver from their own threads while pool threads
// process: every epoch's events are processed before any event of a later
// epoch, each accepted event once, and every buffer is released.
TEST(EpochSlice, EpochOrderUnderConcurrentDelivery) {
  const int64_t kLast = 2000;
  for (int type : {VIRTUALSYNCHRONY, VIRTUALSYNCHRONYDELAY}) {
    SCOPED_TRACE(type);
    slicetest::PoolScheduler scheduler(3);
    {
      EpochSlice s(type, "processingBatchSize = 3\nvirtualSynchronyEpochLength = 7\n", &scheduler);
      s.wire(2, {{0, 10}, {1, 11}});
      // With one processing task the operator never runs twice at once.
      std::atomic<int> inside{0};
      std::atomic<int> most{0};
      auto record = s.op->onProcess;
      s.op->onProcess = [&](int key, void* payload, int size, void* state, Collector* collector) {
        int now = ++inside;
        if (now > most) most = now;
        record(key, payload, size, state, collector);
        --inside;
      };
      auto feed = [&s, kLast](int slice, int uid, int64_t step) {
        for (int64_t t = 1; t <= kLast; t += step) s.deliver(t, slice, uid);
        s.deliver(kLast + 100, slice, uid);
      };
      std::thread a(feed, 0, 10, 1);
      std::thread b(feed, 1, 11, 3);
      a.join();
      b.join();
      ASSERT_TRUE(scheduler.waitIdle());
      // Nothing processable waits for a later event: the passes went on by
      // themselves after every discard.
      EXPECT_EQ(type == VIRTUALSYNCHRONY ? 0 : 2, s.slice->getQueueItemCount());
      EXPECT_EQ(1, most.load());
      std::vector<int64_t> taken = s.taken();
      // The two closing events stay in their open epoch under the delay.
      size_t expected = kLast + (kLast + 2) / 3 + (type == VIRTUALSYNCHRONY ? 2 : 0);
      ASSERT_EQ(expected, taken.size()) << "events lost or doubled";
      int64_t epoch = 0;
      for (int64_t t : taken) {
        int64_t e = (t + 6) / 7;
        ASSERT_LE(epoch, e) << "timestamp " << t << " processed after a later epoch";
        epoch = e;
      }
    }
  }
}

}  // namespace
