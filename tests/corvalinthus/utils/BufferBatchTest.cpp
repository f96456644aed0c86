// Behaviour every outgoing-batch variant shares: when a list leaves, what a
// packet carries, what a broken connection costs, and exactly-once delivery
// in order under many producers. The local batch is seen through a sender
// that knows only packets (the interface's default hands the events' views
// on as one); what it does besides is tested at the end.
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BatchTestSupport.h"
#include "core/lang/RuntimeException.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/utils/BufferBatchDelegated.h"
#include "corvalinthus/utils/BufferBatchDirect.h"
#include "corvalinthus/utils/BufferBatchLocal.h"
#include "support/CapturedLog.h"

namespace corvalinthus {
namespace utils {
namespace {

using corvtest::Packet;
using corvtest::Tag;
using corvtest::TestEvents;

const int kNode = 2;
const int kOperator = 11;
const int kSlice = 3;

struct Variant {
  const char* name;
  const char* logger;
  std::function<BufferBatch*(int threshold, DataPacketSender* node)> create;
};

// Test names and failures show the variant's name, not its bytes.
void PrintTo(const Variant& variant, std::ostream* os) { *os << variant.name; }

// Small queue and processing sizes so that many producers run into
// back-pressure and senders give their role up while lists wait.
const Variant kVariants[] = {
    {"Direct", "corvalinthus.utils.BufferBatchDirect",
     [](int threshold, DataPacketSender* node) -> BufferBatch* {
       return new BufferBatchDirect(kNode, kOperator, kSlice, threshold, node);
     }},
    {"Delegated", "corvalinthus.utils.BufferBatchDelegated",
     [](int threshold, DataPacketSender* node) -> BufferBatch* {
       return new BufferBatchDelegated(kNode, kOperator, kSlice, threshold, node, 2, 3);
     }},
    {"Local", "corvalinthus.utils.BufferBatchLocal",
     [](int threshold, DataPacketSender* node) -> BufferBatch* {
       return new BufferBatchLocal(kNode, kOperator, kSlice, threshold, node);
     }},
};

class BufferBatchTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    Directory::init();
    Directory::getInstance()->registerNode(const_cast<char*>("nodeB"), kNode);
    Directory::getInstance()->registerOperator(const_cast<char*>("sink"), kOperator);
  }
  void TearDown() override { Directory::release(); }

  std::unique_ptr<BufferBatch> batch(int threshold) {
    return std::unique_ptr<BufferBatch>(GetParam().create(threshold, sender.get()));
  }

  // Adds a new event tagged (0, seq) and gives the test's reference back, as
  // a collector does after emitting.
  void add(BufferBatch* b, int64_t seq, int payloadSize) {
    BufferGC* handle = events.make(0, seq, payloadSize);
    try {
      b->addEvent(handle);
    } catch (...) {
      TestEvents::release(handle);
      throw;
    }
    TestEvents::release(handle);
  }

  // Every packet went to the batch's destination and its size is its views'.
  void expectWellFormed() {
    for (const Packet& packet : sender->packets()) {
      EXPECT_EQ(kNode, packet.nodeId);
      EXPECT_EQ(kOperator, packet.operatorId);
      EXPECT_EQ(kSlice, packet.sliceId);
      EXPECT_EQ(packet.viewsSize, packet.totalSize);
      EXPECT_EQ(2 * static_cast<int>(packet.tags.size()), packet.views);
    }
  }

  // The sequence numbers of the events in each packet.
  std::vector<std::vector<int64_t>> grouping() {
    std::vector<std::vector<int64_t>> groups;
    for (const Packet& packet : sender->packets()) {
      groups.emplace_back();
      for (const Tag& tag : packet.tags) groups.back().push_back(tag.second);
    }
    return groups;
  }

