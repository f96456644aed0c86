// The slice container of the unordered layer type, the default one: events
// are processed in the order in which they reach the slice, from one FIFO
// queue, with no ordering or duplicate filtering across upstream slices.
// On top of the common container it keeps the event queue, runs processing
// passes of at most processingBatchSize events, locks each event's state
// bucket around the operator's work, reaches checkpoint points, counts and
// optionally renumbers the outputs, and makes the collectors for the
// operator's process, generate and adapter calls. The layer types with
// try-lock, delegation and state timestamps derive from it.
//
// Ownership: owned by its layer. The queue holds one reference per queued
// event handle; events still queued at destruction are released unsent.
//
// Threads: process(BufferGC*) runs on the delivering thread (I/O or
// processing), process() and generate() on processing-pool threads, several
// at once up to the flow controller's limits, the queue getters on the
// performance report's thread. Lock order: eventQueueLock, then a bucket
// lock. A pass holds eventQueueLock while it takes events and locks their
// bucket, releases it while the operator runs, keeps the bucket lock until
// the outputs are sent and releases it before it takes eventQueueLock
// again. A bucket is locked only under eventQueueLock, so the events of one
// bucket are processed one after the other in queue order.
#ifndef CORVALINTHUS_LAYERS_NOORDER_OPERATORSLICECONTAINER_H_
#define CORVALINTHUS_LAYERS_NOORDER_OPERATORSLICECONTAINER_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "core/lang/SpinLock.h"
#include "corvalinthus/Operator.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/base/OperatorSliceContainer.h"

namespace corvalinthus {
namespace layers {
namespace noorder {

class OperatorSliceContainer : public base::OperatorSliceContainer {
 public:
  // Reads "renumberOutputEvents" and "checkPointEpochLength" besides the
  // common parameters; a value that is not a number fails the construction.
  OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                         interface::OperatorConfigImpl* operatorConfigImpl);
  ~OperatorSliceContainer() override;

  // Each calls the operator's callback of the same name with a generator
  // collector, which commits what is still pending when the call returns.
  void onConnectAdapter(int portId, int sourceId) override;
  void onDisconnectAdapter(int sourceId) override;
  void onReadDataAdapter(void* buf, int size, int sourceId) override;
  void onReplayAdapter(int64_t timestamp) override;
  void onPruneAdapter(int64_t timestamp) override;
  // One generator call. Its outputs are handed to the layer before the
  // next generator call is requested.
  bool generate() override;
  // One processing pass of at most processingBatchSize events; true when
  // events are still queued.
  bool process() override;
  // Queues a delivered event (one reference taken) while the slice
  // consumes; drops it untouched otherwise. Triggers nothing: the layer
  // does that.
  void process(utils::BufferGC* bufferGC) override;
  // Counts, optionally renumbers and disseminates one output event.
  void sendEvent(utils::BufferGC* bufferGC) override;
  int getQueueItemCount() override;
  int64_t getQueueSize() override;
  // The timestamp of the last event queued, kept after it was processed.
  int64_t getQueueTimestamp() override;

  // Processes one event taken from the queue: entered and left with
  // eventQueueLock held, released while the operator runs. Overridden by
  // the derived layer types.
  virtual void processEvent(utils::BufferGC* bufferGC);

  // The slice's share of its operator, for the collectors' adopted buffers.
  const std::shared_ptr<Operator>& getOperator() const { return op; }
  int64_t getNextCheckpointBoundary();

 protected:
  // Gives back one reference on an event handle, deleting the view when it
  // was the last.
  static void releaseEvent(utils::BufferGC* bufferGC);
  // Bytes an event counts for: its handle and its payload.
  static int eventBytes(utils::BufferGC* bufferGC);
  // The checkpoint point: when `timestamp` lies beyond the next boundary,
  // tells the layer and moves the boundary on by one epoch. Under
  // eventQueueLock.
  void checkCheckpointPoint(int64_t timestamp);
  // The operator's call for one event with `collector`: entered with
  // eventQueueLock and bucket `k` (unless -1) held; the queue lock is
  // released while the operator runs and the collector completes, the
  // bucket lock after that, and the queue lock is taken again.
  template <class C>
  void runOperator(C* collector, Event* event, int k, void* state) {
    eventQueueLock.unlock();
    op->process(event->getKey(), event->getPayload(), event->getPayloadSize(), state, collector);
    collector->complete();
    if (k != -1) unlockBucket(k);
    eventQueueLock.lock();
  }
  // Log forms of an operator ("name" when the directory knows it) and of an
  // event's origin ("(operator/slice)").
  static std::string operatorName(int operatorId);
  static std::string origin(Event* event);
  // Asks the operator which bucket `event` needs and how: the bucket index,
  // or -1 for none (also for a key outside the buckets, which is logged).
  int accessState(Event* event, AccessType* accessType);
  // What `read` returns, read under eventQueueLock.
  template <typename Read>
  auto readQueued(Read read) -> decltype(read()) {
    eventQueueLock.lock();
    auto value = read();
    eventQueueLock.unlock();
    return value;
  }

  std::deque<utils::BufferGC*> eventQueue;  // one reference per entry
  // Guards eventQueue, eventQueueSize, eventQueueTimestamp and
  // nextCheckpointBoundary.
  core::lang::SpinLock eventQueueLock;
  int64_t checkpointEpochLength;  // negative: no checkpoint points
  int64_t nextCheckpointBoundary;
  bool renumberOutputEvents;
  // Per bucket, the next output timestamp when renumbering; at least one
  // entry, because outputs processed without state count under bucket 0
  // even when the slice has no buckets.
  int outputTimestampCount;
  std::unique_ptr<int64_t[]> outputTimestamp;
  std::unique_ptr<core::lang::SpinLock[]> outputTimestampLock;
};

}  // namespace noorder
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_NOORDER_OPERATORSLICECONTAINER_H_
