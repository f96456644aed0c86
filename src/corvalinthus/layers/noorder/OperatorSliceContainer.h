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
// Until it starts processing (a migration's destination, which only
// consumes until the state arrives) it keeps queue timestamps: per
// upstream channel (upstream operator, slice and bucket) the timestamp of
// the first event it queued. They tell a replica synchronisation's source
// from which event on this slice holds each channel, so that the source
// hands its state over only once that state reaches them, and they let
// this slice check the state it receives against them. Once the slice
// processes they say nothing any more and it answers with none (the
// noorderstate type keeps its own throughout).
//
// Threads: process(BufferGC*) runs on the delivering thread (I/O or
// processing), process() and generate() on processing-pool threads, several
// at once up to the flow controller's limits, the queue getters on the
// performance report's thread. The queue and the queue timestamps are
// guarded by eventQueueLock, in the lock order of QueuedSliceContainer. A
// checkpoint point is looked at for the queue's head before the head leaves
// the queue, so that a point that stops processing leaves it queued for the
// slice that takes over.
//
// Runs: a pass that is the only one of its slice, with the flow controller
// letting one processing request be in flight, takes the events from the
// head on at once, up to the rest of its batch and never past an event
// that reaches a checkpoint point (that one goes the way of one event),
// and drains them without eventQueueLock, so delivering threads meet the
// pass on the lock once per run rather than once per event. While a run is
// out no other pass takes events (one that starts meanwhile ends at once
// and leaves the queue to the run's pass), so a bucket's events keep their
// queue order and every checkpoint point still finds each taken event
// applied. The run's events not yet begun still count as queued: the item
// count holds them and a discard drops them with the queue; their bytes
// leave eventQueueSize when the run is taken. While the run drains, its
// outputs are counted once at its end (OutputTally), and those for slices
// of this node are gathered and delivered in runs
// (utils::BufferBatchLocal::RunGather), all before the pass takes the queue
// lock again; they leave after their event's bucket lock, not under it. The
// layer types that look at every head under the lock (takesRuns) keep the
// per-event path.
#ifndef CORVALINTHUS_LAYERS_NOORDER_OPERATORSLICECONTAINER_H_
#define CORVALINTHUS_LAYERS_NOORDER_OPERATORSLICECONTAINER_H_

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/lang/ThreadSafety.h"
#include "corvalinthus/layers/StateTimestampSimple.h"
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
  // The same for a run of delivered events, in their order, under one
  // queue lock and counted in at once (SliceOperations).
  void queueRun(utils::BufferGC* const* handles, int count) EXCLUDES(eventQueueLock);
  int getQueueItemCount() override EXCLUDES(eventQueueLock);
  // The common registration, then the same on the queue timestamps: an
  // upstream operator gets slicesCount x bucketCount unset entries.
  void registerUpstreamOperator(int operatorId, int slicesCount, int bucketCount) override EXCLUDES(eventQueueLock);
  void unregisterUpstreamOperator(int operatorId) override EXCLUDES(eventQueueLock);
  void registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) override
      EXCLUDES(eventQueueLock);
  void unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) override
      EXCLUDES(eventQueueLock);
  // The serialized queue timestamps (the archive and its NUL) written into
  // `blob` under eventQueueLock, as a queue-timestamp reply carries them
  // (SliceOperations); false, and nothing written, once the slice
  // processes, unless its type keeps them throughout.
  bool serializeQueueTimestamps(std::string* blob) EXCLUDES(eventQueueLock);

 protected:
  // This type's operations (SliceOperations): its discard, its run
  // delivery, the checkpoint point on request and its queue timestamps. The derived types build
  // theirs on it.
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
  // Whether this type's passes may take runs: not where the checkpoint
  // points let the queue lock go, nor where a type decides per head.
  virtual bool takesRuns() const { return !checkpointReleasesQueueLock(); }
  // Work a pass does beyond the queue, after it: true when some is still
  // left. Under eventQueueLock, which it may let go in between.
  virtual bool processWaiting() REQUIRES(eventQueueLock);

  // Right behind eventQueueLock, on its cache line.
  std::deque<utils::BufferGC*> eventQueue GUARDED_BY(eventQueueLock);  // one reference per entry
  // Events of the queue in their order, the run's not yet begun included.
  int64_t queuedItems() REQUIRES(eventQueueLock);
  // Takes the run at the queue's head (at most `most` events, none past
  // a checkpoint point) and drains it with eventQueueLock let go; the
  // events processed, 0 when the head itself reaches a point. A run cut
  // short by an exception goes back to the queue's head.
  int64_t takeRun(int64_t most) REQUIRES(eventQueueLock);
  // The events of the run in its order, each claimed through runNext,
  // while the slice processes; those processed.
  int64_t drainRun() EXCLUDES(eventQueueLock);
  // Claims the run's events from runNext on (they leave the run) and
  // returns the index of the first of them.
  int claimRest() REQUIRES(eventQueueLock);

  // Per upstream channel; entries nothing has set read as the largest
  // int64. Set by the enqueue while the slice does not process yet, or
  // always when queueTimestampsThroughout.
  std::unique_ptr<StateTimestampSimple> eventQueueTimestamps PT_GUARDED_BY(eventQueueLock);
  // The layer type keeps its queue timestamps while it processes too (set
  // by the type's constructor).
  bool queueTimestampsThroughout = false;

  // Passes of the slice between their start and their end.
  int activePasses GUARDED_BY(eventQueueLock) = 0;
  // A run is out; no other pass takes events meanwhile.
  bool runOut GUARDED_BY(eventQueueLock) = false;
  // The run, one queue reference per event: filled and cleared by its pass
  // under eventQueueLock while no run is out, read by the pass and by a
  // discard while it is. runEnd is its length then.
  std::vector<utils::BufferGC*> runEvents;
  int runEnd = 0;
  // The next event of the run to claim, on a line of its own that only the
  // run's pass touches per event: the pass claims an event by moving it up
  // by one once the event's bucket is locked, a discard (under
  // eventQueueLock) takes the rest with exchange, so each event is
  // processed or dropped exactly once, and a restore of a bucket after the
  // discard never meets an event of the run that was claimed before it.
  alignas(64) std::atomic<int> runNext{0};
};

}  // namespace noorder
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_NOORDER_OPERATORSLICECONTAINER_H_
