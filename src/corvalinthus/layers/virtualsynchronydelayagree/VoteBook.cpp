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
    : ownSliceUId(ownSliceUId), logger(logger), floor(std::numeric_limits<int64_t>::min()) {}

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
  if (found == tallies.end() || vote.stageSlicesCount < found->second.threshold) {
    if (found == tallies.end()) found = tallies.emplace(epochBoundary, EpochTally()).first;
    found->second.threshold = vote.stageSlicesCount;
    CORV_LOG_DEBUG(log(), "(sliceUId: " << ownSliceUId << ") - Setting stage slices for epoch " << epochBoundary
                                        << " count to " << vote.stageSlicesCount);
  }
  EpochTally& tally = found->second;
  Reports& reports = tally.reports[UpstreamSlice(vote.upstreamOperatorId, vote.upstreamSliceId)];
  reports[StageSlice(vote.stageSliceId, vote.stageSliceUId)].insert(vote.upstreamSliceUId);
  std::set<int> accepted;
  if (!agreedReplicas(epochBoundary, tally, upstreamSlices, &accepted)) return Answer::kNone;
  decide(epochBoundary, &tally, accepted);
  *decision = Decision{epochBoundary, accepted};
  return Answer::kCommit;
}

bool VoteBook::agreedReplicas(int64_t epochBoundary, const EpochTally& tally, int upstreamSlices,
                              std::set<int>* accepted) {
  const int threshold = tally.threshold;
  for (auto& slice : tally.reports) {
    const int operatorId = slice.first.first;
    const int sliceId = slice.first.second;
    const int currentSlicesCount = static_cast<int>(slice.second.size());
    if (currentSlicesCount < threshold) {
      CORV_LOG_DEBUG(log(), "(sliceUId: " << ownSliceUId << ") - sliceUID: " << ownSliceUId << " - epochBoundary: "
                                          << epochBoundary << " stageSliceId threshold not met: " << currentSlicesCount
                                          << " / " << threshold);
      return false;
    }
    // The replicas that every reporting stage slice has seen move past the
    // epoch.
    std::set<int> minimal;
    bool first = true;
    for (auto& report : slice.second) {
      if (first) {
        minimal = report.second;
        first = false;
        continue;
      }
      std::set<int> both;
      std::set_intersection(minimal.begin(), minimal.end(), report.second.begin(), report.second.end(),
                            std::inserter(both, both.begin()));
      minimal.swap(both);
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
  if (static_cast<int>(accepted->size()) < upstreamSlices) {
    CORV_LOG_DEBUG(log(), "(sliceUID: " << ownSliceUId << ") - epochBoundary: " << epochBoundary
                                        << " minimumSlicesCount threshold not met: " << upstreamSlices << " / "
                                        << accepted->size());
    return false;
  }
  return true;
}

// Stage changes -------------------------------------------------------------

std::vector<VoteBook::Decision> VoteBook::setThresholds(int stageSlicesCount, int upstreamSlices) {
  std::vector<Decision> decided;
  Guard<SpinLock> guard(lock);
  for (auto& epoch : tallies) {
    epoch.second.threshold = stageSlicesCount;
    CORV_LOG_DEBUG(log(), "(sliceUId: " << ownSliceUId << ") - Re-setting [leader] stage slices for epoch "
                                        << epoch.first << " count to " << stageSlicesCount);
  }
  for (auto& epoch : tallies) {
    if (epoch.second.committed) continue;
    std::set<int> accepted;
    if (!agreedReplicas(epoch.first, epoch.second, upstreamSlices, &accepted)) continue;
    decide(epoch.first, &epoch.second, accepted);
    decided.push_back(Decision{epoch.first, accepted});
  }
  return decided;
}

void VoteBook::dropVotesOf(int stageSliceUId) {
  Guard<SpinLock> guard(lock);
  for (auto& epoch : tallies) {
    for (auto& slice : epoch.second.reports) {
      Reports& reports = slice.second;
      for (auto report = reports.begin(); report != reports.end();) {
        report = report->first.second == stageSliceUId ? reports.erase(report) : std::next(report);
      }
    }
  }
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

void VoteBook::remember(const Decision& decision) {
  Guard<SpinLock> guard(lock);
  keep(decision.epochBoundary, decision.accepted);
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

int VoteBook::storedThreshold(int64_t epochBoundary) {
  Guard<SpinLock> guard(lock);
  auto found = tallies.find(epochBoundary);
  return found == tallies.end() ? -1 : found->second.threshold;
}

}  // namespace virtualsynchronydelayagree
}  // namespace layers
}  // namespace corvalinthus
