#include "corvalinthus/layers/FlowController.h"

#include <algorithm>

#include "core/lang/Guard.h"
#include "core/util/Logging.h"
#include "corvalinthus/layers/Layer.h"

namespace corvalinthus {
namespace layers {

FlowController::FlowController(int generatorTasks, int processorTasks, Layer* layer,
                               OperatorSliceContainer* operatorSliceContainer, QueueBounds* queueBounds)
    : logger(core::util::getLogger("corvalinthus.layers.FlowController")),
      generatorTasks(generatorTasks),
      processorTasks(processorTasks),
      layer(layer),
      operatorSliceContainer(operatorSliceContainer),
      activeGeneratorTasks(0),
      activeProcessingTasks(0),
      processingRequested(false),
      queueBounds(queueBounds),
      heldInterval(-1),
      generatorsAwaitingPass(0),
      awaitingInterval(-1),
      passesWhileAwaiting(0) {
  CORV_LOG_DEBUG(logger, "Launching FlowController with " << generatorTasks << " generatorTask and " << processorTasks
                                                          << " processorTasks");
}

FlowController::~FlowController() {
  if (queueBounds != nullptr) queueBounds->forget(this);
}

void FlowController::submitGenerateTasks(int interval) {
  if (interval < 0) return;
  int n;
  {
    core::lang::Guard guard(activeGeneratorTasksLock);
    n = generatorTasks - activeGeneratorTasks;
    if (n > 0) activeGeneratorTasks += n;
  }
  for (int i = 0; i < n; ++i) layer->submitGenerateTask(operatorSliceContainer, interval);
}

void FlowController::submitProcessingTasks(int priority) {
  // The work this trigger announces is published before the look at the
  // flag: when the flag still reads set, the pass that consumes it starts
  // after that publication and finds the work.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (triggerRemembered.load(std::memory_order_relaxed)) return;
  int n;
  {
    core::lang::Guard guard(activeProcessingTasksLock);
    n = processorTasks - activeProcessingTasks;
    if (n > 0) {
      activeProcessingTasks += n;
      // The new passes start after every trigger so far.
      setProcessingRequested(false);
    } else {
      setProcessingRequested(true);
    }
  }
  for (int i = 0; i < n; ++i) layer->submitProcessingTask(operatorSliceContainer, priority);
}

void FlowController::setGeneratorTasks(int generatorTasks) {
  core::lang::Guard guard(activeGeneratorTasksLock);
  this->generatorTasks = generatorTasks;
}

void FlowController::setProcessorTasks(int processorTasks) {
  core::lang::Guard guard(activeProcessingTasksLock);
  this->processorTasks = processorTasks;
  // The next trigger tops the requests up to the new limit.
  triggerRemembered.store(false, std::memory_order_seq_cst);
}

void FlowController::setProcessingRequested(bool requested) {
  processingRequested = requested;
  triggerRemembered.store(requested, std::memory_order_seq_cst);
}

void FlowController::onGenerateComplete(int interval, bool moreWork) {
  bool again;
  bool hold;
  bool awaitPass = false;
  {
    core::lang::Guard guard(activeGeneratorTasksLock);
    again = moreWork && interval >= 0 && activeGeneratorTasks <= generatorTasks;
    hold = again && queueBounds != nullptr && queueBounds->anyOverBound();
    if (again && !hold) {
      // Decided under the processing lock, so the pass that ends the
      // processing request sees this request waiting.
      core::lang::Guard processing(activeProcessingTasksLock);
      if (activeProcessingTasks > 0) {
        awaitPass = true;
        if (generatorsAwaitingPass++ == 0) passesWhileAwaiting = 0;
        awaitingInterval = interval;
      }
    }
    if (!again || hold || awaitPass) --activeGeneratorTasks;
    if (hold) heldInterval = interval;
  }
  if (hold) {
    // Held without a count; when the queues came back meanwhile, go on.
    if (!queueBounds->hold(this)) onQueuesBelowBound();
    return;
  }
  if (again && !awaitPass) layer->submitGenerateTask(operatorSliceContainer, interval);
}

void FlowController::resumeGenerators(int n, int interval) {
  int go;
  {
    core::lang::Guard guard(activeGeneratorTasksLock);
    go = std::min(n, std::max(0, generatorTasks - activeGeneratorTasks));
    activeGeneratorTasks += go;
  }
  for (int i = 0; i < go; ++i) layer->submitGenerateTask(operatorSliceContainer, interval);
}

void FlowController::onQueuesBelowBound() {
  int interval;
  {
    core::lang::Guard guard(activeGeneratorTasksLock);
    interval = heldInterval;
  }
  if (interval >= 0) resumeGenerators(1, interval);
}

void FlowController::onProcessComplete(int priority, bool moreWork) {
  bool again = false;
  int resume = 0;
  int interval = -1;
  {
    core::lang::Guard guard(activeProcessingTasksLock);
    bool withinLimit = activeProcessingTasks <= processorTasks;
    if (moreWork) {
      if (withinLimit) {
        again = true;
      } else {
        // Over a lowered limit: this request ends, and the ones still in
        // flight take the remaining work.
        --activeProcessingTasks;
        setProcessingRequested(true);
      }
    } else if (processingRequested && withinLimit) {
      // Work arrived after this pass looked and its trigger found no free
      // request: look again.
      setProcessingRequested(false);
      again = true;
    } else {
      --activeProcessingTasks;
    }
    if (generatorsAwaitingPass > 0 && (!again || ++passesWhileAwaiting >= kPassesPerGeneratorWait)) {
      resume = generatorsAwaitingPass;
      interval = awaitingInterval;
      generatorsAwaitingPass = 0;
    }
  }
  if (again) layer->submitProcessingTask(operatorSliceContainer, priority);
  if (resume > 0) resumeGenerators(resume, interval);
}

int FlowController::getActiveGeneratorTasks() {
  core::lang::Guard guard(activeGeneratorTasksLock);
  return activeGeneratorTasks;
}

int FlowController::getActiveProcessingTasks() {
  core::lang::Guard guard(activeProcessingTasksLock);
  return activeProcessingTasks;
}

}  // namespace layers
}  // namespace corvalinthus
