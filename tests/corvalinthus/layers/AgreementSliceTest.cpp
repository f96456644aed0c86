// The agreement-based epoch slice: the start boundary fixed by the first
// event, replica queues and the Notify each replica's first event in an
// epoch sends, the leader's agreement over the stage slices' votes, Commit
// receipt and the drain of accepted queues only, leader changes, and several
// stage slices in one process exchanging their messages through the layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ControlMessage.pb.h"
#include "NoorderTestSupport.h"
#include "core/lang/Exception.h"
#include "core/lang/RuntimeException.h"
#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceContainerFactory.h"
#include "corvalinthus/layers/virtualsynchronydelayagree/OperatorSliceContainer.h"

namespace {

using corvalinthus::Collector;
using corvalinthus::layers::Event;
using corvalinthus::layers::SliceContainerFactory;
using corvalinthus::layers::VIRTUALSYNCHRONYDELAYAGREE;
using corvalinthus::utils::BufferGC;
using AgreeContainer = corvalinthus::layers::virtualsynchronydelayagree::OperatorSliceContainer;
using Epochs = std::list<std::pair<int64_t, bool>>;

const int kUpstream = 5;

// The slices of one test by uid: a layer control message is handed to its
// destination at once on the sending thread, as the node does for a slice
// of its own.
typedef std::map<int, AgreeContainer*> Stage;

class StageLayer : public noordertest::RecordingLayer {
 public:
  explicit StageLayer(Stage* stage, corvalinthus::ProcessingScheduler* scheduler = nullptr)
      : RecordingLayer(scheduler), stage(stage) {}
  void sendLayerSliceControl(int, int, int, int sliceUId, LayerSliceControlMessage* message) override {
    // A lost peer's connection fails the send, as the node's does.
    if (refused.count(sliceUId) != 0) throw new core::lang::RuntimeException("Broken pipe");
    // A sender that dies here sends nothing more.
    if (dead || (dies && dies(sliceUId, *message))) {
      dead = true;
      return;
    }
    {
      std::lock_guard<std::mutex> guard(sentMutex);
      sent.push_back(std::make_pair(sliceUId, *message));
    }
    // A message held is under way, as on a connection whose read is late.
    if (holds && holds(sliceUId, *message)) {
      held.push_back(std::make_pair(sliceUId, *message));
      return;
    }
    auto found = stage->find(sliceUId);
    if (found != stage->end()) found->second->sliceControlMessage(message);
  }

  // Hands the held messages to their destinations, in the order sent.
  void release() {
    std::vector<std::pair<int, LayerSliceControlMessage>> late;
    late.swap(held);
    for (auto& message : late) {
      auto found = stage->find(message.first);
      if (found != stage->end()) found->second->sliceControlMessage(&message.second);
    }
  }

  // The Commits sent so far: (destination uid, epoch, accepted uids).
  std::vector<std::pair<int, std::pair<int64_t, std::vector<int>>>> commits() {
    std::vector<std::pair<int, std::pair<int64_t, std::vector<int>>>> out;
    std::lock_guard<std::mutex> guard(sentMutex);
    for (auto& s : sent) {
      if (s.second.vscontrolmessage().type() != VirtualSynchronyControlMessage::CommitMessage) continue;
      auto& c = s.second.vscontrolmessage().virtualsynchronycontrolmessagecommit();
      out.push_back({s.first, {c.epochboundary(), std::vector<int>(c.sliceuids().begin(), c.sliceuids().end())}});
    }
    return out;
  }
  // The Notifies sent so far: (destination uid, epoch, upstream uid, count).
  std::vector<std::vector<int64_t>> notifies() {
    std::vector<std::vector<int64_t>> out;
    std::lock_guard<std::mutex> guard(sentMutex);
    for (auto& s : sent) {
      if (s.second.vscontrolmessage().type() != VirtualSynchronyControlMessage::NotifyMessage) continue;
      auto& n = s.second.vscontrolmessage().virtualsynchronycontrolmessagenotify();
      out.push_back({s.first, n.epochboundary(), n.upstreamsliceuid(), n.stageslicescount()});
    }
    return out;
  }

