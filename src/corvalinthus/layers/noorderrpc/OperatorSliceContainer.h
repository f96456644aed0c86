// The slice container of the unordered layer type with try-lock, for slices
// with several processing requests in flight. A pass only tries the state
// bucket lock of the event at the head of the queue; while that bucket is
// busy the event stays at the head and is tried again, so events leave the
// queue strictly in arrival order. Everything else is the unordered
// container's.
//
// Ownership: as the unordered container; a queued event leaves the queue
// (and loses the queue's reference) only once it has been processed.
//
// Threads: as the unordered container. A waiting pass keeps eventQueueLock
// while it retries the head, which also holds back deliveries to this slice;
// the thread that processes an event of that bucket releases the bucket lock
// before it takes eventQueueLock again, so the waiting pass gets the bucket.
#ifndef CORVALINTHUS_LAYERS_NOORDERRPC_OPERATORSLICECONTAINER_H_
#define CORVALINTHUS_LAYERS_NOORDERRPC_OPERATORSLICECONTAINER_H_

#include <memory>

#include "corvalinthus/layers/noorder/OperatorSliceContainer.h"

namespace corvalinthus {
namespace layers {
namespace noorderrpc {

class OperatorSliceContainer : public noorder::OperatorSliceContainer {
 public:
  OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                         interface::OperatorConfigImpl* operatorConfigImpl);

  // Tries the head event `bufferGC` once: true when it was processed and
  // removed from the queue, false when its bucket was busy. Entered and
  // left with eventQueueLock held.
  virtual bool processEventRPC(utils::BufferGC* bufferGC) REQUIRES(eventQueueLock);

 protected:
  // A pass counts and removes only the events processed: the head that
  // stays is tried again.
  bool processHead(utils::BufferGC* head) override REQUIRES(eventQueueLock);
  // Each head is tried under the queue lock: no runs.
  bool takesRuns() const override { return false; }
};

}  // namespace noorderrpc
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_NOORDERRPC_OPERATORSLICECONTAINER_H_
