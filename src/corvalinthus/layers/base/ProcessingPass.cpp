#include "corvalinthus/layers/base/ProcessingPass.h"

#include "core/util/StopWatch.h"
#include "corvalinthus/layers/FlowController.h"
#include "corvalinthus/layers/base/OperatorSliceContainer.h"

namespace corvalinthus {
namespace layers {
namespace base {

ProcessingPass::ProcessingPass(OperatorSliceContainer* slice, core::lang::SpinLock& queueLock)
    : slice(slice),
      queueLock(&queueLock),
      timed(slice->timesThisPass()),
      startMicros(timed ? core::util::StopWatch::getTimestamp() : 0),
      taken(0),
      open(true) {
  queueLock.lock();
}

ProcessingPass::~ProcessingPass() {
  if (!open) return;
  queueLock->unlock();
  slice->flowController->onProcessComplete(slice->getPriority(), false);
}

bool ProcessingPass::finish(bool moreWork, bool drainable) {
  const bool back = slice->queueCameBackInBound(drainable);
  open = false;
  queueLock->unlock();
  if (back) slice->reportQueueBound();
  // The pass's wall-clock time, as a stop watch measures it; only the real
  // time is counted, so the process CPU clock (a system call) is not read.
  slice->countProcessingPass(timed ? core::util::StopWatch::getTimestamp() - startMicros : 0, taken, timed);
  slice->flowController->onProcessComplete(slice->getPriority(), moreWork);
  return moreWork;
}

bool ProcessingPass::decline(OperatorSliceContainer* slice) {
  slice->flowController->onProcessComplete(slice->getPriority(), false);
  return false;
}

}  // namespace base
}  // namespace layers
}  // namespace corvalinthus