  Stage* stage;
  std::mutex sentMutex;
  std::vector<std::pair<int, LayerSliceControlMessage>> sent;
  std::set<int> refused;  // destinations whose send throws
  // Asked before each send: true makes the sender dead from this send on.
  std::function<bool(int, const LayerSliceControlMessage&)> dies;
  bool dead = false;
  // Asked before each delivery: true holds the message until release().
  std::function<bool(int, const LayerSliceControlMessage&)> holds;
  std::vector<std::pair<int, LayerSliceControlMessage>> held;
};

bool isCommit(const LayerSliceControlMessage& message, int64_t epochBoundary) {
  return message.vscontrolmessage().type() == VirtualSynchronyControlMessage::CommitMessage &&
         message.vscontrolmessage().virtualsynchronycontrolmessagecommit().epochboundary() == epochBoundary;
}

// One agreement slice of uid `uid` in `stage`, with an operator that
// records the timestamp in each payload it processes.
struct AgreeSlice {
  AgreeSlice(Stage* stage, int uid, const std::string& parameters = "",
             corvalinthus::ProcessingScheduler* scheduler = nullptr)
      : stage(stage), layer(stage, scheduler), op(std::make_shared<noordertest::ScriptOperator>()) {
    auto configuration = slicetest::config("processingBatchSize = 100\n" + parameters);
    corvalinthus::layers::base::OperatorSliceContainer* created =
        SliceContainerFactory::create(VIRTUALSYNCHRONYDELAYAGREE, &layer, 0, uid, op, configuration.get());
    slice.reset(dynamic_cast<AgreeContainer*>(created));
    op->onProcess = [this](int, void* payload, int, void*, Collector*) {
      int64_t t;
      std::memcpy(&t, payload, 8);
      processed.push_back(t);
    };
    slice->init();
    slice->start(corvalinthus::CONSUME);
    slice->start(corvalinthus::PROCESS);
    (*stage)[uid] = slice.get();
  }
  ~AgreeSlice() {
    stage->erase(slice->getSliceUId());
    slice->uninit();
    slice.reset();
    EXPECT_EQ(0, liveInputs.load()) << "queued events not released";
  }

  // Upstream operator kUpstream with `slices` slices and these (slice id,
  // uid) replicas.
  void wire(int slices, const std::vector<std::pair<int, int>>& replicas) {
    slice->registerUpstreamOperator(kUpstream, slices, 1);
    for (auto& r : replicas) slice->registerUpstreamSlice(1, kUpstream, r.first, r.second);
  }
  void deliver(int64_t t, int upstreamUId = 20, int upstreamSlice = 0) {
    noordertest::deliverTimestamp(slice.get(), &liveInputs, t, kUpstream, upstreamSlice, upstreamUId);
  }
  std::vector<int64_t> drain() {
    while (slice->process()) {
    }
    std::vector<int64_t> out;
    out.swap(processed);
    return out;
  }

