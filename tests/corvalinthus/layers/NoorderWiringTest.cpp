// Two unordered slices wired through the layer base in one process: a
// source slice forwards every event it gets (its payload without a copy)
// to a sink slice of the downstream operator, both processed on real pool
// threads. Every event arrives exactly once, and every buffer is released.
// A packet's events reach their slices in order and counted in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NoorderTestSupport.h"
#include "corvalinthus/DataPacketSender.h"
#include "corvalinthus/OperatorConfigSource.h"
#include "corvalinthus/layers/LayerBase.h"
#include "corvalinthus/layers/SliceContainerFactory.h"

namespace {

using slicetest::ConfigTable;
using slicetest::LocalSender;

using corvalinthus::Collector;
using corvalinthus::Operator;
using corvalinthus::layers::Event;
using corvalinthus::layers::LayerBase;
using corvalinthus::layers::SliceContainerFactory;
using corvalinthus::utils::BufferGC;

const int kNode = 1;
const int kSource = 1;
const int kSink = 2;

TEST(NoorderWiring, ASourceSliceFeedsASinkSliceThroughTheLayerBase) {
  const int kEvents = 5000;
  // NOORDER slices come from the engine's own registration.
  ASSERT_TRUE(SliceContainerFactory::hasCreator(corvalinthus::layers::NOORDER));
  ConfigTable configs;
  configs.records[kSource] = "slices = 1\nsendingBatchSize = 1\nprocessingTasksProcessor = 2\n";
  configs.records[kSink] = "slices = 1\nprocessingBatchSize = 4\n";
  slicetest::PoolScheduler scheduler(4);
  LocalSender sender;
  std::atomic<int> liveInputs{0};
  {
    LayerBase source(&configs, &scheduler, &sender, nullptr, kNode, kSource);
    LayerBase sink(&configs, &scheduler, nullptr, nullptr, kNode, kSink);
    sender.sink = &sink;

    auto forwarder = std::make_shared<noordertest::ScriptOperator>();
    forwarder->onProcess = [](int key, void* payload, int size, void*, Collector* collector) {
      collector->emitEvent(key, 0, payload, size);
    };
    std::mutex seenLock;
    std::vector<int> seen(kEvents, 0);
    std::atomic<int> badHeaders{0};
    auto counter = std::make_shared<noordertest::ScriptOperator>();
    counter->onProcess = [&](int, void* payload, int size, void*, Collector*) {
      int tag;
      std::memcpy(&tag, payload, 4);
      if (size != 16 || tag < 0 || tag >= kEvents) {
        ++badHeaders;
        return;
      }
      std::lock_guard<std::mutex> guard(seenLock);
      ++seen[tag];
    };
    source.deploySlice(0, 11, forwarder);
    sink.deploySlice(0, 21, counter);
    noordertest::wireAndStart(source, 11, sink, 21, kNode);

    for (int tag = 0; tag < kEvents; ++tag) {
      BufferGC* handle = noordertest::newInput(&liveInputs, tag % 100, tag, 16);
      Event* event = handle->castAs<Event>();
      std::memset(event->getPayload(), 0, 16);
      std::memcpy(event->getPayload(), &tag, 4);
      source.processEvent(handle);
      noordertest::release(handle);
      source.triggerProcessing();
    }
    ASSERT_TRUE(scheduler.waitIdle());
    EXPECT_EQ(0, badHeaders.load());
    int missing = 0, repeated = 0;
    for (int count : seen) {
      if (count == 0) ++missing;
      if (count > 1) ++repeated;
    }
    EXPECT_EQ(0, missing);
    EXPECT_EQ(0, repeated);
    source.removeSlice(0, 11);
    sink.removeSlice(0, 21);
  }
  EXPECT_EQ(0, liveInputs.load());
}

// Two sink slices of one operator on this node, 0 and 1 (uids 21, 22),
// keys 0..999 and 1000..1999: their configuration and pool, and the values
// (the first 8 payload bytes) each processed, under its uid.
struct TwoSinks {
  TwoSinks() {
    configs.records[kSource] = "slices = 1\n";
    configs.records[kSink] = "slices = 2\nroutingKeyRangeSize = 1000\n";
  }
  // Deploys both on `sink`, each wired to replicas 11 and 12 of the
  // upstream slice and consuming.
  void deploy(LayerBase* sink) {
    for (int slice : {0, 1}) {
      int uid = 21 + slice;
      auto op = std::make_shared<noordertest::ScriptOperator>();
      op->onProcess = [this, uid](int, void* payload, int, void*, Collector*) {
        int64_t value;
        std::memcpy(&value, payload, 8);
        std::lock_guard<std::mutex> guard(seenLock);
        seen[uid].push_back(value);
      };
      sink->deploySlice(slice, uid, op);
      for (int upstream : {11, 12}) sink->registerUpstreamSlice(kNode, kSource, 0, upstream, uid);
      sink->start(uid, corvalinthus::CONSUME);
    }
  }

