// The leader's vote book on its own, without a slice: sequences of votes,
// stage changes, finished epochs and applied Commits, and the Commits each
// sequence calls for. Slice 5 owns the book and leads; its own votes carry
// its own count of stage slices.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/util/Logging.h"
#include "corvalinthus/layers/virtualsynchronydelayagree/VoteBook.h"

namespace {

using VoteBook = corvalinthus::layers::virtualsynchronydelayagree::VoteBook;

const int kOwn = 5;
const int kUpstream = 3;  // the upstream operator

log4cxx::LoggerPtr testLogger() {
  return core::util::getLogger("corvalinthus.layers.virtualsynchronydelayagree.OperatorSliceContainer");
}

// One step played to the book.
struct Step {
  enum Kind { kVote, kThresholds, kDrop, kFinish, kRemember, kReopen };
  Kind kind;
  VoteBook::Vote vote;     // kVote
  int count;               // kThresholds: the stage's slice count; kDrop: the lost slice's uid
  int64_t epoch;           // kFinish, kRemember
  std::set<int> accepted;  // kRemember
};

// Stage slice `stageUId` saw replica `replica` of upstream slice
// `upstreamSlice` move past `epoch`, counting `count` stage slices.
Step vote(int stageUId, int upstreamSlice, int replica, int count, int64_t epoch = 40) {
  return Step{Step::kVote, {0, stageUId, kUpstream, upstreamSlice, replica, epoch, count}, 0, 0, {}};
}
Step thresholds(int stageSlicesCount) { return Step{Step::kThresholds, {}, stageSlicesCount, 0, {}}; }
Step drop(int stageUId) { return Step{Step::kDrop, {}, stageUId, 0, {}}; }
Step finish(int64_t epoch) { return Step{Step::kFinish, {}, 0, epoch, {}}; }
Step remember(int64_t epoch, std::set<int> accepted) { return Step{Step::kRemember, {}, 0, epoch, accepted}; }
Step reopen() { return Step{Step::kReopen, {}, 0, 0, {}}; }

std::string text(const char* what, const VoteBook::Decision& d, int to = 0) {
  std::ostringstream out;
  out << what << " " << d.epochBoundary;
  if (to != 0) out << " to " << to;
  out << " {";
  for (int uid : d.accepted) out << (uid == *d.accepted.begin() ? "" : " ") << uid;
  out << "}";
  return out.str();
}

// Plays `steps`; what the owner must send: "commit E {uids}" to every stage
// slice, "repeat E to U {uids}" to voter U alone.
std::vector<std::string> play(VoteBook* book, int upstreamSlices, const std::vector<Step>& steps) {
  std::vector<std::string> sent;
  for (const Step& s : steps) {
    switch (s.kind) {
      case Step::kVote: {
        VoteBook::Decision d;
        VoteBook::Answer answer = book->vote(s.vote, upstreamSlices, &d);
        if (answer == VoteBook::Answer::kCommit) sent.push_back(text("commit", d));
        if (answer == VoteBook::Answer::kRepeat) sent.push_back(text("repeat", d, s.vote.stageSliceUId));
        break;
      }
      case Step::kThresholds:
        for (const VoteBook::Decision& d : book->setThresholds(s.count, upstreamSlices)) {
          sent.push_back(text("commit", d));
        }
        break;
      case Step::kDrop:
        book->dropVotesOf(s.count);
        break;
      case Step::kFinish:
        book->finish(s.epoch);
        break;
      case Step::kRemember:
        book->remember(VoteBook::Decision{s.epoch, s.accepted});
        break;
      case Step::kReopen:
        book->reopen();
        break;
    }
  }
  return sent;
}

// Stage slices 5 (the leader), 7 and 9 unless a case says otherwise;
// upstream slice 0 in replicas 20 and 21, upstream slice 1 in replica 30.
TEST(VoteBook, EachVoteSequenceGivesItsDecision) {
  struct Case {
    const char* name;
    int upstreamSlices;
    std::vector<Step> steps;
    std::vector<std::string> sent;
    std::vector<std::pair<int64_t, int>> thresholds;  // stored afterwards; -1: none
  };
  const Case cases[] = {
      {"stage 5, 7: all votes in, the replica both saw",
       1,
       {vote(5, 0, 20, 2), vote(5, 0, 21, 2), vote(7, 0, 21, 2)},
       {"commit 40 {21}"},
       {{40, 2}}},
      {"stage 5, 7, 9: a live slice's vote missing", 1, {vote(5, 0, 20, 3), vote(7, 0, 20, 3)}, {}, {{40, 3}}},
      {"stage 5, 7, 9: the last vote decides",
       1,
       {vote(5, 0, 20, 3), vote(7, 0, 20, 3), vote(9, 0, 20, 3)},
       {"commit 40 {20}"},
       {}},
      {"no replica every voter saw, until one reports the other",
       1,
       {vote(5, 0, 20, 2), vote(7, 0, 21, 2), vote(7, 0, 20, 2)},
       {"commit 40 {20}"},
       {}},
      {"the lowest replica every voter saw is accepted",
       1,
       {vote(5, 0, 21, 3), vote(5, 0, 20, 3), vote(7, 0, 21, 3), vote(7, 0, 20, 3), drop(9), thresholds(2)},
       {"commit 40 {20}"},
       {}},
      {"every upstream slice needs a replica",
       2,
       {vote(5, 0, 20, 2), vote(7, 0, 20, 2), vote(5, 1, 30, 2), vote(7, 1, 30, 2)},
       {"commit 40 {20 30}"},
       {}},
      {"an upstream slice short of votes holds back the others",
       2,
       {vote(5, 1, 30, 2), vote(7, 1, 30, 2), vote(5, 0, 20, 2)},
       {},
       {}},
      {"without registered upstream slices the reported ones decide", 0, {vote(5, 0, 20, 1)}, {"commit 40 {20}"}, {}},
      {"epochs are decided apart",
       1,
       {vote(5, 0, 20, 2, 30), vote(5, 0, 20, 2, 40), vote(7, 0, 21, 2, 40), vote(7, 0, 20, 2, 30)},
       {"commit 30 {20}"},
       {{30, 2}, {40, 2}}},
      {"a voter that has not learnt of a loss the leader knows: the leader's count holds",
       1,
       {vote(7, 0, 20, 3), vote(5, 0, 20, 2)},
       {"commit 40 {20}"},
       {{40, 2}}},
      {"a join raises the thresholds: the joined slice's vote is needed",
       1,
       {vote(5, 0, 20, 2), thresholds(3), vote(7, 0, 20, 3), vote(9, 0, 20, 3)},
       {"commit 40 {20}"},
       {}},
      {"a lost slice's vote is dropped: the survivors' votes decide",
       1,
       {vote(9, 0, 20, 3), vote(5, 0, 20, 3), vote(5, 0, 21, 3), drop(9), thresholds(2), vote(7, 0, 21, 2)},
       {"commit 40 {21}"},
       {}},
      {"a loss decides every epoch the survivors' votes now meet, ascending",
       1,
       {vote(5, 0, 20, 3, 50), vote(5, 0, 20, 3, 40), vote(7, 0, 20, 3, 40), vote(5, 0, 21, 3, 30),
        vote(7, 0, 21, 3, 30), vote(9, 0, 20, 3, 30), drop(9), thresholds(2)},
       {"commit 30 {21}", "commit 40 {20}"},
       {{30, 2}, {40, 2}, {50, 2}}},
      {"a new leader (7, after 5 is lost) decides from the votes it holds",
       1,
       {vote(9, 0, 21, 3), vote(7, 0, 20, 3), vote(7, 0, 21, 3), drop(5), reopen(), thresholds(2)},
       {"commit 40 {21}"},
       {}},
      {"a vote after the decision is answered with it, to the voter",
       1,
       {vote(5, 0, 20, 2), vote(7, 0, 20, 2), vote(7, 0, 21, 2)},
       {"commit 40 {20}", "repeat 40 to 7 {20}"},
       {}},
      {"a decided epoch is not decided again by a stage change",
       1,
       {vote(5, 0, 20, 2), vote(7, 0, 20, 2), thresholds(1), drop(7), thresholds(1)},
       {"commit 40 {20}"},
       {}},
      {"a Commit applied here answers the votes that come after it",
       1,
       {remember(40, {21}), vote(9, 0, 20, 3)},
       {"repeat 40 to 9 {21}"},
       {{40, -1}}},
      {"a finished epoch's decision is still answered",
       1,
       {vote(5, 0, 20, 1), finish(40), vote(7, 0, 21, 1)},
       {"commit 40 {20}", "repeat 40 to 7 {20}"},
       {{40, -1}}},
      {"a late vote for an epoch below one finished here is ignored, and keeps nothing",
       1,
       {vote(5, 0, 20, 2, 30), remember(40, {20}), finish(40), vote(7, 0, 20, 2, 30)},
       {},
       {{30, -1}}},
      {"a slice that becomes leader counts votes for finished epochs again",
       1,
       {finish(40), reopen(), vote(7, 0, 20, 1, 30)},
       {"commit 30 {20}"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log4cxx::LoggerPtr logger = testLogger();
    VoteBook book(kOwn, &logger);
    EXPECT_EQ(c.sent, play(&book, c.upstreamSlices, c.steps));
    for (auto& t : c.thresholds) EXPECT_EQ(t.second, book.storedThreshold(t.first)) << "epoch " << t.first;
  }
}

// Stage slices voting at once, each on its own thread, for many epochs: each
// epoch is decided exactly once, by its last vote, with the replica all saw.
TEST(VoteBook, ConcurrentVotesDecideEachEpochOnce) {
  const std::vector<int> stage = {5, 7, 9, 11};
  const int kEpochs = 2000;
  log4cxx::LoggerPtr logger = testLogger();
  VoteBook book(kOwn, &logger);
  // Per voter and epoch: the Commits it was told to send; the decisions
  // that did not accept replica 20.
  std::vector<std::vector<int>> commits(stage.size(), std::vector<int>(kEpochs));
  std::atomic<int> wrong{0};
  std::vector<std::thread> voters;
  for (size_t i = 0; i < stage.size(); ++i) {
    voters.emplace_back([&, i] {
      for (int e = 0; e < kEpochs; ++e) {
        // Every voter saw replica 20 move past the epoch first; all but 9
        // saw 21 too, so 20 is the only replica all of them saw.
        for (int replica : {20, 21}) {
          if (replica == 21 && stage[i] == 9) continue;
          VoteBook::Vote v{0, stage[i], kUpstream, 0, replica, int64_t(e) * 10, static_cast<int>(stage.size())};
          VoteBook::Decision d;
          VoteBook::Answer answer = book.vote(v, 1, &d);
          if (answer == VoteBook::Answer::kCommit) ++commits[i][e];
          if (answer != VoteBook::Answer::kNone && d.accepted != std::set<int>{20}) ++wrong;
        }
      }
    });
  }
  for (std::thread& t : voters) t.join();
  for (int e = 0; e < kEpochs; ++e) {
    int n = 0;
    for (auto& mine : commits) n += mine[e];
    ASSERT_EQ(1, n) << "epoch " << e * 10;
  }
  EXPECT_EQ(0, wrong.load());
}

}  // namespace
