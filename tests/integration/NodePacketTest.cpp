// Data and state packets of a node in this process, against a scripted raw
// peer over loopback: the frame a packet leaves as (length, header, records
// in order), a hand-built frame reaching the operator's layer in both read
// modes, frames whose payload size does not fit their body, packets for
// operators the node does not host, local delivery of the caller's list, and
// a packet to a peer that is not connected. Also what else the node sends
// its manager's node (performance reports, custom probes), and the node as
// the source of its operators' configuration snapshots.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>
#include <log4cxx/fileappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

#include "support/NullLayer.h"
#include "core/lang/ReadWriteLock.h"
#include "core/lang/RuntimeException.h"
#include "core/net/TCPConnectionIOException.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/Node.h"
#include "corvalinthus/faulttolerance/RecoveryHandler.h"
#include "corvalinthus/OperatorContainer.h"
#include "corvalinthus/layers/Layer.h"
#include "corvalinthus/utils/BatchTestSupport.h"
#include "corvalinthus/utils/BufferBatchDirect.h"
#include "corvalinthus/utils/BufferGC.h"
#include "corvalinthus/utils/ConnectTokenManager.h"
#include "e2e/NodeHarness.h"
#include "support/HookSlice.h"
#include "support/InProcessNode.h"
#include "support/OperatorRecords.h"

namespace corvtest {
namespace {

using corvalinthus::utils::BufferGC;

// One batch as the layer received it.
struct Received {
  int sliceId = 0;
  std::string payload;
  bool payloadAtBodyEnd = false;  // payload + size lies at the frame's end
  const void* list = nullptr;     // the list form: the list object
};

// A layer that records the batches of processEventBatch and, like a real
// layer, takes over (here: frees) the frame buffer of a received packet.
class PacketLayer : public NullLayer {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Received> batches;
    // State packets: slice uid, bucket and payload in the batch fields, then
    // the transaction the recovery handler reported.
    std::vector<Received> states;
    std::vector<int> stateBuckets;
    std::vector<std::pair<int, int>> syncs;  // (token, slice uid)
    // Body size of the next frames, to check where the payload sits.
    std::atomic<int> bodySize{0};
    // Runs first in each received batch's delivery, with its slice id.
    std::function<void(int)> onReceived = [](int) {};

    bool waitFor(size_t count) {
      std::unique_lock<std::mutex> hold(mutex);
      return arrived.wait_for(hold, std::chrono::seconds(10), [&] { return batches.size() >= count; });
    }
    bool waitForSyncs(size_t count) {
      std::unique_lock<std::mutex> hold(mutex);
      return arrived.wait_for(hold, std::chrono::seconds(10), [&] { return syncs.size() >= count; });
    }
  };
  explicit PacketLayer(Shared* shared) : shared(shared) {}

  // Each state packet restores "the last bucket": the handler completes.
  void updateState(corvalinthus::faulttolerance::RecoveryHandler* handler, int sliceUId, int bucketIndex,
                   std::list<BufferGC*>* list) override {
    Received received;
    received.sliceId = sliceUId;
    received.list = list;
    for (BufferGC* view : *list) received.payload.append(static_cast<char*>(view->getData()), view->getSize());
    addState(received, bucketIndex, handler);
  }
  void updateState(corvalinthus::faulttolerance::RecoveryHandler* handler, int sliceUId, int bucketIndex, void* buf,
                   int size, void* bufBatch) override {
    Received received;
    received.sliceId = sliceUId;
    received.payload.assign(static_cast<char*>(buf), size);
    received.payloadAtBodyEnd = static_cast<char*>(buf) + size == static_cast<char*>(bufBatch) + shared->bodySize;
    delete[] static_cast<char*>(bufBatch);
    addState(received, bucketIndex, handler);
  }
  void stateSyncCompleted(int transactionToken, int sliceUId) override {
    std::lock_guard<std::mutex> hold(shared->mutex);
    shared->syncs.emplace_back(transactionToken, sliceUId);
    shared->arrived.notify_all();
  }

