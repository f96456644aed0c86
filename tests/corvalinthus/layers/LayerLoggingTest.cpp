// The event-logging layer in one process: an upstream logging layer whose
// slice's sent events are logged per downstream slice, and a downstream
// counter slice of a logging layer that checkpoints to real files in a
// temporary directory, is "lost" with its layer, redeployed under a new
// slice uid and recovered from its files plus the upstream log's replay.
// Layer control messages between the two layers go through a wire that can
// hold them back; data packets go straight into the downstream layer.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ControlMessage.pb.h"
#include "NoorderTestSupport.h"
#include "SliceTestSupport.h"
#include "core/lang/RuntimeException.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/faulttolerance/CheckpointHandlerFile.h"
#include "corvalinthus/faulttolerance/StorageContainer.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/base/OperatorSliceContainer.h"
#include "corvalinthus/layers/EventMetadata.h"
#include "corvalinthus/layers/LayerLogging.h"
#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceLog.h"
#include "corvalinthus/layers/StateTimestampSimple.h"
#include "corvalinthus/utils/BufferGC.h"
#include "support/Environment.h"

namespace {

using corvalinthus::Collector;
using corvalinthus::StateAccess;
using corvalinthus::layers::Event;
using corvalinthus::layers::EventMetadata;
using corvalinthus::layers::LayerLogging;
using corvalinthus::utils::BufferGC;

const int kNode = 1;
const int kUp = 4;    // upstream operator "U", one slice (uid kUpUId)
const int kDown = 6;  // downstream operator "A", one slice, two buckets
const int kUpUId = 11;

// Counts events per bucket (key % 2) and records the order in which the
// slice processed them (their payload is their timestamp).
class TallyOperator : public slicetest::CounterOperator {
 public:
  void stateAccess(int key, void*, int, StateAccess* access) override {
    access->setKey(key % 2);
    access->setAccessType(corvalinthus::WRITELOCK);
  }
  void process(int key, void* payload, int, void* state, Collector*) override {
    int64_t count = ++*static_cast<int64_t*>(state);
    int64_t timestamp;
    std::memcpy(&timestamp, payload, 8);
    std::lock_guard<std::mutex> guard(mutex);
    last[key % 2] = count;
    order.push_back(timestamp);
  }
  int64_t count(int bucket) {
    std::lock_guard<std::mutex> guard(mutex);
    return last.count(bucket) != 0 ? last[bucket] : -1;
  }
  std::vector<int64_t> processed() {
    std::lock_guard<std::mutex> guard(mutex);
    return order;
  }

 private:
  std::mutex mutex;
  std::map<int, int64_t> last;  // bucket -> count after its latest event
  std::vector<int64_t> order;
};

// What a layer sent as data packets: (timestamp, replay flag) per event,
// each packet handed on to `sink` when one is set.
class RecordingSender : public corvalinthus::DataPacketSender {
 public:
  void dataPacketRPC(int, int, int sliceId, std::list<BufferGC*>* buffersGC, int) override {
    bool header = true;
    for (BufferGC* view : *buffersGC) {
      if (header) {
        EventMetadata* metadata = EventMetadata::at(view->getData());
        std::lock_guard<std::mutex> guard(mutex);
        sent.emplace_back(metadata->getTimestamp(), metadata->isReplay());
      }
      header = !header;
    }
    if (hold) {
      for (BufferGC* view : *buffersGC) view->incReferenceCounter();
      held.emplace_back(sliceId, *buffersGC);
      return;
    }
    if (sink != nullptr) sink->processEventBatch(buffersGC, sliceId);
  }
  // Hands the held packets on, in order.
  void release() {
    hold = false;
    for (auto& packet : held) {
      if (sink != nullptr) sink->processEventBatch(&packet.second, packet.first);
      for (BufferGC* view : packet.second) BufferGC::unref(view);
    }
    held.clear();
  }
  std::vector<std::pair<int64_t, bool>> take() {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<std::pair<int64_t, bool>> out;
    out.swap(sent);
    return out;
  }
  corvalinthus::layers::LayerBase* sink = nullptr;
  bool hold = false;  // keep packets back until release()

 private:
  std::mutex mutex;
  std::vector<std::pair<int64_t, bool>> sent;
  std::vector<std::pair<int, std::list<BufferGC*>>> held;  // (slice id, views with a reference each)
};

class TestLayer;

// Carries layer control messages between the layers by operator id; while
// `hold` is set they wait until release().
struct Wire {
  std::map<int, TestLayer*> layers;
  bool hold = false;
  std::vector<std::pair<int, LayerSliceControlMessage>> held;  // (operator, message)
  std::vector<std::pair<int, CheckpointReplayAckMessage>> sent;  // (destination uid, content)

  void send(int operatorId, int sliceUId, const LayerSliceControlMessage& message);
  void deliver(int operatorId, LayerSliceControlMessage message);
  void release() {
    hold = false;
    std::vector<std::pair<int, LayerSliceControlMessage>> now;
    now.swap(held);
    for (auto& entry : now) deliver(entry.first, entry.second);
  }
  int count(CheckpointReplayAckMessage::Request request, int toUId) const {
    int n = 0;
    for (auto& entry : sent) n += entry.first == toUId && entry.second.request() == request;
    return n;
  }
};

// The logging layer with its node-facing seams captured.
class TestLayer : public LayerLogging {
 public:
  TestLayer(slicetest::ConfigTable* configs, corvalinthus::ProcessingScheduler* scheduler,
            corvalinthus::DataPacketSender* sender, int operatorId, Wire* wire)
      : LayerLogging(configs, scheduler, sender, nullptr, kNode, operatorId), wire(wire) {}
  using LayerLogging::findSlice;

  void sendLayerSliceControl(int, int operatorId, int, int sliceUId, LayerSliceControlMessage* message) override {
    message->set_sliceuid(sliceUId);
    wire->send(operatorId, sliceUId, *message);
  }
  void checkpointCompleted(int transactionToken, int sliceUId) override {
    completions.push_back("checkpoint " + std::to_string(transactionToken) + " " + std::to_string(sliceUId));
  }
  void checkpointFailed(int transactionToken, int sliceUId) override {
    completions.push_back("checkpoint failed " + std::to_string(transactionToken) + " " + std::to_string(sliceUId));
  }
  void sliceRecoveryCompleted(int transactionToken, int sliceUId) override {
    completions.push_back("recovery " + std::to_string(transactionToken) + " " + std::to_string(sliceUId));
  }
  void sliceRecoveryFailed(int transactionToken, int sliceUId, const std::string& why) override {
    completions.push_back("recovery failed " + std::to_string(transactionToken) + " " + std::to_string(sliceUId) +
                          ": " + why);
    LayerLogging::sliceRecoveryFailed(transactionToken, sliceUId, why);
  }

