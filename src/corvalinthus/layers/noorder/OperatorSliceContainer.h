// The slice container of the unordered layer type, the default one: events
// are processed in the order in which they reach the slice, from one FIFO
// queue, with no ordering or duplicate filtering across upstream slices.
// On top of what the queueing layer types share (QueuedSliceContainer: the
// processing of one event under its bucket lock, checkpoint points, output
// counting and renumbering, the collectors) it keeps the event queue and
// runs processing passes of at most processingBatchSize events over it. The
// layer types with try-lock, delegation, duplicate filtering and state
// timestamps derive from it.
//
// Ownership: owned by its layer. The queue holds one reference per queued
// event handle; events still queued at destruction are released unsent.
//
// Threads: process(BufferGC*) runs on the delivering thread (I/O or
// processing), process() and generate() on processing-pool threads, several
// at once up to the flow controller's limits, the queue getters on the
// performance report's thread. The queue is guarded by eventQueueLock, in
// the lock order of QueuedSliceContainer. A checkpoint point is looked at
// for the queue's head before the head leaves the queue, so that a point
// that stops processing leaves it queued for the slice that takes over.
#ifndef CORVALINTHUS_LAYERS_NOORDER_OPERATORSLICECONTAINER_H_
#define CORVALINTHUS_LAYERS_NOORDER_OPERATORSLICECONTAINER_H_

#include <deque>
#include <memory>

#include "core/lang/ThreadSafety.h"
#include "corvalinthus/layers/base/QueuedSliceContainer.h"

namespace corvalinthus {
namespace layers {
namespace noorder {

class OperatorSliceContainer : public base::QueuedSliceContainer {
 public:
  OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                         interface::OperatorConfigImpl* operatorConfigImpl);
  ~OperatorSliceContainer() override;

  // One processing pass of at most processingBatchSize events; true when
  // events are still queued.
  bool process() override;
  // Queues a delivered event (one reference taken) while the slice
  // consumes; drops it untouched otherwise. Triggers nothing: the layer
  // does that.
  void process(utils::BufferGC* bufferGC) override EXCLUDES(eventQueueLock);
  int getQueueItemCount() override EXCLUDES(eventQueueLock);

 protected:
  // This type's operations (SliceOperations): its discard and the
  // checkpoint point on request. The derived types build theirs on it.
  static const SliceOperations& sliceOperations();
  // This type's discard: every event waiting in the queue; the number
  // dropped. The derived types that keep events elsewhere add theirs to it.
  int discardQueue() EXCLUDES(eventQueueLock);
  // One step of a pass on the queue's head `head`, under eventQueueLock:
  // true when the head was taken off the queue and processed (the pass then
  // drops the queue's reference), false when it stays to be tried again.
  virtual bool processHead(utils::BufferGC* head) REQUIRES(eventQueueLock);
  // Whether a delivered event goes into the queue; the layer types that
  // filter duplicates refuse some. Under eventQueueLock.
  virtual bool admit(Event* event) REQUIRES(eventQueueLock);
  // Work a pass does beyond the queue, after it: true when some is still
  // left. Under eventQueueLock, which it may let go in between.
  virtual bool processWaiting() REQUIRES(eventQueueLock);

  // Right behind eventQueueLock, on its cache line.
  std::deque<utils::BufferGC*> eventQueue GUARDED_BY(eventQueueLock);  // one reference per entry
};

}  // namespace noorder
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_NOORDER_OPERATORSLICECONTAINER_H_