  void processEventBatch(std::list<BufferGC*>* list, int sliceId) override {
    Received received;
    received.sliceId = sliceId;
    received.list = list;
    for (BufferGC* view : *list) received.payload.append(static_cast<char*>(view->getData()), view->getSize());
    add(received);
  }
  void processEventBatch(void* buf, int size, void* bufBatch, int sliceId) override {
    shared->onReceived(sliceId);
    Received received;
    received.sliceId = sliceId;
    received.payload.assign(static_cast<char*>(buf), size);
    received.payloadAtBodyEnd = static_cast<char*>(buf) + size == static_cast<char*>(bufBatch) + shared->bodySize;
    delete[] static_cast<char*>(bufBatch);
    add(received);
  }

 private:
  void addState(const Received& received, int bucketIndex, corvalinthus::faulttolerance::RecoveryHandler* handler) {
    {
      std::lock_guard<std::mutex> hold(shared->mutex);
      shared->states.push_back(received);
      shared->stateBuckets.push_back(bucketIndex);
    }
    handler->completed();
  }
  void add(const Received& received) {
    std::lock_guard<std::mutex> hold(shared->mutex);
    shared->batches.push_back(received);
    shared->arrived.notify_all();
  }
  Shared* shared;
};

const int kOperatorId = 3;

// Event records as the layer walks them: 4 zero bytes open each.
std::string eventRecords() {
  return std::string("\0\0\0\x04", 4) + "abcd" + std::string("\0\0\0\x02", 4) + "xy";
}

ControlMessage dataHeader(int operatorId, int sliceId, int payloadSize) {
  ControlMessage message;
  message.set_type(ControlMessage_Type_DataPacketMessage);
  DataPacketMessage* packet = message.mutable_datapacketmessage();
  packet->set_operatoriddest(operatorId);
  packet->set_sliceiddest(sliceId);
  packet->set_payloadsize(payloadSize);
  return message;
}

// A node hosting operator kOperatorId (with a PacketLayer) and, when asked,
// a raw peer registered with it. settings: lines of the node's record.
class NodePacketTest : public testing::Test {
 protected:
  void SetUp() override {
    if (zookeeperAddress().empty()) GTEST_SKIP() << "no test ZooKeeper server";
    prepareNodeProcess(dir.path());
    logFile = dir.path() + "/node.log";
    logCapture.reset(new NodeLogCapture(logFile));
    ns = uniqueNamespace("packet");
  }

  void startNode(const std::string& settings = "") {
    port = freeLoopbackPort();
    nodeName = "receiver";
    if (!settings.empty()) {
      recordOwner.reset(new PeerIdentity("record-owner", ns));
      recordOwner->writeNodeRecord(nodeName, settings);
    }
    node.reset(new corvalinthus::Node(managerNodeOptions(nodeName, ns, port)));
    records.put(kOperatorId, "sink", "");
    node->addOperatorContainer(
        kOperatorId, new corvalinthus::OperatorContainer(&records, node->getNodeId(), kOperatorId,
                                                         [this](bool) { return new PacketLayer(&shared); }));
    node->start();
  }

  void TearDown() override {
    peer.reset();
    if (node) {
      node->shutDownNode();
      node->join();
      node.reset();
    }
    logCapture.reset();
  }

  // Registers a raw peer under identity (made here unless the test made
  // it).
  void registerPeer() {
    if (!identity) identity.reset(new PeerIdentity("peer", ns));
    peer.reset(new RawPeer(port));
    std::string welcome;
    ControlMessage greeting;
    ASSERT_TRUE(peer->sendWelcome());
    ASSERT_TRUE(peer->readGreeting(&welcome, &greeting));
    ASSERT_TRUE(peer->sendFrame(registration(identity->name(), identity->id())));
    ASSERT_TRUE(waitForText(logFile, "Registered connection to node " + identity->name(), kWait)) << log();
  }

  // Sends header and payload as one frame.
  void sendPacket(const ControlMessage& header, const std::string& payload) {
    std::string body = header.SerializeAsString() + payload;
    shared.bodySize = static_cast<int>(body.size());
    ASSERT_TRUE(peer->send(RawPeer::frame(body)));
  }

  std::string log() { return readFile(logFile); }