  // Timestamps in the log this layer keeps for (downstream, local slice).
  std::vector<int64_t> logged(int downstreamOperatorId, int downstreamSliceId, int localSliceUId) {
    std::vector<int64_t> out;
    SliceLog* log = findLog(downstreamOperatorId, downstreamSliceId, localSliceUId);
    if (log == nullptr) return out;
    log->getLock()->lock();
    for (BufferGC* copy : *log->getEventQueue()) out.push_back(copy->castAs<Event>()->getTimestamp());
    log->getLock()->unlock();
    return out;
  }

  corvalinthus::layers::base::OperatorSliceContainer* slice(int sliceUId) { return findSlice(sliceUId); }

  // Seams: the hooks run once, before the step.
  void handOver(corvalinthus::layers::base::OperatorSliceContainer* slice, BufferGC* bufferGC) override {
    runOnce(&beforeHandOver);
    LayerLogging::handOver(slice, bufferGC);
  }
  void joinBatches(BufferGC* bufferGC) override {
    runOnce(&beforeJoinBatches);
    LayerLogging::joinBatches(bufferGC);
  }
  void waitUntil(const std::function<bool()>& done) override {
    if (waits != nullptr && !done()) waits->arrive();
    LayerLogging::waitUntil(done);
  }

  std::vector<std::string> completions;
  std::function<void()> beforeHandOver;
  std::function<void()> beforeJoinBatches;
  noordertest::Gate* waits = nullptr;  // arrived at when this layer waits for another thread

 private:
  static void runOnce(std::function<void()>* hook) {
    if (!*hook) return;
    std::function<void()> run;
    run.swap(*hook);
    run();
  }
  Wire* wire;
};

void Wire::send(int operatorId, int sliceUId, const LayerSliceControlMessage& message) {
  sent.emplace_back(sliceUId, message.checkpointreplayackmessage());
  if (hold) {
    held.emplace_back(operatorId, message);
    return;
  }
  deliver(operatorId, message);
}

void Wire::deliver(int operatorId, LayerSliceControlMessage message) {
  auto layer = layers.find(operatorId);
  if (layer != layers.end()) layer->second->layerSliceControl(message.sliceuid(), &message);
}

// A handle on an event as upstream slice kUpUId sends it; the caller's
// reference is released by send().
BufferGC* upstreamEvent(int key, int64_t timestamp, int bucketId = 0) {
  Event* event = new Event(8);
  event->setKey(key);
  event->setTimestamp(timestamp);
  event->setOperatorId(kUp);
  event->setSliceId(0);
  event->setSliceUId(kUpUId);
  event->setBucketId(bucketId);
  event->setPayloadSize(8);
  std::memcpy(event->getPayload(), &timestamp, 8);
  BufferGC* handle = Event::newHandle(event);
  handle->incReferenceCounter();
  return handle;
}

void releaseHandle(BufferGC* handle) {
  if (handle->decReferenceCounterAndTryToGarbageCollect()) delete handle;
}

std::string record(const std::string& payload) {
  std::string header(8, '\0');
  uint32_t size = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  return header + payload;
}

// A bucket's checkpoint content: counter `value`, then a state timestamp
// that has seen `timestamp` from the upstream slice.
std::string bucketFile(int64_t value, int64_t timestamp) {
  corvalinthus::layers::StateTimestampSimple stamp;
  stamp.registerUpstreamOperator(kUp, 1, 1);
  stamp.registerUpstreamSlice(kNode, kUp, 0, kUpUId);
  stamp.setTimestamp(kUp, 0, kUpUId, 0, timestamp);
  std::unique_ptr<corvalinthus::Buffer> buffer(stamp.serialize());
  std::string blob(static_cast<char*>(buffer->getData()), buffer->getSize());
  stamp.onReleaseBuffer(buffer->getData());
  return record(std::string(reinterpret_cast<char*>(&value), 8)) + record(blob);
}

std::set<std::string> listing(const std::string& directory) {
  std::set<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(dir);
  return names;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A layer control message of the given type for slice 0 (uid sliceUId) of
// operatorId on this node.
LayerSliceControlMessage controlFor(int operatorId, int sliceUId, LayerSliceControlMessage::Type type) {
  LayerSliceControlMessage control;
  control.set_nodeid(kNode);
  control.set_operatorid(operatorId);
  control.set_sliceid(0);
  control.set_sliceuid(sliceUId);
  control.set_type(type);
  return control;
}

// An acknowledgement or replay request of downstream slice 21 for upstream
// slice kUpUId; each triple (slice, bucket or -1 for none, timestamp).
LayerSliceControlMessage ackOrReplay(CheckpointReplayAckMessage::Request request, int senderOperator,
                                     const std::vector<std::tuple<int, int, int64_t>>& triples) {
  LayerSliceControlMessage control = controlFor(kUp, kUpUId, LayerSliceControlMessage::CheckpointReplayAckMessage);
  CheckpointReplayAckMessage* ack = control.mutable_checkpointreplayackmessage();
  ack->set_nodeid(kNode);
  ack->set_operatorid(senderOperator);
  ack->set_sliceid(0);
  ack->set_sliceuid(21);
  ack->set_request(request);
  for (auto& t : triples) {
    CheckpointReplayAckMessage::TimestampTriple* triple = ack->add_tsvector();
    triple->set_operatorid(kUp);
    triple->set_sliceid(std::get<0>(t));
    if (std::get<1>(t) >= 0) triple->set_bucketid(std::get<1>(t));
    triple->set_timestamp(std::get<2>(t));
  }
  return control;
}

class LayerLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    corvalinthus::Directory::init();
    char up[] = "U";
    char down[] = "A";
    corvalinthus::Directory::getInstance()->registerOperator(up, kUp);
    corvalinthus::Directory::getInstance()->registerOperator(down, kDown);
    configureUp(true);
    configureDown("");
  }
  void TearDown() override {
    EXPECT_TRUE(scheduler.waitIdle());
    down.reset();
    up.reset();
    corvalinthus::Directory::release();
  }

  void configureUp(bool inMemoryEventLogging) {
    configs.records[kUp] = std::string("slices=1\ninMemoryEventLogging=") +
                           (inMemoryEventLogging ? "true" : "false") + "\ncheckPointDestination=" + dir.path() + "\n";
  }
  void configureDown(const std::string& extra) {
    configs.records[kDown] = "slices=1\nstateAccessBuckets=2\ncheckPointDestination=" + dir.path() + "\n" + extra;
  }
  std::string sliceDir() const { return dir.path() + "/A/0/"; }