  ConfigTable configs;
  slicetest::PoolScheduler scheduler{2};
  std::atomic<int> liveInputs{0};
  std::mutex seenLock;
  std::map<int, std::vector<int64_t>> seen;
};

// Two local duplicate-free slices, 21 and 22, both wired to replicas 11
// and 12 of one upstream slice. Unwiring 11 from 21 leaves 22, still wired
// to it, listening to 11; only once 22 is unwired from 11 too does 12 take
// over.
TEST(NoorderWiring, UnwiringOneLocalSliceLeavesTheOthersReplicas) {
  TwoSinks sinks;
  {
    LayerBase sink(&sinks.configs, &sinks.scheduler, nullptr, nullptr, kNode, kSink);
    sink.setLayerType(corvalinthus::layers::NOORDERNODUPLICATES);
    sinks.deploy(&sink);
    for (int uid : {21, 22}) sink.start(uid, corvalinthus::PROCESS);
    // Key 600 is slice 1's (uid 22); the value names the sending replica
    // and the step.
    auto send = [&](int upstream, int64_t value) {
      BufferGC* handle = Event::newHandle(noordertest::makeEvent(&sinks.liveInputs, 600, value, 8, value, kSource, 0,
                                                                 upstream, 0));
      handle->incReferenceCounter();
      sink.processEvent(handle);
      noordertest::release(handle);
      sink.triggerProcessing();
    };
    send(11, 111);
    send(12, 121);
    sink.unregisterUpstreamSlice(kNode, kSource, 0, 11, 21);
    send(11, 112);
    send(12, 122);
    sink.unregisterUpstreamSlice(kNode, kSource, 0, 11, 22);
    send(11, 113);
    send(12, 123);
    ASSERT_TRUE(sinks.scheduler.waitIdle());
    EXPECT_EQ((std::map<int, std::vector<int64_t>>{{22, {111, 112, 123}}}), sinks.seen);
    sink.removeSlice(0, 21);
    sink.removeSlice(1, 22);
  }
  EXPECT_EQ(0, sinks.liveInputs.load());
}

// A layer base whose local slices a test can look at.
class OpenLayer : public LayerBase {
 public:
  using LayerBase::findSlice;
  using LayerBase::LayerBase;
};

// One packet for two local slices: the layer hands each slice the events of
// the packet that are its own as runs (consecutive events, at most a run's
// length each), which the slice queues in their order and counts in at
// once. The duplicate-free type refuses the second replica's events in a
// run one by one; they count in all the same.
TEST(NoorderWiring, APacketReachesEachSliceInItsOrderAndCountedIn) {
  struct Case {
    const char* name;
    corvalinthus::layers::LayerType layerType;
    std::map<int, std::vector<int64_t>> seen;  // slice uid -> values processed
    std::map<int, int64_t> countedIn;          // slice uid -> events counted in
  };
  // Values 0..39 key 1 and replica 11, 40..42 key 1500 (slice 1), 43..79
  // key 2 with every third from replica 12, 80 key 1501.
  std::vector<int64_t> slice0;
  std::vector<int64_t> slice0FirstReplica;
  for (int64_t v = 0; v < 80; ++v) {
    if (v >= 40 && v < 43) continue;
    slice0.push_back(v);
    if (v < 43 || v % 3 != 0) slice0FirstReplica.push_back(v);
  }
  const Case cases[] = {
      {"unordered", corvalinthus::layers::NOORDER, {{21, slice0}, {22, {40, 41, 42, 80}}}, {{21, 77}, {22, 4}}},
      {"duplicate-free", corvalinthus::layers::NOORDERNODUPLICATES,
       {{21, slice0FirstReplica}, {22, {40, 41, 42, 80}}}, {{21, 77}, {22, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoSinks sinks;
    std::map<int, int64_t> countedIn;
    {
      OpenLayer sink(&sinks.configs, &sinks.scheduler, nullptr, nullptr, kNode, kSink);
      sink.setLayerType(c.layerType);
      sinks.deploy(&sink);
      std::vector<BufferGC*> packet;
      for (int64_t v = 0; v <= 80; ++v) {
        const int key = v < 40 ? 1 : v < 43 ? 1500 : v < 80 ? 2 : 1501;
        const int upstream = v >= 43 && v < 80 && v % 3 == 0 ? 12 : 11;
        packet.push_back(
            Event::newHandle(noordertest::makeEvent(&sinks.liveInputs, key, v, 8, v, kSource, 0, upstream, 0)));
        packet.back()->incReferenceCounter();
      }
      sink.processEventHandles(packet.data(), static_cast<int>(packet.size()), -1);
      for (BufferGC* handle : packet) noordertest::release(handle);
      for (int uid : {21, 22}) {
        countedIn[uid] = sink.findSlice(uid)->getEventCountIn();
        sink.start(uid, corvalinthus::PROCESS);
      }
      ASSERT_TRUE(sinks.scheduler.waitIdle());
      EXPECT_EQ(c.seen, sinks.seen);
      EXPECT_EQ(c.countedIn, countedIn);
      sink.removeSlice(0, 21);
      sink.removeSlice(1, 22);
    }
    EXPECT_EQ(0, sinks.liveInputs.load());
  }
}

}  // namespace
