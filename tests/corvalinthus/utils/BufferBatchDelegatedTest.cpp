// The delegated batch's sender role: producers only queue while one thread
// writes, a producer that finds too many lists queued waits for the role and
// sends them, and no producer ever waits for another one's write just to add
// an event.
#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BatchTestSupport.h"
#include "core/lang/RuntimeException.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/utils/BufferBatchDelegated.h"
#include "support/CapturedLog.h"

namespace corvalinthus {
namespace utils {
namespace {

using corvtest::Tag;
using corvtest::TestEvents;

const int kThreshold = 100;
const int kFull = 50;    // a 114-byte record fills a list on its own
const int kSmall = 0;    // a 64-byte record does not
const char kLogger[] = "corvalinthus.utils.BufferBatchDelegated";

struct Counters {
  long long direct = -1, delegated = -1, backPressure = -1;
};

class BufferBatchDelegatedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Directory::init();
    Directory::getInstance()->registerNode(const_cast<char*>("nodeB"), 2);
    Directory::getInstance()->registerOperator(const_cast<char*>("sink"), 11);
  }
  void TearDown() override { Directory::release(); }

  void makeBatch(int queueSize, int processingSize) {
    batch.reset(new BufferBatchDelegated(2, 11, 3, kThreshold, &sender, queueSize, processingSize));
  }

  // Starts a producer whose list's write blocks, waits until it is inside
  // that write, and queues lists 1 to queued behind it.
  std::thread blockSenderAndQueue(int queued) {
    sender.onSend = [this](int call) {
      if (call >= blockedCalls) return;
      entered[call].set();
      gate[call].wait();
    };
    std::thread first([this] { add(0, kFull); });
    EXPECT_TRUE(entered[0].wait());
    for (int i = 1; i <= queued; ++i) add(i, kFull);
    return first;
  }

  void add(int64_t seq, int payloadSize) {
    BufferGC* handle = events.make(0, seq, payloadSize);
    batch->addEvent(handle);
    TestEvents::release(handle);
  }

  // Deletes the batch and reads its counters from the DEBUG line it logs.
  Counters deleteBatch() {
    corvtest::CapturedLog log(kLogger);
    batch.reset();
    Counters counters;
    std::vector<std::string> lines = log.lines();
    EXPECT_EQ(1u, lines.size());
    std::smatch m;
    static const std::regex line(
        "DEBUG corvalinthus\\.utils\\.BufferBatchDelegated - Directly sent batches: (\\d+) / delegated batches: "
        "(\\d+) sent w/ backpressure: (\\d+) - \\(nodeB/sink/3\\)");
    if (!lines.empty() && std::regex_match(lines[0], m, line)) {
      counters.direct = std::stoll(m[1]);
      counters.delegated = std::stoll(m[2]);
      counters.backPressure = std::stoll(m[3]);
    } else {
      ADD_FAILURE() << (lines.empty() ? std::string("no line") : lines[0]);
    }
    return counters;
  }

  std::vector<int64_t> sentSeqs() {
    std::vector<int64_t> seqs;
    for (const Tag& tag : sender.sentTags()) seqs.push_back(tag.second);
    return seqs;
  }

  static std::vector<int64_t> range(int64_t n) {
    std::vector<int64_t> seqs;
    for (int64_t i = 0; i < n; ++i) seqs.push_back(i);
    return seqs;
  }