  // Both layers gone once nothing of theirs runs on the pool any more.
  void clear() {
    ASSERT_TRUE(scheduler.waitIdle());
    down.reset();
    up.reset();
    wire = Wire();
  }
  void deployUp() {
    EXPECT_TRUE(scheduler.waitIdle());
    up.reset(new TestLayer(&configs, &scheduler, &sender, kUp, &wire));
    wire.layers[kUp] = up.get();
    up->deploySlice(0, kUpUId, std::make_shared<slicetest::CounterOperator>());
  }
  // A new downstream layer (the old one, if any, is gone with its slice)
  // holding one started counter slice.
  void deployDown(int sliceUId, bool withUpstream = true) {
    EXPECT_TRUE(scheduler.waitIdle());
    down.reset(new TestLayer(&configs, &scheduler, nullptr, kDown, &wire));
    wire.layers[kDown] = down.get();
    tally = std::make_shared<TallyOperator>();
    down->deploySlice(0, sliceUId, tally);
    if (withUpstream) down->registerUpstreamSlice(kNode, kUp, 0, kUpUId, sliceUId);
    down->start(sliceUId, corvalinthus::CONSUME);
    down->start(sliceUId, corvalinthus::PROCESS);
    sender.sink = down.get();
    downUId = sliceUId;
  }
  void wireDown(int sliceUId) { up->registerDownstreamSlice(kNode, kDown, 0, sliceUId, kUpUId); }
  // The upstream slice sends events with timestamps from..to (key = ts).
  void send(int64_t from, int64_t to) {
    for (int64_t ts = from; ts <= to; ++ts) sendOne(static_cast<int>(ts), ts);
  }
  void sendOne(int key, int64_t timestamp) {
    BufferGC* handle = upstreamEvent(key, timestamp);
    up->disseminateEvent(handle);
    releaseHandle(handle);
    ASSERT_TRUE(scheduler.waitIdle());
  }
  // Delivers one upstream event to the downstream layer directly.
  void sendDown(int key, int64_t timestamp) {
    BufferGC* handle = upstreamEvent(key, timestamp);
    down->processEvent(handle);
    releaseHandle(handle);
    down->triggerProcessing();
    ASSERT_TRUE(scheduler.waitIdle());
  }
  // Runs the downstream slice's checkpoint point.
  void checkpointPoint() { down->checkpointNotifierSlice(downUId, true); }
  // Puts `bytes` back as the slice directory's `file` and asks again for
  // the recovery of `sliceUId`, which succeeds now.
  void retryAfterRestoring(const std::string& file, const std::string& bytes, int sliceUId, int token) {
    writeAll(sliceDir() + file, bytes);
    down->completions.clear();
    down->recoverSlice(sliceUId, token);
    ASSERT_TRUE(scheduler.waitIdle());
    EXPECT_EQ(down->completions,
              std::vector<std::string>{"recovery " + std::to_string(token) + " " + std::to_string(sliceUId)});
    EXPECT_FALSE(down->isRecovering(sliceUId));
  }

  // Events 1..10, a requested checkpoint, events 11..20; then the slice
  // is lost and a new one (uid 22) takes its place in the wiring.
  void runAndLoseSlice() {
    deployUp();
    deployDown(21);
    wireDown(21);
    send(1, 10);
    down->checkpointSlice(21, 77);
    checkpointPoint();
    EXPECT_EQ(down->completions, std::vector<std::string>{"checkpoint 77 21"});
    send(11, 20);
    ASSERT_EQ(tally->count(0), 10);
    ASSERT_EQ(tally->count(1), 10);
    deployDown(22);
    up->unregisterDownstreamSlice(kNode, kDown, 0, 21, kUpUId);
    wireDown(22);
    sender.take();
  }

  // Runs `stopping` on a thread until a seam's hook stops it (at
  // stopped.arriveAndWait()), then `meanwhile` on another until that one
  // has finished or waits for the first, and lets the first go on.
  void interleave(const std::function<void()>& stopping, const std::function<void()>& meanwhile) {
    up->waits = &advanced;
    down->waits = &advanced;
    std::thread first(stopping);
    stopped.waitArrived();
    std::thread second([&] {
      meanwhile();
      advanced.arrive();
    });
    advanced.waitArrived();
    stopped.release();
    first.join();
    second.join();
  }
  // up->disseminateEvent of one event.
  void sendOneUnwaited(int key, int64_t timestamp) {
    BufferGC* handle = upstreamEvent(key, timestamp);
    up->disseminateEvent(handle);
    releaseHandle(handle);
  }

  corvtest::TempDir dir{"logging"};
  noordertest::Gate stopped, advanced;
  slicetest::ConfigTable configs;
  slicetest::PoolScheduler scheduler{2};
  RecordingSender sender;
  Wire wire;
  std::unique_ptr<TestLayer> up;
  std::unique_ptr<TestLayer> down;
  std::shared_ptr<TallyOperator> tally;
  int downUId = 0;
};

TEST_F(LayerLoggingTest, ARecoveredCounterIsExactWithTheUpstreamReplayAndMissesTheEventsWithout) {
  struct Case {
    bool inMemoryEventLogging;
    std::vector<int64_t> logAfterCheckpoint;  // upstream log for the slice after its acknowledgement
    int64_t bucketCount;                      // each bucket's count after recovery and one more event
    std::vector<std::pair<int64_t, bool>> replayed;
  };
  std::vector<std::pair<int64_t, bool>> replay;
  for (int64_t ts = 11; ts <= 20; ++ts) replay.emplace_back(ts, true);
  const Case cases[] = {{true, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 11, replay}, {false, {}, 6, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inMemoryEventLogging ? "logged" : "not logged");
    configureUp(c.inMemoryEventLogging);
    runAndLoseSlice();
    // The acknowledgement of the checkpoint (timestamp 10) pruned 1..9.
    EXPECT_EQ(up->logged(kDown, 0, kUpUId), c.logAfterCheckpoint);
    EXPECT_EQ(listing(sliceDir()), (std::set<std::string>{"0-10-21.dat", "1-9-21.dat", "checkpoint.commit"}));

    down->recoverSlice(22, 88);
    ASSERT_TRUE(scheduler.waitIdle());
    EXPECT_EQ(sender.take(), c.replayed);
    EXPECT_EQ(down->completions, std::vector<std::string>{"recovery 88 22"});
    EXPECT_EQ(wire.count(CheckpointReplayAckMessage::ReplayRequest, kUpUId), 1);
    EXPECT_EQ(wire.count(CheckpointReplayAckMessage::ReplayCompleted, 22), 1);
    EXPECT_FALSE(down->isRecovering(22));
    send(21, 22);
    EXPECT_EQ(tally->count(0), c.bucketCount);
    EXPECT_EQ(tally->count(1), c.bucketCount);
    clear();
  }
}

TEST_F(LayerLoggingTest, LiveEventsForARecoveringSliceWaitUntilTheReplayIsComplete) {
  struct Case {
    bool inMemoryEventLogging;
    std::vector<int64_t> processed;  // by the recovered slice, in order
    int64_t bucketCount;
  };
  // Logged upstream, the held events are replayed too: each counts once.
  const Case cases[] = {{true, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}, 11}, {false, {21, 22}, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inMemoryEventLogging ? "logged" : "not logged");
    configureUp(c.inMemoryEventLogging);
    runAndLoseSlice();
    wire.hold = true;
    down->recoverSlice(22, 88);
    EXPECT_TRUE(down->isRecovering(22));
    // Live while the replay request is on its way: held back.
    send(21, 22);
    EXPECT_TRUE(tally->processed().empty());
    wire.release();
    ASSERT_TRUE(scheduler.waitIdle());
    EXPECT_FALSE(down->isRecovering(22));
    EXPECT_EQ(tally->processed(), c.processed);
    EXPECT_EQ(tally->count(0), c.bucketCount);
    EXPECT_EQ(tally->count(1), c.bucketCount);

    // A replayed event after the recovery (an upstream answering twice)
    // comes too late and is dropped.
    BufferGC* late = upstreamEvent(23, 23);
    late->castAs<Event>()->setReplay(true);
    down->processEvent(late);
    releaseHandle(late);
    down->triggerProcessing();
    ASSERT_TRUE(scheduler.waitIdle());
    EXPECT_EQ(tally->processed(), c.processed);
    clear();
  }
}

