// The layer base wired in one process: upstream layers send keyed events
// through their routing tables and batches to downstream layers on two
// pretend nodes, whose recording slices show where every event went.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ControlMessage.pb.h"
#include "core/lang/Exception.h"
#include "core/lang/ReadWriteLock.h"
#include "core/lang/RuntimeException.h"
#include "corvalinthus/DataPacketSender.h"
#include "corvalinthus/OperatorConfigSource.h"
#include "corvalinthus/ProcessingScheduler.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/LayerBase.h"
#include "corvalinthus/layers/SliceContainerFactory.h"
#include "corvalinthus/utils/BufferGC.h"
#include "corvalinthus/utils/BufferList.h"
#include "SliceTestSupport.h"
#include "support/CapturedLog.h"

namespace {

using corvalinthus::layers::Event;
using corvalinthus::layers::EventMetadata;
using corvalinthus::layers::LayerBase;
using corvalinthus::layers::SliceContainerFactory;
using corvalinthus::utils::BufferGC;
using corvalinthus::Operator;

const int kUpstream = 1;
const int kDownstream = 2;
const int kSlices = 4;          // downstream slices: key k goes to slice k / 250
const int kFiller = -1;         // tag of the events that only push batches out
const int kRefusedControl = 66;  // control messages naming it throw in the slice

// Operator records from text, per operator id.
class ConfigTable : public corvalinthus::OperatorConfigSource {
 public:
  std::map<int, std::string> records;
  corvalinthus::interface::OperatorConfigImpl* getOperatorConfigImpl(int operatorId) override {
    return slicetest::config(records[operatorId]).release();
  }
  void updateOperatorZookeeper(const std::string&, core::util::Config*, int) override {}
};

// Accepts every request within its two ready lists and runs nothing;
// remembers the uids of the slices it was asked to run.
class CountingScheduler : public corvalinthus::ProcessingScheduler {
 public:
  bool submitProcessingTask(corvalinthus::OperatorSliceContainer* slice, int priority) override {
    {
      std::lock_guard<std::mutex> guard(lock);
      woken.insert(slice->getSliceUId());
    }
    return priority >= 0 && priority < 2;
  }
  std::set<int> takeWoken() {
    std::lock_guard<std::mutex> guard(lock);
    std::set<int> taken;
    taken.swap(woken);
    return taken;
  }
  void removeProcessingTask(corvalinthus::OperatorSliceContainer*) override {}
  bool submitGeneratorTask(corvalinthus::OperatorSliceContainer*, int interval) override { return interval >= 0; }
  int getPriorities() override { return 2; }

 private:
  std::mutex lock;
  std::set<int> woken;
};

// What every recording slice saw: (slice uid, tag) pairs in arrival order.
struct Deliveries {
  std::mutex lock;
  std::vector<std::pair<int, int>> seen;
  std::vector<corvalinthus::layers::base::OperatorSliceContainer*> created;  // not owned
  std::vector<std::pair<int, int>> upstreamOperators;
  void add(int sliceUId, int tag) {
    std::lock_guard<std::mutex> guard(lock);
    seen.emplace_back(sliceUId, tag);
  }
};

// A slice that records the tag (the payload's first int) of every event
// delivered to it, and takes layer control messages. It keeps no event.
class RecordingSlice : public corvalinthus::layers::base::OperatorSliceContainer {
 public:
  RecordingSlice(corvalinthus::layers::Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                 corvalinthus::interface::OperatorConfigImpl* config, Deliveries* deliveries)
      : corvalinthus::layers::base::OperatorSliceContainer(layer, sliceId, sliceUId, std::move(op), config),
        deliveries(deliveries) {
    setOperations(operations());
  }

