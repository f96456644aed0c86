// State transfer of the layer base over real unordered slices: checkpoint
// points running queued handlers, the state records they hand out, replica
// synchronisation between two slices of one layer (with and without the
// queue-timestamp exchange, and with both slices running on pool threads),
// how every synchronisation ends (a source behind the destination's queue,
// an unanswered request, a lost state packet, a missing bucket, a state
// that ends before the destination's queue) and the receiving side's
// handling of state payloads, well-formed or not. The layer's outgoing
// seams (state packets, layer control messages, completions) are captured
// by a subclass.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ControlMessage.pb.h"
#include "core/util/StopWatch.h"
#include "NoorderTestSupport.h"
#include "SliceTestSupport.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/OperatorConfigSource.h"
#include "corvalinthus/ProcessingScheduler.h"
#include "corvalinthus/faulttolerance/CheckpointHandler.h"
#include "corvalinthus/faulttolerance/RecoveryHandlerSliceReplica.h"
#include "corvalinthus/layers/LayerBase.h"
#include "corvalinthus/layers/StateTransfer.h"
#include "corvalinthus/layers/StateTimestampSimple.h"
#include "corvalinthus/layers/base/OperatorSliceContainer.h"
#include "corvalinthus/utils/BufferGC.h"

namespace {

using corvalinthus::StateTimestamp;
using corvalinthus::faulttolerance::CheckpointHandler;
using corvalinthus::faulttolerance::RecoveryHandlerSliceReplica;
using corvalinthus::layers::LayerBase;
using corvalinthus::layers::base::OperatorSliceContainer;
using corvalinthus::utils::BufferGC;

const int kNode = 3;
const int kOperator = 7;
const int kUpstreamOperator = 5;
const int64_t kMax = INT64_MAX;

class ConfigTable : public corvalinthus::OperatorConfigSource {
 public:
  std::map<int, std::string> records;
  corvalinthus::interface::OperatorConfigImpl* getOperatorConfigImpl(int operatorId) override {
    return slicetest::config(records[operatorId]).release();
  }
  void updateOperatorZookeeper(const std::string&, core::util::Config*, int) override {}
};

class IdleScheduler : public corvalinthus::ProcessingScheduler {
 public:
  bool submitProcessingTask(corvalinthus::OperatorSliceContainer*, int) override { return true; }
  void removeProcessingTask(corvalinthus::OperatorSliceContainer*) override {}
  bool submitGeneratorTask(corvalinthus::OperatorSliceContainer*, int) override { return true; }
  int getPriorities() override { return 1; }
};

// One state packet as the layer sent it.
struct Packet {
  int nodeId, operatorId, sliceId, sliceUId, bucketIndex, totalSize, token;
  std::string bytes;  // the records, concatenated
};

std::string concat(std::list<BufferGC*>* views) {
  std::string bytes;
  for (BufferGC* view : *views) bytes.append(static_cast<char*>(view->getData()), view->getSize());
  return bytes;
}

// A new[] copy of `bytes`, as a received frame buffer.
char* frameOf(const std::string& bytes) {
  char* frame = new char[bytes.size() + 1];
  std::memcpy(frame, bytes.data(), bytes.size());
  return frame;
}

// The layer base with its node-facing seams captured. With `deliverLocally`
// every state packet goes straight into this layer's raw updateState, as a
// packet to the own node's slice would arrive.
class CapturingLayer : public LayerBase {
 public:
  CapturingLayer(ConfigTable* configs, corvalinthus::ProcessingScheduler* scheduler)
      : LayerBase(configs, scheduler, nullptr, nullptr, kNode, kOperator) {}

  bool disseminateState(int nodeId, int operatorId, int sliceId, int sliceUId, int bucketIndex,
                        std::list<BufferGC*>* buffersGC, int totalSize, int transactionToken) override {
    packets.push_back({nodeId, operatorId, sliceId, sliceUId, bucketIndex, totalSize, transactionToken,
                       concat(buffersGC)});
    if (bucketIndex == loseBucket) return false;
    if (deliverLocally) {
      RecoveryHandlerSliceReplica handler(this, transactionToken, sliceUId);
      updateState(&handler, sliceUId, bucketIndex, frameOf(packets.back().bytes), totalSize, nullptr);
    }
    return true;
  }
  // The raw form with the frame as its own block.
  void updateState(corvalinthus::faulttolerance::RecoveryHandler* handler, int sliceUId, int bucketIndex, void* buf,
                   int size, void* bufBatch) override {
    LayerBase::updateState(handler, sliceUId, bucketIndex, buf, size, bufBatch == nullptr ? buf : bufBatch);
  }
  using LayerBase::updateState;
  void stateSyncSucceeded(int transactionToken, int sliceUId) override {
    completions.emplace_back(transactionToken, sliceUId);
  }
  void stateSyncFailed(int transactionToken, int sliceUId, const std::string& reason) override {
    failures.emplace_back(transactionToken, sliceUId);
    failureReasons.push_back(reason);
  }
  void sendLayerSliceControl(int, int, int, int, LayerSliceControlMessage* message) override {
    sentControl.push_back(*message);
  }

