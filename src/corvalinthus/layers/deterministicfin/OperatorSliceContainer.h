// The slice container of the deterministic merge layer type with output
// finalizer: the deterministic merge, and in addition the outputs of every
// processed event pass a second heap and leave the slice in the order of
// their events' total order numbers. An event's outputs leave only after
// every event with a smaller number has been processed completely, which
// the end marker that each processed event hands in last announces; within
// one event, outputs that waited leave in sequence order, and outputs of
// the event whose turn it is leave as soon as they arrive. Events made by
// the generator collector re-enter the own slice as inputs and do not pass
// the finalizer.
//
// Ownership: as the deterministic container, plus the finalizer's entries
// with one reference on each output they carry, and the end marker.
//
// Threads: the finalizer runs on processing threads, with the producing
// event's bucket lock held and the sequencer lock not held. Its spin lock
// is taken after the bucket lock and released around each output's send.
// Only one thread drains at a time: a thread that finds another draining
// leaves its entry for that one, so outputs never leave side by side out of
// order when the slice has several processing tasks.
#ifndef CORVALINTHUS_LAYERS_DETERMINISTICFIN_OPERATORSLICECONTAINER_H_
#define CORVALINTHUS_LAYERS_DETERMINISTICFIN_OPERATORSLICECONTAINER_H_

#include <cstdint>
#include <memory>

#include "core/lang/SpinLock.h"
#include "core/util/PriorityQueue.h"
#include "corvalinthus/layers/deterministic/OperatorSliceContainer.h"
#include "corvalinthus/layers/deterministicfin/ContainerFinalizer.h"

namespace corvalinthus {
namespace layers {
namespace deterministicfin {

class OperatorSliceContainer : public deterministic::OperatorSliceContainer {
 public:
  // The finalizer's first capacity; it grows while outputs wait.
  static const int kFinalizerCapacity = 1024;

  OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                         interface::OperatorConfigImpl* operatorConfigImpl);
  ~OperatorSliceContainer() override;

  using deterministic::OperatorSliceContainer::sendEvent;
  // Takes over `entry`: queues it in the finalizer and releases what is
  // due. An output entry's event gets the finalizer's own reference.
  void sendEvent(ContainerFinalizer* entry) EXCLUDES(priorityQueueFinalizerLock);

  // The total order number whose outputs are being released.
  int64_t getFinalizerTotalOrderNo() EXCLUDES(priorityQueueFinalizerLock);
  // Entries waiting in the finalizer.
  int getFinalizerSize() EXCLUDES(priorityQueueFinalizerLock);
  // The marker that ends an event's outputs, for the collectors.
  utils::BufferGC* getEndMarker() const { return endMarker; }

 protected:
  // The merge's operations without the probe payload: the finalizer's
  // slices report no queue sizes.
  static const SliceOperations& sliceOperations();
  void processMerged(utils::BufferGC* bufferGC, int k, void* state, int64_t totalOrderNo) override;

 private:
  bool isEndMarker(ContainerFinalizer* entry) const { return entry->getBufferGCOut() == endMarker; }
  // The draining thread's work: releases the entries whose turn has come,
  // in order, with the lock let go around each output's send; stops at the
  // first entry whose turn has not come.
  void releaseDue() REQUIRES(priorityQueueFinalizerLock);

  // Min-heap of the waiting entries; replaced by one twice as large when
  // full, since a full heap would drop an entry and with an end marker
  // hold every later output back for good.
  std::unique_ptr<core::util::PriorityQueue<ContainerFinalizer>> priorityQueueFinalizer
      GUARDED_BY(priorityQueueFinalizerLock);
  int finalizerCapacity GUARDED_BY(priorityQueueFinalizerLock);
  int64_t totalOrderNoFinalizer GUARDED_BY(priorityQueueFinalizerLock);
  // A marker over no memory, never referenced: entries that carry it end
  // their event's outputs.
  utils::BufferGC* endMarker;
  // Guards the heap, its capacity, totalOrderNoFinalizer and draining.
  core::lang::SpinLock priorityQueueFinalizerLock;
  bool draining GUARDED_BY(priorityQueueFinalizerLock);  // a thread is releasing entries
};

}  // namespace deterministicfin
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_DETERMINISTICFIN_OPERATORSLICECONTAINER_H_