TEST_F(LayerLoggingTest, ASliceWithoutUpstreamOrFilesRecoversAFreshStateAndReportsIt) {
  deployDown(5, false);
  // A completion for a slice that is not recovering changes nothing.
  LayerSliceControlMessage stray = controlFor(kDown, 5, LayerSliceControlMessage::CheckpointReplayAckMessage);
  CheckpointReplayAckMessage* done = stray.mutable_checkpointreplayackmessage();
  done->set_nodeid(kNode);
  done->set_operatorid(kUp);
  done->set_sliceid(0);
  done->set_sliceuid(kUpUId);
  done->set_request(CheckpointReplayAckMessage::ReplayCompleted);
  down->layerSliceControl(5, &stray);

  down->recoverSlice(5, 3);
  EXPECT_FALSE(down->isRecovering(5));
  EXPECT_EQ(down->completions, std::vector<std::string>{"recovery 3 5"});
  EXPECT_TRUE(wire.sent.empty());
  // Every bucket restarted from the operator's fresh state (2 at deploy, 2 now).
  EXPECT_EQ(tally->stateInits.load(), 4);
  // Only the slice's claim on its directory, made at deployment.
  EXPECT_EQ(listing(sliceDir()), std::set<std::string>{"checkpoint.commit"});
}

TEST_F(LayerLoggingTest, CheckpointFilesAreNamedByBucketTimestampAndUIdAndUnmodifiedBucketsWriteNone) {
  struct Case {
    const char* timestampType;
    std::set<std::string> files;
  };
  const Case cases[] = {{"simple", {"1-1500-7.dat", "checkpoint.commit"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timestampType);
    std::filesystem::remove_all(dir.path() + "/A");
    configureDown(std::string("timestampType=") + c.timestampType + "\n");
    deployUp();
    deployDown(7);
    wireDown(7);
    sendOne(1, 1500);
    checkpointPoint();
    EXPECT_EQ(listing(sliceDir()), c.files);
    // The periodic checkpoint is never reported.
    EXPECT_TRUE(down->completions.empty());
    if (c.files.size() == 1) continue;
    // Bucket 1's records: the counter (1), then its state timestamp.
    std::string bytes = readAll(sliceDir() + "1-1500-7.dat");
    ASSERT_GE(bytes.size(), 24u);
    int64_t one = 1;
    EXPECT_EQ(bytes.substr(0, 16), record(std::string(reinterpret_cast<char*>(&one), 8)));
    EXPECT_EQ(bytes.substr(16), bucketFile(1, 1500).substr(16));
    clear();
  }
}

// Vector state timestamps would never be checkpointed (their highest
// timestamp reads 0) while the live positions were acknowledged: the
// combination is refused before anything is deployed.
TEST_F(LayerLoggingTest, VectorStateTimestampsAreRefusedAtDeployment) {
  configureDown("timestampType=vector\n");
  down.reset(new TestLayer(&configs, &scheduler, nullptr, kDown, &wire));
  std::string text;
  try {
    down->deploySlice(0, 7, std::make_shared<TallyOperator>());
  } catch (::core::lang::RuntimeException* e) {
    text = e->getMessage();
    delete e;
  }
  EXPECT_NE(text.find("operator A has timestampType=vector, which logging=1 cannot checkpoint exactly"),
            std::string::npos)
      << text;
  EXPECT_EQ(down->slice(7), nullptr);
  EXPECT_FALSE(down->hasSlices());
  EXPECT_EQ(listing(dir.path()), std::set<std::string>{});
}

TEST_F(LayerLoggingTest, PeriodicCheckpointsRequeueThemselvesAndRequestedOnesAreReportedOnce) {
  deployUp();
  deployDown(7);
  wireDown(7);
  struct Step {
    int64_t timestamp;  // of the event before the checkpoint point
    int token;          // a requested checkpoint at this point, 0 for none
    std::set<std::string> files;
    std::vector<std::string> completions;
  };
  const Step steps[] = {
      {1500, 0, {"1-1500-7.dat", "checkpoint.commit"}, {}},
      {1600, 55, {"1-1600-7.dat", "checkpoint.commit"}, {"checkpoint 55 7"}},
      {1700, 0, {"1-1700-7.dat", "checkpoint.commit"}, {"checkpoint 55 7"}},
      {1800, 0, {"1-1800-7.dat", "checkpoint.commit"}, {"checkpoint 55 7"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.timestamp);
    sendOne(1, step.timestamp);
    if (step.token != 0) down->checkpointSlice(7, step.token);
    checkpointPoint();
    EXPECT_EQ(listing(sliceDir()), step.files);
    EXPECT_EQ(down->completions, step.completions);
  }
  // Every checkpoint acknowledged upstream (the requested one too).
  EXPECT_EQ(wire.count(CheckpointReplayAckMessage::CheckpointAck, kUpUId), 5);
}

// A directory that an earlier build wrote has no commit record: each
// bucket's newest file is its state, whatever slice uid wrote it. A newest
// file that cannot be used fails the recovery, naming it, and restores
// nothing rather than a fresh bucket beside a restored one; the slice then
// waits, holding its live events, and a retry once the file is whole
// recovers it.
TEST_F(LayerLoggingTest, RecoveryReadsEachBucketsNewestFileOfAnEarlierBuildOrFailsNamingIt) {
  struct Case {
    const char* name;
    std::string bucket1Newest;  // content of 1-60-7.dat
    std::string failure;        // "" when the recovery succeeds at once
  };
  const std::string file = "recovery failed 3 7: checkpoint file \"" + sliceDir() + "1-60-7.dat\" is malformed: ";
  const std::string whole = bucketFile(60, 60);
  const Case cases[] = {
      {"well-formed", whole, ""},
      {"newest names more bytes than it holds", whole.substr(0, 20),
       file + "state record at offset 16: 4 bytes left, a header needs 8"},
      {"cut to nothing", "", file + "it holds no state record"},
      {"cut at a record boundary", whole.substr(0, 16),
       file + "its last record, of 8 bytes, is not a state timestamp that decodes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path() + "/A");
    std::filesystem::create_directories(sliceDir());
    const std::map<std::string, std::string> files = {
        {"0-100-7.dat", bucketFile(100, 100)},
        {"0-300-9.dat", bucketFile(300, 300)},  // another slice uid's file counts too
        {"0-200-7.dat", bucketFile(200, 200)},
        {"0-abc-1.dat", bucketFile(999, 999)},      // not a checkpoint name: ignored, kept
        {"0-900-7.dat.tmp", bucketFile(900, 900)},  // this uid's, left by a crash: removed
        {"0-900-9.dat.tmp", bucketFile(900, 900)},  // another uid's: it may be writing it
        {"1-50-7.dat", bucketFile(50, 50)},
        {"1-60-7.dat", c.bucket1Newest},
        {"1-0-7.dat", bucketFile(7, 0)},  // timestamp 0: never chosen, always pruned
        {"notes.txt", "x"},
    };
    for (auto& file : files) writeAll(sliceDir() + file.first, file.second);

    deployDown(7, false);
    down->recoverSlice(7, 3);
    EXPECT_EQ(listing(sliceDir()).count("0-900-7.dat.tmp"), 0u);
    EXPECT_EQ(listing(sliceDir()).count("0-900-9.dat.tmp"), 1u);
    sendDown(0, 5000);
    sendDown(1, 5001);
    if (!c.failure.empty()) {
      EXPECT_EQ(down->completions, std::vector<std::string>{c.failure});
      EXPECT_TRUE(down->isRecovering(7));
      EXPECT_TRUE(tally->processed().empty());
      retryAfterRestoring("1-60-7.dat", whole, 7, 3);
    } else {
      EXPECT_EQ(down->completions, std::vector<std::string>{"recovery 3 7"});
    }
    EXPECT_EQ(tally->count(0), 301);
    EXPECT_EQ(tally->count(1), 61);
    // The recovered slice's first checkpoint commits its own files and
    // prunes every other bucket file.
    checkpointPoint();
    EXPECT_EQ(listing(sliceDir()), (std::set<std::string>{"0-5000-7.dat", "1-5001-7.dat", "0-abc-1.dat",
                                                          "0-900-9.dat.tmp", "checkpoint.commit", "notes.txt"}));
  }
}

// Every kind of damage to a committed checkpoint fails the recovery naming
// the file, never restores a wrong state: the replacement keeps waiting
// (its live events held, no checkpoint, no acknowledgement, no replay
// asked for), the lost slice's files and the upstream log stay whole, and
// a retry once the file is restored recovers every bucket exactly.
TEST_F(LayerLoggingTest, ADamagedCheckpointFailsTheRecoveryNamingItAndARetryAfterItIsRestoredIsExact) {
  const std::string bucket1 = "1-9-21.dat";
  const std::string record = "checkpoint.commit";
  const std::string mismatch = "recovery failed 88 22: checkpoint file \"" + sliceDir() + bucket1 +
                               "\" does not match its commit record: ";
  struct Case {
    const char* name;
    std::string file;  // the file damaged
    std::string (*damage)(const std::string&);
    std::string failure;  // how the completion begins
  };
  const Case cases[] = {
      {"file cut to 0 bytes", bucket1, [](const std::string&) { return std::string(); },
       mismatch + "it holds 0 bytes, its commit record names "},
      {"file cut at a record boundary", bucket1, [](const std::string& b) { return b.substr(0, 16); },
       mismatch + "it holds 16 bytes, its commit record names "},
      {"timestamp bytes overwritten",
       bucket1,
       [](const std::string& b) {
         std::string d = b;
         for (size_t i = 24; i < 28 && i < d.size(); ++i) d[i] = '\xff';
         return d;
       },
       mismatch + "its bytes do not match the checksum "},
      {"one count byte changed",
       bucket1,
       [](const std::string& b) {
         std::string d = b;
         ++d[8];
         return d;
       },
       mismatch + "its bytes do not match the checksum "},
      {"commit record cut", record, [](const std::string& b) { return b.substr(0, b.size() - 4); },
       "recovery failed 88 22: checkpoint commit record \"" + sliceDir() + record +
           "\" cannot be read or does not decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runAndLoseSlice();
    const std::set<std::string> lost = listing(sliceDir());
    const std::string pristine = readAll(sliceDir() + c.file);
    writeAll(sliceDir() + c.file, c.damage(pristine));
    const int acknowledged = wire.count(CheckpointReplayAckMessage::CheckpointAck, kUpUId);

    down->recoverSlice(22, 88);
    ASSERT_TRUE(scheduler.waitIdle());
    ASSERT_EQ(down->completions.size(), 1u);
    EXPECT_EQ(down->completions[0].compare(0, c.failure.size(), c.failure), 0) << down->completions[0];
    EXPECT_TRUE(down->isRecovering(22));
    send(21, 22);
    checkpointPoint();
    down->checkpointSlice(22, 5);
    checkpointPoint();
    EXPECT_TRUE(tally->processed().empty());
    EXPECT_EQ(listing(sliceDir()), lost);
    EXPECT_EQ(wire.count(CheckpointReplayAckMessage::CheckpointAck, kUpUId), acknowledged);
    EXPECT_EQ(wire.count(CheckpointReplayAckMessage::ReplayRequest, kUpUId), 0);
    EXPECT_EQ(up->logged(kDown, 0, kUpUId).front(), 10);

    retryAfterRestoring(c.file, pristine, 22, 89);
    // Restored 5 per bucket, replayed 11..22 (the held 21 and 22 once).
    EXPECT_EQ(tally->count(0), 11);
    EXPECT_EQ(tally->count(1), 11);
    clear();
  }
}

// A commit record of an earlier build names its files without lengths and
// checksums: they are still restored, checked for their form, so that a
// checkpoint taken before an upgrade stays recoverable.
TEST_F(LayerLoggingTest, ACommitRecordOfAnEarlierBuildStillRecoversItsFiles) {
  runAndLoseSlice();
  writeAll(sliceDir() + "checkpoint.commit",
           "corvalinthus checkpoint 1\nslice 21\nbucket 0 0-10-21.dat\nbucket 1 1-9-21.dat\nend\n");
  down->recoverSlice(22, 88);
  ASSERT_TRUE(scheduler.waitIdle());
  EXPECT_EQ(down->completions, std::vector<std::string>{"recovery 88 22"});
  EXPECT_EQ(tally->count(0), 10);
  EXPECT_EQ(tally->count(1), 10);
}

// A slice removed while it waits after a failed recovery goes with the
// events it held.
TEST_F(LayerLoggingTest, ASliceRemovedWhileItWaitsAfterAFailedRecoveryReleasesWhatItHeld) {
  runAndLoseSlice();
  writeAll(sliceDir() + "1-9-21.dat", "");
  down->recoverSlice(22, 88);
  send(21, 22);
  BufferGC* held = upstreamEvent(23, 23);
  down->processEvent(held);
  EXPECT_FALSE(held->decReferenceCounterAndTryToGarbageCollect());  // the layer holds one
  held->incReferenceCounter();
  down->removeSlice(0, 22);
  EXPECT_FALSE(down->isRecovering(22));
  EXPECT_TRUE(held->decReferenceCounterAndTryToGarbageCollect());
  delete held;
}

TEST_F(LayerLoggingTest, AcknowledgementsPruneTheLogFrontAndReplayRequestsResendWhatFollows) {
  deployUp();
  wireDown(21);
  for (int64_t ts : {100, 300, 500, 700, 200}) {
    BufferGC* handle = upstreamEvent(0, ts);
    up->disseminateEvent(handle);
    releaseHandle(handle);
  }
  // The events themselves went out live; their copies are in the log.
  EXPECT_EQ(sender.take(), (std::vector<std::pair<int64_t, bool>>{
                               {100, false}, {300, false}, {500, false}, {700, false}, {200, false}}));
  EXPECT_EQ(up->logged(kDown, 0, kUpUId), (std::vector<int64_t>{100, 300, 500, 700, 200}));

  auto message = [](CheckpointReplayAckMessage::Request request, int senderOperator, int tripleSlice,
                    int64_t timestamp) {
    return ackOrReplay(request, senderOperator, {std::make_tuple(tripleSlice, -1, timestamp)});
  };

  struct Step {
    const char* name;
    LayerSliceControlMessage message;
    std::vector<std::pair<int64_t, bool>> sent;
    std::vector<int64_t> log;
    int replayCompleted;  // answers to slice 21 so far
  };
  const std::vector<int64_t> full = {100, 300, 500, 700, 200};
  std::vector<Step> steps = {
      {"replay after 500", message(CheckpointReplayAckMessage::ReplayRequest, kDown, 0, 500), {{700, true}}, full, 1},
      {"replay without a log", message(CheckpointReplayAckMessage::ReplayRequest, 99, 0, 0), {}, full, 2},
      {"replay naming another slice", message(CheckpointReplayAckMessage::ReplayRequest, kDown, 1, 0), {}, full, 3},
      {"ack 500", message(CheckpointReplayAckMessage::CheckpointAck, kDown, 0, 500), {}, {500, 700, 200}, 3},
      {"ack 400", message(CheckpointReplayAckMessage::CheckpointAck, kDown, 0, 400), {}, {500, 700, 200}, 3},
      {"ack naming another slice", message(CheckpointReplayAckMessage::CheckpointAck, kDown, 1, 900), {}, {500, 700, 200},
       3},
      {"ack 600", message(CheckpointReplayAckMessage::CheckpointAck, kDown, 0, 600), {}, {700, 200}, 3},
      {"replay after 100", message(CheckpointReplayAckMessage::ReplayRequest, kDown, 0, 100),
       {{700, true}, {200, true}}, {700, 200}, 4},
  };
  for (Step& step : steps) {
    SCOPED_TRACE(step.name);
    up->layerSliceControl(kUpUId, &step.message);
    EXPECT_EQ(sender.take(), step.sent);
    EXPECT_EQ(up->logged(kDown, 0, kUpUId), step.log);
    EXPECT_EQ(wire.count(CheckpointReplayAckMessage::ReplayCompleted, 21), step.replayCompleted);
  }
}

}  // namespace

namespace {

// Operator names become a directory under the checkpoint root: one that is
// not a plain name writes nothing anywhere, and recovers a fresh state.
TEST_F(LayerLoggingTest, AnOperatorNameThatIsNotAPlainNameNeverBecomesACheckpointPath) {
  const std::string names[] = {"..", "x/../..", std::string("bad\nname"), ""};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::vector<char> text(name.begin(), name.end());
    text.push_back('\0');
    corvalinthus::Directory::getInstance()->registerOperator(text.data(), kDown);
    deployUp();
    deployDown(7);
    wireDown(7);
    send(1, 1);
    down->checkpointSlice(7, 9);
    checkpointPoint();
    // Answered as failed and not acknowledged upstream, whose log stays
    // whole; nothing is written below the root but the upstream slice's
    // claim on its own directory.
    EXPECT_EQ(down->completions, std::vector<std::string>{"checkpoint failed 9 7"});
    EXPECT_EQ(wire.count(CheckpointReplayAckMessage::CheckpointAck, kUpUId), 0);
    EXPECT_EQ(up->logged(kDown, 0, kUpUId), std::vector<int64_t>{1});
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"U"});
    down->completions.clear();
    down->recoverSlice(7, 10);
    EXPECT_EQ(down->completions, std::vector<std::string>{"recovery 10 7"});
    clear();
  }
}

}  // namespace

