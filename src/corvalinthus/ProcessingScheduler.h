// The node's processing scheduler, as the layers see it: the two requests a
// slice's work reaches the processing pool through. A slice's flow
// controller hands its requests to its layer (Layer::submitProcessingTask,
// Layer::submitGenerateTask), and the layer passes each one on here
// unchanged. The node implements this interface with its ready lists and
// generator timers; tests implement it over a plain ThreadPool.
//
// Contract, which the flow controller's counts rely on:
// - every accepted processing request leads to exactly one call of the
//   slice's process(), and every accepted generator request to at most one
//   call of its generate() (none once the slice is gone or the node shuts
//   down);
// - a generator request with a negative interval is dropped (the slice is
//   not generated again), so the flow controller never hands one over;
// - a request that is refused (false: a priority outside 0 ..
//   getPriorities() - 1, a negative interval, a node that shuts down) is
//   not queued at all. A refused processing request would stay counted as
//   in flight by the slice's flow controller and stall the slice, so the
//   layer checks "processingPriority" against getPriorities() when a slice
//   is deployed and when the priority changes at run time: every request it
//   forwards lies in range.
//
// Ownership: the slice containers are the layer's; the scheduler keeps a
// pointer only while a request is pending and the layer withdraws them
// before it deletes a slice. Threads: any thread, concurrently; submissions
// only queue or post work, so callers may hold the read side of the node's
// slice lock.
#ifndef CORVALINTHUS_PROCESSINGSCHEDULER_H_
#define CORVALINTHUS_PROCESSINGSCHEDULER_H_

namespace corvalinthus {

class OperatorSliceContainer;

class ProcessingScheduler {
 public:
  // The slice has work: one call of its process() at `priority` (0 first).
  // False when nothing was queued.
  virtual bool submitProcessingTask(OperatorSliceContainer* operatorSliceContainer, int priority) = 0;
  // Withdraws every pending processing request of the slice (before the
  // layer deletes it).
  virtual void removeProcessingTask(OperatorSliceContainer* operatorSliceContainer) = 0;
  // One call of the slice's generate(): at once for interval 0, after
  // `interval` microseconds when positive, never when negative (false).
  virtual bool submitGeneratorTask(OperatorSliceContainer* operatorSliceContainer, int interval) = 0;
  // The number of ready lists: valid priorities are 0 .. this - 1.
  virtual int getPriorities() = 0;
  // True once the node may no longer act for its slices: the cluster may
  // have dropped it and recovers them elsewhere. Its slices then write no
  // checkpoint (nor acknowledge one) into a directory that their
  // replacements own.
  virtual bool isFenced() { return false; }

  virtual ~ProcessingScheduler() {}
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_PROCESSINGSCHEDULER_H_
