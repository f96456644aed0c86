/*
 * Keeps an epoch's per-replica queues in a three-level map keyed by operator, slice and uid,
 * creating each queue the first time it is asked for. Once the Commit arrives, prepareEpochQueues
 * copies the accepted replicas' queues into the list that processing drains. cleanEpoch then
 * releases whatever is left in every queue and frees all of them, and the destructor frees any
 * queue still in the map.
 */
#include "corvalinthus/layers/virtualsynchronydelayagree/Epoch.h"

#include <limits>

#include "corvalinthus/layers/virtualsynchrony/Epochs.h"
#include "corvalinthus/utils/BufferGC.h"

namespace corvalinthus {
namespace layers {
namespace virtualsynchronydelayagree {

Epoch::Epoch(int64_t epochBoundary)
    : epochBoundary(epochBoundary),
      complete(false),
      ready(false),
      epochQueuesCount(0),
      stageSlicesCount(std::numeric_limits<int32_t>::max()) {}

Epoch::~Epoch() {
  for (auto& op : operatorIdSliceIdSliceUIdEpochQueueMap) {
    for (auto& slice : op.second) {
      for (auto& uid : slice.second) delete uid.second;
    }
  }
}

EpochQueue* Epoch::getQueue(int operatorId, int sliceId, int sliceUId) {
  // operator[] creates a null slot for a new operator, slice and uid triple, and the reference
  // binds to that slot, so assigning it below stores the queue in the map.
  EpochQueue*& queue = operatorIdSliceIdSliceUIdEpochQueueMap[operatorId][sliceId][sliceUId];
  if (queue == nullptr) {
    queue = new EpochQueue(operatorId, sliceId, sliceUId, epochBoundary);
    ++epochQueuesCount;
  }
  return queue;
}

void Epoch::prepareEpochQueues(std::set<int>* sliceUIdsAccepted) {
  for (auto& op : operatorIdSliceIdSliceUIdEpochQueueMap) {
    for (auto& slice : op.second) {
      for (auto& uid : slice.second) {
        // The set holds only uids, so an accepted uid selects its queue under every operator and
        // slice where that uid appears.
        if (sliceUIdsAccepted->count(uid.first) != 0) epochQueueList.push_back(uid.second);
      }
    }
  }
  epochQueueList.sort(EpochQueue::Comparator());
}

std::list<EpochQueue*>* Epoch::getAllEpochQueues() {
  auto* all = new std::list<EpochQueue*>();
  for (auto& op : operatorIdSliceIdSliceUIdEpochQueueMap) {
    for (auto& slice : op.second) {
      for (auto& uid : slice.second) all->push_back(uid.second);
    }
  }
  return all;
}

int Epoch::cleanEpoch(int64_t* releasedBytes) {
  // Accepted queues are drained before an epoch is finished; whatever is
  // still queued anywhere belongs to a replica that was not accepted (or,
  // at destruction, was never processed). A queue listed twice as accepted
  // is freed once, from the map.
  int released = 0;
  for (auto& op : operatorIdSliceIdSliceUIdEpochQueueMap) {
    for (auto& slice : op.second) {
      for (auto& uid : slice.second) {
        for (utils::BufferGC* handle : *uid.second->getQueue()) {
          *releasedBytes += virtualsynchrony::Epochs::eventBytes(handle);
          // The bytes are counted first, while the handle still exists; the handle is deleted only
          // when the reference dropped here was its last one.
          if (handle->decReferenceCounterAndTryToGarbageCollect()) delete handle;
          ++released;
        }
        delete uid.second;
      }
    }
  }
  // Both containers are emptied after their queues were freed, so the destructor's loop later
  // finds nothing to delete a second time.
  operatorIdSliceIdSliceUIdEpochQueueMap.clear();
  epochQueueList.clear();
  return released;
}

void Epoch::setStageSlicesCount(int stageSlicesCount) {
  // Starting from INT32_MAX, a call with 4 and then a call with 6 leave the count at 4.
  if (stageSlicesCount < this->stageSlicesCount) this->stageSlicesCount = stageSlicesCount;
}

}  // namespace virtualsynchronydelayagree
}  // namespace layers
}  // namespace corvalinthus
