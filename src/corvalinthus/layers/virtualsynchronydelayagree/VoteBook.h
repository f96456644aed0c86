// The leader's side of the agreement among the stage slices of an
// agreement-based epoch slice: the votes (Notify messages) of every stage
// slice, per epoch, and the decision they lead to, one accepted replica per
// upstream slice. A stage slice votes for a replica once it has seen that
// replica move past the epoch, so it holds all of that replica's events of
// the epoch. An epoch is decided once every stage slice it waits for has
// reported every upstream slice and, per upstream slice, the replicas all of
// them reported meet; the lowest of those is accepted. So no stage slice
// gets a Commit for an epoch it is still short of: the book waits for every
// live stage slice its owner knows, not for a count of votes, and a stage
// slice's vote only stands for that slice. The count a vote carries is not
// used: a voter that learnt of a loss before the owner did would have it
// stand for a live slice that is behind. An epoch waits for the stage slices
// it had: one that joins later is not waited for in the epochs that had
// begun before its join. A lost stage slice's votes go when the owner
// learns of the loss, and the epochs waiting only for it are decided then.
// The book also keeps the decisions made here or applied from a Commit, so
// that a stage slice that asks again is answered with the same one, and
// those that asked before the Commit came are answered once it does.
//
// The book decides; it sends nothing. Its owner, the slice container, sends
// the Commit that a decision calls for, to every stage slice or to the
// voters named, after the call has returned.
//
// Ownership: a member of its slice container, which outlives it; the logger
// it writes to is the container's (a derived type renames it after
// construction). Threads: votes come on I/O threads (several at once) or on
// the thread that enqueued an event of the own slice; stage changes on the
// thread that holds the write side of the node's slice lock; finish and
// remember on processing and I/O threads. Every operation takes the book's
// lock, the agreement lock: it is taken after the container's epoch lock
// (finish and remember are called with that held) and neither is held while
// a Notify or Commit is sent, since the Commit to the own slice is handled at
// once on the sending thread and takes the epoch lock.
#ifndef CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAYAGREE_VOTEBOOK_H_
#define CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAYAGREE_VOTEBOOK_H_

#include <log4cxx/logger.h>

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/lang/SpinLock.h"
#include "core/lang/ThreadSafety.h"

namespace corvalinthus {
namespace layers {
namespace virtualsynchronydelayagree {

class VoteBook {
 public:
  // One Notify: stage slice (stageSliceId, stageSliceUId) has seen replica
  // upstreamSliceUId of upstream slice (upstreamOperatorId, upstreamSliceId)
  // move past epoch epochBoundary, while it counted stageSlicesCount stage
  // slices for that epoch (a count the decision does not use).
  struct Vote {
    int stageSliceId;
    int stageSliceUId;
    int upstreamOperatorId;
    int upstreamSliceId;
    int upstreamSliceUId;
    int64_t epochBoundary;
    int stageSlicesCount;
  };

  // What the Commit for an epoch carries: the accepted replica uids,
  // ascending, one per upstream slice.
  struct Decision {
    int64_t epochBoundary;
    std::set<int> accepted;
  };

  // What a vote calls for.
  enum class Answer {
    kNone,    // no decision yet, or a late vote for an epoch finished here
    kCommit,  // decided now: the Commit goes to every stage slice
    kRepeat,  // decided before: the voter missed that Commit and gets it again
  };

  // Decisions kept for stage slices that ask again for an epoch decided or
  // applied here already (a lagging slice after a leader change).
  static constexpr size_t kDecisionHistory = 1024;

  // `ownSliceUId` names the owner in the log lines and is its first stage
  // slice; `logger` is read at each line and outlives the book.
  VoteBook(int ownSliceUId, const log4cxx::LoggerPtr* logger);

  // Records `vote` and decides its epoch when the recorded votes now agree;
  // `upstreamSlices` is the number of upstream slices registered at the
  // owner, each of which needs an accepted replica. A vote of a slice that
  // is not a stage slice here is kept (its join may not have reached the
  // owner yet) and counts from its join on. *decision is set for kCommit
  // and kRepeat.
  Answer vote(const Vote& vote, int upstreamSlices, Decision* decision) EXCLUDES(lock);

