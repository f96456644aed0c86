// The deterministic merge slice container: one processing order whatever
// the arrival interleaving, readiness (every channel holding two events)
// gating the merge, the discard rules of the channels and of the state
// timestamps, flushes, unregistration, the generator input channel, the
// per-replica queue metrics, and the layer's flushQueue and metrics paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ControlMessage.pb.h"
#include "DeterministicTestSupport.h"
#include "corvalinthus/layers/LayerBase.h"
#include "corvalinthus/layers/SliceContainerFactory.h"

namespace {

using corvalinthus::Collector;
using corvalinthus::StateAccess;
using corvalinthus::layers::Event;
using corvalinthus::utils::BufferGC;
using deterministictest::MergeSlice;
using Slice = MergeSlice<corvalinthus::layers::deterministic::OperatorSliceContainer>;

// Builds 0..n-1, the expected total order numbers of n processed events; upTo(11) gives 0 through
// 10 for the eleven events of the three channels.
std::vector<int64_t> upTo(int64_t n) {
  std::vector<int64_t> numbers;
  for (int64_t i = 0; i < n; ++i) numbers.push_back(i);
  return numbers;
}

// Three channels: operator 5 slices 0 and 1 (A, B) and operator 7 slice 0
// (C), with ties on timestamps across all of them. Tags: 1000 + ts on A,
// 2000 + ts on B, 3000 + ts on C.
struct ThreeChannels {
  // One upstream channel: the operator and slice it comes from, the base its tags add the
  // timestamp to, and its timestamps in the order they arrive on it.
  struct Channel {
    int operatorId;
    int sliceId;
    int tagBase;
    std::vector<int64_t> timestamps;
  };
  // Indexed by letter, 'A' to 'C'. Each channel's timestamps rise, because a channel drops a
  // timestamp older than the ones it already holds.
  const Channel channels[3] = {
      {5, 0, 1000, {10, 20, 30, 40}}, {5, 1, 2000, {10, 25, 30}}, {7, 0, 3000, {10, 20, 35, 50}}};