  std::unique_ptr<corvtest::RecordingSender> sender{new corvtest::RecordingSender()};
  TestEvents events;
};

INSTANTIATE_TEST_SUITE_P(Variants, BufferBatchTest, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

// A list leaves with the event that makes it exceed the threshold (greater,
// not equal), carrying every event since the last packet; what stays below
// the threshold is released unsent when the batch goes.
TEST_P(BufferBatchTest, ListLeavesWithTheEventThatExceedsTheThreshold) {
  struct Case {
    const char* name;
    int threshold;
    std::vector<int> payloadSizes;
    std::vector<std::vector<int64_t>> packets;  // sequence numbers per packet
  };
  std::vector<int> kilobytes(100, 1000);  // 1064-byte records: 62 exceed 64 KiB
  std::vector<int64_t> first62;
  for (int i = 0; i < 62; ++i) first62.push_back(i);
  const Case cases[] = {
      {"threshold 1 sends every event", 1, {100, 0, 5}, {{0}, {1}, {2}}},
      {"64 + 100 bytes twice exceed 200", 200, {100, 100, 100}, {{0, 1}}},
      {"a header alone equals 64", 64, {0, 0, 0, 0, 0}, {{0, 1}, {2, 3}}},
      {"64 KiB groups 62 events", 65536, kilobytes, {first62}},
      {"negative threshold sends every event", -1, {0, 0}, {{0}, {1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender.reset(new corvtest::RecordingSender());
    int first = events.size();
    std::unique_ptr<BufferBatch> b = batch(c.threshold);
    for (size_t i = 0; i < c.payloadSizes.size(); ++i) add(b.get(), i, c.payloadSizes[i]);
    EXPECT_EQ(c.packets, grouping());
    expectWellFormed();
    for (const Packet& packet : sender->packets()) {
      int expected = 0;
      for (const Tag& tag : packet.tags) expected += 64 + c.payloadSizes[tag.second];
      EXPECT_EQ(expected, packet.totalSize);
    }
    // Sent events are already released; the rest go with the batch.
    size_t sent = 0;
    for (const auto& p : c.packets) sent += p.size();
    for (size_t i = 0; i < c.payloadSizes.size(); ++i) EXPECT_EQ(i < sent ? 1 : 0, events.releasesOf(first + i)) << i;
    b.reset();
    for (size_t i = 0; i < c.payloadSizes.size(); ++i) EXPECT_EQ(1, events.releasesOf(first + i)) << i;
    EXPECT_EQ(c.packets, grouping());
  }
}

// A lowered threshold applies from the next event on, which sends the whole
// open list at once.
TEST_P(BufferBatchTest, LoweredThresholdSendsTheOpenListWithTheNextEvent) {
  std::unique_ptr<BufferBatch> b = batch(65536);
  for (int i = 0; i < 3; ++i) add(b.get(), i, 100);
  EXPECT_TRUE(sender->packets().empty());
  b->setThreshold(1);
  EXPECT_TRUE(sender->packets().empty());
  add(b.get(), 3, 100);
  add(b.get(), 4, 100);
  EXPECT_EQ((std::vector<std::vector<int64_t>>{{0, 1, 2, 3}, {4}}), grouping());
  b.reset();
  events.expectEachReleasedOnce();
}

// Events held below the threshold leave once they have been held since the
// time asked for, not before; a batch that holds nothing sends nothing.
TEST_P(BufferBatchTest, HeldEventsLeaveOnceTheyHaveWaitedLongEnough) {
  std::unique_ptr<BufferBatch> b = batch(65536);
  int64_t before = BufferBatch::nowMicros();
  b->flushIfHeldSince(before);
  EXPECT_TRUE(sender->packets().empty());
  for (int i = 0; i < 3; ++i) add(b.get(), i, 100);
  b->flushIfHeldSince(before - 1);  // held only since after that time
  EXPECT_TRUE(sender->packets().empty());
  b->flushIfHeldSince(BufferBatch::nowMicros());
  EXPECT_EQ((std::vector<std::vector<int64_t>>{{0, 1, 2}}), grouping());
  b->flushIfHeldSince(BufferBatch::nowMicros());
  EXPECT_EQ(1u, sender->packets().size());
  // A list that leaves by its threshold holds nothing afterwards.
  b->setThreshold(1);
  add(b.get(), 3, 100);
  b->flushIfHeldSince(BufferBatch::nowMicros());
  EXPECT_EQ((std::vector<std::vector<int64_t>>{{0, 1, 2}, {3}}), grouping());
  b.reset();
  events.expectEachReleasedOnce();
}

// While events keep coming, the batch itself sends what has waited its hold
// limit: the event that looks at the age (every kHoldChecks-th) sends the
// list, the threshold notwithstanding; without a limit nothing leaves.
TEST_P(BufferBatchTest, EventsAddedAfterTheHoldLimitSendWhatWaited) {
  for (int limit : {0, 1000}) {
    SCOPED_TRACE(limit);
    sender.reset(new corvtest::RecordingSender());
    std::unique_ptr<BufferBatch> b = batch(1 << 30);
    b->setHoldLimit(limit);
    add(b.get(), 0, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    for (int i = 1; i < BufferBatch::kHoldChecks; ++i) add(b.get(), i, 10);
    std::vector<std::vector<int64_t>> expected;
    if (limit > 0) {
      expected.emplace_back();
      for (int i = 0; i < BufferBatch::kHoldChecks; ++i) expected.back().push_back(i);
    }
    EXPECT_EQ(expected, grouping());
  }
}

// A broken connection drops the packets sent into it with one INFO line
// each, deletes the exception and leaves the batch usable; any other failure
// reaches the caller, but the list is released all the same and the batch
// stays usable (for the delegated batch: the sender role is free again).
TEST_P(BufferBatchTest, FailedSendReleasesItsListAndLeavesTheBatchUsable) {
  struct Case {
    const char* name;
    bool brokenConnection;
  };
  const Case cases[] = {{"broken connection", true}, {"other failure", false}};
  const std::string dropped =
      "INFO " + std::string(GetParam().logger) + " - Dropping data packet for node nodeB due to broken connection.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender.reset(new corvtest::RecordingSender());
    std::atomic<int> exceptionsDeleted{0};
    sender->onSend = [&](int call) {
      if (call != 1 && call != 2) return;
      if (c.brokenConnection) throw new corvtest::CountedConnectionFailure(&exceptionsDeleted);
      throw new core::lang::RuntimeException("operator container failed");
    };
    corvtest::CapturedLog log(GetParam().logger);
    int first = events.size();
    std::unique_ptr<BufferBatch> b = batch(100);
    int thrown = 0;
    for (int i = 0; i < 5; ++i) {
      try {
        add(b.get(), i, 50);
      } catch (core::lang::RuntimeException* e) {
        ++thrown;
        delete e;
      }
      // Each event went out alone, so it is released at once, sent or not.
      EXPECT_EQ(1, events.releasesOf(first + i)) << i;
    }
    EXPECT_EQ((std::vector<std::vector<int64_t>>{{0}, {3}, {4}}), grouping());
    EXPECT_EQ(c.brokenConnection ? 2 : 0, log.count(dropped));
    EXPECT_EQ(c.brokenConnection ? 2 : 0, exceptionsDeleted.load());
    EXPECT_EQ(c.brokenConnection ? 0 : 2, thrown);
    b.reset();
  }
  events.expectEachReleasedOnce();
}

// Producers on many threads, a sink slow enough that lists pile up: each
// producer's events arrive in its order, each exactly once, no two sends of
// the batch overlap, and every block is released exactly once.
TEST_P(BufferBatchTest, ManyProducersSlowSinkDeliverEachEventOnceInOrder) {
  const int kProducers = 8;
  const int kEvents = 1500;
  const int kThreshold = 200;  // three 80-byte records per list
  std::vector<std::vector<BufferGC*>> handles(kProducers);
  for (int p = 0; p < kProducers; ++p)
    for (int i = 0; i < kEvents; ++i) handles[p].push_back(events.make(p, i, 16));
  std::vector<BufferGC*> markers;
  for (int i = 0; i < 100; ++i) markers.push_back(events.make(-1, i, kThreshold));
  sender->onSend = [](int) { std::this_thread::sleep_for(std::chrono::microseconds(20)); };

  std::unique_ptr<BufferBatch> b = batch(kThreshold);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (BufferGC* handle : handles[p]) {
        b->addEvent(handle);
        TestEvents::release(handle);
      }
    });
  }
  for (std::thread& t : producers) t.join();

  // Lists still waiting leave with the next full lists; a marker exceeds
  // the threshold on its own.
  auto delivered = [&] {
    int n = 0;
    for (const Tag& tag : sender->sentTags()) n += tag.first >= 0 ? 1 : 0;
    return n;
  };
  size_t used = 0;
  while (delivered() < kProducers * kEvents && used < markers.size()) {
    b->addEvent(markers[used]);
    TestEvents::release(markers[used]);
    ++used;
  }
  std::vector<std::vector<int64_t>> perProducer(kProducers);
  for (const Tag& tag : sender->sentTags())
    if (tag.first >= 0) perProducer[tag.first].push_back(tag.second);
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(static_cast<size_t>(kEvents), perProducer[p].size()) << "producer " << p;
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(i, perProducer[p][i]) << "producer " << p;
  }
  expectWellFormed();
  EXPECT_EQ(1, sender->maxConcurrentSends());

  b.reset();
  for (size_t i = used; i < markers.size(); ++i) TestEvents::release(markers[i]);
  events.expectEachReleasedOnce();
}

// The node's side of a local batch: the handles it was given, in order, and
// a gate that can hold the delivering thread inside a delivery.
class LocalRecorder : public DataPacketSender {
 public:
  std::function<void(int call)> onDeliver;

