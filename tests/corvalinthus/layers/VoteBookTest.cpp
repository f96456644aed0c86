// The leader's vote book on its own, without a slice: sequences of votes,
// stage changes, finished epochs and applied Commits, and the Commits each
// sequence calls for. Slice 5 owns the book; each case names its stage.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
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
const int64_t kNoEpoch = std::numeric_limits<int64_t>::min();

log4cxx::LoggerPtr testLogger() {
  return core::util::getLogger("corvalinthus.layers.virtualsynchronydelayagree.OperatorSliceContainer");
}

// One step played to the book.
struct Step {
  enum Kind { kVote, kJoin, kLose, kFinish, kRemember, kReopen };
  Kind kind;
  VoteBook::Vote vote;     // kVote
  int stageUId;            // kJoin, kLose
  int64_t epoch;           // kJoin: the newest epoch begun at the owner; kFinish, kRemember
  std::set<int> accepted;  // kRemember
};

// Stage slice `stageUId` saw replica `replica` of upstream slice
// `upstreamSlice` move past `epoch`, counting `count` stage slices.
Step vote(int stageUId, int upstreamSlice, int replica, int count, int64_t epoch = 40) {
  return Step{Step::kVote, {0, stageUId, kUpstream, upstreamSlice, replica, epoch, count}, 0, 0, {}};
}
Step join(int stageUId, int64_t begun = kNoEpoch) { return Step{Step::kJoin, {}, stageUId, begun, {}}; }
Step lose(int stageUId) { return Step{Step::kLose, {}, stageUId, 0, {}}; }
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
// slice, "repeat E to U {uids}" to voter U alone, "answer E to U {uids}" to
// a voter whose vote waited here for the Commit the owner applied.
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
      case Step::kJoin:
        book->addStageSlice(s.stageUId, s.epoch);
        break;
      case Step::kLose:
        for (const VoteBook::Decision& d : book->removeStageSlice(s.stageUId, upstreamSlices)) {
          sent.push_back(text("commit", d));
        }
        break;
      case Step::kFinish:
        book->finish(s.epoch);
        break;
      case Step::kRemember: {
        VoteBook::Decision d{s.epoch, s.accepted};
        for (int voter : book->remember(d)) sent.push_back(text("answer", d, voter));
        break;
      }
      case Step::kReopen:
        book->reopen();
        break;
    }
  }
  return sent;
}

