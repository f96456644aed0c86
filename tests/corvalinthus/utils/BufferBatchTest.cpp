// Behaviour both outgoing-batch variants share: when a list leaves, what a
// packet carries, what a broken connection costs, and exactly-once delivery
// in order under many producers.
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BatchTestSupport.h"
#include "core/lang/RuntimeException.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/utils/BufferBatchDelegated.h"
#include "corvalinthus/utils/BufferBatchDirect.h"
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

}  // namespace
}  // namespace utils
}  // namespace corvalinthus
