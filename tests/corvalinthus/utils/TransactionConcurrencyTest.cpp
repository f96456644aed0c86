// Completions for many transactions arrive on many threads at once, while
// requests are still adding tokens and running their own completion scans,
// and while managers issue new requests from their callbacks: every
// transaction is reported exactly once, with the outcome its completions
// dictate, and no scan waits on another (ThreadSanitizer also checks the
// lock order).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corvalinthus/utils/ActionInternal.h"
#include "TransactionTestSupport.h"

namespace {

using namespace corvalinthus::utils;
using corvtest::FakeControl;
using corvtest::Outcome;
using corvtest::Payloads;

// Tokens that requests have sent and whose completions are still due, each
// with the outcome its receiver reports. Completers take them in random
// order.
class Inbox {
 public:
  struct Completion {
    int token;
    bool success;
  };
  void post(Completion c) {
    std::lock_guard<std::mutex> guard(mutex);
    due.push_back(c);
    ready.notify_one();
  }
  void close() {
    std::lock_guard<std::mutex> guard(mutex);
    closed = true;
    ready.notify_all();
  }
  // False once closed and drained.
  bool take(std::mt19937& random, Completion* c) {
    std::unique_lock<std::mutex> guard(mutex);
    ready.wait(guard, [&] { return closed || !due.empty(); });
    if (due.empty()) return false;
    size_t i = std::uniform_int_distribution<size_t>(0, due.size() - 1)(random);
    *c = due[i];
    due[i] = due.back();
    due.pop_back();
    return true;
  }

 private:
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<Completion> due;
  bool closed = false;
};

TEST(TransactionConcurrency, EveryTransactionIsReportedExactlyOnce) {
  const int requesters = 2, completers = 6, perRequester = 300;
  const int followUpBase = 1000000;  // payload4 of requests made from callbacks
  corvtest::RecordingManager manager;
  FakeControl control(&manager);
  // Every tenth outcome makes the manager issue a request that sends nothing.
  manager.onOutcome = [&](corvalinthus::ActionRecord* record) {
    if (record->getPayload4() < followUpBase && record->getPayload4() % 10 == 0) {
      Payloads p;
      p.payload4 = followUpBase + record->getPayload4();
      control.request(InternalRecoverOperatorSlice_SUCCESS, 0, p);
    }
  };

  // Transaction i sends 1 + i % 4 messages; those of every seventh fail once.
  auto tokensOf = [](int id) { return 1 + id % 4; };
  auto failsOnce = [](int id) { return id % 7 == 3; };

  Inbox inbox;
  std::vector<std::thread> threads;
  std::atomic<int> strays{0};
  for (int c = 0; c < completers; c++) {
    threads.emplace_back([&, c] {
      std::mt19937 random(c + 1);
      Inbox::Completion completion;
      while (inbox.take(random, &completion)) {
        std::string payload = "answer " + std::to_string(completion.token);
        control.complete(completion.success, completion.token, payload.c_str());
        if (random() % 16 == 0) {  // a completion no transaction holds
          control.complete(false, -2 - strays++, "stray");
        }
      }
    });
  }
  std::vector<std::thread> requesting;
  for (int r = 0; r < requesters; r++) {
    requesting.emplace_back([&, r] {
      for (int n = 0; n < perRequester; n++) {
        int id = r * perRequester + n;
        Payloads p;
        p.payload4 = id;
        FakeControl::Transaction* t = control.begin(InternalLaunchOperatorSliceProcess_SUCCESS, p, "launch");
        for (int k = 0; k < tokensOf(id); k++) {
          inbox.post({control.take(t), !(failsOnce(id) && k == 0)});
          if (k == 1) std::this_thread::yield();  // let early completions overtake the request
        }
        control.finish(t);
      }
    });
  }
  for (std::thread& t : requesting) t.join();
  inbox.close();
  for (std::thread& t : threads) t.join();

  std::map<int, std::vector<Outcome>> byId;
  for (const Outcome& o : manager.outcomes()) byId[o.payload4].push_back(o);
  int followUps = 0;
  for (int id = 0; id < requesters * perRequester; id++) {
    SCOPED_TRACE("transaction " + std::to_string(id));
    ASSERT_EQ(byId[id].size(), 1u);
    const Outcome& o = byId[id][0];
    EXPECT_EQ(o.action, failsOnce(id) ? corvalinthus::LaunchOperatorSliceProcess_FAILED
                                      : corvalinthus::LaunchOperatorSliceProcess_SUCCESS);
    // The description and one line per completion, none lost or doubled.
    EXPECT_EQ(std::count(o.message.begin(), o.message.end(), '\n'), tokensOf(id));
    EXPECT_EQ(o.message.rfind("launch\nanswer ", 0), 0u);
    if (id % 10 == 0) {
      followUps++;
      ASSERT_EQ(byId[followUpBase + id].size(), 1u);
      EXPECT_EQ(byId[followUpBase + id][0].action, corvalinthus::RecoverOperatorSlice_SUCCESS);
    }
  }
  EXPECT_EQ(manager.outcomes().size(), size_t(requesters * perRequester + followUps));
  EXPECT_EQ(control.pending(), 0u);
}

// Two scans at once that both find the same transaction complete: only one
// of them takes it.
TEST(TransactionConcurrency, RacingScansProcessACompleteTransactionOnce) {
  for (int round = 0; round < 200; round++) {
    corvtest::RecordingManager manager;
    FakeControl control(&manager);
    FakeControl::Transaction* t = control.begin(InternalSyncOperatorSlice_SUCCESS);
    int token = control.take(t);
    control.transactionLock.unlock();
    std::atomic<bool> go{false};
    std::thread completer([&] {
      while (!go.load()) {
      }
      control.complete(true, token, "");
    });
    std::thread scanner([&] {
      while (!go.load()) {
      }
      FakeControl::Transaction::onTransactionCompleted(&control.transactionsSet, &control.transactionsSetLock);
    });
    t->setNoMoreTokens();
    go.store(true);
    completer.join();
    scanner.join();
    ASSERT_EQ(manager.outcomes().size(), 1u) << "round " << round;
    EXPECT_EQ(control.followUps, (std::vector<std::string>{"step 3 0"}));
  }
}

}  // namespace