namespace {

// A checkpoint whose file for one bucket cannot be written commits nothing:
// the other bucket's new file is not committed either (nor left behind),
// the request is answered as failed, nothing is acknowledged, and a
// recovery restores the previous checkpoint as a whole, the upstream log
// replaying everything after it.
TEST_F(LayerLoggingTest, AFailedWriteCommitsNothingAndThePreviousCheckpointRecoversExactly) {
  deployUp();
  deployDown(7);
  wireDown(7);
  sendOne(0, 1500);
  sendOne(1, 1501);
  checkpointPoint();
  const std::set<std::string> previous = {"0-1500-7.dat", "1-1501-7.dat", "checkpoint.commit"};
  ASSERT_EQ(listing(sliceDir()), previous);

  // Bucket 1's temporary name is taken by a directory that cannot be
  // removed; bucket 0 moves past bucket 1. A crash's leftover goes when the
  // checkpoint starts.
  std::filesystem::create_directories(sliceDir() + "1-1600-7.dat.tmp/x");
  writeAll(sliceDir() + "0-1550-7.dat.tmp", bucketFile(1, 1550));
  sendOne(1, 1600);
  sendOne(0, 1601);
  down->checkpointSlice(7, 12);
  checkpointPoint();
  EXPECT_EQ(down->completions, std::vector<std::string>{"checkpoint failed 12 7"});
  std::set<std::string> blocked = previous;
  blocked.insert("1-1600-7.dat.tmp");
  EXPECT_EQ(listing(sliceDir()), blocked);
  EXPECT_EQ(wire.count(CheckpointReplayAckMessage::CheckpointAck, kUpUId), 1);
  EXPECT_EQ(up->logged(kDown, 0, kUpUId), (std::vector<int64_t>{1501, 1600, 1601}));

  // The slice is lost; its replacement recovers the previous checkpoint.
  deployDown(8);
  up->unregisterDownstreamSlice(kNode, kDown, 0, 7, kUpUId);
  wireDown(8);
  down->recoverSlice(8, 13);
  ASSERT_TRUE(scheduler.waitIdle());
  EXPECT_EQ(down->completions, std::vector<std::string>{"recovery 13 8"});
  EXPECT_EQ(tally->count(0), 2);
  EXPECT_EQ(tally->count(1), 2);
}

}  // namespace