  void dataPacketRPC(int, int, int, std::list<BufferGC*>*, int) override { ADD_FAILURE() << "a packet was sent"; }
  void deliverLocalEvents(int nodeId, int operatorId, int sliceId, BufferGC* const* handles, int count,
                          int totalSize) override {
    EXPECT_EQ(kNode, nodeId);
    EXPECT_EQ(kOperator, operatorId);
    EXPECT_EQ(kSlice, sliceId);
    int call = calls.fetch_add(1);
    if (onDeliver) onDeliver(call);
    int size = 0;
    std::lock_guard<std::mutex> guard(mutex);
    sizes.push_back(count);
    for (int i = 0; i < count; ++i) {
      delivered.push_back(handles[i]);
      size += 64 + handles[i]->castAs<layers::Event>()->getPayloadSize();
    }
    EXPECT_EQ(size, totalSize);
  }
  std::vector<BufferGC*> handles() {
    std::lock_guard<std::mutex> guard(mutex);
    return delivered;
  }
  // The number of events of each delivery, in order.
  std::vector<int> deliveries() {
    std::lock_guard<std::mutex> guard(mutex);
    return sizes;
  }

 private:
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::vector<BufferGC*> delivered;
  std::vector<int> sizes;
};

// The events reach the own node as the very handles that were added, with
// no packet in between, and the batch's references go back after delivery.
TEST(BufferBatchLocalTest, HandsTheAddedHandlesThemselves) {
  LocalRecorder node;
  TestEvents events;
  BufferBatchLocal batch(kNode, kOperator, kSlice, 150, &node);
  std::vector<BufferGC*> added;
  for (int i = 0; i < 4; ++i) {
    added.push_back(events.make(0, i, 50));
    batch.addEvent(added.back());
  }
  // 114 bytes each: the second and the fourth exceed 150.
  EXPECT_EQ(added, node.handles());
  for (BufferGC* handle : added) TestEvents::release(handle);
  events.expectEachReleasedOnce();
}

// While one thread delivers (held inside the destination), other threads'
// events neither wait nor go out of turn: their addEvent returns at once,
// and the deliverer hands them on after its own, each thread's in order;
// a flush returns only once everything added before it has arrived.
// (Events of 72 bytes against a threshold of 100: every second one closes
// the open part.)
TEST(BufferBatchLocalTest, AddersDoNotWaitForADeliveryInProgress) {
  LocalRecorder node;
  corvtest::Signal entered, proceed;
  node.onDeliver = [&](int call) {
    if (call != 0) return;
    entered.set();
    ASSERT_TRUE(proceed.wait());
  };
  TestEvents events;
  BufferBatchLocal batch(kNode, kOperator, kSlice, 100, &node);
  BufferGC* firsts[] = {events.makeHeld(0, 0, 8), events.makeHeld(0, 1, 8)};
  const int kOthers = 3, kEach = 50;
  std::vector<std::vector<BufferGC*>> made(kOthers + 1);
  for (int p = 1; p <= kOthers; ++p)
    for (int i = 0; i < kEach; ++i) made[p].push_back(events.makeHeld(p, i, 8));
  std::thread deliverer([&] {
    for (BufferGC* handle : firsts) batch.addEvent(handle);
  });
  ASSERT_TRUE(entered.wait());
  std::vector<std::thread> others;
  std::atomic<int> returned{0};
  for (int p = 1; p <= kOthers; ++p) {
    others.emplace_back([&, p] {
      for (BufferGC* handle : made[p]) batch.addEvent(handle);
      ++returned;
    });
  }
  for (std::thread& t : others) t.join();
  EXPECT_EQ(kOthers, returned.load());
  EXPECT_EQ(0u, node.handles().size());  // the first delivery is still under way
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    batch.flush();
    flushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(flushed.load()) << "a flush returned while a delivery was still under way";
  proceed.set();
  deliverer.join();
  flusher.join();
  std::vector<BufferGC*> handles = node.handles();
  ASSERT_EQ(static_cast<size_t>(2 + kOthers * kEach), handles.size());
  EXPECT_EQ(firsts[0], handles[0]);
  EXPECT_EQ(firsts[1], handles[1]);
  std::vector<int64_t> next(kOthers + 1, 0);
  next[0] = 2;
  for (size_t i = 2; i < handles.size(); ++i) {
    layers::Event* event = handles[i]->castAs<layers::Event>();
    ASSERT_EQ(next[event->getKey()]++, event->getTimestamp()) << "producer " << event->getKey();
  }
}

// An event that exceeds the threshold alone goes out on its adder's thread
// while the batch holds nothing, but never ahead of events the batch still
// holds: after a lowered threshold, the held ones leave first.
TEST(BufferBatchLocalTest, AnEventAloneOverTheThresholdNeverOvertakesHeldOnes) {
  LocalRecorder node;
  TestEvents events;
  BufferBatchLocal batch(kNode, kOperator, kSlice, 1000, &node);
  std::vector<BufferGC*> added;
  for (int i = 0; i < 3; ++i) {
    added.push_back(events.makeHeld(0, i, 8));
    batch.addEvent(added.back());
  }
  EXPECT_TRUE(node.handles().empty());
  batch.setThreshold(1);
  for (int i = 3; i < 5; ++i) {
    added.push_back(events.makeHeld(0, i, 8));
    batch.addEvent(added.back());
  }
  EXPECT_EQ(added, node.handles());
}

// A run's gather: events that would each be delivered at once are held
// until the gather has a full run or closes, then handed on per batch in
// the order they were added, each exactly once, with every reference back
// afterwards; an event that takes the batch's ordinary way (held below the
// threshold) or a flush first delivers what was gathered, so nothing
// overtakes. A batch whose layer does not let it gather delivers at once.
// Adds: 'B' a big event (114 bytes, over the threshold of 100) and 's' a
// small one (72 bytes, held below it) to the first batch, 'b' a big one to
// the second, 'S' a flush of the first.
TEST(BufferBatchLocalTest, ARunGathersWhatItWouldDeliverAtOnce) {
  struct Case {
    const char* name;
    std::string adds;
    bool gathers;
    std::vector<int> deliveries;  // events per delivery, in order
    size_t deliveredBeforeClose;
  };
  const std::string kRun(32, 'B');
  const Case cases[] = {
      {"a few events leave together when the gather closes", "BBBBB", true, {5}, 0},
      {"a full run leaves at once, the rest at the close", kRun + kRun + "BBBB", true, {32, 32, 4}, 64},
      {"consecutive events of one batch go together", "BBbbB", true, {2, 2, 1}, 0},
      {"an event held below the threshold lets the gathered ones go first", "BBss", true, {2, 2}, 4},
      {"a flush delivers what was gathered", "BBS", true, {2}, 2},
      {"a batch that may not gather delivers each event at once", "BBB", false, {1, 1, 1}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalRecorder node;
    TestEvents events;
    std::vector<BufferGC*> added;
    {
      BufferBatchLocal first(kNode, kOperator, kSlice, 100, &node);
      BufferBatchLocal second(kNode, kOperator, kSlice, 100, &node);
      first.setGathersRuns(c.gathers);
      second.setGathersRuns(c.gathers);
      {
        BufferBatchLocal::RunGather gather;
        for (char add : c.adds) {
          if (add == 'S') {
            first.flush();
            continue;
          }
          BufferGC* handle = events.make(0, static_cast<int64_t>(added.size()), add == 's' ? 8 : 50);
          added.push_back(handle);
          (add == 'b' ? second : first).addEvent(handle);
          TestEvents::release(handle);  // a sender that keeps its reference gives it back at once
        }
        EXPECT_EQ(c.deliveredBeforeClose, node.handles().size());
      }
      EXPECT_EQ(c.deliveries, node.deliveries());
      EXPECT_EQ(added, node.handles());
    }
    events.expectEachReleasedOnce();
  }
}

// The collector's fresh output: its one reference passes to the gather,
// which gives it back after the delivery, so the event costs no reference
// of the gather's own; an event the gather did not keep stays its sender's.
TEST(BufferBatchLocalTest, AGatherTakesOverTheSendersReference) {
  LocalRecorder node;
  TestEvents events;
  BufferBatchLocal gathering(kNode, kOperator, kSlice, 1, &node);
  BufferBatchLocal atOnce(kNode, kOperator, kSlice, 1, &node);
  gathering.setGathersRuns(true);
  BufferGC* kept = events.make(0, 0, 8);
  BufferGC* notKept = events.make(0, 1, 8);
  {
    BufferBatchLocal::RunGather gather;
    ASSERT_EQ(&gather, BufferBatchLocal::RunGather::current());
    gather.sending(kept);
    gathering.addEvent(kept);
    EXPECT_TRUE(gather.handOver(kept));
    gather.sending(notKept);
    atOnce.addEvent(notKept);
    EXPECT_FALSE(gather.handOver(notKept));
    EXPECT_EQ(0, events.releasesOf(0)) << "the gathered event lives until its delivery";
  }
  EXPECT_EQ(nullptr, BufferBatchLocal::RunGather::current());
  EXPECT_EQ((std::vector<BufferGC*>{notKept, kept}), node.handles());
  EXPECT_EQ(1, events.releasesOf(0));
  EXPECT_EQ(0, events.releasesOf(1));
  TestEvents::release(notKept);
  events.expectEachReleasedOnce();
}

}  // namespace
}  // namespace utils
}  // namespace corvalinthus
