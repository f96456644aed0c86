// The deterministic merge with output finalizer: outputs leave in the order
// of their inputs' total order numbers, waiting outputs in sequence order,
// every processed event (also one without outputs) advances the finalizer
// through its end marker, late outputs are dropped, and with several
// processing tasks on real pool threads the outputs still leave in merge
// order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DeterministicTestSupport.h"
#include "corvalinthus/layers/deterministicfin/Collector.h"
#include "corvalinthus/layers/deterministicfin/ContainerFinalizer.h"
#include "corvalinthus/layers/deterministicfin/OperatorSliceContainer.h"

namespace {

using corvalinthus::Collector;
using corvalinthus::StateAccess;
using corvalinthus::layers::Event;
using corvalinthus::layers::deterministicfin::ContainerFinalizer;
using corvalinthus::utils::BufferGC;
using deterministictest::MergeSlice;
using deterministictest::tagOf;
using FinContainer = corvalinthus::layers::deterministicfin::OperatorSliceContainer;
using Slice = MergeSlice<FinContainer>;

void writeTag(void* payload, int64_t tag) { std::memcpy(payload, &tag, 8); }

std::vector<int64_t> sentTags(Slice& s) {
  std::vector<int64_t> tags;
  for (size_t i = 0; i < s.layer.sent.size(); ++i) tags.push_back(tagOf(s.layer.sentEvent(i)->getPayload()));
  return tags;
}

TEST(DeterministicFinalizer, OneTaskReleasesOutputsAsTheyComeAndEndMarkersAdvance) {
  Slice s("");
  s.wire(5, 1, 1);
  s.op->onProcess = [](int, void* payload, int, void*, Collector* collector) {
    int64_t tag = tagOf(payload);
    if (tag == 20) return;  // no output at all
    // Allocated first, sent at complete(); the emitted ones leave at once.
    writeTag(collector->allocEvent(0, 1, 8), tag * 10 + 3);
    for (int64_t i : {1, 2}) {
      void* block = new char[8];
      writeTag(block, tag * 10 + i);
      collector->emitEvent(0, 1, block, 8);
    }
  };
  s.startAll();
  for (int64_t ts : {10, 20, 30}) s.deliver(5, 0, ts);
  s.slice->flushQueue();
  EXPECT_EQ((std::vector<int64_t>{101, 102, 103, 301, 302, 303}), sentTags(s));
  EXPECT_EQ(3, s.slice->getFinalizerTotalOrderNo());
  EXPECT_EQ(0, s.slice->getFinalizerSize());
  EXPECT_EQ(6, s.slice->getEventCountOut());
}

// Entries handed in as two processing tasks would: the outputs of 1 arrive
// before 0 has ended.
TEST(DeterministicFinalizer, LaterOutputsWaitForEarlierEndMarkers) {
  Slice s("");
  std::atomic<int> liveOutputs{0};
  BufferGC* input = Event::newHandle(new Event(8));
  input->incReferenceCounter();
  auto hand = [&](int64_t totalOrderNo, int64_t sequenceNo, int64_t tag) {
    if (tag < 0) {
      s.slice->sendEvent(new ContainerFinalizer(totalOrderNo, sequenceNo, input, s.slice->getEndMarker()));
      return;
    }
    Event* event = new noordertest::CountedEvent(8, &liveOutputs);
    event->setPayloadSize(8);
    writeTag(event->getPayload(), tag);
    BufferGC* handle = Event::newHandle(event);
    handle->incReferenceCounter();  // the collector's, given back after the hand-over
    s.slice->sendEvent(new ContainerFinalizer(totalOrderNo, sequenceNo, input, handle));
    noordertest::release(handle);
  };
  hand(1, 1, 11);
  hand(1, 0, 10);
  hand(1, 2, -1);
  hand(2, 0, 20);
  EXPECT_TRUE(s.layer.sent.empty());
  EXPECT_EQ(4, s.slice->getFinalizerSize());
  // Outputs of the current number leave in arrival order.
  hand(0, 1, 1);
  hand(0, 0, 0);
  EXPECT_EQ((std::vector<int64_t>{1, 0}), sentTags(s));
  hand(0, 2, -1);
  // 1's outputs leave in sequence order, then 2's, whose turn it now is.
  EXPECT_EQ((std::vector<int64_t>{1, 0, 10, 11, 20}), sentTags(s));
  EXPECT_EQ(2, s.slice->getFinalizerTotalOrderNo());
  EXPECT_EQ(0, s.slice->getFinalizerSize());
  // An output of an event that has ended is dropped and released.
  hand(1, 5, 99);
  hand(2, 1, -1);
  EXPECT_EQ((std::vector<int64_t>{1, 0, 10, 11, 20}), sentTags(s));
  EXPECT_EQ(3, s.slice->getFinalizerTotalOrderNo());
  EXPECT_EQ(0, s.slice->getFinalizerSize());
  // Only the outputs the layer keeps are still alive.
  EXPECT_EQ(5, liveOutputs.load());
  noordertest::release(input);
}

// A collector whose event is not yet due: its outputs wait, so they leave
// by the sequence numbers it gave them, across its automatic commits at
// every 101st allocation, with an emitted output in between, and beyond the
// finalizer's first capacity.
TEST(DeterministicFinalizer, WaitingOutputsKeepTheirAllocationAndEmissionOrder) {
  Slice s("");
  BufferGC* input = Event::newHandle(new Event(8));
  input->incReferenceCounter();
  // The collectors keep a reference to the slice's operator share.
  const std::shared_ptr<corvalinthus::Operator> op = s.op;
  std::vector<int64_t> expected;
  {
    corvalinthus::layers::deterministicfin::Collector later(&s.layer, s.slice.get(), op, 1, input,
                                                            s.slice->getEndMarker(), 0);
    for (int64_t tag = 0; tag < 1500; ++tag) {
      if (tag == 120) {
        void* block = new char[8];
        writeTag(block, 1000);
        later.emitEvent(0, 1, block, 8);
        expected.push_back(1000);
      }
      writeTag(later.allocEvent(0, 1, 8), tag);
      expected.push_back(tag);
    }
    later.complete();
  }
  EXPECT_TRUE(s.layer.sent.empty());
  EXPECT_EQ(1502, s.slice->getFinalizerSize());
  {
    corvalinthus::layers::deterministicfin::Collector first(&s.layer, s.slice.get(), op, 0, input,
                                                            s.slice->getEndMarker(), 0);
    first.complete();
  }
  EXPECT_EQ(expected, sentTags(s));
  EXPECT_EQ(2, s.slice->getFinalizerTotalOrderNo());
  noordertest::release(input);
}

// With four processing tasks over four buckets, events of different
// buckets run at the same time; the finalizer still lets their outputs out
// in merge order.
TEST(DeterministicFinalizer, SeveralProcessingTasksStillSendInMergeOrder) {
  const int kEvents = 2000;
  slicetest::PoolScheduler scheduler(4);
  {
    Slice s("stateAccessBuckets = 4\nprocessingTasksProcessor = 4\nprocessingBatchSize = 1\n", &scheduler);
    s.layer.keepSent = false;
    std::mutex orderLock;
    std::vector<int64_t> order;
    s.layer.onDisseminate = [&](Event* event) {
      std::lock_guard<std::mutex> guard(orderLock);
      order.push_back(tagOf(event->getPayload()));
    };
    s.op->onStateAccess = [](int key, void*, int, StateAccess* access) { access->setKey(key % 4); };
    s.op->onProcess = [](int, void* payload, int, void*, Collector* collector) {
      int64_t tag = tagOf(payload);
      // Uneven work, so later events often finish first.
      for (int64_t i = 0; i < (tag % 7) * 50; ++i) std::this_thread::yield();
      writeTag(collector->allocEvent(0, 1, 8), tag * 2);
      writeTag(collector->allocEvent(0, 1, 8), tag * 2 + 1);
    };
    s.wire(5, 1, 1);
    s.startAll();
    for (int64_t ts = 0; ts < kEvents; ++ts) {
      s.deliver(5, 0, ts, ts, 0, -1, static_cast<int>(ts));
      s.slice->triggerProcessing();
    }
    ASSERT_TRUE(scheduler.waitIdle());
    s.slice->flushQueue();
    std::lock_guard<std::mutex> guard(orderLock);
    ASSERT_EQ(static_cast<size_t>(2 * kEvents), order.size());
    size_t firstOutOfOrder = order.size();
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i] != static_cast<int64_t>(i)) {
        firstOutOfOrder = i;
        break;
      }
    }
    EXPECT_EQ(order.size(), firstOutOfOrder);
    EXPECT_EQ(kEvents, s.slice->getFinalizerTotalOrderNo());
  }
}

}  // namespace
