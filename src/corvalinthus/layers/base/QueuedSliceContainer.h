// What the layer types share that process their events one at a time under
// one queue lock, the unordered family and the deterministic merge: on top
// of the common container, the queue lock (eventQueueLock), the processing
// of one event (its state bucket locked around the operator's work, events
// the bucket's state already holds dropped), checkpoint points on epoch
// boundaries and on a replica synchronisation's request, the counting and
// optional renumbering of the outputs, and the reference collectors for the
// operator's process, generate and adapter calls. Where the events wait and
// in which order a pass takes them is the layer type's: the unordered
// container keeps one FIFO queue, the deterministic one merges channels.
//
// Ownership: owned by its layer, as every slice container; the events a
// layer type queues are its own (purgeQueued releases them at destruction).
//
// Threads: processEvent runs on processing-pool threads inside a layer
// type's pass, several at once up to the flow controller's limits; sendEvent
// on the same threads; requestCheckpointPoint on I/O threads; the getters
// on the performance report's thread. Lock order: eventQueueLock, then a
// bucket lock. A pass holds eventQueueLock while it takes an event and
// locks its bucket, releases it while the operator runs, keeps the bucket
// lock until the outputs are sent and releases it before it takes
// eventQueueLock again. A bucket is locked only under eventQueueLock, so
// the events of one bucket are processed one after the other in the order
// the pass takes them.
//
// State transfer: a slice without checkpoint epochs reaches a checkpoint
// point only when a replica synchronisation asks for one: at the start of
// the first pass that finds every event queued before the request taken,
// under eventQueueLock and the bucket locks, so the state holds exactly the
// events processed before it. A point that stops the slice's processing
// ends the pass there and leaves the rest queued. Once a bucket's state has
// come from another slice (a replica synchronisation), an event whose
// timestamp its bucket's state timestamp already covers for the event's
// channel is in that state and is dropped unprocessed; channels deliver in
// timestamp order, so these are the events that the slice queued while its
// state was on its way.
#ifndef CORVALINTHUS_LAYERS_BASE_QUEUEDSLICECONTAINER_H_
#define CORVALINTHUS_LAYERS_BASE_QUEUEDSLICECONTAINER_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "core/lang/ScopeGuard.h"
#include "core/lang/SpinLock.h"
#include "core/lang/ThreadSafety.h"
#include "core/util/Logging.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/base/CollectorGenerator.h"
#include "corvalinthus/layers/base/OperatorSliceContainer.h"
#include "corvalinthus/layers/base/SliceCallbacks.h"
#include "corvalinthus/Operator.h"

namespace corvalinthus {
namespace layers {
namespace base {

class QueuedSliceContainer : public SliceCallbacks<OperatorSliceContainer, CollectorGenerator> {
 public:
  // Reads "renumberOutputEvents" and "checkPointEpochLength" besides the
  // common parameters; a value that is not a number fails the construction.
  QueuedSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                       interface::OperatorConfigImpl* operatorConfigImpl);

  // Counts, optionally renumbers and disseminates one output event.
  void sendEvent(utils::BufferGC* bufferGC) override;
  int64_t getQueueSize() override EXCLUDES(eventQueueLock);
  // The timestamp of the last event queued, kept after it was processed.
  int64_t getQueueTimestamp() override EXCLUDES(eventQueueLock);
  // A replica synchronisation's handler waits for the slice's next
  // checkpoint point. Without checkpoint epochs, the next pass that finds
  // every event queued so far taken reaches one; a pass is triggered for
  // it. With epochs the handler waits for the next boundary. Called by the
  // layer on I/O threads (SliceOperations).
  void requestCheckpointPoint() EXCLUDES(eventQueueLock);
  // Marks the bucket restored when the state comes from a replica
  // synchronisation (see above), then replaces its state.
  void deserializeStateBucket(faulttolerance::RecoveryHandler* recoveryHandler, std::list<Buffer*>* buffers,
                              int bucketIndex) override;

  // Processes one event a pass has taken: entered and left with
  // eventQueueLock held, released while the operator runs. Overridden by
  // the derived layer types.
  virtual void processEvent(utils::BufferGC* bufferGC) REQUIRES(eventQueueLock);

  // The slice's share of its operator, for the collectors' adopted buffers.
  const std::shared_ptr<Operator>& getOperator() const { return op; }
  int64_t getNextCheckpointBoundary() EXCLUDES(eventQueueLock);

