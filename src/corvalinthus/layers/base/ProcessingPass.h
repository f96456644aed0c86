// One processing pass of a slice container: the frame that every layer
// type's process() runs its pass in. It reads the pass's start time (for
// the passes the slice samples its pass time from), holds
// the type's queue lock from its construction to finish(), counts the
// events the pass takes (took()), and when the pass ends tells the queue
// bound whether the slice came back within it (while the lock is still
// held), counts the pass and hands the processing request back to the
// flow controller with whether work is left. What a pass takes, and in
// which order, is the layer type's: its loop runs between construction and
// finish(), with the lock held (REQUIRES on what it calls), and lets the
// lock go only where the type hands an event to the operator.
//
// A pass that leaves by an exception lets the lock go and ends the request
// with no work left, so the slice's next trigger starts a new one.
//
// Ownership: lives on the stack of process(); the slice and its lock are
// the caller's. Threads: the processing-pool thread that runs the pass.
#ifndef CORVALINTHUS_LAYERS_BASE_PROCESSINGPASS_H_
#define CORVALINTHUS_LAYERS_BASE_PROCESSINGPASS_H_

#include <cstdint>

#include "core/lang/SpinLock.h"
#include "core/lang/ThreadSafety.h"

namespace corvalinthus {
namespace layers {
namespace base {

class OperatorSliceContainer;

class SCOPED_CAPABILITY ProcessingPass {
 public:
  // Starts a pass of `slice` under `queueLock`, the lock its layer type
  // keeps its queue and eventQueueSize under.
  ProcessingPass(OperatorSliceContainer* slice, core::lang::SpinLock& queueLock) ACQUIRE(queueLock);
  // Without finish(): the pass left by an exception.
  ~ProcessingPass() RELEASE();

  // Events taken off the queue for processing: one, or a run.
  void took(int64_t events = 1) { taken += events; }
  // Events taken so far, against the pass's batch size.
  int64_t getTaken() const { return taken; }

  // Ends the pass: `moreWork` asks for the next pass at once; `drainable`
  // tells the queue bound whether a pass could take an event now (see
  // queueCameBackInBound). Lets the lock go; returns moreWork.
  bool finish(bool moreWork, bool drainable = true) RELEASE();

  // The reply of a slice that does not process now: the request ends with
  // no work left. Returns false.
  static bool decline(OperatorSliceContainer* slice);

 private:
  ProcessingPass(const ProcessingPass&) = delete;
  ProcessingPass& operator=(const ProcessingPass&) = delete;

  OperatorSliceContainer* slice;  // not owned
  core::lang::SpinLock* queueLock;  // not owned
  bool timed;  // the slice's pass time is sampled from this pass
  int64_t startMicros;
  int64_t taken;
  bool open;  // the lock is held and the request not yet handed back
};

}  // namespace base
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_BASE_PROCESSINGPASS_H_