  void process(BufferGC* bufferGC) override {
    Event* event = bufferGC->castAs<Event>();
    int tag = 0;
    if (event->getPayloadSize() >= 4) std::memcpy(&tag, event->getPayload(), 4);
    if (tag != kFiller) deliveries->add(getSliceUId(), tag);
  }
  // A message naming uid kRefusedControl is refused with an exception.
  void sliceControlMessage(LayerSliceControlMessage* message) {
    if (message->sliceuid() == kRefusedControl) throw new core::lang::RuntimeException("refused");
    deliveries->add(getSliceUId(), -100 - message->sliceuid());
  }
  // Upstream operators as the layer announces them: (operator, slices),
  // slices 0 on unregistration.
  void registerUpstreamOperator(int operatorId, int slicesCount, int bucketCount) override {
    corvalinthus::layers::base::OperatorSliceContainer::registerUpstreamOperator(operatorId, slicesCount, bucketCount);
    std::lock_guard<std::mutex> guard(deliveries->lock);
    deliveries->upstreamOperators.emplace_back(operatorId, slicesCount);
  }
  void unregisterUpstreamOperator(int operatorId) override {
    corvalinthus::layers::base::OperatorSliceContainer::unregisterUpstreamOperator(operatorId);
    std::lock_guard<std::mutex> guard(deliveries->lock);
    deliveries->upstreamOperators.emplace_back(operatorId, 0);
  }
  bool process() override { return false; }
  bool generate() override { return false; }
  void sendEvent(BufferGC*) override {}
  void onConnectAdapter(int, int) override {}
  void onDisconnectAdapter(int) override {}
  void onReadDataAdapter(void*, int, int) override {}
  void onReplayAdapter(int64_t) override {}
  void onPruneAdapter(int64_t) override {}
  int getQueueItemCount() override { return 0; }
  int64_t getQueueSize() override { return 0; }
  int64_t getQueueTimestamp() override { return 0; }

 private:
  // The slice takes layer control messages.
  static const corvalinthus::layers::SliceOperations& operations() {
    static const corvalinthus::layers::SliceOperations table = [] {
      corvalinthus::layers::SliceOperations operations;
      operations.sliceControlMessage = [](corvalinthus::layers::SliceOperations::Slice* slice,
                                          LayerSliceControlMessage* message) {
        static_cast<RecordingSlice*>(slice)->sliceControlMessage(message);
      };
      return operations;
    }();
    return table;
  }

  Deliveries* deliveries;
};

// Registers the recording slice for one layer type while it lives.
class RecordingType {
 public:
  RecordingType(int layerType, Deliveries* deliveries) : layerType(layerType) {
    previous = SliceContainerFactory::registerCreator(
        layerType, [deliveries](corvalinthus::layers::Layer* layer, int sliceId, int sliceUId,
                                std::shared_ptr<Operator> op, corvalinthus::interface::OperatorConfigImpl* config) {
          RecordingSlice* slice = new RecordingSlice(layer, sliceId, sliceUId, std::move(op), config, deliveries);
          deliveries->created.push_back(slice);
          return slice;
        });
  }
  ~RecordingType() { SliceContainerFactory::registerCreator(layerType, previous); }

 private:
  int layerType;
  SliceContainerFactory::Creator previous;
};

// Hands each data packet to the destination node's layer: either the list
// itself (local delivery) or, as a peer receives it, the records copied
// into one frame buffer.
class PacketRouter : public corvalinthus::DataPacketSender {
 public:
  bool serialize = false;
  std::map<int, LayerBase*> layersByNode;  // downstream layers
  std::mutex lock;
  std::multiset<int> packetSliceIds;  // destination slice id of each packet

  void dataPacketRPC(int nodeId, int operatorId, int sliceId, std::list<BufferGC*>* buffersGC,
                     int totalSize) override {
    {
      std::lock_guard<std::mutex> guard(lock);
      packetSliceIds.insert(sliceId);
    }
    ASSERT_EQ(operatorId, kDownstream);
    LayerBase* layer = layersByNode.at(nodeId);
    if (!serialize) {
      layer->processEventBatch(buffersGC, sliceId);
      return;
    }
    char* frame = new char[totalSize];
    int at = 0;
    for (BufferGC* view : *buffersGC) {
      std::memcpy(frame + at, view->getData(), view->getSize());
      at += view->getSize();
    }
    ASSERT_EQ(at, totalSize);
    layer->processEventBatch(frame, totalSize, frame, sliceId);
  }
};

// A new event handle with one reference: key, tag, payload of `size` bytes.
BufferGC* newEvent(int key, int tag, int size = 16) {
  Event* event = new Event(size);
  event->setKey(key);
  event->getMetadata()->setPayloadSize(size);
  std::memset(event->getPayload(), 0, size);
  std::memcpy(event->getPayload(), &tag, 4);
  BufferGC* handle = Event::newHandle(event);
  handle->incReferenceCounter();
  return handle;
}

void release(BufferGC* handle) {
  if (handle->decReferenceCounterAndTryToGarbageCollect()) delete handle;
}

std::shared_ptr<Operator> newOperator() { return std::make_shared<slicetest::CounterOperator>(); }

// Upstream operator 1: one slice (uid 11) on node 1. Downstream operator 2:
// four slices, 0 and 1 (uids 20, 21) on node 1 and 2 and 3 (uids 22, 23)
// on node 2.
class Wiring {
 public:
  Wiring(const std::string& upstreamParameters, bool serialize) : recording(corvalinthus::layers::NOORDER, &deliveries) {
    configs.records[kUpstream] = "slices = 1\n" + upstreamParameters;
    configs.records[kDownstream] = "slices = 4\nroutingKeyRangeSize = 1000\n";
    router.serialize = serialize;
    upstream.reset(new LayerBase(&configs, &scheduler, &router, nullptr, 1, kUpstream));
    upstream->deploySlice(0, 11, newOperator());
    for (int node = 1; node <= 2; ++node) {
      downstream[node].reset(new LayerBase(&configs, &scheduler, nullptr, nullptr, node, kDownstream));
      router.layersByNode[node] = downstream[node].get();
    }
    for (int slice = 0; slice < kSlices; ++slice) {
      int node = slice < 2 ? 1 : 2;
      downstream[node]->deploySlice(slice, 20 + slice, newOperator());
      downstream[node]->registerUpstreamSlice(1, kUpstream, 0, 11, 20 + slice);
      upstream->registerDownstreamSlice(node, kDownstream, slice, 20 + slice, 11);
    }
  }