  TempDir dir{"node-packet"};
  std::string logFile;
  std::unique_ptr<NodeLogCapture> logCapture;
  std::string ns;
  std::string nodeName;
  int port = 0;
  OperatorRecords records;
  PacketLayer::Shared shared;
  std::unique_ptr<PeerIdentity> recordOwner;
  std::unique_ptr<PeerIdentity> identity;
  std::unique_ptr<RawPeer> peer;
  std::unique_ptr<corvalinthus::Node> node;
};

TEST_F(NodePacketTest, DataPacketLeavesAsLengthHeaderAndRecordsInOrder) {
  startNode();
  registerPeer();
  std::string a("\0\0\0\x02", 4), b("hi"), c("\0\0\0\x01z", 5);
  BufferGC va(&a[0], 4, nullptr), vb(&b[0], 2, nullptr), vc(&c[0], 5, nullptr);
  std::list<BufferGC*> list{&va, &vb, &vc};
  node->dataPacketRPC(identity->id(), kOperatorId, 1, &list, 11);

  std::string frame;
  ASSERT_TRUE(peer->read(4 + 10 + 11, &frame));
  // Length 21; ControlMessage {type 7, field 8 {operatorIdDest 3,
  // sliceIdDest 1, payloadSize 11}}; then the three views' bytes.
  const std::string golden = std::string("\x15\0\0\0", 4) + std::string("\x08\x07\x42\x06\x08\x03\x10\x01\x18\x0b", 10) +
                             a + b + c;
  EXPECT_EQ(frame, golden);
  EXPECT_EQ(list, (std::list<BufferGC*>{&va, &vb, &vc}));
}

TEST_F(NodePacketTest, StatePacketCarriesAllSixHeaderFields) {
  startNode();
  registerPeer();
  std::string state = eventRecords();
  BufferGC view(&state[0], static_cast<int>(state.size()), nullptr);
  std::list<BufferGC*> list{&view};
  EXPECT_TRUE(node->statePacketRPC(identity->id(), kOperatorId, 2, 40, 1, &list, static_cast<int>(state.size()), 77));

  ControlMessage header;
  std::string body;
  peer->readFrame(&header, &body);
  ASSERT_FALSE(body.empty());
  ControlMessage expected;
  expected.set_type(ControlMessage_Type_StatePacketMessage);
  StatePacketMessage* packet = expected.mutable_statepacketmessage();
  packet->set_operatoriddest(kOperatorId);
  packet->set_sliceiddest(2);
  packet->set_sliceuiddest(40);
  packet->set_bucketindex(1);
  packet->set_payloadsize(static_cast<int>(state.size()));
  packet->set_transactiontoken(77);
  EXPECT_EQ(body, expected.SerializeAsString() + state);
  EXPECT_EQ(list.size(), 1u);
}

TEST_F(NodePacketTest, LocalDeliveryHandsTheCallersListToTheLayer) {
  startNode();
  std::string payload = eventRecords();
  BufferGC view(&payload[0], static_cast<int>(payload.size()), nullptr);
  std::list<BufferGC*> list{&view};
  node->dataPacketRPC(node->getNodeId(), kOperatorId, -1, &list, static_cast<int>(payload.size()));
  ASSERT_TRUE(shared.waitFor(1));
  EXPECT_EQ(shared.batches[0].list, &list);
  EXPECT_EQ(shared.batches[0].sliceId, -1);
  EXPECT_EQ(shared.batches[0].payload, payload);
}

TEST_F(NodePacketTest, PacketToAPeerWithoutConnectionIsDroppedAtOnceWithoutRetries) {
  startNode("connectionRetryTimeout=0\n");
  PeerIdentity absent("absent", ns);
  std::string payload = eventRecords();
  BufferGC view(&payload[0], static_cast<int>(payload.size()), nullptr);
  std::list<BufferGC*> list{&view};
  node->dataPacketRPC(absent.id(), kOperatorId, 0, &list, static_cast<int>(payload.size()));
  // The sender learns that its state packet went nowhere.
  EXPECT_FALSE(node->statePacketRPC(absent.id(), kOperatorId, 0, 5, 0, &list, static_cast<int>(payload.size()), 1));
  std::string text = log();
  std::string who = corvalinthus::Directory::getInstance()->formatNodeId(absent.id());
  EXPECT_EQ(countOf(text, "Connection to node " + who + " has not yet been established - dropping datapacket to "), 1)
      << text;
  EXPECT_EQ(countOf(text, "Connection to node w/ nodeId " + who +
                              " has not yet been established - dropping statepacket to "),
            1)
      << text;
  EXPECT_EQ(countOf(text, "delay sending"), 0) << text;
}

TEST_F(NodePacketTest, PacketWaitsForAPeerThatRegistersDuringTheWaits) {
  startNode("connectionRetryTimeout=3\n");
  identity.reset(new PeerIdentity("peer", ns));
  std::string payload = eventRecords();
  std::thread sender([&] {
    BufferGC view(&payload[0], static_cast<int>(payload.size()), nullptr);
    std::list<BufferGC*> list{&view};
    node->dataPacketRPC(identity->id(), kOperatorId, 0, &list, static_cast<int>(payload.size()));
  });
  bool delayed = waitForText(logFile, "delay sending datapacket to", kWait);
  if (delayed) registerPeer();
  ControlMessage header;
  std::string body;
  if (peer) peer->readFrame(&header, &body);
  sender.join();
  ASSERT_TRUE(delayed) << log();
  EXPECT_EQ(body, dataHeader(kOperatorId, 0, static_cast<int>(payload.size())).SerializeAsString() + payload);
  EXPECT_EQ(countOf(log(), "dropping datapacket"), 0) << log();
}

// Both read modes deliver a frame's payload, as views on the frame itself,
// to the addressed operator's layer.
class NodePacketReadModeTest : public NodePacketTest, public testing::WithParamInterface<int> {};

TEST_P(NodePacketReadModeTest, ReceivedPayloadReachesTheLayerOfItsOperator) {
  startNode("connectionReadMode=" + std::to_string(GetParam()) + "\n");
  ASSERT_TRUE(waitForText(logFile,
                          std::string("Connection read mode is set to: ") +
                              (GetParam() == 0 ? "process-read" : "enqueue-read-process"),
                          kWait))
      << log();
  registerPeer();
  std::string first = eventRecords(), second = std::string("\0\0\0\x01q", 5);
  sendPacket(dataHeader(kOperatorId, 2, static_cast<int>(first.size())), first);
  ASSERT_TRUE(shared.waitFor(1)) << log();
  sendPacket(dataHeader(kOperatorId, -1, static_cast<int>(second.size())), second);
  ASSERT_TRUE(shared.waitFor(2)) << log();
  EXPECT_EQ(shared.batches[0].payload, first);
  EXPECT_EQ(shared.batches[0].sliceId, 2);
  EXPECT_TRUE(shared.batches[0].payloadAtBodyEnd);
  EXPECT_EQ(shared.batches[1].payload, second);
  EXPECT_EQ(shared.batches[1].sliceId, -1);
  EXPECT_TRUE(shared.batches[1].payloadAtBodyEnd);
}

INSTANTIATE_TEST_SUITE_P(Modes, NodePacketReadModeTest, testing::Values(0, 1));

// "enqueue-read-process": the next frame of the connection is read, and
// delivered on another I/O thread, while the layer still holds the first.
TEST_F(NodePacketTest, EnqueueReadModeReadsTheNextFrameWhileOneIsProcessed) {
  startNode("connectionReadMode=1\n");
  registerPeer();
  std::atomic<bool> secondArrived{false};
  std::atomic<bool> firstSawSecond{false};
  shared.onReceived = [&](int sliceId) {
    if (sliceId == 2) {
      secondArrived.store(true);
      return;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!secondArrived.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    firstSawSecond.store(secondArrived.load());
  };
  std::string payload = eventRecords();
  sendPacket(dataHeader(kOperatorId, 1, static_cast<int>(payload.size())), payload);
  sendPacket(dataHeader(kOperatorId, 2, static_cast<int>(payload.size())), payload);
  ASSERT_TRUE(shared.waitFor(2)) << log();
  EXPECT_TRUE(firstSawSecond.load());
}

// The forms a data packet's header comes in: as nodes write it (read
// without building a message) and with a field the node does not know, as
// a newer peer may add (read through the full check).
class NodePacketHeaderFormTest : public NodePacketTest, public testing::WithParamInterface<bool> {};

// A slice that a received packet makes ready is processed on the thread
// that received it, and still under the read side of the slice lock: a
// peer's failure, which drops that slice's outgoing batches under the write
// side, waits for the pass instead of freeing a batch in use.
TEST_P(NodePacketHeaderFormTest, ASliceMadeReadyByAPacketIsProcessedOnItsThreadUnderTheSliceLock) {
  startNode();
  registerPeer();
  HookSlice slice(77);
  std::atomic<std::thread::id> receiver{};
  std::atomic<int> unlockedPasses{0};
  std::atomic<int> passesElsewhere{0};
  slice.onProcess = [&] {
    core::lang::ReadWriteLock* lock = node->getSliceReConfigurationLock();
    if (lock->tryLockWriter()) {
      lock->unlock();
      unlockedPasses.fetch_add(1);
    }
    if (std::this_thread::get_id() != receiver.load()) passesElsewhere.fetch_add(1);
  };
  shared.onReceived = [&](int) {
    receiver.store(std::this_thread::get_id());
    node->submitProcessingTask(&slice, 0);
  };
  const bool unknownField = GetParam();
  std::string payload = eventRecords();
  // Field 1000, a varint: unknown to the node, skipped by the full check.
  const std::string extra = unknownField ? std::string("\xc0\x3e\x01", 3) : std::string();
  std::string body = dataHeader(kOperatorId, 1, static_cast<int>(payload.size())).SerializeAsString() + extra + payload;
  shared.bodySize = static_cast<int>(body.size());
  ASSERT_TRUE(peer->send(RawPeer::frame(body)));
  ASSERT_TRUE(shared.waitFor(1)) << log();
  ASSERT_TRUE(waitUntil([&] { return slice.processed.load() >= 1; }, kWait)) << log();
  EXPECT_EQ(shared.batches[0].payload, payload);
  EXPECT_EQ(unlockedPasses.load(), 0);
  EXPECT_EQ(passesElsewhere.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, NodePacketHeaderFormTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WithAnUnknownField" : "AsNodesWriteIt");
                         });

// A state packet from a peer and one to the own node both reach the layer
// of the addressed slice uid with a recovery handler that reports the
// packet's transaction for that slice.
TEST_F(NodePacketTest, StatePacketsReachTheSlicesLayerWithTheirTransaction) {
  startNode();
  registerPeer();
  node->addSliceUId(40, kOperatorId);
  std::string state = eventRecords();
  ControlMessage header;
  header.set_type(ControlMessage_Type_StatePacketMessage);
  StatePacketMessage* packet = header.mutable_statepacketmessage();
  packet->set_operatoriddest(kOperatorId);
  packet->set_sliceiddest(0);
  packet->set_sliceuiddest(40);
  packet->set_bucketindex(1);
  packet->set_payloadsize(static_cast<int>(state.size()));
  packet->set_transactiontoken(77);
  sendPacket(header, state);
  ASSERT_TRUE(shared.waitForSyncs(1)) << log();

  BufferGC view(&state[0], static_cast<int>(state.size()), nullptr);
  std::list<BufferGC*> list{&view};
  EXPECT_TRUE(
      node->statePacketRPC(node->getNodeId(), kOperatorId, 0, 40, 0, &list, static_cast<int>(state.size()), 78));
  ASSERT_TRUE(shared.waitForSyncs(2)) << log();

  std::lock_guard<std::mutex> hold(shared.mutex);
  EXPECT_EQ(shared.syncs, (std::vector<std::pair<int, int>>{{77, 40}, {78, 40}}));
  ASSERT_EQ(shared.states.size(), 2u);
  EXPECT_EQ(shared.stateBuckets, (std::vector<int>{1, 0}));
  for (const Received& received : shared.states) {
    EXPECT_EQ(received.sliceId, 40);
    EXPECT_EQ(received.payload, state);
  }
  EXPECT_TRUE(shared.states[0].payloadAtBodyEnd);
  EXPECT_EQ(shared.states[1].list, &list) << "the own node hands the caller's list itself";
}

// Frames the node must not hand to a layer: the buffer is freed (the leak
// checker sees it otherwise), a line says why, and the connection goes on
// with the next frame.
TEST_F(NodePacketTest, PacketsThatCannotBeDeliveredAreDroppedAndFreed) {
  startNode();
  registerPeer();
  std::string payload = eventRecords();
  int size = static_cast<int>(payload.size());
  struct Case {
    ControlMessage header;
    std::string line;
  };
  ControlMessage state;
  state.set_type(ControlMessage_Type_StatePacketMessage);
  StatePacketMessage* packet = state.mutable_statepacketmessage();
  packet->set_operatoriddest(kOperatorId);
  packet->set_sliceiddest(0);
  packet->set_sliceuiddest(999);
  packet->set_bucketindex(0);
  packet->set_payloadsize(size);
  packet->set_transactiontoken(1);
  std::vector<Case> cases = {
      {dataHeader(kOperatorId, 0, -1), "Dropping data packet with payload size -1 in a body of"},
      {dataHeader(kOperatorId, 0, size + 1), "Dropping data packet with payload size " + std::to_string(size + 1)},
      {dataHeader(kOperatorId, 0, 1 << 30), "Dropping data packet with payload size " + std::to_string(1 << 30)},
      {dataHeader(9, 0, size), "No operator w/ operatorId: 9 found for received data packet. Dropping packet"},
      {state, "Received state packet with size"},
  };
  for (const Case& c : cases) {
    sendPacket(c.header, payload);
    EXPECT_TRUE(waitForText(logFile, c.line, kWait)) << c.line << "\n" << log();
  }
  sendPacket(dataHeader(kOperatorId, 1, size), payload);
  ASSERT_TRUE(shared.waitFor(1)) << log();
  EXPECT_EQ(shared.batches.size(), 1u);
  EXPECT_EQ(shared.batches[0].payload, payload);
}

// The peer closes the connection while packets are being written to it from
// several threads: the connection is deleted only once no sender holds it
// (one that has looked it up but not yet written would otherwise call a
// deleted object), and the senders see failed writes or dropped packets.
TEST_F(NodePacketTest, ConnectionClosedDuringAPacketWriteOutlivesTheWrite) {
  startNode("connectionRetryTimeout=0\n");
  registerPeer();
  std::string payload(256 * 1024, 'p');
  payload[0] = payload[1] = payload[2] = payload[3] = 0;
  std::atomic<int> failed{0};
  std::atomic<bool> writing{false};
  // Several senders, so that one is inside a write whenever the close
  // comes.
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      BufferGC view(&payload[0], static_cast<int>(payload.size()), nullptr);
      std::list<BufferGC*> list{&view};
      for (int i = 0; i < 20; ++i) {
        writing.store(true);
        try {
          node->dataPacketRPC(identity->id(), kOperatorId, 0, &list, static_cast<int>(payload.size()));
        } catch (core::net::TCPConnectionIOException* e) {
          failed.fetch_add(1);
          delete e;
        }
      }
    });
  }
  while (!writing.load()) std::this_thread::yield();
  ASSERT_TRUE(peer->sendFrame(bare(ControlMessage_Type_CloseConnectionMessage)));
  EXPECT_TRUE(peer->waitForEnd(std::chrono::milliseconds(20000)));
  for (auto& sender : senders) sender.join();
  EXPECT_LE(failed.load(), 3);
  EXPECT_TRUE(waitForText(logFile, "dropping datapacket", kWait)) << log();
}

