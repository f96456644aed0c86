// The slice container of the noorderstate layer type: the unordered
// container with state timestamps on its input. For every upstream channel
// (upstream operator, slice and bucket) it keeps a queue timestamp: the
// timestamp of the channel's oldest event still waiting, once the channel
// has queued one, and from the first dequeue on that of the last event taken
// from the queue. A replica synchronisation compares its source's bucket
// timestamps with these, which is why its destination has this type. An
// event that uses state and whose timestamp is not newer than what its
// bucket already holds for the channel (after a restore, a synchronisation
// or an invalidation) is discarded unprocessed, so no event is applied
// twice.
//
// Ownership: owned by its layer, as every slice container; it owns the
// queue timestamps, which callers only borrow.
//
// Threads: as the unordered container. The queue timestamps (the unordered
// container's, kept here while the slice processes too) are read and
// written only under eventQueueLock: by the enqueue on the delivering
// thread, by processing on pool threads, by the registrations of the
// layer, and by serializeQueueTimestamps on the I/O thread that answers a
// queue-timestamp request. The discard test runs under eventQueueLock with
// the event's bucket locked, so a restore of the bucket's state on another
// thread (which holds only the bucket lock) never changes the timestamp it
// reads.
#ifndef CORVALINTHUS_LAYERS_NOORDERSTATE_OPERATORSLICECONTAINER_H_
#define CORVALINTHUS_LAYERS_NOORDERSTATE_OPERATORSLICECONTAINER_H_

#include <cstdint>
#include <memory>

#include "corvalinthus/layers/noorder/OperatorSliceContainer.h"

namespace corvalinthus {
namespace layers {
namespace noorderstate {

class OperatorSliceContainer : public noorder::OperatorSliceContainer {
 public:
  OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                         interface::OperatorConfigImpl* operatorConfigImpl);
  ~OperatorSliceContainer() override;

  // Moves the channel's queue entry to the event, then processes it unless
  // its bucket's state already reflects it.
  void processEvent(utils::BufferGC* bufferGC) override REQUIRES(eventQueueLock);

  // The queue timestamps (the slice keeps them). The caller holds this
  // slice's event queue lock while it reads them, which outside the slice
  // means going through serializeQueueTimestamps.
  virtual StateTimestamp* getQueueTimestampe();
  // Events discarded so far because their bucket already held them.
  int64_t getDiscardedEvents() EXCLUDES(eventQueueLock);

 protected:
  // Its events are checked and numbered one by one under the queue lock
  // (processEvent): no runs.
  bool takesRuns() const override { return false; }
  // An event that uses state and whose timestamp is not newer than its
  // bucket's entry for the channel is counted and discarded.
  bool alreadyApplied(int k, Event* event) override REQUIRES(eventQueueLock);

 private:
  int64_t discardedEvents GUARDED_BY(eventQueueLock);
};

}  // namespace noorderstate
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_NOORDERSTATE_OPERATORSLICECONTAINER_H_
