// The events of one upstream replica within one epoch of an agreement-based
// epoch slice, in arrival order. Its Comparator orders queues by upstream
// operator id, slice id and slice uid, the order in which every stage slice
// drains an epoch's accepted queues.
//
// Ownership: owned by its Epoch. Each queued handle holds one reference,
// released by the slice container; the destructor frees the queue only.
// Threads: used under the container's epoch lock only.
#ifndef CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAYAGREE_EPOCHQUEUE_H_
#define CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAYAGREE_EPOCHQUEUE_H_

#include <cstdint>
#include <deque>

namespace corvalinthus {
namespace utils {
class BufferGC;
}  // namespace utils

namespace layers {
namespace virtualsynchronydelayagree {

class EpochQueue {
 public:
  struct Comparator {
    bool operator()(const EpochQueue* a, const EpochQueue* b) const;
  };

  EpochQueue(int operatorId, int sliceId, int sliceUId, int64_t epochBoundary);
  virtual ~EpochQueue();

  int getOperatorId() const { return operatorId; }
  int getSliceId() const { return sliceId; }
  int getSliceUId() const { return sliceUId; }
  int64_t getEpochBoundary() const { return epochBoundary; }
  std::deque<utils::BufferGC*>* getQueue() { return &queue; }

 private:
  int operatorId;  // the upstream replica
  int sliceId;
  int sliceUId;
  int64_t epochBoundary;               // that of its epoch
  std::deque<utils::BufferGC*> queue;  // one reference per entry
};

}  // namespace virtualsynchronydelayagree
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAYAGREE_EPOCHQUEUE_H_