 protected:
  // The operations every queueing type has (SliceOperations): the
  // checkpoint point on request. The layer types build theirs on it.
  static const SliceOperations& sliceOperations();
  // Drops one reference on an event handle, deleting it with the last.
  static void release(utils::BufferGC* handle);
  // Bytes an event counts for: its handle and its payload.
  static int eventBytes(utils::BufferGC* bufferGC);
  // Log forms of an operator ("name" when the directory knows it) and of an
  // event's origin ("(operator/slice)").
  static std::string operatorName(int operatorId);
  static std::string origin(Event* event);
  // At destruction: reports and releases the events the layer type still
  // holds queued, unprocessed.
  void purgeQueued(std::deque<utils::BufferGC*>* events) REQUIRES(eventQueueLock);
  // The checkpoint point: when `timestamp` lies beyond the next boundary,
  // moves the boundary on by one epoch and tells the layer. Under
  // eventQueueLock; with `releaseQueueLock` the lock is let go while the
  // layer takes the bucket locks (the boundary has moved by then, so no
  // other thread notifies for the same one).
  void checkCheckpointPoint(int64_t timestamp, bool releaseQueueLock = false) REQUIRES(eventQueueLock);
  // Hands the slice's state to the layer's checkpoint point (the boundary
  // has moved already). Entered and left with eventQueueLock held; with
  // `releaseQueueLock` it is let go in between. Every bucket must hold the
  // same cut of each upstream channel, since the positions the checkpoint
  // is acknowledged with are the highest over its buckets: here the queue
  // lock keeps events from leaving the queue, and an event taken already
  // holds its bucket's lock until it is applied.
  virtual void notifyCheckpointPoint(bool releaseQueueLock) REQUIRES(eventQueueLock);
  // checkCheckpointPoint for an event about to be processed, unless the
  // pass already did so before it took the event (pointCheckedHead).
  // Under eventQueueLock.
  void checkCheckpointPointFor(utils::BufferGC* bufferGC, bool releaseQueueLock = false) REQUIRES(eventQueueLock);
  // Whether this layer type lets eventQueueLock go around its checkpoint
  // points (the delegating types).
  virtual bool checkpointReleasesQueueLock() const { return false; }
  // The checkpoint point a synchronisation asked for, once the events
  // queued before the request are taken (`stillQueued` of those ever
  // queued still wait); at the start of a pass, under eventQueueLock.
  void checkRequestedCheckpointPoint(int64_t stillQueued) REQUIRES(eventQueueLock);
  // Whether bucket k's state already holds `event`, which is then dropped
  // unprocessed and the bucket unlocked again: here only once the bucket's
  // state came from a replica, while the layer types with state timestamps
  // on their input always ask. Under eventQueueLock with bucket k's lock
  // held, so a restore of the bucket (which takes only the bucket lock)
  // never changes the bucket's timestamp while it is read.
  virtual bool alreadyApplied(int k, Event* event) REQUIRES(eventQueueLock);
  // Whether bucket k's state timestamp already covers `event` (logged when
  // it does); what alreadyApplied asks in the layer types that filter so.
  bool coveredByState(int k, Event* event);
  // Runs the operator's process for one event with a fresh collector of
  // this layer type (bucket k, -1 without state) and sends its outputs.
  // Called without eventQueueLock.
  virtual void runOperator(utils::BufferGC* bufferGC, void* state, int k);
  template <typename CollectorType>
  void runOperatorWith(utils::BufferGC* bufferGC, void* state, int k) {
    CollectorType collector(layer, this, op, bufferGC, renumberOutputEvents, k);
    runOperatorWith(&collector, bufferGC, state);
  }
  // The operator's process for one event with `collector`, which then
  // commits what the call left pending.
  template <typename CollectorType>
  void runOperatorWith(CollectorType* collector, utils::BufferGC* bufferGC, void* state) {
    Event* event = bufferGC->castAs<Event>();
    guardOperator("process",
                  [&] { op->process(event->getKey(), event->getPayload(), event->getPayloadSize(), state, collector); });
    collector->complete();
  }
  // Processes an event that passed its state checks: entered with
  // eventQueueLock and bucket k (unless -1) held, lets the queue lock go
  // while runOperator runs, then unlocks the bucket and takes the queue
  // lock again. The layer types that number their events in processing
  // order take the number here, under the queue lock, first.
  virtual void processAdmitted(utils::BufferGC* bufferGC, void* state, int k) REQUIRES(eventQueueLock);
  // `run` with eventQueueLock let go, then bucket k (unless -1) unlocked;
  // entered and left with eventQueueLock held.
  template <typename Run>
  void outsideQueueLock(int k, Run run) REQUIRES(eventQueueLock) {
    runUnlocked(eventQueueLock, [&] {
      // Also when run throws: the bucket is never left locked.
      auto unlock = core::lang::makeScopeGuard([this, k] {
        if (k != -1) unlockBucket(k);
      });
      run();
    });
  }
  // The state checks of one taken event: its bucket k locked (-1 without
  // state), an event the bucket's state already holds dropped and the
  // bucket unlocked again; for one that passes them `admitted(state, k)`
  // runs with the bucket still locked and owns its unlocking. processEvent
  // runs it under eventQueueLock, processRunEvent without it. `claim` runs
  // once the bucket is locked; when it says no, the bucket is unlocked and
  // nothing else happens.
  template <typename Admitted, typename Claim>
  bool admitTaken(utils::BufferGC* bufferGC, Admitted admitted, Claim claim) NO_THREAD_SAFETY_ANALYSIS {
    Event* event = bufferGC->castAs<Event>();
    AccessType accessType;
    int k = stateAccessKey(event, &accessType);
    void* state = nullptr;
    if (k != -1) lockBucket(k, accessType);
    if (!claim()) {
      if (k != -1) unlockBucket(k);
      return false;
    }
    if (k != -1) {
      if (alreadyApplied(k, event)) {
        unlockBucket(k);
        return true;
      }
      state = enterBucket(k, event);
    }
    CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - PROC IN  TS: " << event->getTimestamp()
                                         << " from U-OP " << origin(event));
    admitted(state, k);
    return true;
  }
  // One event of a run that a pass took off the queue at once and drains
  // without eventQueueLock (the unordered type's runs): its state checks
  // and the operator, under its bucket lock only. Only while no other pass
  // of the slice takes events, so the bucket's events still run in queue
  // order and no checkpoint point falls inside the run.
  // The event is claimed (next moved from `at` to at + 1) only once its
  // bucket is locked, so that a discard of the run's rest and the restore
  // of that bucket at a recovery come wholly before or after it; false
  // when the discard took it first.
  bool processRunEvent(utils::BufferGC* bufferGC, std::atomic<int>* next, int at) EXCLUDES(eventQueueLock);
  // The renumbering sequence an output takes its timestamp from.
  virtual int outputSequence(Event* event);

