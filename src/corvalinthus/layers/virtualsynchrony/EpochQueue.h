// One epoch of an epoch slice: its boundary B, whether it is closed (every
// upstream channel has delivered an event above B) and its events in
// arrival order.
//
// Ownership: owned by the slice container's epoch list. Each queued handle
// holds one reference, which the container releases; the destructor frees
// the queue only, never the events. Threads: used under the container's
// epoch lock only.
#ifndef CORVALINTHUS_LAYERS_VIRTUALSYNCHRONY_EPOCHQUEUE_H_
#define CORVALINTHUS_LAYERS_VIRTUALSYNCHRONY_EPOCHQUEUE_H_

#include <cstdint>
#include <deque>

namespace corvalinthus {
namespace utils {
class BufferGC;
}  // namespace utils

namespace layers {
namespace virtualsynchrony {

class EpochQueue {
 public:
  explicit EpochQueue(int64_t epochBoundary);
  virtual ~EpochQueue();

  int64_t getEpochBoundary() const { return epochBoundary; }
  bool isComplete() const { return complete; }
  // Closing is final: an epoch never opens again.
  void setComplete() { complete = true; }
  std::deque<utils::BufferGC*>* getQueue() { return &queue; }

 private:
  int64_t epochBoundary;
  bool complete;
  std::deque<utils::BufferGC*> queue;  // one reference per entry
};

}  // namespace virtualsynchrony
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_VIRTUALSYNCHRONY_EPOCHQUEUE_H_