  OperatorSliceContainer* slice(int sliceUId) { return findSlice(sliceUId); }
  void queue(int sliceUId, CheckpointHandler* handler) { queueCheckpointHandler(sliceUId, handler); }

  bool deliverLocally = false;
  int loseBucket = -1;  // the packet of this bucket cannot be sent
  std::vector<Packet> packets;
  std::vector<std::pair<int, int>> completions;  // (token, slice uid)
  std::vector<std::pair<int, int>> failures;     // (token, slice uid)
  std::vector<std::string> failureReasons;
  std::vector<LayerSliceControlMessage> sentControl;
};

// The serialized state timestamp of a bucket that has seen `timestamp` from
// upstream slice uid 11 of kUpstreamOperator.
std::string timestampBlob(int64_t timestamp) {
  corvalinthus::layers::StateTimestampSimple stamp;
  stamp.registerUpstreamOperator(kUpstreamOperator, 1, 1);
  stamp.registerUpstreamSlice(1, kUpstreamOperator, 0, 11);
  if (timestamp >= 0) stamp.setTimestamp(kUpstreamOperator, 0, 11, 0, timestamp);
  std::unique_ptr<corvalinthus::Buffer> buffer(stamp.serialize());
  std::string blob(static_cast<char*>(buffer->getData()), buffer->getSize());
  stamp.onReleaseBuffer(buffer->getData());
  return blob;
}

// The serialized queue timestamps of a slice that holds events of upstream
// slice uid 11 of kUpstreamOperator from `firstQueued` on (kMax: none).
std::string queueBlob(int64_t firstQueued) {
  corvalinthus::layers::StateTimestampSimple queue(kMax);
  queue.registerUpstreamOperator(kUpstreamOperator, 1, 1);
  queue.registerUpstreamSlice(1, kUpstreamOperator, 0, 11);
  if (firstQueued != kMax) queue.setTimestamp(kUpstreamOperator, 0, 11, 0, firstQueued);
  return queue.serializeToBlob();
}

std::string record(const std::string& payload) {
  std::string header(8, '\0');
  uint32_t size = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  return header + payload;
}

std::string counterBytes(int64_t value) { return std::string(reinterpret_cast<char*>(&value), 8); }

// The records of one bucket holding counter `value` and timestamp `timestamp`.
std::string bucketRecords(int64_t value, int64_t timestamp) {
  return record(counterBytes(value)) + record(timestampBlob(timestamp));
}

class StateTransferTest : public ::testing::Test {
 protected:
  // The layer names peers through the node's directory.
  void SetUp() override {
    corvalinthus::Directory::init();
    configure("");
  }
  void TearDown() override {
    layer.reset();
    corvalinthus::Directory::release();
  }

  void configure(const std::string& extra) {
    configs.records[kOperator] = "slices=2\nstateAccessBuckets=2\nsyncQueueTimestamps=false\n" + extra;
    configs.records[kUpstreamOperator] = "slices=1\n";
    layer.reset(new CapturingLayer(&configs, &scheduler));
    layer->deploySlice(0, 1, std::make_shared<slicetest::CounterOperator>());
    layer->deploySlice(1, 2, std::make_shared<slicetest::CounterOperator>());
    layer->registerUpstreamSlice(1, kUpstreamOperator, 0, 11, 1);
  }

  // Gives `sliceUId` bucket states through the receiving side.
  void setState(int sliceUId, int64_t value0, int64_t value1, int64_t timestamp) {
    int64_t values[] = {value0, value1};
    for (int bucket = 0; bucket < 2; ++bucket) {
      std::string bytes = bucketRecords(values[bucket], timestamp);
      layer->updateState(nullptr, sliceUId, bucket, frameOf(bytes), static_cast<int>(bytes.size()), nullptr);
    }
  }

  // The records each bucket of `sliceUId` hands out at a checkpoint point.
  std::vector<std::string> snapshot(int sliceUId) {
    size_t before = layer->packets.size();
    layer->syncReplicaSlice(sliceUId, kNode, kOperator, 0, 99, false, 500);
    layer->checkpointNotifierSlice(sliceUId, true);
    std::vector<std::string> buckets;
    for (size_t i = before; i < layer->packets.size(); ++i) buckets.push_back(layer->packets[i].bytes);
    layer->packets.resize(before);
    return buckets;
  }