// Upstream slice 0 in replicas 20 and 21, upstream slice 1 in replica 30.
// The stage is joined before the first step, before any epoch began.
TEST(VoteBook, EachVoteSequenceGivesItsDecision) {
  struct Case {
    const char* name;
    std::vector<int> stage;  // besides the owner
    int upstreamSlices;
    std::vector<Step> steps;
    std::vector<std::string> sent;
    std::vector<std::pair<int64_t, std::set<int>>> awaited;  // afterwards; {} once decided
  };
  const Case cases[] = {
      {"stage 5, 7: all votes in, the replica both saw",
       {7},
       1,
       {vote(5, 0, 20, 2), vote(5, 0, 21, 2), vote(7, 0, 21, 2)},
       {"commit 40 {21}"},
       {{40, {}}}},
      {"stage 5, 7, 9: a live slice's vote missing",
       {7, 9},
       1,
       {vote(5, 0, 20, 3), vote(7, 0, 20, 3)},
       {},
       {{40, {5, 7, 9}}}},
      {"stage 5, 7, 9: the last vote decides",
       {7, 9},
       1,
       {vote(5, 0, 20, 3), vote(7, 0, 20, 3), vote(9, 0, 20, 3)},
       {"commit 40 {20}"},
       {}},
      {"no replica every voter saw, until one reports the other",
       {7},
       1,
       {vote(5, 0, 20, 2), vote(7, 0, 21, 2), vote(7, 0, 20, 2)},
       {"commit 40 {20}"},
       {}},
      {"the lowest replica every voter saw is accepted",
       {7, 9},
       1,
       {vote(5, 0, 21, 3), vote(5, 0, 20, 3), vote(7, 0, 21, 3), vote(7, 0, 20, 3), lose(9)},
       {"commit 40 {20}"},
       {}},
      {"every upstream slice needs a replica",
       {7},
       2,
       {vote(5, 0, 20, 2), vote(7, 0, 20, 2), vote(5, 1, 30, 2), vote(7, 1, 30, 2)},
       {"commit 40 {20 30}"},
       {}},
      {"an upstream slice short of votes holds back the others",
       {7},
       2,
       {vote(5, 1, 30, 2), vote(7, 1, 30, 2), vote(5, 0, 20, 2)},
       {},
       {}},
      {"without registered upstream slices the reported ones decide",
       {},
       0,
       {vote(5, 0, 20, 1)},
       {"commit 40 {20}"},
       {}},
      {"epochs are decided apart",
       {7},
       1,
       {vote(5, 0, 20, 2, 30), vote(5, 0, 20, 2, 40), vote(7, 0, 21, 2, 40), vote(7, 0, 20, 2, 30)},
       {"commit 30 {20}"},
       {{30, {}}, {40, {5, 7}}}},
      // A loss seen first by a voter: its lower count does not lower what
      // the epoch waits for, so the old vote of the slice being lost (9)
      // stands for no one but 9, and 11, live and behind, is waited for.
      {"a voter that learnt of a loss first does not let the lost slice's vote stand for a live one",
       {7, 9, 11},
       1,
       {vote(9, 0, 20, 4), vote(7, 0, 20, 3), vote(5, 0, 20, 4), vote(11, 0, 20, 3)},
       {"commit 40 {20}"},
       {}},
      {"a lost slice's votes go once the loss is known; the survivors decide, the one behind too",
       {7, 9, 11},
       1,
       {vote(9, 0, 21, 4), vote(5, 0, 20, 4), vote(5, 0, 21, 4), vote(7, 0, 20, 3), vote(7, 0, 21, 3), lose(9),
        vote(11, 0, 20, 3)},
       {"commit 40 {20}"},
       {}},
      {"votes of a slice outside the stage do not count",
       {7},
       1,
       {vote(5, 0, 20, 2), vote(9, 0, 20, 2), vote(7, 0, 21, 2), vote(7, 0, 20, 2)},
       {"commit 40 {20}"},
       {}},
      {"a loss decides every epoch the survivors' votes now meet, ascending",
       {7, 9},
       1,
       {vote(5, 0, 20, 3, 50), vote(5, 0, 20, 3, 40), vote(7, 0, 20, 3, 40), vote(5, 0, 21, 3, 30),
        vote(7, 0, 21, 3, 30), vote(9, 0, 20, 3, 30), lose(9)},
       {"commit 30 {21}", "commit 40 {20}"},
       {{50, {5, 7}}}},
      {"a new leader (5, after 3 is lost) decides from the votes it holds",
       {3, 9},
       1,
       {vote(9, 0, 21, 3), vote(5, 0, 20, 3), vote(5, 0, 21, 3), lose(3), reopen()},
       {"commit 40 {21}"},
       {}},
      {"a vote after the decision is answered with it, to the voter",
       {7},
       1,
       {vote(5, 0, 20, 2), vote(7, 0, 20, 2), vote(7, 0, 21, 2)},
       {"commit 40 {20}", "repeat 40 to 7 {20}"},
       {}},
      {"a decided epoch is not decided again by a stage change",
       {7},
       1,
       {vote(5, 0, 20, 2), vote(7, 0, 20, 2), lose(7), join(9)},
       {"commit 40 {20}"},
       {}},
      {"a Commit applied here answers the votes that come after it",
       {3, 9},
       1,
       {remember(40, {21}), vote(9, 0, 20, 3)},
       {"repeat 40 to 9 {21}"},
       {{40, {}}}},
      // 9 learnt of the leader's (3's) loss first and took 5 for its
      // leader; 3's Commit reaches 5 after 9's votes did.
      {"votes that reached the owner before the Commit it applied are answered with it",
       {3, 9},
       1,
       {vote(9, 0, 20, 2), vote(9, 0, 21, 2), vote(5, 0, 20, 3), remember(40, {21}), vote(9, 0, 21, 2)},
       {"answer 40 to 9 {21}", "repeat 40 to 9 {21}"},
       {}},
      {"a Commit applied here holds over what the votes held would decide",
       {3, 9},
       1,
       {vote(9, 0, 20, 2), vote(5, 0, 20, 3), remember(40, {21}), lose(3), reopen(), vote(5, 0, 20, 2)},
       {"answer 40 to 9 {21}", "repeat 40 to 5 {21}"},
       {}},
      {"a finished epoch's decision is still answered",
       {},
       1,
       {vote(5, 0, 20, 1), finish(40), vote(7, 0, 21, 1)},
       {"commit 40 {20}", "repeat 40 to 7 {20}"},
       {}},
      {"a late vote for an epoch below one finished here is ignored, and keeps nothing",
       {7},
       1,
       {vote(5, 0, 20, 2, 30), remember(40, {20}), finish(40), vote(7, 0, 20, 2, 30)},
       {},
       {}},
      {"a slice that becomes leader counts votes for finished epochs again",
       {},
       1,
       {finish(40), reopen(), vote(5, 0, 20, 1, 30)},
       {"commit 30 {20}"},
       {}},
      // Joins: an epoch waits for the stage slices it had.
      {"a join does not add the joined slice to an epoch voted on before it",
       {7},
       1,
       {vote(5, 0, 20, 2), join(9), vote(7, 0, 20, 2)},
       {"commit 40 {20}"},
       {}},
      {"nor to the epochs begun at the owner; the later ones wait for it",
       {7},
       1,
       {join(9, 50), vote(5, 0, 20, 2, 50), vote(7, 0, 20, 2, 50), vote(5, 0, 20, 3, 60), vote(7, 0, 20, 3, 60)},
       {"commit 50 {20}"},
       {{60, {5, 7, 9}}}},
      {"a vote that came before its sender's join counts from the join on",
       {7},
       1,
       {vote(9, 0, 21, 3), join(9), vote(5, 0, 20, 3), vote(5, 0, 21, 3), vote(7, 0, 20, 3), vote(7, 0, 21, 3)},
       {"commit 40 {21}"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log4cxx::LoggerPtr logger = testLogger();
    VoteBook book(kOwn, &logger);
    for (int uid : c.stage) book.addStageSlice(uid, kNoEpoch);
    EXPECT_EQ(c.sent, play(&book, c.upstreamSlices, c.steps));
    for (auto& a : c.awaited) EXPECT_EQ(a.second, book.awaitedVoters(a.first)) << "epoch " << a.first;
  }
}

// Stage slices voting at once, each on its own thread, for many epochs: each
// epoch is decided exactly once, by its last vote, with the replica all saw.
TEST(VoteBook, ConcurrentVotesDecideEachEpochOnce) {
  const std::vector<int> stage = {5, 7, 9, 11};
  const int kEpochs = 2000;
  log4cxx::LoggerPtr logger = testLogger();
  VoteBook book(kOwn, &logger);
  for (int uid : stage) book.addStageSlice(uid, kNoEpoch);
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