  corvtest::RecordingSender sender;
  TestEvents events;
  std::unique_ptr<BufferBatchDelegated> batch;
  // Call k of the sender (k < blockedCalls) signals entered[k] and then
  // waits for gate[k].
  int blockedCalls = 1;
  corvtest::Signal entered[2], gate[2];
};

// A program without a directory (a node's own tests, the benches) still
// gets its log lines, the destination named by numbers.
TEST_F(BufferBatchDelegatedTest, WithoutADirectoryLinesNameTheDestinationByNumber) {
  Directory::release();
  std::atomic<int> exceptionsDeleted{0};
  sender.onSend = [&](int) { throw new corvtest::CountedConnectionFailure(&exceptionsDeleted); };
  makeBatch(10, 10);
  {
    corvtest::CapturedLog log(kLogger);
    add(0, kFull);
    EXPECT_EQ(1, log.count("INFO corvalinthus.utils.BufferBatchDelegated - Dropping data packet for node 2 due to "
                           "broken connection."));
    batch.reset();
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("DEBUG corvalinthus.utils.BufferBatchDelegated - Directly sent batches: 1 / delegated batches: 0 sent "
              "w/ backpressure: 0 - (2/11/3)",
              lines[1]);
  }
  EXPECT_EQ(1, exceptionsDeleted.load());
  Directory::init();
}

// While the sender is blocked in its first write, the next lists are only
// queued; once it writes again it sends up to processingSize lists, gives
// the role up with the rest queued, and the next full list's thread sends
// them. Every list counted once, in the way it left its producer.
TEST_F(BufferBatchDelegatedTest, ListsQueueBehindABlockedSenderAndLeaveInOrder) {
  makeBatch(10, 10);
  std::thread first = blockSenderAndQueue(10);
  EXPECT_TRUE(sender.packets().empty());  // nobody but the blocked sender writes
  gate[0].set();
  first.join();
  EXPECT_EQ(range(10), sentSeqs());  // the role is given up with one list queued
  add(11, kFull);
  EXPECT_EQ(range(12), sentSeqs());

  Counters counters = deleteBatch();
  EXPECT_EQ(2, counters.direct);
  EXPECT_EQ(10, counters.delegated);
  EXPECT_EQ(0, counters.backPressure);
  events.expectEachReleasedOnce();
}

// With ten lists queued behind the blocked sender, the eleventh makes its
// producer wait for the role and send what is queued before it returns.
// (Whether that producer arrives before the blocked sender resumes depends
// on the scheduler; the pause only makes it likely. Each assertion holds in
// both orders.)
TEST_F(BufferBatchDelegatedTest, EleventhQueuedListMakesItsProducerSend) {
  makeBatch(10, 10);
  std::thread first = blockSenderAndQueue(10);
  std::atomic<int> sentWhenEleventhReturned{-1};
  std::thread eleventh([&] {
    add(11, kFull);
    sentWhenEleventhReturned = static_cast<int>(sender.packets().size());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gate[0].set();
  first.join();
  eleventh.join();
  add(12, kFull);  // sends whatever is still queued
  EXPECT_EQ(range(13), sentSeqs());
  EXPECT_EQ(1, sender.maxConcurrentSends());

  Counters counters = deleteBatch();
  EXPECT_EQ(13, counters.direct + counters.delegated + counters.backPressure);
  EXPECT_LE(10, counters.delegated);
  if (counters.backPressure == 1) {
    EXPECT_EQ(12, sentWhenEleventhReturned.load());
  }
  events.expectEachReleasedOnce();
}

// A producer that sends under back-pressure holds only the sender role while
// it writes: other producers still add events meanwhile. (A batch that kept
// its spin lock across that write would never let the last add return.)
TEST_F(BufferBatchDelegatedTest, ProducersAddWhileABackPressureSenderWrites) {
  makeBatch(2, 1);
  blockedCalls = 2;
  std::thread first = blockSenderAndQueue(2);
  // Three queued lists, more than queueSize: this producer waits for the role
  // (or, had the first sender already given it up, takes it) and then writes
  // the oldest queued list, list 1.
  std::thread third([this] { add(3, kFull); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gate[0].set();
  ASSERT_TRUE(entered[1].wait());
  add(4, kSmall);
  gate[1].set();
  first.join();
  third.join();

  // Lists leave oldest first; whatever is still queued goes with the batch.
  std::vector<int64_t> sent = sentSeqs();
  ASSERT_LE(2u, sent.size());
  EXPECT_EQ(range(static_cast<int64_t>(sent.size())), sent);
  EXPECT_GE(4u, sent.size());
  EXPECT_EQ(1, sender.maxConcurrentSends());
  deleteBatch();
  events.expectEachReleasedOnce();
}

// A flush whose write fails gives the sender role up and drops what it had
// taken (the failed list and those behind it): the next full list is sent
// by its own producer at once, and every event is released exactly once.
TEST_F(BufferBatchDelegatedTest, AFailedFlushGivesTheRoleUpAndDropsWhatItTook) {
  makeBatch(10, 1);
  std::thread first = blockSenderAndQueue(2);
  gate[0].set();
  first.join();
  ASSERT_EQ(range(1), sentSeqs());  // lists 1 and 2 stay queued
  add(3, kSmall);                   // and the open list holds one event
  sender.onSend = [](int) { throw new core::lang::RuntimeException("destination container failed"); };
  try {
    batch->flush();
    ADD_FAILURE() << "the failed write was not passed on";
  } catch (core::lang::RuntimeException* e) {
    delete e;
  }
  sender.onSend = nullptr;
  add(4, kFull);
  EXPECT_EQ((std::vector<int64_t>{0, 4}), sentSeqs());
  deleteBatch();
  events.expectEachReleasedOnce();
}

}  // namespace
}  // namespace utils
}  // namespace corvalinthus