namespace {

TEST_F(LayerLoggingTest, RequestsForAnUnknownSliceAreAnsweredFailed) {
  deployDown(5, false);
  down->checkpointSlice(99, 5);
  down->recoverSlice(99, 6);
  EXPECT_EQ(down->completions,
            (std::vector<std::string>{"checkpoint failed 5 99", "recovery failed 6 99: no such slice"}));
}

// A recovery starts by dropping what the slice has queued, wherever its
// layer type keeps it (the replay brings those events again). The agreeing
// epoch types cannot do so: their recovery is refused with the reason and
// leaves the slice as it was, queue included.
TEST_F(LayerLoggingTest, EveryLayerTypeDropsItsQueueAtRecoveryButThoseThatCannotAreRefused) {
  using namespace corvalinthus::layers;
  const std::string refused =
      "recovery failed 6 5: the layer type of operator A cannot drop the events it has queued, so its recovery "
      "cannot give exact counts";
  for (int type = NOORDER; type <= VIRTUALSYNCHRONYDELAYAGREEDELEGATE; ++type) {
    SCOPED_TRACE(type);
    clear();
    const bool agreeing = type == VIRTUALSYNCHRONYDELAYAGREE || type == VIRTUALSYNCHRONYDELAYAGREEDELEGATE;
    down.reset(new TestLayer(&configs, &scheduler, nullptr, kDown, &wire));
    down->setLayerType(static_cast<LayerType>(type));
    down->deploySlice(0, 5, std::make_shared<TallyOperator>());
    down->registerUpstreamSlice(kNode, kUp, 0, kUpUId, 5);
    // Consuming, not processing: the events stay queued.
    down->start(5, corvalinthus::CONSUME);
    for (int64_t ts = 1; ts <= 3; ++ts) {
      BufferGC* handle = upstreamEvent(static_cast<int>(ts), ts);
      down->processEvent(handle);
      releaseHandle(handle);
    }
    corvalinthus::layers::base::OperatorSliceContainer* slice = down->findSlice(5);
    ASSERT_NE(slice, nullptr);
    const int queued = slice->getQueueItemCount();
    const int64_t bytes = slice->getQueueSize();
    EXPECT_GT(queued, 0);
    down->recoverSlice(5, 6);
    // The others now wait for the upstream's replay, which never comes here.
    EXPECT_EQ(down->isRecovering(5), !agreeing);
    EXPECT_EQ(down->completions, std::vector<std::string>{agreeing ? refused : "recovery 6 5"});
    EXPECT_EQ(slice->getQueueItemCount(), agreeing ? queued : 0);
    EXPECT_EQ(slice->getQueueSize(), agreeing ? bytes : 0);
  }
}

// The replacement of a lost slice runs before its recovery is asked for:
// until then it must leave the lost slice's files and the upstream log
// alone, whatever it processes meanwhile.
TEST_F(LayerLoggingTest, ASliceThatTakesAnothersPlaceTakesNoCheckpointUntilItIsRecovered) {
  runAndLoseSlice();
  const std::set<std::string> lost = {"0-10-21.dat", "1-9-21.dat", "checkpoint.commit"};
  const int acknowledged = wire.count(CheckpointReplayAckMessage::CheckpointAck, kUpUId);  // the lost slice's
  send(21, 30);
  // Held back, as in a recovery: nothing is computed from a fresh state.
  EXPECT_TRUE(down->isHoldingLiveEvents(22));
  EXPECT_TRUE(tally->processed().empty());
  checkpointPoint();
  down->checkpointSlice(22, 5);
  checkpointPoint();
  EXPECT_EQ(listing(sliceDir()), lost);
  EXPECT_EQ(down->completions, std::vector<std::string>{"checkpoint failed 5 22"});
  EXPECT_EQ(wire.count(CheckpointReplayAckMessage::CheckpointAck, kUpUId), acknowledged);
  EXPECT_EQ(up->logged(kDown, 0, kUpUId).front(), 10);

  down->recoverSlice(22, 6);
  ASSERT_TRUE(scheduler.waitIdle());
  EXPECT_EQ(tally->count(0), 15);
  EXPECT_EQ(tally->count(1), 15);
  // The replay brought 11..30; the held 21..30 were its copies' twins.
  std::vector<int64_t> once;
  for (int64_t ts = 11; ts <= 30; ++ts) once.push_back(ts);
  EXPECT_EQ(tally->processed(), once);
  // Recovered, it checkpoints again, and its files replace the lost ones.
  checkpointPoint();
  EXPECT_EQ(listing(sliceDir()), (std::set<std::string>{"0-30-22.dat", "1-29-22.dat", "checkpoint.commit"}));
  EXPECT_EQ(wire.count(CheckpointReplayAckMessage::CheckpointAck, kUpUId), acknowledged + 1);
}

// Replayed events may arrive after the upstream reported its replay
// complete (another thread reads on while a packet is handled): the slice
// stays in recovery until every announced event is there.
TEST_F(LayerLoggingTest, ARecoveryEndsOnlyOnceEveryAnnouncedReplayedEventHasArrived) {
  runAndLoseSlice();
  sender.hold = true;
  down->recoverSlice(22, 88);
  EXPECT_EQ(wire.count(CheckpointReplayAckMessage::ReplayCompleted, 22), 1);
  EXPECT_TRUE(down->isRecovering(22));
  sender.release();
  ASSERT_TRUE(scheduler.waitIdle());
  EXPECT_FALSE(down->isRecovering(22));
  EXPECT_EQ(tally->count(0), 10);
  EXPECT_EQ(tally->count(1), 10);
}

// Live events held back during a recovery are cancelled by their own
// replayed copies only: two events of the sender may share a timestamp when
// they come from different buckets of its state.
TEST_F(LayerLoggingTest, AReplayedCopyCancelsOnlyTheHeldEventItIsACopyOf) {
  deployUp();
  deployDown(5);
  wireDown(5);
  wire.hold = true;
  down->recoverSlice(5, 1);
  BufferGC* first = upstreamEvent(0, 50, 0);
  BufferGC* second = upstreamEvent(1, 50, 1);
  down->processEvent(first);
  down->processEvent(second);
  BufferGC* copy = upstreamEvent(1, 50, 1);
  copy->castAs<Event>()->setReplay(true);
  down->processEvent(copy);
  for (BufferGC* handle : {first, second, copy}) releaseHandle(handle);
  wire.release();
  down->triggerProcessing();
  ASSERT_TRUE(scheduler.waitIdle());
  EXPECT_FALSE(down->isRecovering(5));
  EXPECT_EQ(tally->count(0), 1);
  EXPECT_EQ(tally->count(1), 1);
}

// A live event that found the slice not recovering is still on its way into
// it when the slice's recovery starts: the recovery drops the slice's queue
// only once the event is in it, and the replay brings the event again, so it
// counts once. (Queued after the drop, it would count a second time.)
TEST_F(LayerLoggingTest, ALiveEventOnItsWayIntoTheSliceWhenItsRecoveryStartsCountsOnce) {
  deployUp();
  deployDown(5);
  wireDown(5);
  // Queued, not processed, until the recovery is over.
  down->stop(5, corvalinthus::PROCESS);
  down->beforeHandOver = [this] { stopped.arriveAndWait(); };
  interleave([this] { sendOneUnwaited(1, 1); }, [this] { down->recoverSlice(5, 1); });
  EXPECT_EQ(down->completions, std::vector<std::string>{"recovery 1 5"});
  EXPECT_FALSE(down->isRecovering(5));
  down->start(5, corvalinthus::PROCESS);
  down->triggerProcessing();
  ASSERT_TRUE(scheduler.waitIdle());
  EXPECT_EQ(tally->processed(), std::vector<int64_t>{1});
}

// A replay request handled while an event is logged but not yet in its
// batches: the replay sends the event's copy, and its completion, only once
// the event itself is on its way, so the recovering slice holds the event
// and the copy cancels it. (Ahead of it, the completion would end the
// recovery and the event would count a second time.)
TEST_F(LayerLoggingTest, AReplayWaitsForTheEventsItReplaysToBeInTheirBatches) {
  runAndLoseSlice();
  wire.hold = true;
  down->recoverSlice(22, 88);
  ASSERT_EQ(wire.held.size(), 1u);  // the replay request
  up->beforeJoinBatches = [this] { stopped.arriveAndWait(); };
  interleave([this] { sendOneUnwaited(21, 21); }, [this] { wire.release(); });
  ASSERT_TRUE(scheduler.waitIdle());
  EXPECT_FALSE(down->isRecovering(22));
  std::vector<int64_t> once;
  for (int64_t ts = 11; ts <= 21; ++ts) once.push_back(ts);
  EXPECT_EQ(tally->processed(), once);
}

// A slice deployed where another's checkpoint lies holds its live events
// until its recovery, unless its state comes from a synchronisation: then
// the held events go to it at the synchronisation's first queue-timestamp
// request (so that the timestamps it answers with cover them), or at its
// completion when there is no such exchange. It still takes no checkpoint
// before the synchronisation has completed.
TEST_F(LayerLoggingTest, ASynchronisedSliceGetsTheEventsItHeldWhileItWaited) {
  const char* const cases[] = {"queue-timestamp request", "synchronisation completed"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    runAndLoseSlice();
    send(21, 22);
    EXPECT_TRUE(tally->processed().empty());
    if (std::string(c) == cases[0]) {
      LayerSliceControlMessage request = controlFor(kDown, 22, LayerSliceControlMessage::QueueTimestampControlMessage);
      QueueTimestampControlMessage* queue = request.mutable_queuetimestampcontrolmessage();
      queue->set_type(QueueTimestampControlMessage::RequestMessage);
      queue->set_senderoperatorid(kDown);
      queue->set_sendernodeid(kNode);
      queue->set_sendersliceid(0);
      queue->set_sendersliceuid(21);
      queue->set_transactionid(9);
      down->layerSliceControl(22, &request);
    } else {
      down->stateSyncCompleted(9, 22);
    }
    ASSERT_TRUE(scheduler.waitIdle());
    EXPECT_FALSE(down->isHoldingLiveEvents(22));
    EXPECT_EQ(tally->processed(), (std::vector<int64_t>{21, 22}));
    send(23, 23);
    EXPECT_EQ(tally->processed(), (std::vector<int64_t>{21, 22, 23}));
    clear();
  }
}

// An upstream slice with several state buckets numbers its events per
// bucket: acknowledgements and replays go by each bucket's own position.
TEST_F(LayerLoggingTest, AcknowledgementsAndReplaysGoByTheUpstreamBucketsOwnPositions) {
  deployUp();
  wireDown(21);
  const std::pair<int, int64_t> sent[] = {{0, 100}, {1, 100}, {0, 200}, {1, 150}};  // (bucket, timestamp)
  for (auto& event : sent) {
    BufferGC* handle = upstreamEvent(0, event.second, event.first);
    up->disseminateEvent(handle);
    releaseHandle(handle);
  }
  sender.take();
  auto message = [](CheckpointReplayAckMessage::Request request, const std::map<int, int64_t>& positions) {
    std::vector<std::tuple<int, int, int64_t>> triples;
    for (auto& position : positions) triples.emplace_back(0, position.first, position.second);
    return ackOrReplay(request, kDown, triples);
  };
  // Bucket 0's first copy lies below its position; bucket 1's does not,
  // and pruning stops there.
  LayerSliceControlMessage ack = message(CheckpointReplayAckMessage::CheckpointAck, {{0, 200}, {1, 100}});
  up->layerSliceControl(kUpUId, &ack);
  EXPECT_EQ(up->logged(kDown, 0, kUpUId), (std::vector<int64_t>{100, 200, 150}));
  LayerSliceControlMessage replay = message(CheckpointReplayAckMessage::ReplayRequest, {{0, 150}, {1, 100}});
  up->layerSliceControl(kUpUId, &replay);
  EXPECT_EQ(sender.take(), (std::vector<std::pair<int64_t, bool>>{{200, true}, {150, true}}));
}

}  // namespace