  // One filler per downstream slice id, large enough to push any batch out.
  void flush() {
    for (int slice = 0; slice < kSlices; ++slice) {
      BufferGC* filler = newEvent(slice * 250, kFiller, 70 * 1024);
      upstream->disseminateEvent(filler);
      release(filler);
    }
  }

  Deliveries deliveries;
  RecordingType recording;
  ConfigTable configs;
  CountingScheduler scheduler;
  PacketRouter router;
  std::unique_ptr<LayerBase> upstream;
  std::map<int, std::unique_ptr<LayerBase>> downstream;
};

struct DeliveryCase {
  const char* name;
  const char* parameters;  // of the upstream operator
  bool serialize;          // through a received frame rather than the list
  int packetSliceId;       // -1: node-level packets; otherwise any slice id
};

class LayerBaseDelivery : public ::testing::TestWithParam<DeliveryCase> {};

// Four threads send keys 0..999 and the "every slice" key -1; each event
// must reach exactly the slice its key range names (every slice for -1),
// once.
TEST_P(LayerBaseDelivery, KeyedEventsReachExactlyTheirSlicesOnce) {
  const DeliveryCase& c = GetParam();
  Wiring wiring(c.parameters, c.serialize);
  const int kThreads = 4;
  const int kPerThread = 1250;  // keys cycle over 0..999 and -1
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&wiring, t] {
      for (int i = 0; i < kPerThread; ++i) {
        int tag = t * kPerThread + i;
        int key = (tag % 1001) == 1000 ? -1 : tag % 1001;
        BufferGC* event = newEvent(key, tag);
        wiring.upstream->disseminateEvent(event);
        release(event);
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  wiring.flush();

  std::map<int, std::multiset<int>> bySlice;
  for (auto& seen : wiring.deliveries.seen) bySlice[seen.first].insert(seen.second);
  for (int tag = 0; tag < kThreads * kPerThread; ++tag) {
    int key = (tag % 1001) == 1000 ? -1 : tag % 1001;
    for (int slice = 0; slice < kSlices; ++slice) {
      size_t expected = (key == -1 || key / 250 == slice) ? 1 : 0;
      ASSERT_EQ(bySlice[20 + slice].count(tag), expected) << "tag " << tag << " key " << key << " slice " << slice;
    }
  }
  // Node-level packets carry -1 and are routed again by key; slice-level
  // ones name their slice.
  std::lock_guard<std::mutex> guard(wiring.router.lock);
  for (int sliceId : wiring.router.packetSliceIds) {
    if (c.packetSliceId == -1) {
      EXPECT_EQ(sliceId, -1);
    } else {
      EXPECT_GE(sliceId, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LayerBaseDelivery,
    ::testing::Values(
        DeliveryCase{"NodeLevelEach", "sendingBatchSize = 1\n", false, -1},
        DeliveryCase{"NodeLevel64KiB", "sendingBatchSize = 65536\n", false, -1},
        DeliveryCase{"SliceLevelEach", "networkBatchingMode = sliceLevel\nsendingBatchSize = 1\n", false, 0},
        DeliveryCase{"SliceLevel64KiB", "networkBatchingMode = sliceLevel\nsendingBatchSize = 65536\n", false, 0},
        DeliveryCase{"NodeLevel64KiBFrames", "sendingBatchSize = 65536\n", true, -1},
        DeliveryCase{"SliceLevelEachFrames", "networkBatchingMode = sliceLevel\nsendingBatchSize = 1\n", true, 0},
        DeliveryCase{"DelegatedNodeLevel", "bufferBatchType = 1\nsendingBatchSize = 4096\n", false, -1},
        DeliveryCase{"DelegatedSliceLevelFrames",
                     "bufferBatchType = 1\nnetworkBatchingMode = sliceLevel\nsendingBatchSize = 4096\n", true, 0}),
    [](const ::testing::TestParamInfo<DeliveryCase>& info) { return std::string(info.param.name); });

// After the downstream slices of node 2 are unwired, nothing more goes
// there and their batches are gone; node 1's slices still get theirs.
TEST(LayerBaseWiring, UnwiredSlicesGetNothingAndTheirBatchesGo) {
  for (const char* parameters : {"sendingBatchSize = 1\n", "networkBatchingMode = sliceLevel\nsendingBatchSize = 1\n"}) {
    Wiring wiring(parameters, false);
    // The two node-2 slices share one node-level batch: removing the first
    // keeps it for the second.
    wiring.upstream->unregisterDownstreamSlice(2, kDownstream, 2, 22, 11);
    BufferGC* toSlice3 = newEvent(800, 1);
    wiring.upstream->disseminateEvent(toSlice3);
    release(toSlice3);
    wiring.upstream->unregisterDownstreamSlice(2, kDownstream, 3, 23, 11);
    for (int key : {100, 300, 600, 900, -1}) {
      BufferGC* event = newEvent(key, 2);
      wiring.upstream->disseminateEvent(event);
      release(event);
    }
    std::map<int, std::multiset<int>> bySlice;
    for (auto& seen : wiring.deliveries.seen) bySlice[seen.first].insert(seen.second);
    EXPECT_EQ(bySlice[20], (std::multiset<int>{2, 2})) << parameters;
    EXPECT_EQ(bySlice[21], (std::multiset<int>{2, 2})) << parameters;
    EXPECT_EQ(bySlice[22], (std::multiset<int>{})) << parameters;
    EXPECT_EQ(bySlice[23], (std::multiset<int>{1})) << parameters;
  }
}

// Losing node 2 drops its batches; node 1 keeps receiving.
TEST(LayerBaseWiring, LostNodeDropsItsBatches) {
  Wiring wiring("sendingBatchSize = 1\n", false);
  wiring.upstream->unregisterDownstreamSlices(2);
  BufferGC* event = newEvent(-1, 5);
  wiring.upstream->disseminateEvent(event);
  release(event);
  std::multiset<int> slices;
  for (auto& seen : wiring.deliveries.seen) slices.insert(seen.first);
  EXPECT_EQ(slices, (std::multiset<int>{20, 21}));
}

// One record of a hand-built payload.
void appendRecord(std::vector<char>* bytes, int key, int tag, int payloadSize, int declaredSize) {
  std::vector<char> header(EventMetadata::headerSize(), 0);
  EventMetadata* metadata = EventMetadata::at(header.data());
  metadata->setKey(key);
  metadata->setPayloadSize(declaredSize);
  bytes->insert(bytes->end(), header.begin(), header.end());
  std::vector<char> payload(payloadSize, 0);
  if (payloadSize >= 4) std::memcpy(payload.data(), &tag, 4);
  bytes->insert(bytes->end(), payload.begin(), payload.end());
}

// Received payloads: the walk checks every length against the bytes
// present, delivers the records before a bad one and nothing from it on,
// and frees the frame (ASan sees a leak or a stray read otherwise).
TEST(LayerBaseReceive, PacketsAreWalkedBoundsChecked) {
  struct Case {
    const char* name;
    int sliceId;
    std::function<void(std::vector<char>*)> build;
    std::multiset<std::pair<int, int>> expected;  // (slice uid, tag)
  };
  const Case cases[] = {
      {"two good records, routed by key", -1,
       [](std::vector<char>* b) {
         appendRecord(b, 100, 1, 8, 8);
         appendRecord(b, 900, 2, 4, 4);
       },
       {{20, 1}, {23, 2}}},
      {"addressed to slice 2 whatever the key", 2,
       [](std::vector<char>* b) {
         appendRecord(b, 100, 1, 8, 8);
         appendRecord(b, 900, 2, 4, 4);
       },
       {{22, 1}, {22, 2}}},
      {"second record claims more than is there", -1,
       [](std::vector<char>* b) {
         appendRecord(b, 100, 1, 8, 8);
         appendRecord(b, 100, 2, 8, 4000);
         appendRecord(b, 100, 3, 8, 8);
       },
       {{20, 1}}},
      {"negative payloadSize", -1,
       [](std::vector<char>* b) {
         appendRecord(b, 100, 1, 8, 8);
         appendRecord(b, 100, 2, 8, -8);
       },
       {{20, 1}}},
      {"cut inside the second header", -1,
       [](std::vector<char>* b) {
         appendRecord(b, 300, 1, 8, 8);
         appendRecord(b, 300, 2, 8, 8);
         b->resize(b->size() - 8 - 20);
       },
       {{21, 1}}},
      {"first record bad", -1, [](std::vector<char>* b) { appendRecord(b, 100, 1, 8, 9); }, {}},
      {"empty", -1, [](std::vector<char>*) {}, {}},
      {"slice id beyond the operator's", 7, [](std::vector<char>* b) { appendRecord(b, 100, 1, 8, 8); }, {}},
  };
  for (const Case& c : cases) {
    Wiring wiring("", false);
    std::vector<char> bytes;
    c.build(&bytes);
    // The frame carries a few bytes in front of the payload, like a header
    // message.
    const int lead = 12;
    char* frame = new char[lead + bytes.size()];
    if (!bytes.empty()) std::memcpy(frame + lead, bytes.data(), bytes.size());
    LayerBase* receiver = c.sliceId == 2 ? wiring.downstream[2].get() : nullptr;
    if (receiver == nullptr) receiver = wiring.downstream[1].get();
    if (c.sliceId == -1) {
      // Node-level: each node's layer sees only its own slices; send the
      // same bytes to both.
      char* frame2 = new char[lead + bytes.size()];
      std::memcpy(frame2, frame, lead + bytes.size());
      wiring.downstream[1]->processEventBatch(frame + lead, static_cast<int>(bytes.size()), frame, -1);
      wiring.downstream[2]->processEventBatch(frame2 + lead, static_cast<int>(bytes.size()), frame2, -1);
    } else {
      receiver->processEventBatch(frame + lead, static_cast<int>(bytes.size()), frame, c.sliceId);
    }
    std::multiset<std::pair<int, int>> seen(wiring.deliveries.seen.begin(), wiring.deliveries.seen.end());
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

// Deploy checks the priority against the node's ready lists (a refused
// request would stay counted in flight); run-time values that are out of
// range or not numbers change nothing.
// A received batch wakes the local slices it delivered to and no other
// (node 1 holds uids 20 and 21: keys 0-249 and 250-499).
TEST(LayerBaseReceive, BatchWakesOnlyTheSlicesItDeliveredTo) {
  struct Case {
    const char* name;
    std::vector<int> keys;
    int sliceId;  // -1: routed by key
    std::set<int> woken;
    size_t delivered;  // events the local slices saw
  };
  const Case cases[] = {
      {"keys of one slice", {3, 7, 100}, -1, {20}, 3},
      {"keys of both", {3, 300, 5}, -1, {20, 21}, 3},
      {"key for every slice", {-1}, -1, {20, 21}, 2},
      {"addressed to a slice", {3, 300}, 1, {21}, 2},
      {"key of a slice on another node", {600}, -1, {}, 0},
  };
  for (bool serialize : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (serialize ? ", frame" : ", list"));
      Wiring wiring("", serialize);
      wiring.scheduler.takeWoken();
      corvalinthus::utils::BufferList batch;
      for (int key : c.keys) {
        BufferGC* event = newEvent(key, 1000 + key);
        batch.addEvent(event);
        release(event);
      }
      wiring.router.dataPacketRPC(1, kDownstream, c.sliceId, batch.getBuffers(), batch.getSize());
      EXPECT_EQ(wiring.scheduler.takeWoken(), c.woken);
      EXPECT_EQ(wiring.deliveries.seen.size(), c.delivered);
    }
  }
}

TEST(LayerBaseParameters, PriorityIsCheckedAtDeployAndAtRunTime) {
  Deliveries deliveries;
  RecordingType recording(corvalinthus::layers::NOORDER, &deliveries);
  ConfigTable configs;
  CountingScheduler scheduler;
  configs.records[kUpstream] = "slices = 2\nprocessingPriority = 2\n";
  {
    LayerBase layer(&configs, &scheduler, nullptr, nullptr, 1, kUpstream);
    try {
      layer.deploySlice(0, 11, newOperator());
      FAIL() << "deploy with priority 2 of 2 lists succeeded";
    } catch (core::lang::Exception* e) {
      EXPECT_NE(e->getMessage().find("processingPriority"), std::string::npos) << e->getMessage();
      delete e;
    }
    EXPECT_FALSE(layer.hasSlices());
  }
  configs.records[kUpstream] = "slices = 2\nprocessingPriority = 1\n";
  LayerBase layer(&configs, &scheduler, nullptr, nullptr, 1, kUpstream);
  layer.deploySlice(1, 12, newOperator());
  ASSERT_TRUE(layer.hasSlices());
  struct Step {
    const char* key;
    const char* value;
    int priorityAfter;
  };
  const Step steps[] = {{"processingPriority", "0", 0}, {"processingPriority", "2", 0},
                        {"processingPriority", "-1", 0}, {"processingPriority", "1x", 0},
                        {"processingPriority", "", 0},   {"processingPriority", "99999999999", 0},
                        {"processingPriority", "1", 1},  {"unknownKey", "0", 1}};
  ASSERT_EQ(deliveries.created.size(), 1u);
  EXPECT_EQ(deliveries.created[0]->getPriority(), 1);
  for (const Step& step : steps) {
    std::string key = step.key, value = step.value;
    layer.updateSliceParameter(12, &key[0], &value[0]);
    EXPECT_EQ(deliveries.created[0]->getPriority(), step.priorityAfter) << step.key << "=" << step.value;
  }
}

// A virtual-synchrony control message for a slice that is not deployed yet
// waits off the caller's thread: the caller (holding the read side, as a
// node's I/O thread does) returns at once, the deploy that takes the write
// side goes ahead, and the message reaches the new slice.
TEST(LayerBaseControl, WaitingControlMessageLeavesTheSliceLockFree) {
  Deliveries deliveries;
  RecordingType recording(corvalinthus::layers::VIRTUALSYNCHRONYDELAYAGREE, &deliveries);
  ConfigTable configs;
  CountingScheduler scheduler;
  configs.records[kUpstream] = "slices = 1\n";
  core::lang::ReadWriteLock sliceLock(true);
  LayerBase layer(&configs, &scheduler, nullptr, &sliceLock, 1, kUpstream);
  layer.setLayerType(corvalinthus::layers::VIRTUALSYNCHRONYDELAYAGREE);

  LayerSliceControlMessage message;
  message.set_nodeid(1);
  message.set_operatorid(kUpstream);
  message.set_sliceid(0);
  message.set_sliceuid(11);
  message.set_type(LayerSliceControlMessage::VSControlMessage);
  sliceLock.lockReader();
  layer.layerSliceControl(11, &message);
  sliceLock.unlock();
  message.set_sliceuid(99);  // the layer kept its own copy

  sliceLock.lockWriter();
  layer.deploySlice(0, 11, newOperator());
  sliceLock.unlock();

  bool delivered = false;
  for (int i = 0; i < 100 && !delivered; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> guard(deliveries.lock);
    delivered = !deliveries.seen.empty();
  }
  ASSERT_TRUE(delivered);
  std::lock_guard<std::mutex> guard(deliveries.lock);
  EXPECT_EQ(deliveries.seen, (std::vector<std::pair<int, int>>{{11, -111}}));
}

// Messages for one slice keep their order: two wait for the deploy, and one
// that arrives after it queues behind them instead of being delivered at
// once. A message the slice throws on, on the retry thread, is logged and
// dropped; the others still arrive.
TEST(LayerBaseControl, MessagesForOneSliceArriveInOrderAndAThrowDropsOnlyItsOwn) {
  Deliveries deliveries;
  RecordingType recording(corvalinthus::layers::VIRTUALSYNCHRONYDELAYAGREE, &deliveries);
  ConfigTable configs;
  CountingScheduler scheduler;
  configs.records[kUpstream] = "slices = 1\n";
  core::lang::ReadWriteLock sliceLock(true);
  corvtest::CapturedLog log("corvalinthus.layers.LayerBase");
  LayerBase layer(&configs, &scheduler, nullptr, &sliceLock, 1, kUpstream);
  layer.setLayerType(corvalinthus::layers::VIRTUALSYNCHRONYDELAYAGREE);
  auto send = [&](int tag) {
    LayerSliceControlMessage message;
    message.set_nodeid(1);
    message.set_operatorid(kUpstream);
    message.set_sliceid(0);
    message.set_sliceuid(tag);
    message.set_type(LayerSliceControlMessage::VSControlMessage);
    sliceLock.lockReader();
    layer.layerSliceControl(11, &message);
    sliceLock.unlock();
  };
  send(1);
  send(kRefusedControl);
  send(2);
  sliceLock.lockWriter();
  layer.deploySlice(0, 11, newOperator());
  sliceLock.unlock();
  send(3);
  send(4);
  const std::vector<std::pair<int, int>> expected{{11, -101}, {11, -102}, {11, -103}, {11, -104}};
  auto seen = [&deliveries] {
    std::lock_guard<std::mutex> guard(deliveries.lock);
    return deliveries.seen;
  };
  for (int i = 0; i < 200 && seen().size() < expected.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(expected, seen());
  EXPECT_EQ(1, log.count("ERROR corvalinthus.layers.LayerBase - Dropped layerSliceControlMessage for slice w/ "
                         "sliceUId 11: refused"));
}

// Other layer types ignore type-1 messages; a deployed slice gets one at
// once.
TEST(LayerBaseControl, OtherLayerTypesIgnoreAndDeployedSlicesGetItAtOnce) {
  Deliveries deliveries;
  RecordingType vs(corvalinthus::layers::VIRTUALSYNCHRONY, &deliveries);
  RecordingType agree(corvalinthus::layers::VIRTUALSYNCHRONYDELAYAGREEDELEGATE, &deliveries);
  ConfigTable configs;
  CountingScheduler scheduler;
  configs.records[kUpstream] = "slices = 1\n";
  LayerSliceControlMessage message;
  message.set_nodeid(1);
  message.set_operatorid(kUpstream);
  message.set_sliceid(0);
  message.set_sliceuid(11);
  message.set_type(LayerSliceControlMessage::VSControlMessage);
  {
    LayerBase layer(&configs, &scheduler, nullptr, nullptr, 1, kUpstream);
    layer.setLayerType(corvalinthus::layers::VIRTUALSYNCHRONY);
    layer.deploySlice(0, 11, newOperator());
    layer.layerSliceControl(11, &message);
    // A message for a slice that never comes is dropped with the layer.
    layer.layerSliceControl(12, &message);
  }
  LayerBase layer(&configs, &scheduler, nullptr, nullptr, 1, kUpstream);
  layer.setLayerType(corvalinthus::layers::VIRTUALSYNCHRONYDELAYAGREEDELEGATE);
  layer.deploySlice(0, 11, newOperator());
  layer.layerSliceControl(11, &message);
  EXPECT_EQ(deliveries.seen, (std::vector<std::pair<int, int>>{{11, -111}}));
}

// Unknown and unavailable layer types fail the deploy and register nothing.
TEST(LayerBaseDeploy, UnknownLayerTypeFailsWithItsText) {
  ConfigTable configs;
  CountingScheduler scheduler;
  configs.records[kUpstream] = "slices = 1\n";
  LayerBase layer(&configs, &scheduler, nullptr, nullptr, 1, kUpstream);
  layer.setLayerType(static_cast<corvalinthus::layers::LayerType>(14));
  try {
    layer.deploySlice(0, 11, newOperator());
    FAIL() << "deploy of layer type 14 succeeded";
  } catch (core::lang::Exception* e) {
    EXPECT_EQ(e->getMessage(), "Unknown layerType!");
    delete e;
  }
  EXPECT_FALSE(layer.hasSlices());
}

}  // namespace

namespace {

// The layer is deleted under the write side of the slice lock (the last
// slice's removal) while a waiting message's retry is due and wants the
// read side: the deletion must not wait for it.
TEST(LayerBaseControl, LayerDeletedUnderTheWriteSideWhileARetryIsDue) {
  Deliveries deliveries;
  RecordingType recording(corvalinthus::layers::VIRTUALSYNCHRONYDELAYAGREE, &deliveries);
  ConfigTable configs;
  CountingScheduler scheduler;
  configs.records[kUpstream] = "slices = 1\n";
  core::lang::ReadWriteLock sliceLock(true);
  std::unique_ptr<LayerBase> layer(new LayerBase(&configs, &scheduler, nullptr, &sliceLock, 1, kUpstream));
  layer->setLayerType(corvalinthus::layers::VIRTUALSYNCHRONYDELAYAGREE);
  LayerSliceControlMessage message;
  message.set_nodeid(1);
  message.set_operatorid(kUpstream);
  message.set_sliceid(0);
  message.set_sliceuid(11);
  message.set_type(LayerSliceControlMessage::VSControlMessage);
  layer->layerSliceControl(11, &message);
  sliceLock.lockWriter();
  // Past the retry's due time, so that it waits for the lock.
  std::this_thread::sleep_for(std::chrono::microseconds(LayerBase::kSliceControlRetryMicros + 200000));
  layer.reset();
  sliceLock.unlock();
  EXPECT_TRUE(deliveries.seen.empty());
}

}  // namespace

namespace {

// An upstream operator stays registered while any of its slices is wired to
// a local slice, on any node; the last one's removal unregisters it.
TEST(LayerBaseWiring, UpstreamOperatorGoesWithItsLastSlice) {
  Deliveries deliveries;
  RecordingType recording(corvalinthus::layers::NOORDER, &deliveries);
  ConfigTable configs;
  CountingScheduler scheduler;
  configs.records[kUpstream] = "slices = 2\n";
  configs.records[kDownstream] = "slices = 1\n";
  LayerBase layer(&configs, &scheduler, nullptr, nullptr, 1, kDownstream);
  layer.deploySlice(0, 20, newOperator());
  layer.registerUpstreamSlice(1, kUpstream, 0, 10, 20);
  layer.registerUpstreamSlice(2, kUpstream, 1, 11, 20);
  deliveries.upstreamOperators.clear();
  layer.unregisterUpstreamSlice(1, kUpstream, 0, 10, 20);
  EXPECT_TRUE(deliveries.upstreamOperators.empty());
  // Unknown paths change nothing.
  layer.unregisterUpstreamSlice(3, kUpstream, 0, 10, 20);
  layer.unregisterUpstreamSlice(2, kUpstream, 1, 12, 20);
  EXPECT_TRUE(deliveries.upstreamOperators.empty());
  layer.unregisterUpstreamSlice(2, kUpstream, 1, 11, 20);
  EXPECT_EQ(deliveries.upstreamOperators, (std::vector<std::pair<int, int>>{{kUpstream, 0}}));
}

}  // namespace

namespace {

// "sendingBatchSize" at run time reaches every existing batch; a value that
// is not a number leaves them as they are.
TEST(LayerBaseParameters, SendingBatchSizeReachesExistingBatches) {
  for (const char* parameters : {"sendingBatchSize = 65536\n", "networkBatchingMode = sliceLevel\nsendingBatchSize = 65536\n"}) {
    Wiring wiring(parameters, false);
    auto send = [&wiring](int key, int tag) {
      BufferGC* event = newEvent(key, tag);
      wiring.upstream->disseminateEvent(event);
      release(event);
    };
    send(100, 1);
    send(900, 2);
    std::string key = "sendingBatchSize", bad = "64k", one = "1";
    wiring.upstream->updateSliceParameter(11, &key[0], &bad[0]);
    send(100, 3);
    EXPECT_TRUE(wiring.deliveries.seen.empty()) << parameters;
    wiring.upstream->updateSliceParameter(11, &key[0], &one[0]);
    send(100, 4);
    send(900, 5);
    std::multiset<std::pair<int, int>> seen(wiring.deliveries.seen.begin(), wiring.deliveries.seen.end());
    EXPECT_EQ(seen, (std::multiset<std::pair<int, int>>{{20, 1}, {20, 3}, {20, 4}, {23, 2}, {23, 5}})) << parameters;
  }
}

// One slice probe per local slice, in deployment order, with the layer's
// operator and the slice's identity.
TEST(LayerBaseMetrics, OneProbePerSliceInDeploymentOrder) {
  Wiring wiring("", false);
  PerformanceProbeMessage probe;
  probe.set_timestamp(1);
  probe.set_nodeid(1);
  wiring.downstream[2]->collectPerformanceMetrics(&probe);
  ASSERT_EQ(probe.sliceprobemessage_size(), 2);
  for (int i = 0; i < 2; ++i) {
    const SliceProbeMessage& slice = probe.sliceprobemessage(i);
    EXPECT_EQ(slice.operatorid(), kDownstream);
    EXPECT_EQ(slice.sliceid(), 2 + i);
    EXPECT_EQ(slice.sliceuid(), 22 + i);
    EXPECT_TRUE(slice.custompayload().empty());
    EXPECT_TRUE(slice.IsInitialized());
  }
}

}  // namespace