  // A stage slice joins. `frontier` is the newest epoch the owner knows to
  // have begun (INT64_MIN when none has); the joined slice is waited for in
  // the epochs above it and above every epoch a stage slice has voted on
  // here. The epochs up to those decide with the stage slices they had.
  void addStageSlice(int stageSliceUId, int64_t frontier) EXCLUDES(lock);

  // A stage slice is lost: its votes go, and no epoch waits for it. The
  // epochs that the remaining votes now decide are returned, ascending;
  // each Commit goes to every stage slice.
  std::vector<Decision> removeStageSlice(int stageSliceUId, int upstreamSlices) EXCLUDES(lock);

  // The owner, as leader, has finished the epoch: its votes and those of
  // every older epoch go, and later votes for them are ignored.
  void finish(int64_t epochBoundary) EXCLUDES(lock);

  // Keeps a decision applied from a Commit, to answer a stage slice that
  // asks the owner for it as its next leader. The first decision for an
  // epoch holds. Returns the other stage slices whose votes for the epoch
  // were held here undecided (they took the owner for their leader before
  // the Commit reached it): each gets the Commit from the owner.
  std::vector<int> remember(const Decision& decision) EXCLUDES(lock);

  // The owner has become leader: it decides again the pending epochs of the
  // other stage slices, some of which it may have finished itself already,
  // so votes for any epoch count again.
  void reopen() EXCLUDES(lock);

  // The stage slices whose votes an undecided epoch waits for; for tests.
  std::set<int> awaitedVoters(int64_t epochBoundary) EXCLUDES(lock);

 private:
  // An upstream slice: (operator id, slice id).
  typedef std::pair<int, int> UpstreamSlice;
  // A voting stage slice: (slice id, slice uid).
  typedef std::pair<int, int> StageSlice;
  // Per voting stage slice, the replicas of one upstream slice it reported.
  typedef std::map<StageSlice, std::set<int>> Reports;

  // The votes for one epoch, from its first vote until the owner finishes
  // it.
  struct EpochTally {
    bool committed = false;  // decided, here or by a Commit; nothing decides it again
    std::map<UpstreamSlice, Reports> reports;
  };

  VoteBook(const VoteBook&) = delete;
  VoteBook& operator=(const VoteBook&) = delete;

  // True when `stageSliceUId` is a stage slice that `epochBoundary` waits
  // for.
  bool awaits(int64_t epochBoundary, int stageSliceUId) const REQUIRES(lock);
  // True, with one accepted replica per upstream slice, once every awaited
  // stage slice has reported every upstream slice that one of them
  // reported, their reports meet for each, and every one of the
  // `upstreamSlices` has an accepted replica.
  bool agreedReplicas(int64_t epochBoundary, const EpochTally& tally, int upstreamSlices, std::set<int>* accepted)
      REQUIRES(lock);
  // Marks the epoch committed and remembers the decision.
  void decide(int64_t epochBoundary, EpochTally* tally, const std::set<int>& accepted) REQUIRES(lock);
  void keep(int64_t epochBoundary, const std::set<int>& accepted) REQUIRES(lock);
  const log4cxx::LoggerPtr& log() const { return *logger; }

  const int ownSliceUId;
  const log4cxx::LoggerPtr* const logger;  // the owner's

  core::lang::SpinLock lock;  // the agreement lock
  // The stage slices, the owner included, each with the newest epoch that
  // does not wait for it (INT64_MIN: every epoch does): the epochs that had
  // begun before its join.
  std::map<int, int64_t> stageSlices GUARDED_BY(lock);
  std::map<int64_t, EpochTally> tallies GUARDED_BY(lock);
  // The decisions made or applied here, by epoch, the newest
  // kDecisionHistory; a vote for one of them is answered with it.
  std::map<int64_t, std::set<int>> decisions GUARDED_BY(lock);
  // Votes for epochs at or below it are ignored: the owner has finished
  // them as leader, so their Commit has gone to every stage slice. Rises
  // with each finished epoch; lowered when the owner becomes leader.
  int64_t floor GUARDED_BY(lock);
};

}  // namespace virtualsynchronydelayagree
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAYAGREE_VOTEBOOK_H_
