// One pending epoch of an agreement-based epoch slice: its boundary B, one
// queue per upstream replica that sent events into it, whether it is READY
// (its Commit arrived) and which queues the Commit accepted, and the lowest
// stage slice count its notifications were sent with.
//
// Ownership: owned by the slice container's epoch list; owns its queues,
// not the events in them (the container releases those). Threads: used
// under the container's epoch lock only.
#ifndef CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAYAGREE_EPOCH_H_
#define CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAYAGREE_EPOCH_H_

#include <cstdint>
#include <list>
#include <map>
#include <set>

#include "corvalinthus/layers/virtualsynchronydelayagree/EpochQueue.h"

namespace corvalinthus {
namespace layers {
namespace virtualsynchronydelayagree {

class Epoch {
 public:
  explicit Epoch(int64_t epochBoundary);
  virtual ~Epoch();

  // The queue of that replica, made (and counted) on first use.
  EpochQueue* getQueue(int operatorId, int sliceId, int sliceUId);
  // Appends the queues of the accepted uids to the accepted list, then
  // sorts it by EpochQueue::Comparator. A second Commit appends again.
  void prepareEpochQueues(std::set<int>* sliceUIdsAccepted);
  std::list<EpochQueue*>* getEpochQueues() { return &epochQueueList; }
  // Every queue in map order; the caller frees the list.
  std::list<EpochQueue*>* getAllEpochQueues();
  // Releases the events left in every queue and frees the queues; returns
  // how many were released and adds their bytes to *releasedBytes.
  int cleanEpoch(int64_t* releasedBytes);

  int64_t getEpochBoundary() const { return epochBoundary; }
  bool isComplete() const { return complete; }
  void setComplete() { complete = true; }
  bool isReady() const { return ready; }
  void setReady() { ready = true; }
  int getEpochQueuesCount() const { return epochQueuesCount; }
  int getStageSlicesCount() const { return stageSlicesCount; }
  // Lowers the count only; a higher value leaves it unchanged.
  void setStageSlicesCount(int stageSlicesCount);

 private:
  int64_t epochBoundary;
  bool complete;  // B below every channel's timestamp; for the trace only
  bool ready;     // the Commit for B arrived; only then is it processed
  // upstream operator id -> slice id -> slice uid -> queue; owns the queues
  std::map<int, std::map<int, std::map<int, EpochQueue*>>> operatorIdSliceIdSliceUIdEpochQueueMap;
  std::list<EpochQueue*> epochQueueList;  // accepted queues, drained front to back
  int epochQueuesCount;                   // queues made, for the purge line
  int stageSlicesCount;                   // INT32_MAX at first, only lowered
};

}  // namespace virtualsynchronydelayagree
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAYAGREE_EPOCH_H_