  ConfigTable configs;
  IdleScheduler scheduler;
  std::unique_ptr<CapturingLayer> layer;
};

// Counts every event per state bucket (key modulo 2) and how many it
// processed.
class KeyCountingOperator : public slicetest::CounterOperator {
 public:
  void stateAccess(int key, void*, int, corvalinthus::StateAccess* access) override {
    access->setKey(key % 2);
    access->setAccessType(corvalinthus::WRITELOCK);
  }
  void process(int, void*, int, void* state, corvalinthus::Collector*) override {
    ++*static_cast<int64_t*>(state);
    ++processed;
  }
  std::atomic<int64_t> processed{0};
};

// The counter value of each bucket record set of `buckets`.
std::vector<int64_t> countersOf(const std::vector<std::string>& buckets) {
  std::vector<int64_t> values;
  for (const std::string& bytes : buckets) {
    int64_t value = -1;
    if (bytes.size() >= 16) std::memcpy(&value, bytes.data() + 8, 8);
    values.push_back(value);
  }
  return values;
}

// What a handler saw, in order, with the handler's name.
struct Trace {
  std::vector<std::string> lines;
};

class TracingHandler : public CheckpointHandler {
 public:
  TracingHandler(const std::string& name, Trace* trace) : name(name), trace(trace) {}
  ~TracingHandler() override { trace->lines.push_back(name + " deleted"); }
  void checkpointStateBucket(int bucketIndex, std::list<BufferGC*>* buffersGC, int totalSize,
                             StateTimestamp*) override {
    trace->lines.push_back(name + " bucket " + std::to_string(bucketIndex) + " views " +
                           std::to_string(buffersGC->size()) + " size " + std::to_string(totalSize));
  }
  void onStart() override {
    trace->lines.push_back(name + " start");
    if (onStartHook) onStartHook();
  }
  void onCompleted() override { trace->lines.push_back(name + " completed"); }
  bool invalidateTimestamps() override { return false; }

  std::function<void()> onStartHook;

 private:
  std::string name;
  Trace* trace;
};

TEST_F(StateTransferTest, CheckpointPointRunsQueuedHandlersInOrderAndLaterOnesAtTheNextPoint) {
  Trace trace;
  const int size = static_cast<int>(bucketRecords(0, -1).size());
  const std::string bucketLine = " views 4 size " + std::to_string(size);
  TracingHandler* first = new TracingHandler("a", &trace);
  // Queued while the point runs: waits for the next one.
  first->onStartHook = [&] { layer->queue(1, new TracingHandler("c", &trace)); };
  layer->queue(1, first);
  layer->queue(1, new TracingHandler("b", &trace));

  layer->checkpointNotifierSlice(2, true);  // another slice's point takes nothing
  EXPECT_TRUE(trace.lines.empty());
  layer->checkpointNotifierSlice(1, true);
  std::vector<std::string> expected = {"a start",   "a bucket 0" + bucketLine, "a bucket 1" + bucketLine,
                                       "a completed", "a deleted",             "b start",
                                       "b bucket 0" + bucketLine, "b bucket 1" + bucketLine, "b completed",
                                       "b deleted"};
  EXPECT_EQ(trace.lines, expected);

  trace.lines.clear();
  layer->checkpointNotifierSlice(1, true);
  expected = {"c start", "c bucket 0" + bucketLine, "c bucket 1" + bucketLine, "c completed", "c deleted"};
  EXPECT_EQ(trace.lines, expected);
  trace.lines.clear();
  layer->checkpointNotifierSlice(1, true);
  EXPECT_TRUE(trace.lines.empty());
}

TEST_F(StateTransferTest, StateRecordsAreOperatorBuffersThenTheTimestampWithTheirTotalSize) {
  setState(1, 41, 42, 1000);
  layer->syncReplicaSlice(1, 4, kOperator, 1, 2, false, 77);
  EXPECT_TRUE(layer->packets.empty()) << "nothing leaves before the checkpoint point";
  layer->checkpointNotifierSlice(1, true);
  ASSERT_EQ(layer->packets.size(), 2u);
  for (int bucket = 0; bucket < 2; ++bucket) {
    const Packet& packet = layer->packets[bucket];
    SCOPED_TRACE(bucket);
    std::string expected = bucketRecords(41 + bucket, 1000);
    EXPECT_EQ(packet.bytes, expected);
    EXPECT_EQ(packet.totalSize, static_cast<int>(expected.size()));
    EXPECT_EQ(packet.bytes.back(), '\0') << "the timestamp record ends with its NUL";
    EXPECT_EQ(packet.bucketIndex, bucket);
    EXPECT_EQ((std::vector<int>{packet.nodeId, packet.operatorId, packet.sliceId, packet.sliceUId, packet.token}),
              (std::vector<int>{4, kOperator, 1, 2, 77}));
  }
  // The handler ran once: the next point sends nothing.
  layer->checkpointNotifierSlice(1, true);
  EXPECT_EQ(layer->packets.size(), 2u);
}

TEST_F(StateTransferTest, SyncCopiesEveryBucketAndCompletesAfterTheLastOne) {
  struct Case {
    bool stop;
  };
  for (Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.stop);
    configure("");
    layer->deliverLocally = true;
    setState(1, 5, 6, 300);
    setState(2, 90, 91, 7);
    layer->start(1, corvalinthus::PROCESS);
    layer->syncReplicaSlice(1, kNode, kOperator, 1, 2, c.stop, 12);
    layer->checkpointNotifierSlice(1, true);
    EXPECT_EQ(layer->completions, (std::vector<std::pair<int, int>>{{12, 2}}));
    layer->deliverLocally = false;
    EXPECT_EQ(snapshot(2), (std::vector<std::string>{bucketRecords(5, 300), bucketRecords(6, 300)}));

    OperatorSliceContainer* source = layer->slice(1);
    EXPECT_EQ(source->isStarted(corvalinthus::PROCESS), !c.stop);
    for (int bucket = 0; bucket < 2; ++bucket) {
      // An event newer than the state is not stale unless the source gave its state away.
      EXPECT_EQ(source->getStateTimestamp(bucket)->isLower(kUpstreamOperator, 0, 11, 0, 1000000), c.stop);
    }
  }
}