  // Operator 5 gets two slices and operator 7 one, each with one bucket, so the slice has exactly
  // the three channels A, B and C.
  void wire(Slice* s) {
    s->wire(5, 2, 1);
    s->wire(7, 1, 1);
  }
  // Each letter delivers its channel's next timestamp, so the order within a channel is fixed and
  // only the interleaving across channels changes. The at() call throws if a letter appears more
  // often than its channel has timestamps.
  void play(Slice* s, const std::string& interleaving, bool processEach) {
    size_t next[3] = {0, 0, 0};
    for (char c : interleaving) {
      const Channel& channel = channels[c - 'A'];
      // next holds one cursor per channel; for example, the second 'B' delivers 25 with tag 2025.
      int64_t ts = channel.timestamps.at(next[c - 'A']++);
      s->deliver(channel.operatorId, channel.sliceId, ts, channel.tagBase + ts);
      if (processEach) s->drain();
    }
  }
};

// Trace of the merge: at ts 10, ties go A, B, C by operator and slice (1010, 2010, 3010). Then 20
// on A, 20 on C, and 25 on B, which leaves B with one event, so the merge stops after six.
TEST(DeterministicSlice, MergeOrderDoesNotDependOnArrivalInterleaving) {
  // Merged while every channel holds two events: B runs down to one after 25.
  const std::vector<int64_t> merged = {1010, 2010, 3010, 1020, 3020, 2025};
  // The flush takes the rest in the same order, each channel's newest too.
  const std::vector<int64_t> flushed = {1010, 2010, 3010, 1020, 3020, 2025, 1030, 2030, 3035, 1040, 3050};
  // Covers whole channels in sequence, round robin, and mixed orders, each forward and reversed.
  const char* interleavings[] = {"AAAABBBCCCC", "CCCCBBBAAAA", "ABCABCABCAC", "BACBCACABCA", "CACACACABBB",
                                 "BBBAAAACCCC"};
  for (const char* interleaving : interleavings) {
    for (bool processEach : {false, true}) {
      SCOPED_TRACE(std::string(interleaving) + (processEach ? " processed on each arrival" : " processed at the end"));
      Slice s("");
      ThreeChannels three;
      three.wire(&s);
      s.startAll();
      three.play(&s, interleaving, processEach);
      s.drain();
      EXPECT_EQ(merged, s.processed);
      // Five events are left: 30 and 40 on A, 30 on B, and 35 and 50 on C.
      EXPECT_EQ(5, s.slice->getQueueItemCount());
      // A flush ignores readiness but keeps the same tie order: 1030 comes before 2030 because of
      // the slice id.
      s.slice->flushQueue();
      EXPECT_EQ(flushed, s.processed);
      // Order numbers run on without a gap from the merged events into the flushed ones.
      EXPECT_EQ(upTo(11), s.orderNumbers);
      EXPECT_EQ(0, s.slice->getQueueItemCount());
      EXPECT_EQ(0, s.slice->getQueueSize());
      // Counts the events still alive; zero means each delivered event was released after
      // processing.
      EXPECT_EQ(0, s.liveInputs.load());
    }
  }
}

// Without checkpoint epochs a synchronisation's point comes at the start of
// the next merge pass, even one that a stalled channel keeps from merging;
// with epochs the request changes nothing.
TEST(DeterministicSlice, ARequestedCheckpointPointComesAtTheNextPass) {
  // The slice parameters and the number of checkpoint points the layer must see.
  struct Case {
    const char* parameters;
    int points;
  };
  for (const Case& c : {Case{"", 1}, Case{"checkPointEpochLength = 1000\n", 0}}) {
    SCOPED_TRACE(c.parameters);
    Slice s(c.parameters);
    ThreeChannels three;
    three.wire(&s);
    s.startAll();
    // A holds 10 and 20 and B holds 10, but C holds nothing, so no merge can run.
    three.play(&s, "AAB", false);  // channel C holds the merge back
    int processedAtPoint = -1;
    // Records how many events were processed when the point fired; the value stays -1 when no
    // point comes.
    s.layer.onCheckpoint = [&] { processedAtPoint = static_cast<int>(s.processed.size()); };
    s.slice->requestCheckpointPoint();
    s.drain();
    // An extra pass after the drain checks that the request produces only one point.
    s.slice->process();
    EXPECT_EQ(c.points, s.layer.checkpoints.load());
    EXPECT_EQ(c.points == 1 ? 0 : -1, processedAtPoint);
    EXPECT_TRUE(s.processed.empty());
  }
}

TEST(DeterministicSlice, EqualTimestampsGoByOperatorThenSliceThenBucket) {
  Slice s("");
  // Operator 9 has two slices with two buckets each, which makes four channels. Operator 4 adds a
  // fifth.
  s.wire(9, 2, 2);
  s.wire(4, 1, 1);
  s.startAll();
  // Arrival order is the reverse of the expected order.
  s.deliver(9, 1, 7, 4, /*bucket*/ 1);
  s.deliver(9, 1, 7, 3, /*bucket*/ 0);
  s.deliver(9, 0, 7, 2, /*bucket*/ 1);
  s.deliver(9, 0, 7, 1, /*bucket*/ 0);
  s.deliver(4, 0, 7, 0);
  // Each channel holds only one event and so is never ready; only a flush processes them. Ties at
  // ts 7 go operator 4 first, then operator 9 slice 0 buckets 0 and 1, then slice 1 buckets 0 and
  // 1.
  s.slice->flushQueue();
  EXPECT_EQ((std::vector<int64_t>{0, 1, 2, 3, 4}), s.processed);
}

TEST(DeterministicSlice, AStalledChannelHoldsTheOthersBack) {
  Slice s("");
  s.wire(5, 2, 1);
  s.startAll();
  for (int64_t ts : {10, 20, 30}) s.deliver(5, 0, ts);
  s.deliver(5, 1, 15);
  // Slice 1 holds one event, so nothing merges, even though 15 would come second.
  EXPECT_FALSE(s.slice->process());
  EXPECT_TRUE(s.processed.empty());
  // A second event on the quiet channel lets the merge run until that
  // channel is down to one event again.
  s.deliver(5, 1, 40);
  // Merges 10, which leaves slice 0 with 20 and 30, then 15, which leaves slice 1 with only 40.
  // The pass still returns false, the same as one that processes nothing.
  EXPECT_FALSE(s.slice->process());
  EXPECT_EQ((std::vector<int64_t>{10, 15}), s.processed);
  EXPECT_EQ(3, s.slice->getQueueItemCount());

  // Unregistering the operator drops its queued events unprocessed.
  s.slice->unregisterUpstreamOperator(5);
  EXPECT_EQ(0, s.slice->getQueueItemCount());
  EXPECT_EQ(0, s.slice->getQueueSize());
  EXPECT_EQ(0, s.liveInputs.load());
  EXPECT_EQ(2u, s.processed.size());
}

TEST(DeterministicSlice, UnregisteringTheStalledOperatorReleasesTheOthers) {
  Slice s("");
  s.wire(5, 1, 1);
  s.wire(6, 1, 1);
  s.startAll();
  for (int64_t ts : {10, 20, 30}) s.deliver(5, 0, ts);
  // Operator 6 holds only 5, which is the oldest event, so operator 5's three events wait behind
  // it.
  s.deliver(6, 0, 5);
  s.drain();
  EXPECT_TRUE(s.processed.empty());
  // With operator 6 gone, operator 5's channel is ready by itself. It merges 10 and 20 and keeps
  // 30.
  s.slice->unregisterUpstreamOperator(6);
  s.drain();
  EXPECT_EQ((std::vector<int64_t>{10, 20}), s.processed);
  // A second registration of an operator keeps what it has.
  s.slice->registerUpstreamOperator(5, 4, 4);
  s.deliver(5, 0, 40);
  s.deliver(5, 3, 50);  // slice 3 has no channel: still one slice
  s.drain();
  EXPECT_EQ((std::vector<int64_t>{10, 20, 30}), s.processed);
  EXPECT_EQ(1, s.slice->getDiscardedEvents());
}

TEST(DeterministicSlice, ChannelsDropUnroutableDuplicateAndOutOfOrderEvents) {
  struct Case {
    const char* what;
    int operatorId, sliceId, bucketId;
    int64_t timestamp;
    int sliceUId;
    bool queued;
  };
  // The base channel (operator 5, slice 0, bucket 0) already holds 10 from replica 50. A second
  // replica with that timestamp and an older timestamp are dropped. A different, empty channel
  // takes any timestamp. Unregistered operators and ids outside the two slices or two buckets are
  // unroutable.
  const Case cases[] = {
      {"the same timestamp from a second replica", 5, 0, 0, 10, 99, false},
      {"an older timestamp", 5, 0, 0, 9, -1, false},
      {"a newer timestamp", 5, 0, 0, 11, -1, true},
      {"a newer timestamp from a second replica", 5, 0, 0, 11, 99, true},
      {"an older timestamp on another, empty channel", 5, 1, 1, 3, -1, true},
      {"an operator not registered", 6, 0, 0, 20, -1, false},
      {"a slice id beyond the registration", 5, 2, 0, 20, -1, false},
      {"a negative slice id", 5, -1, 0, 20, -1, false},
      {"a bucket id beyond the registration", 5, 0, 2, 20, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Slice s("");
    s.wire(5, 2, 2);
    s.startAll();
    s.deliver(5, 0, 10);
    // The value is discarded. The check below expects 1 after two deliveries, so each read counts
    // from the previous one.
    s.slice->getEventCountIn();
    // A tag of -1 falls back to the timestamp, and a sliceUId of -1 to the default replica uid
    // operatorId * 10 + sliceId.
    s.deliver(c.operatorId, c.sliceId, c.timestamp, -1, c.bucketId, c.sliceUId);
    EXPECT_EQ(1, s.slice->getEventCountIn());  // counted either way
    EXPECT_EQ(c.queued ? 2 : 1, s.slice->getQueueItemCount());
    EXPECT_EQ(c.queued ? 0 : 1, s.slice->getDiscardedEvents());
    // Dropped events are released at once, so only queued ones stay alive.
    EXPECT_EQ(c.queued ? 2 : 1, s.liveInputs.load());
  }
}

TEST(DeterministicSlice, StateTimestampDropsReplayedEventsWithoutAnOrderNumber) {
  Slice s("stateAccessBuckets = 1\n");
  // Every event accesses state key 0, so they all share the one state bucket.
  s.op->onStateAccess = [](int, void*, int, StateAccess* access) { access->setKey(0); };
  s.wire(5, 1, 1);
  s.startAll();
  s.deliver(5, 0, 10);
  s.deliver(5, 0, 20);
  s.slice->flushQueue();
  // Drained to empty, the channel takes any timestamp again, but the
  // bucket has already seen 20 from this replica.
  s.deliver(5, 0, 15);
  EXPECT_EQ(1, s.slice->getQueueItemCount());
  s.slice->flushQueue();
  EXPECT_EQ((std::vector<int64_t>{10, 20}), s.processed);
  EXPECT_EQ(1, s.slice->getDiscardedEvents());
  s.deliver(5, 0, 30);
  s.slice->flushQueue();
  EXPECT_EQ((std::vector<int64_t>{10, 20, 30}), s.processed);
  EXPECT_EQ((std::vector<int64_t>{0, 1, 2}), s.orderNumbers);
  EXPECT_EQ(0, s.liveInputs.load());
}

TEST(DeterministicSlice, MergingResumesAfterAFlushOfAChannelThatWasNeverReady) {
  Slice s("");
  s.wire(5, 2, 1);
  s.startAll();
  // Slice 0 holds one event, so the slice is never ready. The flush takes 10, 20 and 30 in
  // timestamp order.
  s.deliver(5, 0, 10);
  s.deliver(5, 1, 20);
  s.deliver(5, 1, 30);
  s.slice->flushQueue();
  EXPECT_EQ((std::vector<int64_t>{10, 20, 30}), s.processed);
  // Both channels now hold two events again. 40 merges, then slice 0 is down to 50 alone, so the
  // merge stops there.
  for (int64_t ts : {40, 50}) s.deliver(5, 0, ts);
  for (int64_t ts : {60, 70}) s.deliver(5, 1, ts);
  s.drain();
  EXPECT_EQ((std::vector<int64_t>{10, 20, 30, 40}), s.processed);
}

TEST(DeterministicSlice, ModesGateQueueingAndMerging) {
  Slice s("");
  s.wire(5, 1, 1);
  // Before start the delivery is ignored completely: it is not counted, queued or kept alive.
  s.deliver(5, 0, 10);
  EXPECT_EQ(0, s.slice->getQueueItemCount());
  EXPECT_EQ(0, s.slice->getEventCountIn());
  EXPECT_EQ(0, s.liveInputs.load());
  // CONSUME queues events without merging them; PROCESS lets the drain merge.
  s.slice->start(corvalinthus::CONSUME);
  for (int64_t ts : {10, 20, 30}) s.deliver(5, 0, ts);
  EXPECT_FALSE(s.slice->process());
  EXPECT_TRUE(s.processed.empty());
  s.slice->start(corvalinthus::PROCESS);
  s.drain();
  EXPECT_EQ((std::vector<int64_t>{10, 20}), s.processed);
  // The timestamp of the one event left, 30.
  EXPECT_EQ(30, s.slice->getQueueTimestamp());
}

TEST(DeterministicSlice, ANoChannelSliceProcessesNothing) {
  Slice s("");
  s.startAll();
  // With no operator registered, both events are unroutable and discarded.
  s.deliver(5, 0, 10);
  s.deliver(5, 0, 20);
  EXPECT_FALSE(s.slice->process());
  EXPECT_EQ(0, s.slice->getQueueItemCount());
  EXPECT_EQ(2, s.slice->getDiscardedEvents());
}

TEST(DeterministicSlice, GeneratedEventsNeedTheGeneratorInputChannel) {
  struct Case {
    bool channel;
    std::vector<int64_t> merged;
    int64_t discarded;
  };
  const Case cases[] = {{true, {1, 2}, 0}, {false, {}, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    Slice s(std::string("generatorInputChannel = ") + (c.channel ? "true" : "false") + "\n");
    // Routes what the layer emits back into this slice, so generated events go through its
    // channels.
    s.layer.routeTo = s.slice.get();
    // Emits timestamps 1 to 3, each in a buffer owned by the operator with the timestamp as its
    // tag.
    s.op->onGenerate = [&s](Collector* collector) {
      for (int64_t ts = 1; ts <= 3; ++ts) {
        char* block = s.op->ownBuffer(8);
        std::memcpy(block, &ts, 8);
        collector->emitEvent(0, ts, block, 8);
      }
      return false;
    };
    s.startAll();
    s.slice->start(corvalinthus::GENERATE);
    s.slice->generate();
    s.drain();
    // With the channel, 1 and 2 merge and 3 stays queued as the channel's last event. Without it,
    // all three are discarded.
    EXPECT_EQ(c.merged, s.processed);
    EXPECT_EQ(c.discarded, s.slice->getDiscardedEvents());
  }
}

TEST(DeterministicSlice, MoreChannelsThanTheSequencerFirstHoldsStillMergeEveryOne) {
  const int kSlices = 40, kBuckets = 30;  // 1200 channels
  Slice s("");
  s.wire(5, kSlices, kBuckets);
  s.startAll();
  struct Key {
    int64_t timestamp;
    int slice, bucket;
    bool operator<(const Key& o) const {
      return std::tie(timestamp, slice, bucket) < std::tie(o.timestamp, o.slice, o.bucket);
    }
  };
  std::vector<Key> keys;
  for (int sl = 0; sl < kSlices; ++sl) {
    for (int b = 0; b < kBuckets; ++b) {
      // Timestamps fall in 1..97, so the 1200 channels tie often and order comes from slice, then
      // bucket. For example, slice 1, bucket 2 gets (31 + 34) % 97 + 1 = 66 and tag 102.
      Key key{(sl * 31 + b * 17) % 97 + 1, sl, b};
      keys.push_back(key);
      s.deliver(5, sl, key.timestamp, sl * 100 + b, b);
    }
  }
  std::sort(keys.begin(), keys.end());
  std::vector<int64_t> expected;
  for (const Key& key : keys) expected.push_back(key.slice * 100 + key.bucket);
  // Each channel holds one event, so only the flush processes anything.
  s.slice->flushQueue();
  EXPECT_EQ(expected, s.processed);
}

TEST(DeterministicSlice, QueueSizeMapCountsEachReplica) {
  Slice s("");
  s.wire(5, 1, 1);
  // Adds replica 59 for slice 0 next to the default replica 50 that wire registered.
  s.slice->registerUpstreamSlice(1, 5, 0, 59);
  s.slice->registerUpstreamSlice(1, 5, 3, 53);  // beyond the slice count: ignored
  s.startAll();
  s.deliver(5, 0, 10, -1, 0, 50);
  s.deliver(5, 0, 20, -1, 0, 59);
  s.deliver(5, 0, 30, -1, 0, 50);
  using Replicas = std::map<int, int64_t>;
  corvalinthus::layers::deterministic::OperatorSliceContainer::QueueSizeMap sizes = s.slice->getQueueSizeMap();
  ASSERT_EQ(1u, sizes.size());
  ASSERT_EQ(1u, sizes[5].size());
  // Indexed operator, slice, bucket, replica uid; replica 50 sent 10 and 30, and replica 59 sent
  // 20.
  EXPECT_EQ((Replicas{{50, 2}, {59, 1}}), sizes[5][0][0]);
  s.drain();
  // The channel held three events, so 10 (from 50) and 20 (from 59) merge and 30 stays; replica 59
  // keeps a zero entry.
  EXPECT_EQ((Replicas{{50, 1}, {59, 0}}), s.slice->getQueueSizeMap()[5][0][0]);
  // Removes replica 59's entry from the map.
  s.slice->unregisterUpstreamSlice(1, 5, 0, 59);
  EXPECT_EQ((Replicas{{50, 1}}), s.slice->getQueueSizeMap()[5][0][0]);
}

// Through the layer base: the slice probe carries the per-replica queue
// lengths of a DETERMINISTIC slice, and "flushQueue" processes its queue.
TEST(DeterministicSlice, LayerReportsQueueMetricsAndFlushesOnRequest) {
  const int kNode = 1, kSource = 1, kSink = 2;
  ASSERT_TRUE(corvalinthus::layers::SliceContainerFactory::hasCreator(corvalinthus::layers::DETERMINISTIC));
  slicetest::ConfigTable configs;
  configs.records[kSource] = "slices = 2\n";
  configs.records[kSink] = "slices = 1\n";
  std::atomic<int> liveInputs{0};
  // Two worker threads run the merge passes that the layer schedules.
  slicetest::PoolScheduler scheduler(2);
  {
    corvalinthus::layers::LayerBase sink(&configs, &scheduler, nullptr, nullptr, kNode, kSink);
    sink.setLayerType(corvalinthus::layers::DETERMINISTIC);
    auto op = std::make_shared<noordertest::ScriptOperator>();
    std::vector<int64_t> processed;
    op->onProcess = [&](int, void* payload, int, void*, Collector*) {
      processed.push_back(deterministictest::tagOf(payload));
    };
    sink.deploySlice(0, 21, op);
    // Source slices 0 and 1 reach the sink's slice 21 as replicas 11 and 12.
    sink.registerUpstreamSlice(kNode, kSource, 0, 11, 21);
    sink.registerUpstreamSlice(kNode, kSource, 1, 12, 21);
    // CONSUME queues the three events without merging, so the metrics below still see them.
    sink.start(21, corvalinthus::CONSUME);
    for (int64_t ts : {10, 20, 30}) {
      Event* event = new noordertest::CountedEvent(8, &liveInputs);
      event->setTimestamp(ts);
      event->setOperatorId(kSource);
      // 10 and 30 arrive on slice 0 and 20 on slice 1.
      event->setSliceId(ts == 20 ? 1 : 0);
      event->setSliceUId(ts == 20 ? 12 : 11);
      event->setPayloadSize(8);
      std::memcpy(event->getPayload(), &ts, 8);
      BufferGC* handle = Event::newHandle(event);
      // The test holds its own reference during processEvent and lets it go afterwards.
      handle->incReferenceCounter();
      sink.processEvent(handle);
      noordertest::release(handle);
    }
    PerformanceProbeMessage probes;
    sink.collectPerformanceMetrics(&probes);
    ASSERT_EQ(1, probes.sliceprobemessage_size());
    DeterministicMetricMessage metrics;
    ASSERT_TRUE(metrics.ParseFromString(probes.sliceprobemessage(0).custompayload()));
    struct Triple {
      int sliceId, sliceUId;
      int64_t size;
    };
    // Slice 0 holds two events from replica 11 and slice 1 holds one from replica 12.
    const Triple expected[] = {{0, 11, 2}, {1, 12, 1}};
    ASSERT_EQ(2, metrics.qsvector_size());
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(kSource, metrics.qsvector(i).operatorid());
      EXPECT_EQ(expected[i].sliceId, metrics.qsvector(i).sliceid());
      EXPECT_EQ(0, metrics.qsvector(i).bucketid());
      EXPECT_EQ(expected[i].sliceUId, metrics.qsvector(i).sliceuid());
      EXPECT_EQ(expected[i].size, metrics.qsvector(i).size());
    }
    sink.start(21, corvalinthus::PROCESS);
    // The pass that start requests finds one channel not ready.
    ASSERT_TRUE(scheduler.waitIdle());
    EXPECT_TRUE(processed.empty());
    char key[] = "flushQueue";
    char value[] = "";
    // The flush runs within this call, since processed is checked right after, and takes all three
    // events by timestamp.
    sink.updateSliceParameter(21, key, value);
    EXPECT_EQ((std::vector<int64_t>{10, 20, 30}), processed);
    sink.removeSlice(0, 21);
  }
  // Every event was released once the slice was removed and the layer destroyed.
  EXPECT_EQ(0, liveInputs.load());
}

}  // namespace
