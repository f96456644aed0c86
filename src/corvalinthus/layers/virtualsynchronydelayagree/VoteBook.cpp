#include "corvalinthus/layers/virtualsynchronydelayagree/VoteBook.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "core/lang/Guard.h"
#include "core/util/Logging.h"

namespace corvalinthus {
namespace layers {
namespace virtualsynchronydelayagree {

using core::lang::Guard;
using core::lang::SpinLock;

VoteBook::VoteBook(int ownSliceUId, const log4cxx::LoggerPtr* logger)
    : ownSliceUId(ownSliceUId), logger(logger), floor(std::numeric_limits<int64_t>::min()) {
  stageSlices[ownSliceUId] = std::numeric_limits<int64_t>::min();
}

// Votes ---------------------------------------------------------------------

VoteBook::Answer VoteBook::vote(const Vote& vote, int upstreamSlices, Decision* decision) {
  const int64_t epochBoundary = vote.epochBoundary;
  Guard<SpinLock> guard(lock);
  auto known = decisions.find(epochBoundary);
  if (known != decisions.end()) {
    // Decided already, here or by a leader before: a stage slice that asks
    // again missed that Commit (its leader was lost while sending), and only
    // the same decision keeps the replicas in agreement.
    *decision = Decision{epochBoundary, known->second};
    return Answer::kRepeat;
  }
  auto found = tallies.find(epochBoundary);
  // A late vote for an epoch the leader has finished would start a new
  // tally that no finish removes, and could commit the epoch again.
  if (epochBoundary <= floor || (found != tallies.end() && found->second.committed)) return Answer::kNone;
  if (found == tallies.end()) found = tallies.emplace(epochBoundary, EpochTally()).first;
  EpochTally& tally = found->second;
  Reports& reports = tally.reports[UpstreamSlice(vote.upstreamOperatorId, vote.upstreamSliceId)];
  reports[StageSlice(vote.stageSliceId, vote.stageSliceUId)].insert(vote.upstreamSliceUId);
  std::set<int> accepted;
  if (!agreedReplicas(epochBoundary, tally, upstreamSlices, &accepted)) return Answer::kNone;
  decide(epochBoundary, &tally, accepted);
  *decision = Decision{epochBoundary, accepted};
  return Answer::kCommit;
}

bool VoteBook::awaits(int64_t epochBoundary, int stageSliceUId) const {
  auto found = stageSlices.find(stageSliceUId);
  return found != stageSlices.end() && found->second < epochBoundary;
}

bool VoteBook::agreedReplicas(int64_t epochBoundary, const EpochTally& tally, int upstreamSlices,
                              std::set<int>* accepted) {
  int awaited = 0;
  for (auto& stage : stageSlices) awaited += stage.second < epochBoundary ? 1 : 0;
  for (auto& slice : tally.reports) {
    const int operatorId = slice.first.first;
    const int sliceId = slice.first.second;
    // The replicas that every awaited stage slice has seen move past the
    // epoch; reports of the others do not count.
    std::set<int> minimal;
    int reporting = 0;
    for (auto& report : slice.second) {
      if (!awaits(epochBoundary, report.first.second)) continue;
      if (reporting++ == 0) {
        minimal = report.second;
        continue;
      }
      std::set<int> both;
      std::set_intersection(minimal.begin(), minimal.end(), report.second.begin(), report.second.end(),
                            std::inserter(both, both.begin()));
      minimal.swap(both);
    }
    // Reported by none of them: an upstream slice the owner does not have
    // either, or one whose votes are still to come; the count of accepted
    // replicas below tells.
    if (reporting == 0) continue;
    if (reporting < awaited) {
      CORV_LOG_DEBUG(log(), "(sliceUId: " << ownSliceUId << ") - sliceUID: " << ownSliceUId
                                          << " - epochBoundary: " << epochBoundary
                                          << " stageSliceId threshold not met: " << reporting << " / " << awaited);
      return false;
    }
    CORV_LOG_DEBUG(log(), "(sliceUID: " << ownSliceUId << ") - epochBoundary: " << epochBoundary
                                        << " minimalSliceUIdSet for upstreamOperatorId: " << operatorId
                                        << " / upstreamSliceId: " << sliceId);
    for (int uid : minimal) CORV_LOG_DEBUG(log(), " * " << uid);
    if (!minimal.empty()) {
      CORV_LOG_DEBUG(log(), "(sliceUID: " << ownSliceUId << ") - epochBoundary: " << epochBoundary
                                          << " Adding slice w/ sliceUId: " << *minimal.begin()
                                          << " for upstreamOperatorId: " << operatorId
                                          << " / upstreamSliceId: " << sliceId << " to accepted sliceUId set");
      accepted->insert(*minimal.begin());
    }
  }
  if (accepted->empty() || static_cast<int>(accepted->size()) < upstreamSlices) {
    CORV_LOG_DEBUG(log(), "(sliceUID: " << ownSliceUId << ") - epochBoundary: " << epochBoundary
                                        << " minimumSlicesCount threshold not met: " << upstreamSlices << " / "
                                        << accepted->size());
    return false;
  }
  return true;
}

// Stage changes -------------------------------------------------------------

void VoteBook::addStageSlice(int stageSliceUId, int64_t frontier) {
  Guard<SpinLock> guard(lock);
  if (stageSlices.count(stageSliceUId) != 0) return;
  // Epochs voted on here, or decided, have begun somewhere, even when the
  // owner has not reached them. Votes of the joining slice itself (sent
  // before its join reached the owner) say nothing of the others.
  int64_t begun = frontier;
  if (!decisions.empty()) begun = std::max(begun, decisions.rbegin()->first);
  for (auto epoch = tallies.rbegin(); epoch != tallies.rend() && epoch->first > begun; ++epoch) {
    bool voted = false;
    for (auto& slice : epoch->second.reports) {
      for (auto& report : slice.second) voted = voted || stageSlices.count(report.first.second) != 0;
    }
    if (voted) begun = epoch->first;
  }
  stageSlices[stageSliceUId] = begun;
  CORV_LOG_DEBUG(log(), "(sliceUId: " << ownSliceUId << ") - Stage slice " << stageSliceUId
                                      << " votes in the epochs after " << begun);
}

std::vector<VoteBook::Decision> VoteBook::removeStageSlice(int stageSliceUId, int upstreamSlices) {
  std::vector<Decision> decided;
  Guard<SpinLock> guard(lock);
  if (stageSliceUId == ownSliceUId) return decided;
  stageSlices.erase(stageSliceUId);
  for (auto& epoch : tallies) {
    for (auto& slice : epoch.second.reports) {
      Reports& reports = slice.second;
      for (auto report = reports.begin(); report != reports.end();) {
        report = report->first.second == stageSliceUId ? reports.erase(report) : std::next(report);
      }
    }
  }
  // The epochs that waited for the lost slice's votes alone: no vote of
  // it will come, so they are decided here or never.
  for (auto& epoch : tallies) {
    if (epoch.second.committed) continue;
    std::set<int> accepted;
    if (!agreedReplicas(epoch.first, epoch.second, upstreamSlices, &accepted)) continue;
    decide(epoch.first, &epoch.second, accepted);
    decided.push_back(Decision{epoch.first, accepted});
  }
  return decided;
}

// Decisions -----------------------------------------------------------------

void VoteBook::decide(int64_t epochBoundary, EpochTally* tally, const std::set<int>& accepted) {
  tally->committed = true;
  keep(epochBoundary, accepted);
}

void VoteBook::keep(int64_t epochBoundary, const std::set<int>& accepted) {
  decisions.emplace(epochBoundary, accepted);
  while (decisions.size() > kDecisionHistory) decisions.erase(decisions.begin());
}

std::vector<int> VoteBook::remember(const Decision& decision) {
  std::vector<int> voters;
  Guard<SpinLock> guard(lock);
  if (decisions.count(decision.epochBoundary) != 0) return voters;
  keep(decision.epochBoundary, decision.accepted);
  auto found = tallies.find(decision.epochBoundary);
  if (found == tallies.end() || found->second.committed) return voters;
  // Whoever voted here took the owner for its leader and waits for an
  // answer; the decision holds from now on, so nothing decides the epoch
  // again.
  found->second.committed = true;
  std::set<int> asked;
  for (auto& slice : found->second.reports) {
    for (auto& report : slice.second) {
      if (report.first.second != ownSliceUId) asked.insert(report.first.second);
    }
  }
  voters.assign(asked.begin(), asked.end());
  return voters;
}

void VoteBook::finish(int64_t epochBoundary) {
  Guard<SpinLock> guard(lock);
  // Tallies of older epochs go too: those left from before the owner
  // became leader, whose epochs it has finished now.
  tallies.erase(tallies.begin(), tallies.upper_bound(epochBoundary));
  floor = std::max(floor, epochBoundary);
}

void VoteBook::reopen() {
  Guard<SpinLock> guard(lock);
  floor = std::numeric_limits<int64_t>::min();
}

std::set<int> VoteBook::awaitedVoters(int64_t epochBoundary) {
  std::set<int> voters;
  Guard<SpinLock> guard(lock);
  if (decisions.count(epochBoundary) != 0) return voters;
  for (auto& stage : stageSlices) {
    if (stage.second < epochBoundary) voters.insert(stage.first);
  }
  return voters;
}

}  // namespace virtualsynchronydelayagree
}  // namespace layers
}  // namespace corvalinthus