  Stage* stage;
  std::atomic<int> liveInputs{0};
  StageLayer layer;
  std::shared_ptr<noordertest::ScriptOperator> op;
  std::unique_ptr<AgreeContainer> slice;
  std::vector<int64_t> processed;
};

void joinStage(const std::vector<AgreeSlice*>& slices) {
  for (AgreeSlice* a : slices) {
    for (AgreeSlice* b : slices) {
      if (a != b) a->slice->registerStageSlice(1, 12, 0, b->slice->getSliceUId());
    }
  }
}

// Leader 5 dies as it is about to send Commit(10) to stage slice 9; its
// sends before that went out.
void dieBeforeCommitTo9(Stage* stage, AgreeSlice* leader) {
  leader->layer.dies = [stage](int to, const LayerSliceControlMessage& message) {
    if (to != 9 || !isCommit(message, 10)) return false;
    stage->erase(5);
    return true;
  };
}

// The first event fixes the start boundary; a slice alone is its own
// leader and commits what it notifies at once.
TEST(AgreementSlice, FirstEventFixesTheStartBoundary) {
  struct Case {
    const char* name;
    int64_t commitBefore;  // a Commit received before the first event (0: none)
    std::vector<int64_t> deliveries;
    Epochs epochs;
    int64_t discarded;
    int queued;
  };
  const Case cases[] = {
      {"25: start 30, dropped; 28 below it; 30 goes into 40", 0, {25, 28, 30}, {{40, false}}, 2, 1},
      {"20, a multiple of L: start 30, not 20", 0, {20}, {}, 1, 0},
      {"7: start 0, epoch 10", 0, {7}, {{10, false}}, 0, 1},
      {"a Commit for 50 first: start 50, first epoch 60", 50, {25, 55}, {{60, false}}, 1, 1},
      {"a negative timestamp on a fresh channel", 0, {-1}, {}, 1, 0},
      {"12 after 7 commits epoch 10 before the enqueue returns", 0, {7, 12}, {{10, true}, {20, false}}, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage stage;
    AgreeSlice s(&stage, 5);
    s.wire(1, {{0, 20}});
    std::set<int> none;
    if (c.commitBefore != 0) s.slice->sendEpochCompletionCommit(c.commitBefore, &none);
    for (int64_t t : c.deliveries) s.deliver(t);
    EXPECT_EQ(c.epochs, s.slice->getEpochs());
    EXPECT_EQ(c.discarded, s.slice->getDiscardedEvents());
    EXPECT_EQ(c.queued, s.slice->getQueueItemCount());
  }
}

TEST(AgreementSlice, ReadyEpochsAreProcessedInOrderAndEachFinishedEpochIsACheckpoint) {
  Stage stage;
  AgreeSlice s(&stage, 5, "checkPointEpochLength = 0\n");
  s.wire(1, {{0, 20}});
  for (int64_t t : {3, 7, 12, 15, 21}) s.deliver(t);
  // 10 and 20 are committed (the replica moved past them), 30 is not.
  EXPECT_EQ((Epochs{{10, true}, {20, true}, {30, false}}), s.slice->getEpochs());
  EXPECT_EQ((std::vector<int64_t>{3, 7, 12, 15}), s.drain());
  EXPECT_EQ((Epochs{{30, false}}), s.slice->getEpochs());
  EXPECT_EQ(2, s.layer.checkpoints);
  EXPECT_EQ(1, s.slice->getQueueItemCount());
}

// A replica that skips epochs has moved past each of them: they are
// committed, and processing does not stop at the first one.
TEST(AgreementSlice, EpochsSkippedByAReplicaAreNotifiedAndCommitted) {
  Stage stage;
  AgreeSlice s(&stage, 5);
  s.wire(1, {{0, 20}});
  s.deliver(5);
  s.deliver(15);
  s.deliver(45);
  s.deliver(95);
  EXPECT_EQ((std::vector<int64_t>{5, 15, 45}), s.drain());
  EXPECT_EQ((Epochs{{100, false}}), s.slice->getEpochs());
  std::set<int64_t> notified;
  for (auto& n : s.layer.notifies()) notified.insert(n[1]);
  for (int64_t b = 0; b <= 90; b += 10) EXPECT_EQ(1u, notified.count(b)) << b;
}

// The leader's decision over the votes of stage slices 5 and 7 for one
// upstream slice with replicas 20 and 21 (and, where named, a second
// upstream slice 1 with replica 30).
TEST(AgreementSlice, LeaderAgreesOnOneReplicaPerUpstreamSlice) {
  struct Vote {
    int stageUId;
    int upstreamSlice;
    int upstreamUId;
    int count;
  };
  struct Case {
    const char* name;
    int upstreamSlices;
    std::vector<Vote> votes;
    std::vector<std::vector<int>> commits;  // accepted uids of each Commit sent to the leader
    std::set<int> awaited;                  // the stage slices epoch 40 still waits for
    int answers;                            // a vote after the decision is answered with it, to the voter only
  };
  const Case cases[] = {
      {"5 reports 20 and 21, 7 reports 21: 21", 1, {{5, 0, 20, 2}, {5, 0, 21, 2}, {7, 0, 21, 2}}, {{21}}, {}, 0},
      {"5 only 20, 7 only 21: no Commit", 1, {{5, 0, 20, 2}, {7, 0, 21, 2}}, {}, {5, 7}, 0},
      {"then 7 reports 20 too: 20", 1, {{5, 0, 20, 2}, {7, 0, 21, 2}, {7, 0, 20, 2}}, {{20}}, {}, 0},
      {"one stage slice's votes missing", 1, {{5, 0, 20, 2}, {5, 0, 21, 2}}, {}, {5, 7}, 0},
      {"two upstream slices, one reported", 2, {{5, 0, 20, 2}, {7, 0, 20, 2}}, {}, {5, 7}, 0},
      {"two upstream slices, both reported",
       2,
       {{5, 0, 20, 2}, {7, 0, 20, 2}, {5, 1, 30, 2}, {7, 1, 30, 2}},
       {{20, 30}},
       {},
       0},
      {"the counts the votes carry do not decide", 1, {{5, 0, 20, 3}, {7, 0, 20, 1}}, {{20}}, {}, 0},
      {"a vote of a slice outside the stage does not count",
       1,
       {{5, 0, 20, 2}, {9, 0, 20, 1}, {7, 0, 20, 2}},
       {{20}},
       {},
       0},
      {"a decided epoch answers later votes with its decision",
       1,
       {{5, 0, 20, 2}, {7, 0, 20, 2}, {7, 0, 21, 2}},
       {{20}},
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stage stage;
    AgreeSlice leader(&stage, 5);
    leader.slice->registerStageSlice(1, 12, 0, 7);
    leader.wire(c.upstreamSlices, {{0, 20}, {0, 21}, {1, 30}});
    for (const Vote& v : c.votes) {
      leader.slice->computeCommitMessage(0, v.stageUId, kUpstream, v.upstreamSlice, v.upstreamUId, 40, v.count);
    }
    std::vector<std::vector<int>> toLeader;
    for (auto& commit : leader.layer.commits()) {
      EXPECT_EQ(40, commit.second.first);
      if (commit.first == 5) toLeader.push_back(commit.second.second);
      // An answer repeats the decision; it never decides again.
      if (!c.commits.empty()) EXPECT_EQ(c.commits.front(), commit.second.second);
    }
    EXPECT_EQ(c.commits, toLeader);
    // Every stage slice gets each Commit.
    EXPECT_EQ(2 * c.commits.size() + c.answers, leader.layer.commits().size());
    EXPECT_EQ(c.awaited, leader.slice->getAwaitedVoters(40));
  }
}

TEST(AgreementSlice, WithoutUpstreamOperatorsTheThresholdAloneDecides) {
  Stage stage;
  AgreeSlice leader(&stage, 5);
  leader.slice->computeCommitMessage(0, 5, kUpstream, 0, 20, 40, 1);
  ASSERT_EQ(1u, leader.layer.commits().size());
  EXPECT_EQ(std::vector<int>{20}, leader.layer.commits()[0].second.second);
}

// A stage slice that joins is waited for in the epochs that begin after its
// join, not in one voted on before it nor in one the slice had begun; one
// that leaves is waited for nowhere, and the next vote decides without it.
TEST(AgreementSlice, StageChangesReachTheVotersEachEpochWaitsFor) {
  Stage stage;
  AgreeSlice leader(&stage, 5);
  leader.wire(1, {{0, 20}});
  leader.slice->registerStageSlice(1, 12, 0, 7);
  leader.deliver(3);
  leader.deliver(12);  // epoch 20 has begun here; 10 is voted on
  EXPECT_EQ((std::set<int>{5, 7}), leader.slice->getAwaitedVoters(10));
  leader.slice->registerStageSlice(1, 12, 1, 9);
  EXPECT_EQ((std::set<int>{5, 7}), leader.slice->getAwaitedVoters(10));
  EXPECT_EQ((std::set<int>{5, 7}), leader.slice->getAwaitedVoters(20));
  EXPECT_EQ((std::set<int>{5, 7, 9}), leader.slice->getAwaitedVoters(30));
  leader.slice->unregisterStageSlice(1, 12, 1, 9);
  leader.slice->unregisterStageSlice(1, 12, 0, 7);
  EXPECT_EQ(1, leader.slice->getStageSlicesCount());
  // The loss of 7 decided epoch 10, whose own vote was in.
  EXPECT_EQ((Epochs{{10, true}, {20, false}}), leader.slice->getEpochs());
  EXPECT_EQ(std::set<int>{5}, leader.slice->getAwaitedVoters(30));
  leader.deliver(22);
  EXPECT_EQ((std::vector<int64_t>{3, 12}), leader.drain());
}

// Two stage slices, one upstream slice in replicas 20 and 21: slice 5 sees
// both, slice 7 only 21. Both drain 21's events only and release 20's.
TEST(AgreementSlice, StageSlicesProcessTheAgreedReplicaOnly) {
  Stage stage;
  AgreeSlice a(&stage, 5);
  AgreeSlice b(&stage, 7);
  joinStage({&a, &b});
  EXPECT_EQ(5, b.slice->getLeaderSliceUId());
  for (AgreeSlice* s : {&a, &b}) s->wire(1, {{0, 20}, {0, 21}});
  for (int64_t t : {3, 8, 13}) {
    a.deliver(t, 20);
    a.deliver(t + 1, 21);
    b.deliver(t + 1, 21);
  }
  // What is left is epoch 20: both replicas' events at 5, 21's at 7.
  for (auto check : {std::make_pair(&a, 2), std::make_pair(&b, 1)}) {
    EXPECT_EQ((std::vector<int64_t>{4, 9}), check.first->drain());
    EXPECT_EQ(check.second, check.first->slice->getQueueItemCount());
  }
  for (auto& commit : a.layer.commits()) EXPECT_EQ(std::vector<int>{21}, commit.second.second);
}

// Once an epoch is decided, nothing decides it again: a second Commit for a
// READY epoch is ignored, the leader ignores late votes for an epoch it has
// finished, and a lagging replica's event for a finished epoch is dropped.
// Each would otherwise have another replica's copies of the epoch's events
// processed as well.
TEST(AgreementSlice, TheFirstDecisionForAnEpochHolds) {
  Stage stage;
  AgreeSlice s(&stage, 5);
  s.slice->registerStageSlice(1, 12, 0, 7);  // 5 stays leader and waits for 7's votes
  s.wire(1, {{0, 20}, {0, 21}});
  s.deliver(3, 20);
  s.deliver(4, 21);
  s.deliver(12, 20);
  std::set<int> first{20};
  std::set<int> second{21};
  s.slice->sendEpochCompletionCommit(10, &first);
  s.slice->sendEpochCompletionCommit(10, &second);
  EXPECT_EQ((std::vector<int64_t>{3}), s.drain());
  EXPECT_EQ(1, s.slice->getQueueItemCount());  // 4 went with epoch 10
  size_t commits = s.layer.commits().size();
  s.slice->computeCommitMessage(0, 5, kUpstream, 0, 21, 10, 1);
  EXPECT_EQ(commits, s.layer.commits().size()) << "a finished epoch was committed again";
  s.deliver(9, 21);
  EXPECT_EQ(1, s.slice->getDiscardedEvents());
  EXPECT_EQ((Epochs{{20, false}}), s.slice->getEpochs());
}

// When the leader changes, the stage change resends the notifications of
// every pending queue to the new leader and appends the safety margin.
TEST(AgreementSlice, ALeaderChangeResendsThePendingNotifications) {
  Stage stage;
  AgreeSlice s(&stage, 7, "virtualSynchronySafetyMargin = 3\n");
  s.wire(1, {{0, 20}, {0, 21}});
  s.deliver(3, 20);
  s.deliver(4, 21);
  s.deliver(12, 21);
  size_t before = s.layer.notifies().size();
  // Input has stopped: the stage change itself resends.
  s.slice->registerStageSlice(1, 12, 0, 5);  // not in the stage map: the messages go nowhere
  EXPECT_EQ(5, s.slice->getLeaderSliceUId());
  std::vector<std::vector<int64_t>> all = s.layer.notifies();
  std::vector<std::vector<int64_t>> resent(all.begin() + before, all.end());
  // Epoch 10 holds queues of 20 and 21, epoch 20 one of 21 (after 21's
  // earlier epoch 10).
  const std::vector<std::vector<int64_t>> expected = {{5, 0, 20, 1}, {5, 0, 21, 1}, {5, 10, 21, 1}};
  EXPECT_EQ(expected, resent);
  EXPECT_EQ((Epochs{{10, true}, {20, false}, {30, false}, {40, false}, {50, false}}), s.slice->getEpochs());
}

// On real pool threads: two stage slices, each fed both replicas of one
// upstream slice by two delivering threads, Notifies and Commits crossing
// between them while processing tasks drain. Both process every event of
// the committed epochs exactly once, in the same order, and release all.
TEST(AgreementSlice, StageSlicesAgreeUnderConcurrentDeliveryOnPoolThreads) {
  slicetest::PoolScheduler scheduler(4);
  Stage stage;
  AgreeSlice a(&stage, 5, "", &scheduler);
  AgreeSlice b(&stage, 7, "", &scheduler);
  joinStage({&a, &b});
  for (AgreeSlice* s : {&a, &b}) s->wire(1, {{0, 20}, {0, 21}});
  const int64_t kLast = 400;
  std::vector<std::thread> replicas;
  for (int uid : {20, 21}) {
    replicas.emplace_back([&, uid] {
      for (int64_t t = 1; t <= kLast; ++t) {
        a.deliver(t, uid);
        b.deliver(t, uid);
      }
    });
  }
  for (std::thread& t : replicas) t.join();
  ASSERT_TRUE(scheduler.waitIdle());
  // The last epoch (391 .. 400) is never passed, so never committed.
  std::vector<int64_t> expected;
  for (int64_t t = 1; t <= kLast - 10; ++t) expected.push_back(t);
  for (AgreeSlice* s : {&a, &b}) {
    auto differs = std::mismatch(expected.begin(), expected.end(), s->processed.begin(), s->processed.end());
    EXPECT_EQ(expected.end(), differs.first)
        << "slice " << s->slice->getSliceUId() << ": " << s->processed.size() << " processed, the first difference at "
        << (differs.first - expected.begin());
  }
  EXPECT_EQ((Epochs{{kLast, false}}), a.slice->getEpochs());
}

// A non-positive epoch length, and a safety margin that would append
// unboundedly many epochs under the epoch lock, fail the deploy.
TEST(AgreementSlice, OutOfRangeParametersAreRefused) {
  for (const char* parameter :
       {"virtualSynchronyEpochLength = 0", "virtualSynchronyEpochLength = -10", "virtualSynchronySafetyMargin = -1",
        "virtualSynchronySafetyMargin = 1025", "virtualSynchronySafetyMargin = 2000000000"}) {
    Stage stage;
    auto op = std::make_shared<noordertest::ScriptOperator>();
    StageLayer layer(&stage);
    auto configuration = slicetest::config(std::string(parameter) + "\n");
    try {
      delete SliceContainerFactory::create(VIRTUALSYNCHRONYDELAYAGREE, &layer, 0, 5, op, configuration.get());
      ADD_FAILURE() << parameter;
    } catch (core::lang::Exception* e) {
      delete e;
    }
  }
  Stage stage;
  AgreeSlice bounds(&stage, 5, "virtualSynchronySafetyMargin = 1024\n");
}

// Three stage slices on pool threads; one of them lags (none of the events
// reached it, so none of its votes did) and is lost. The two others go on
// and process the same events: a lost non-leader lowers the leader's
// thresholds, which the votes already recorded now meet; a lost leader makes
// the next one leader, and the pending votes go to it at once, though no
// further event comes.
TEST(AgreementSlice, AStageSliceLostBeforeItVotedLeavesTheOthersGoingOn) {
  struct Case {
    const char* name;
    int lost;
    int newLeader;
  };
  const Case cases[] = {{"a non-leader", 9, 5}, {"the leader", 5, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slicetest::PoolScheduler scheduler(3);
    Stage stage;
    std::map<int, std::unique_ptr<AgreeSlice>> slices;
    for (int uid : {5, 7, 9}) slices[uid].reset(new AgreeSlice(&stage, uid, "", &scheduler));
    joinStage({slices[5].get(), slices[7].get(), slices[9].get()});
    for (auto& s : slices) s.second->wire(1, {{0, 20}});
    for (int64_t t : {3, 12, 15, 22, 27, 33}) {
      for (auto& s : slices) {
        if (s.first != c.lost) s.second->deliver(t);
      }
    }
    ASSERT_TRUE(scheduler.waitIdle());
    for (auto& s : slices) EXPECT_TRUE(s.second->processed.empty()) << s.first;
    slices.erase(c.lost);
    for (auto& s : slices) s.second->slice->unregisterStageSlice(1, 12, 0, c.lost);
    ASSERT_TRUE(scheduler.waitIdle());
    for (auto& s : slices) {
      EXPECT_EQ(c.newLeader, s.second->slice->getLeaderSliceUId());
      EXPECT_EQ((std::vector<int64_t>{3, 12, 15, 22, 27}), s.second->processed) << s.first;
    }
  }
}

// The leader sends Commit(10) in uid order and dies after 5 (itself) and 7
// got it, before 9 did. 7 leads next and finishes epoch 10; 9, which never
// got that Commit, asks 7 for it with its resent votes and is answered with
// the decision 7 applied. Both then process exactly the same events.
TEST(AgreementSlice, ALeaderLostBetweenTwoCommitSendsLeavesNoSliceBehind) {
  Stage stage;
  AgreeSlice a(&stage, 5), b(&stage, 7), c(&stage, 9);
  joinStage({&a, &b, &c});
  for (AgreeSlice* s : {&a, &b, &c}) s->wire(1, {{0, 20}, {0, 21}});
  dieBeforeCommitTo9(&stage, &a);
  // Only replica 21 reaches every slice, so the leader accepts 21.
  for (int64_t t : {3, 12}) {
    for (AgreeSlice* s : {&a, &b, &c}) s->deliver(t, 21);
    b.deliver(t + 1, 20);
  }
  ASSERT_TRUE(a.layer.dead);
  for (int64_t t : {15, 22, 27, 33}) {
    for (AgreeSlice* s : {&b, &c}) s->deliver(t, 21);
  }
  b.slice->unregisterStageSlice(1, 12, 0, 5);
  EXPECT_EQ((std::vector<int64_t>{3}), b.drain());
  EXPECT_TRUE(c.drain().empty());
  c.slice->unregisterStageSlice(1, 12, 0, 5);
  std::vector<int64_t> expected{12, 15, 22, 27};
  EXPECT_EQ(expected, b.drain());
  expected.insert(expected.begin(), 3);
  EXPECT_EQ(expected, c.drain());
  for (auto& commit : c.layer.commits()) EXPECT_EQ(std::vector<int>{21}, commit.second.second);
}

// The leader sends Commit(10) in uid order: the one to 7 is late, and the
// leader dies before it sends the one to 9. 9 learns of the loss first and
// resends its votes to 7, its next leader, which still waits for the old
// leader's votes. 7 answers them once it has a decision for epoch 10: the
// old leader's Commit, when it comes before 7 learns of the loss, or its
// own, when the loss comes first. Both then process the same events.
TEST(AgreementSlice, ANextLeaderAnswersTheVotesThatReachedItBeforeTheOldLeadersCommit) {
  for (bool commitFirst : {true, false}) {
    SCOPED_TRACE(commitFirst ? "the old leader's Commit reaches 7 first" : "the loss reaches 7 first");
    Stage stage;
    AgreeSlice a(&stage, 5), b(&stage, 7), c(&stage, 9);
    joinStage({&a, &b, &c});
    for (AgreeSlice* s : {&a, &b, &c}) s->wire(1, {{0, 21}});
    a.layer.holds = [](int to, const LayerSliceControlMessage& message) { return to == 7 && isCommit(message, 10); };
    dieBeforeCommitTo9(&stage, &a);
    for (int64_t t : {3, 12}) {
      for (AgreeSlice* s : {&a, &b, &c}) s->deliver(t, 21);
    }
    ASSERT_TRUE(a.layer.dead);
    ASSERT_EQ(1u, a.layer.held.size());
    c.slice->unregisterStageSlice(1, 12, 0, 5);
    EXPECT_EQ(7, c.slice->getLeaderSliceUId());
    EXPECT_TRUE(c.drain().empty()) << "9 was answered before anyone had a decision";
    if (commitFirst) {
      a.layer.release();
      b.slice->unregisterStageSlice(1, 12, 0, 5);
    } else {
      b.slice->unregisterStageSlice(1, 12, 0, 5);
      a.layer.release();
    }
    EXPECT_EQ((std::vector<int64_t>{3}), c.drain()) << "9's votes for epoch 10 were never answered";
    EXPECT_EQ((std::vector<int64_t>{3}), b.drain());
    for (int64_t t : {15, 22, 27, 33}) {
      for (AgreeSlice* s : {&b, &c}) s->deliver(t, 21);
    }
    for (AgreeSlice* s : {&b, &c}) {
      EXPECT_EQ((std::vector<int64_t>{12, 15, 22, 27}), s->drain()) << s->slice->getSliceUId();
    }
  }
}

// A send to a lost peer throws: the leader's Commit still reaches the
// stage slices after it, and a slice whose Notify fails goes on.
TEST(AgreementSlice, AFailedSendStopsNeitherTheOtherSendsNorTheSlice) {
  Stage stage;
  AgreeSlice a(&stage, 5), b(&stage, 7), c(&stage, 9);
  joinStage({&a, &b, &c});
  for (AgreeSlice* s : {&a, &b, &c}) s->wire(1, {{0, 20}});
  a.layer.refused = {7};
  for (int64_t t : {3, 12}) {
    for (AgreeSlice* s : {&a, &b, &c}) EXPECT_NO_THROW(s->deliver(t));
  }
  EXPECT_EQ((std::vector<int64_t>{3}), a.drain());
  EXPECT_TRUE(b.drain().empty());
  EXPECT_EQ((std::vector<int64_t>{3}), c.drain());
  c.layer.refused = {5};
  EXPECT_NO_THROW(c.deliver(25));
  EXPECT_EQ((Epochs{{20, false}, {30, false}}), c.slice->getEpochs());
}

// Once every pending epoch is finished, the next event's epoch follows the
// last finished one; finished epochs are not made again (they would never
// be committed again, and the slice would stop at them).
TEST(AgreementSlice, AfterTheLastPendingEpochTheNextFollowsTheFinishedOnes) {
  Stage stage;
  AgreeSlice s(&stage, 5);
  s.wire(1, {{0, 20}});
  s.deliver(5);
  s.deliver(15);
  std::set<int> accepted{20};
  s.slice->sendEpochCompletionCommit(20, &accepted);
  EXPECT_EQ((std::vector<int64_t>{5, 15}), s.drain());
  EXPECT_TRUE(s.slice->getEpochs().empty());
  s.deliver(25);
  s.deliver(35);
  EXPECT_EQ((Epochs{{30, true}, {40, false}}), s.slice->getEpochs());
  EXPECT_EQ((std::vector<int64_t>{25}), s.drain());
}

// Boundaries are exact multiples of the epoch length at nanosecond-scale
// timestamps, so stage slices whose first events differ still agree on them.
TEST(AgreementSlice, BoundariesAreExactAtNanosecondTimestamps) {
  const int64_t t = 1700000000000000123;
  Stage stage;
  AgreeSlice a(&stage, 5, "virtualSynchronyEpochLength = 1000\n");
  AgreeSlice b(&stage, 7, "virtualSynchronyEpochLength = 1000\n");
  joinStage({&a, &b});
  for (AgreeSlice* s : {&a, &b}) s->wire(1, {{0, 20}});
  a.deliver(t);
  b.deliver(t + 500);
  for (AgreeSlice* s : {&a, &b}) {
    s->deliver(t + 1000);
    s->deliver(t + 2000);
  }
  for (AgreeSlice* s : {&a, &b}) {
    EXPECT_EQ((Epochs{{1700000000000002000, true}, {1700000000000003000, false}}), s->slice->getEpochs());
    EXPECT_EQ((std::vector<int64_t>{t + 1000}), s->drain());
  }
}

}  // namespace