// Events an outgoing batch sends through the node leave as one frame per
// packet whose header parse stops at the first event record; the same bodies
// sent back reach the layer as exactly the batch's records.
TEST_F(NodePacketTest, BatchedEventsTravelToThePeerAndBackToTheLayer) {
  startNode();
  registerPeer();
  TestEvents events;
  {
    corvalinthus::utils::BufferBatchDirect batch(identity->id(), kOperatorId, -1, 0, node.get());
    for (int i = 0; i < 3; ++i) {
      corvalinthus::utils::BufferGC* event = events.make(1, i, 16 + i);
      batch.addEvent(event);
      TestEvents::release(event);
    }
  }
  std::vector<std::string> payloads;
  for (int i = 0; i < 3; ++i) {
    ControlMessage unused;
    std::string body;
    ASSERT_TRUE(peer->readFrame(&unused, &body) || !body.empty());
    ControlMessage header;
    header.ParsePartialFromArray(body.data(), static_cast<int>(body.size()));
    ASSERT_TRUE(header.has_datapacketmessage()) << i;
    int headerSize = static_cast<int>(header.ByteSizeLong());
    EXPECT_EQ(header.datapacketmessage().payloadsize(), static_cast<int>(body.size()) - headerSize) << i;
    EXPECT_EQ(header.datapacketmessage().sliceiddest(), -1);
    payloads.push_back(body.substr(headerSize));
    shared.bodySize = static_cast<int>(body.size());
    ASSERT_TRUE(peer->send(RawPeer::frame(body)));
    ASSERT_TRUE(shared.waitFor(payloads.size())) << log();
  }
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(shared.batches[i].payload, payloads[i]) << i;
    EXPECT_TRUE(shared.batches[i].payloadAtBodyEnd) << i;
  }
  events.expectEachReleasedOnce();
}