// Restoring into the bucket that the source's checkpoint point holds
// locked would stop the processing thread for good; the request fails at
// once, so that the manager's transaction ends.
TEST_F(StateTransferTest, SyncOfASliceWithItselfFails) {
  layer->deliverLocally = true;
  setState(1, 5, 6, 300);
  layer->syncReplicaSlice(1, kNode, kOperator, 0, 1, true, 13);
  EXPECT_EQ(layer->failures, (std::vector<std::pair<int, int>>{{13, 1}}));
  EXPECT_EQ(layer->failureReasons, (std::vector<std::string>{"a slice cannot be synchronised with itself"}));
  layer->checkpointNotifierSlice(1, true);
  EXPECT_TRUE(layer->packets.empty());
  EXPECT_TRUE(layer->completions.empty());
  layer->deliverLocally = false;
  EXPECT_EQ(snapshot(1), (std::vector<std::string>{bucketRecords(5, 300), bucketRecords(6, 300)}));
}

// A reply for the source slice 1, from destination uid 2 on node 4, with
// queue timestamps `blob`.
LayerSliceControlMessage queueReply(const LayerSliceControlMessage& request, const std::string& blob) {
  LayerSliceControlMessage reply = request;
  QueueTimestampControlMessage* r = reply.mutable_queuetimestampcontrolmessage();
  r->set_type(QueueTimestampControlMessage::ReplyMessage);
  r->set_sendernodeid(4);
  r->set_sendersliceid(1);
  r->set_sendersliceuid(2);
  r->set_timestamp(blob);
  return reply;
}

TEST_F(StateTransferTest, QueueTimestampExchangeHoldsTheSyncUntilTheSourceIsUpToDate) {
  configure("syncQueueTimestamps=true\n");
  setState(1, 5, 6, 300);
  layer->syncReplicaSlice(1, 4, kOperator, 1, 2, false, 21);
  layer->syncReplicaSlice(1, 4, kOperator, 1, 2, false, 21);  // same token: still one handler
  ASSERT_EQ(layer->sentControl.size(), 2u);
  const LayerSliceControlMessage request = layer->sentControl[0];
  EXPECT_EQ(request.type(), LayerSliceControlMessage::QueueTimestampControlMessage);
  EXPECT_EQ((std::vector<int>{request.nodeid(), request.operatorid(), request.sliceid(), request.sliceuid()}),
            (std::vector<int>{4, kOperator, 1, 2}));
  const QueueTimestampControlMessage q = request.queuetimestampcontrolmessage();
  EXPECT_EQ(q.type(), QueueTimestampControlMessage::RequestMessage);
  EXPECT_EQ((std::vector<int>{q.sendernodeid(), q.senderoperatorid(), q.sendersliceid(), q.sendersliceuid(),
                              q.transactionid()}),
            (std::vector<int>{kNode, kOperator, 0, 1, 21}));
  EXPECT_FALSE(q.has_timestamp());

  layer->checkpointNotifierSlice(1, true);
  EXPECT_TRUE(layer->packets.empty()) << "the handler waits for the destination's queue timestamps";

  // This layer is noorder: its slice 2, which does not process, answers
  // with its queue timestamps (nothing queued yet).
  LayerSliceControlMessage toDestination = request;
  layer->sentControl.clear();
  layer->layerSliceControl(2, &toDestination);
  ASSERT_EQ(layer->sentControl.size(), 1u);
  const LayerSliceControlMessage answer = layer->sentControl[0];
  EXPECT_EQ((std::vector<int>{answer.nodeid(), answer.operatorid(), answer.sliceid(), answer.sliceuid()}),
            (std::vector<int>{kNode, kOperator, 0, 1}));
  const QueueTimestampControlMessage n = answer.queuetimestampcontrolmessage();
  EXPECT_EQ(n.type(), QueueTimestampControlMessage::ReplyMessage);
  EXPECT_EQ((std::vector<int>{n.sendernodeid(), n.senderoperatorid(), n.sendersliceid(), n.sendersliceuid(),
                              n.transactionid()}),
            (std::vector<int>{kNode, kOperator, 0, 2, 21}));
  EXPECT_EQ(n.timestamp(), queueBlob(kMax));
  layer->sentControl.clear();

  // A reply for another transaction moves nothing; the right one queues the handler.
  LayerSliceControlMessage reply = queueReply(request, timestampBlob(300));
  QueueTimestampControlMessage* r = reply.mutable_queuetimestampcontrolmessage();
  r->set_transactionid(22);
  layer->layerSliceControl(1, &reply);
  layer->checkpointNotifierSlice(1, true);
  EXPECT_TRUE(layer->packets.empty());
  r->set_transactionid(21);
  layer->layerSliceControl(1, &reply);
  EXPECT_TRUE(layer->sentControl.empty()) << "an up-to-date source asks no more";
  layer->checkpointNotifierSlice(1, true);
  ASSERT_EQ(layer->packets.size(), 2u);
  EXPECT_EQ(layer->packets[0].token, 21);
}