namespace {

// A crash between the renames of a checkpoint and its commit record leaves
// newer bucket files that no record names: recovery restores the committed
// checkpoint, not a mix, and the next commit removes them.
TEST_F(LayerLoggingTest, BucketFilesThatNoCommitRecordNamesAreNeverRestored) {
  runAndLoseSlice();
  writeAll(sliceDir() + "0-20-21.dat", bucketFile(99, 20));
  down->recoverSlice(22, 88);
  ASSERT_TRUE(scheduler.waitIdle());
  EXPECT_EQ(down->completions, std::vector<std::string>{"recovery 88 22"});
  EXPECT_EQ(tally->count(0), 10);
  EXPECT_EQ(tally->count(1), 10);
  checkpointPoint();
  EXPECT_EQ(listing(sliceDir()), (std::set<std::string>{"0-20-22.dat", "1-19-22.dat", "checkpoint.commit"}));
}

}  // namespace

namespace {

// The acknowledgement names what the files hold: the positions each bucket
// had when it was written, not those it has reached when the checkpoint is
// committed (the slice may go on processing in between).
TEST_F(LayerLoggingTest, TheAcknowledgementNamesThePositionsTheWrittenBucketsHold) {
  deployUp();
  deployDown(7);
  wireDown(7);
  sendOne(0, 1500);
  sendOne(1, 1501);
  corvalinthus::faulttolerance::StorageContainer storage(&configs, kDown);
  std::string pathTemplate = dir.path() + "/%s/%i/";
  corvalinthus::faulttolerance::CheckpointHandlerFile handler(down.get(), kDown, 0, 7, 2, &pathTemplate[0], &storage,
                                                              -1);
  handler.onStart();
  for (int bucket = 0; bucket < 2; ++bucket) down->slice(7)->serializeStateBucket(&handler, bucket, true);
  sendOne(0, 1600);
  sendOne(1, 1601);
  const size_t before = wire.sent.size();
  handler.onCompleted();
  ASSERT_EQ(wire.sent.size(), before + 1);
  const CheckpointReplayAckMessage& ack = wire.sent.back().second;
  EXPECT_EQ(ack.request(), CheckpointReplayAckMessage::CheckpointAck);
  ASSERT_EQ(ack.tsvector_size(), 1);
  EXPECT_EQ(ack.tsvector(0).timestamp(), 1501);
  EXPECT_EQ(up->logged(kDown, 0, kUpUId), (std::vector<int64_t>{1501, 1600, 1601}));
}

}  // namespace