// Once the manager lives on the peer, the node's report chain sends it a
// performance report every performanceMetricsInterval, and a slice's custom
// probe goes there as a frame with the slice uid and the exact bytes. While
// the node hosted the manager (without a container) a probe stayed local.
TEST_F(NodePacketTest, ReportsAndProbesGoToTheManagersNode) {
  startNode("performanceMetricsInterval=100000\n");
  char local[] = "kept local";
  node->customProbeRPC(3, local, sizeof local);
  registerPeer();
  identity->setManagerNode(identity->name());
  ASSERT_TRUE(waitForText(logFile, "Current/new manager is hosted on node " + identity->name(), kWait)) << log();

  int reports = 0;
  while (reports < 2) {
    ControlMessage message;
    ASSERT_TRUE(peer->readFrame(&message)) << log();
    if (message.type() != ControlMessage_Type_PerfMetricMessage) continue;
    EXPECT_EQ(message.performanceprobemessage().nodeid(), node->getNodeId());
    EXPECT_GT(message.performanceprobemessage().cpuprobemessage_size(), 0);
    EXPECT_GT(message.performanceprobemessage().timestamp(), 0);
    ++reports;
  }
  const char probe[] = {'p', 0, 'r', 'o', 'b', 'e'};
  node->customProbeRPC(7, const_cast<char*>(probe), sizeof probe);
  for (;;) {
    ControlMessage message;
    ASSERT_TRUE(peer->readFrame(&message)) << log();
    if (message.type() != ControlMessage_Type_CustomProbeMessage) continue;
    EXPECT_EQ(message.customprobemessage().sliceuid(), 7);
    EXPECT_EQ(message.customprobemessage().message(), std::string(probe, sizeof probe));
    break;
  }
}

