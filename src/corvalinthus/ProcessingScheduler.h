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
// - the priority of a processing request lies in 0 .. the scheduler's
//   number of ready lists - 1; the slice checks only that it is not
//   negative, so a scheduler serves a priority beyond its last list in its
//   last list rather than drop it (a dropped request would stay counted as
//   in flight and stop the slice).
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
  virtual void submitProcessingTask(OperatorSliceContainer* operatorSliceContainer, int priority) = 0;
  // One call of the slice's generate(): at once for interval 0, after
  // `interval` microseconds when positive, never when negative.
  virtual void submitGeneratorTask(OperatorSliceContainer* operatorSliceContainer, int interval) = 0;

  virtual ~ProcessingScheduler() {}
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_PROCESSINGSCHEDULER_H_