// What the source does with the destination's reply: no queue timestamps
// (a destination of a type without them) lets the sync go ahead as without
// the exchange; timestamps that cannot be read fail it, and the handler is
// gone, so a later reply moves nothing.
TEST_F(StateTransferTest, QueueTimestampReplyWithoutTimestampsProceedsAndAMalformedOneFails) {
  struct Case {
    const char* name;
    bool hasTimestamp;
    std::string timestamp;
    bool fails;
  };
  const std::string good = timestampBlob(300);
  const Case cases[] = {
      {"no timestamps", false, "", false},
      {"empty timestamps", true, "", true},
      {"cut short", true, good.substr(0, good.size() / 2), true},
      {"not an archive", true, "garbage", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure("syncQueueTimestamps=true\n");
    setState(1, 5, 6, 300);
    layer->syncReplicaSlice(1, 4, kOperator, 1, 2, false, 31);
    ASSERT_EQ(layer->sentControl.size(), 1u);
    LayerSliceControlMessage reply = layer->sentControl[0];
    QueueTimestampControlMessage* r = reply.mutable_queuetimestampcontrolmessage();
    r->set_type(QueueTimestampControlMessage::ReplyMessage);
    r->set_sendernodeid(4);
    r->set_sendersliceid(1);
    r->set_sendersliceuid(2);
    if (c.hasTimestamp) r->set_timestamp(c.timestamp);
    layer->layerSliceControl(1, &reply);
    EXPECT_EQ(layer->sentControl.size(), 1u) << "no second request";
    layer->checkpointNotifierSlice(1, true);
    if (c.fails) {
      EXPECT_EQ(layer->failures, (std::vector<std::pair<int, int>>{{31, 1}}));
      EXPECT_TRUE(layer->packets.empty());
      // The handler is gone: a good reply for the same sync moves nothing.
      r->set_timestamp(good);
      layer->layerSliceControl(1, &reply);
      layer->checkpointNotifierSlice(1, true);
      EXPECT_TRUE(layer->packets.empty());
      EXPECT_EQ(layer->failures.size(), 1u);
    } else {
      EXPECT_TRUE(layer->failures.empty());
      ASSERT_EQ(layer->packets.size(), 2u);
      EXPECT_EQ(layer->packets[0].bytes, bucketRecords(5, 300));
      EXPECT_EQ(layer->packets[1].token, 31);
    }
  }
}

// The source hands its state over only once it holds, on every channel it
// has seen, the events up to the first one the destination holds queued:
// what lies between is in neither place otherwise. Behind, it asks again
// (a second later) and keeps its handler.
TEST_F(StateTransferTest, TheSourceHandsOverOnlyAStateThatReachesTheDestinationsQueue) {
  struct Case {
    const char* name;
    int64_t state;        // the source's timestamp of the channel, -1: never seen
    int64_t firstQueued;  // at the destination, kMax: nothing
    bool handedOver;
  };
  const Case cases[] = {
      {"queue from before the state's end", 300, 250, true},
      {"queue from the state's last event", 300, 300, true},
      {"queue from beyond the state", 300, 301, false},
      {"nothing queued of a channel the state holds", 300, kMax, false},
      {"nothing queued of a channel the state never saw", -1, kMax, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure("syncQueueTimestamps=true\n");
    setState(1, 5, 6, c.state);
    layer->syncReplicaSlice(1, 4, kOperator, 1, 2, false, 51);
    ASSERT_EQ(layer->sentControl.size(), 1u);
    LayerSliceControlMessage reply = queueReply(layer->sentControl[0], queueBlob(c.firstQueued));
    layer->layerSliceControl(1, &reply);
    layer->checkpointNotifierSlice(1, true);
    EXPECT_EQ(layer->packets.size(), c.handedOver ? 2u : 0u);
    EXPECT_EQ(layer->sentControl.size(), c.handedOver ? 1u : 2u) << "a source behind asks again";
    EXPECT_TRUE(layer->failures.empty());
    if (!c.handedOver) {
      // Caught up: the next answer lets it go.
      layer->sentControl.clear();
      reply = queueReply(reply, queueBlob(c.state));
      layer->layerSliceControl(1, &reply);
      layer->checkpointNotifierSlice(1, true);
      EXPECT_EQ(layer->packets.size(), 2u);
    }
  }
}

// A handshake that gets no answer (a destination slice its node does not
// know, a request or reply lost), or whose source does not catch up, ends
// FAILED in bounded time; the source goes on as before and a late reply
// moves nothing.
TEST_F(StateTransferTest, AHandshakeThatWaitsTooLongFailsAndTheSourceKeepsItsState) {
  struct Case {
    const char* name;
    bool behindReply;  // one reply found the source behind
    int64_t after;     // how long after the start the timer looks
    const char* reason;
  };
  const int64_t reply = corvalinthus::layers::StateTransfer::kReplyWaitMicros;
  const int64_t catchUp = corvalinthus::layers::StateTransfer::kCatchUpMicros;
  const Case cases[] = {
      {"no answer", false, reply + 1000000, "no answer from "},
      {"still behind", true, catchUp + 2000000, "the source slice's state did not reach what "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure("syncQueueTimestamps=true\n");
    setState(1, 5, 6, 300);
    layer->start(1, corvalinthus::PROCESS);
    const int64_t start = core::util::StopWatch::getTimestamp();
    layer->syncReplicaSlice(1, 4, kOperator, 1, 2, true, 61);
    const LayerSliceControlMessage request = layer->sentControl[0];
    if (c.behindReply) {
      LayerSliceControlMessage behind = queueReply(request, queueBlob(400));
      layer->layerSliceControl(1, &behind);
    }
    EXPECT_TRUE(layer->expireWaitingSyncs(start)) << "not yet";
    EXPECT_TRUE(layer->failures.empty());
    EXPECT_FALSE(layer->expireWaitingSyncs(start + c.after));
    ASSERT_EQ(layer->failures, (std::vector<std::pair<int, int>>{{61, 1}}));
    EXPECT_EQ(layer->failureReasons[0].rfind(c.reason, 0), 0u) << layer->failureReasons[0];

    LayerSliceControlMessage late = queueReply(request, queueBlob(100));
    layer->layerSliceControl(1, &late);
    layer->checkpointNotifierSlice(1, true);
    EXPECT_TRUE(layer->packets.empty());
    EXPECT_EQ(layer->failures.size(), 1u);
    OperatorSliceContainer* source = layer->slice(1);
    EXPECT_TRUE(source->isStarted(corvalinthus::PROCESS));
    EXPECT_FALSE(source->getStateTimestamp(0)->isLower(kUpstreamOperator, 0, 11, 0, 301));
  }
}

// A state packet that cannot be sent ends the hand-over there: nothing
// further goes out, nothing is invalidated, the source processes again and
// the synchronisation is FAILED (the destination, short of a bucket, never
// completes it).
TEST_F(StateTransferTest, ALostStatePacketFailsTheSyncAndTheSourceGoesOn) {
  for (int lost : {0, 1}) {
    SCOPED_TRACE(lost);
    configure("");
    setState(1, 5, 6, 300);
    layer->start(1, corvalinthus::PROCESS);
    layer->loseBucket = lost;
    layer->syncReplicaSlice(1, 4, kOperator, 1, 2, true, 71);
    layer->checkpointNotifierSlice(1, true);
    EXPECT_EQ(layer->packets.size(), static_cast<size_t>(lost + 1)) << "none after the lost one";
    ASSERT_EQ(layer->failures, (std::vector<std::pair<int, int>>{{71, 1}}));
    EXPECT_NE(layer->failureReasons[0].find("state packet of bucket " + std::to_string(lost)), std::string::npos)
        << layer->failureReasons[0];
    OperatorSliceContainer* source = layer->slice(1);
    EXPECT_TRUE(source->isStarted(corvalinthus::PROCESS));
    for (int bucket = 0; bucket < 2; ++bucket) {
      EXPECT_FALSE(source->getStateTimestamp(bucket)->isLower(kUpstreamOperator, 0, 11, 0, 301)) << bucket;
    }
    layer->loseBucket = -1;
    layer->packets.clear();
    EXPECT_EQ(snapshot(1), (std::vector<std::string>{bucketRecords(5, 300), bucketRecords(6, 300)}));
  }
}

// The destination, which only consumes, reports the synchronisation done
// only when every bucket came and the state reaches the first event it
// holds queued of each channel.
TEST_F(StateTransferTest, TheDestinationReportsOnlyAWholeStateThatReachesItsQueue) {
  struct Case {
    const char* name;
    std::vector<int> buckets;  // the packets that arrive
    int64_t state;
    int64_t firstQueued;  // -1: nothing queued
    const char* failure;  // null: SUCCESS
  };
  const Case cases[] = {
      {"beyond the queue's first event", {0, 1}, 600, 500, nullptr},
      {"up to the queue's first event", {0, 1}, 500, 500, nullptr},
      {"nothing queued", {0, 1}, 300, -1, nullptr},
      {"ends before the queue", {0, 1}, 300, 500, "the state received ends before the events this slice holds queued"},
      {"bucket 0 never came", {1}, 600, 500, "the state of bucket(s) 0 never arrived"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure("");
    layer->start(2, corvalinthus::CONSUME);
    std::atomic<int> live{0};
    if (c.firstQueued >= 0) {
      BufferGC* handle = corvalinthus::layers::Event::newHandle(
          noordertest::makeEvent(&live, 1, c.firstQueued, 8, 0, kUpstreamOperator, 0, 11, 0));
      handle->incReferenceCounter();
      layer->processEvent(handle, 1);
      noordertest::release(handle);
    }
    for (int bucket : c.buckets) {
      std::string bytes = bucketRecords(bucket, c.state);
      RecoveryHandlerSliceReplica handler(layer.get(), 81, 2);
      layer->updateState(&handler, 2, bucket, frameOf(bytes), static_cast<int>(bytes.size()), nullptr);
    }
    if (c.failure == nullptr) {
      EXPECT_EQ(layer->completions, (std::vector<std::pair<int, int>>{{81, 2}}));
      EXPECT_EQ(layer->failureReasons, std::vector<std::string>{});
    } else {
      EXPECT_TRUE(layer->completions.empty());
      ASSERT_EQ(layer->failures, (std::vector<std::pair<int, int>>{{81, 2}}));
      EXPECT_EQ(layer->failureReasons[0].rfind(c.failure, 0), 0u) << layer->failureReasons[0];
    }
    layer.reset();  // releases what the slice queued
    EXPECT_EQ(live.load(), 0);
  }
}

// Packets written to a connection that broke before they were read: the
// destination, holding the first bucket, gives up on the others once they
// have not come within the reply wait, and one that comes late completes
// nothing.
TEST_F(StateTransferTest, ADestinationWhoseLastBucketsDoNotComeFailsTheSync) {
  const int64_t start = core::util::StopWatch::getTimestamp();
  std::string bytes = bucketRecords(0, 600);
  RecoveryHandlerSliceReplica handler(layer.get(), 82, 2);
  layer->updateState(&handler, 2, 0, frameOf(bytes), static_cast<int>(bytes.size()), nullptr);
  EXPECT_TRUE(layer->expireWaitingSyncs(start)) << "not yet";
  EXPECT_TRUE(layer->failures.empty());
  EXPECT_FALSE(layer->expireWaitingSyncs(start + corvalinthus::layers::StateTransfer::kReplyWaitMicros + 1000000));
  ASSERT_EQ(layer->failures, (std::vector<std::pair<int, int>>{{82, 2}}));
  EXPECT_EQ(layer->failureReasons[0].rfind("the state of bucket(s) 1 never arrived within 10 s", 0), 0u)
      << layer->failureReasons[0];

  bytes = bucketRecords(1, 600);
  layer->updateState(&handler, 2, 1, frameOf(bytes), static_cast<int>(bytes.size()), nullptr);
  EXPECT_TRUE(layer->completions.empty());
  EXPECT_EQ(layer->failures.size(), 2u);
}

// An unordered slice tells a synchronisation's source from which event on
// it holds each channel as long as it does not process; then nothing.
TEST_F(StateTransferTest, AnUnorderedSliceAnswersWithItsFirstQueuedEventsUntilItProcesses) {
  layer->start(2, corvalinthus::CONSUME);
  std::atomic<int> live{0};
  for (int64_t timestamp : {40, 41}) {
    BufferGC* handle = corvalinthus::layers::Event::newHandle(
        noordertest::makeEvent(&live, 1, timestamp, 8, 0, kUpstreamOperator, 0, 11, 0));
    handle->incReferenceCounter();
    layer->processEvent(handle, 1);
    noordertest::release(handle);
  }
  LayerSliceControlMessage request;
  request.set_type(LayerSliceControlMessage::QueueTimestampControlMessage);
  QueueTimestampControlMessage* q = request.mutable_queuetimestampcontrolmessage();
  q->set_type(QueueTimestampControlMessage::RequestMessage);
  q->set_sendernodeid(kNode);
  q->set_senderoperatorid(kOperator);
  q->set_sendersliceuid(1);
  q->set_transactionid(91);
  layer->layerSliceControl(2, &request);
  layer->start(2, corvalinthus::PROCESS);
  layer->layerSliceControl(2, &request);
  ASSERT_EQ(layer->sentControl.size(), 2u);
  EXPECT_EQ(layer->sentControl[0].queuetimestampcontrolmessage().timestamp(), queueBlob(40));
  EXPECT_FALSE(layer->sentControl[1].queuetimestampcontrolmessage().has_timestamp());
  layer.reset();  // releases what the slice queued
  EXPECT_EQ(live.load(), 0);
}

TEST_F(StateTransferTest, EmptyStatePacketResetsTheBucketAndTheLastBucketCompletes) {
  setState(2, 90, 91, 7);
  for (int bucket = 0; bucket < 2; ++bucket) {
    RecoveryHandlerSliceReplica handler(layer.get(), 40, 2);
    layer->updateState(&handler, 2, bucket, nullptr, 0, nullptr);
  }
  EXPECT_EQ(layer->completions, (std::vector<std::pair<int, int>>{{40, 2}}));
  std::vector<std::string> state = snapshot(2);
  ASSERT_EQ(state.size(), 2u);
  // Fresh operator state, the timestamps as they were.
  EXPECT_EQ(state[0], bucketRecords(0, 7));
  EXPECT_EQ(state[1], bucketRecords(0, 7));
}

TEST_F(StateTransferTest, MalformedStatePayloadIsRefusedWhole) {
  const std::string good = bucketRecords(55, 9);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string negative = record("abcd");
  negative[7] = static_cast<char>(0x80);
  const Case cases[] = {
      {"header cut short", good.substr(0, 5)},
      {"payload runs past the end", good.substr(0, good.size() - 1)},
      {"size beyond the bytes", record(std::string(4, 'x')).substr(0, 8) + "xy"},
      {"negative payload size", negative},
      {"trailing bytes after the records", good + std::string(3, '\0')},
  };
  setState(2, 90, 91, 7);
  const std::vector<std::string> before = snapshot(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    layer->failures.clear();
    for (int bucket = 0; bucket < 2; ++bucket) {
      RecoveryHandlerSliceReplica handler(layer.get(), 41, 2);
      layer->updateState(&handler, 2, bucket, frameOf(c.bytes), static_cast<int>(c.bytes.size()), nullptr);
    }
    EXPECT_TRUE(layer->completions.empty());
    // The synchronisation ends: it cannot complete without these buckets.
    EXPECT_EQ(layer->failures, (std::vector<std::pair<int, int>>{{41, 2}, {41, 2}}));
    EXPECT_EQ(snapshot(2), before);
  }
}

// A migration inside one layer, with two processing threads: source uid 1
// and destination uid 3 (both slice id 0) get every event; the destination
// only queues until the synchronisation, which the source takes at a pass
// start without checkpoint epochs and which stops it. Every event ends in
// exactly one place: counted by the source before its state left, or
// processed by the destination afterwards.
TEST(StateTransferThreads, ASyncBetweenRunningSlicesCountsEveryEventOnce) {
  corvalinthus::Directory::init();
  {
    ConfigTable configs;
    configs.records[kOperator] =
        "slices=1\nstateAccessBuckets=2\nsyncQueueTimestamps=false\nprocessingTasksProcessor=2\n"
        "processingBatchSize=4\n";
    configs.records[kUpstreamOperator] = "slices=1\n";
    slicetest::PoolScheduler pool(2);
    CapturingLayer layer(&configs, &pool);
    layer.deliverLocally = true;
    auto source = std::make_shared<KeyCountingOperator>();
    auto destination = std::make_shared<KeyCountingOperator>();
    layer.deploySlice(0, 1, source);
    layer.deploySlice(0, 3, destination);
    for (int uid : {1, 3}) layer.registerUpstreamSlice(1, kUpstreamOperator, 0, 11, uid);
    layer.start(1, corvalinthus::CONSUME);
    layer.start(1, corvalinthus::PROCESS);
    layer.start(3, corvalinthus::CONSUME);

    const int kEvents = 3000;
    std::atomic<int> live{0};
    for (int i = 0; i < kEvents; ++i) {
      if (i == kEvents / 3) layer.syncReplicaSlice(1, kNode, kOperator, 0, 3, true, 55);
      BufferGC* handle = corvalinthus::layers::Event::newHandle(
          noordertest::makeEvent(&live, i % 10, i + 1, 8, i, kUpstreamOperator, 0, 11, 0));
      handle->incReferenceCounter();
      layer.processEvent(handle, 0);
      noordertest::release(handle);
      layer.triggerProcessing();
    }
    ASSERT_TRUE(pool.waitIdle());
    EXPECT_EQ(layer.completions, (std::vector<std::pair<int, int>>{{55, 3}}));
    EXPECT_FALSE(layer.slice(1)->isStarted(corvalinthus::PROCESS));
    const int64_t bySource = source->processed.load();
    EXPECT_GT(bySource, 0);
    EXPECT_LT(bySource, kEvents);

    layer.start(3, corvalinthus::PROCESS);
    ASSERT_TRUE(pool.waitIdle());
    EXPECT_EQ(bySource + destination->processed.load(), kEvents);
    // The destination's counts: what it got with the state and counted since.
    layer.deliverLocally = false;
    layer.packets.clear();
    layer.syncReplicaSlice(3, kNode, kOperator, 0, 99, false, 56);
    layer.triggerProcessing();
    ASSERT_TRUE(pool.waitIdle());
    std::vector<std::string> buckets;
    for (const Packet& packet : layer.packets) buckets.push_back(packet.bytes);
    EXPECT_EQ(countersOf(buckets), (std::vector<int64_t>{kEvents / 2, kEvents / 2}));
  }
  corvalinthus::Directory::release();
}

}  // namespace