TEST_F(NodePacketTest, OperatorConfigSnapshotsAreReadAndMergedThroughTheNode) {
  startNode();
  std::string initial = "layerType=noorder\nprocessingPriority=1\n";
  core::util::Config record(&initial[0], nullptr);
  node->registerOperatorZookeeper("configured", &record, -1);
  int operatorId = record.getValueAsInt("operatorId", -1);
  ASSERT_GE(operatorId, 0);
  corvalinthus::OperatorConfigSource* source = node.get();
  std::string change = "processingPriority=0\ntimerInterval=5\n";
  core::util::Config update(&change[0], nullptr);
  source->updateOperatorZookeeper("configured", &update, -1);
  std::unique_ptr<corvalinthus::interface::OperatorConfigImpl> snapshot(source->getOperatorConfigImpl(operatorId));
  EXPECT_STREQ(snapshot->getOperatorName(), "configured");
  EXPECT_STREQ(snapshot->getParameter("layerType"), "noorder");
  EXPECT_EQ(snapshot->getParameterAsInt("processingPriority", -1), 0);
  EXPECT_EQ(snapshot->getParameterAsInt("timerInterval", -1), 5);

  bool refused = false;
  try {
    delete source->getOperatorConfigImpl(operatorId + 1000);
  } catch (core::lang::RuntimeException* e) {
    refused = true;
    delete e;
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace corvtest