  int64_t checkpointEpochLength;  // negative: no checkpoint points
  // Per bucket: its state came from another slice; set before the restore
  // and read under the bucket's lock.
  std::unique_ptr<std::atomic<bool>[]> restoredBuckets;
  bool renumberOutputEvents;
  // Per bucket, the next output timestamp when renumbering; at least one
  // entry, because outputs processed without state count under bucket 0
  // even when the slice has no buckets.
  int outputTimestampCount;
  std::unique_ptr<int64_t[]> outputTimestamp;
  std::unique_ptr<core::lang::SpinLock[]> outputTimestampLock;

  // Guards the layer type's queues, eventQueueSize, eventQueueTimestamp and
  // the checkpoint fields below. Delivering and processing threads both
  // take it: it starts a cache line of its own, with what a delivery and a
  // pass touch under it after it, the layer type's queue next (the
  // unordered queue is the first member of its class).
  alignas(64) core::lang::SpinLock eventQueueLock;
  int64_t nextCheckpointBoundary GUARDED_BY(eventQueueLock);
  // Events ever queued (the layer type counts them in); a requested
  // checkpoint point waits until all that were queued at the request
  // (checkpointRequestQueued) have been taken.
  int64_t eventsQueuedTotal GUARDED_BY(eventQueueLock);
  // The event whose checkpoint point the pass has just looked at before it
  // took it; processEvent does not look again.
  utils::BufferGC* pointCheckedHead GUARDED_BY(eventQueueLock);
  bool checkpointRequested GUARDED_BY(eventQueueLock);
  int64_t checkpointRequestQueued GUARDED_BY(eventQueueLock);
};

}  // namespace base
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_BASE_QUEUEDSLICECONTAINER_H_
