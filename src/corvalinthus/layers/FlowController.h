// Keeps, for one slice, the number of processing and generator requests the
// slice has handed to the node, and tops them up to the configured limits.
// The slice's events call submitProcessingTasks (through triggerProcessing),
// start(GENERATE) calls submitGenerateTasks, and every finished pass reports
// back through onProcessComplete / onGenerateComplete, which either hands
// the same request over again (more work) or ends it.
//
// The counts are the requests really in flight:
// - No lost wake-up. A pass that found its queue empty ends after it has
//   released the queue lock; an event queued in that gap triggers while
//   every request is still counted, so its trigger hands nothing over. Such
//   a trigger is remembered, and the next pass that ends without work hands
//   its request over again instead of ending, so every trigger is followed
//   by a pass that starts after it. While a trigger is remembered, further
//   ones return at once without the lock: the remembered one already
//   stands for them.
// - A lowered limit never drives a count below zero: a trigger over the
//   limit leaves the count alone, and passes over the limit end (leaving
//   their remaining work to the requests still in flight, which the
//   remembered trigger keeps going) until the count is down to the limit.
// - A generator request with a negative interval would be dropped by the
//   node, so it is neither handed over nor counted.
// - Bounded queues: while a slice of the node is over its queue bound
//   (QueueBounds), a generator request that would go on ends instead and
//   is held; the pass that brings the last slice back hands it over again.
//   A held request is not counted, so start(GENERATE) meanwhile tops the
//   count up as usual.
// - A generator call does not race its own slice's processing: a request
//   that would go on while a processing request of the slice is in flight
//   waits, uncounted as above, until a processing request ends (its pass
//   found nothing more) or kPassesPerGeneratorWait passes have ended since.
//   So a slice generates, then processes what it generated, mostly on one
//   thread while its events are in that thread's cache, instead of one
//   thread filling the queue that another drains; several slices still
//   run side by side. The bound on passes keeps a generator going while
//   other producers keep its slice busy.
//
// Ownership: owned by its slice container; the layer and the slice are not
// owned. Threads: any thread. Each count has its own spin lock, which is
// never held while the layer is called; the processing lock is taken inside
// the generator lock, never the other way round.
#ifndef CORVALINTHUS_LAYERS_FLOWCONTROLLER_H_
#define CORVALINTHUS_LAYERS_FLOWCONTROLLER_H_

#include <atomic>

#include <log4cxx/logger.h>

#include "core/lang/SpinLock.h"
#include "core/lang/ThreadSafety.h"
#include "corvalinthus/layers/QueueBounds.h"

namespace corvalinthus {

class OperatorSliceContainer;

namespace layers {

class Layer;

class FlowController : public QueueBounds::Waiter {
 public:
  // queueBounds: the node's, holding generator requests back while a
  // slice is over its queue bound; null for none. Not owned.
  FlowController(int generatorTasks, int processorTasks, Layer* layer, OperatorSliceContainer* operatorSliceContainer,
                 QueueBounds* queueBounds = nullptr);
  ~FlowController() override;

  // Hands over as many generator requests as the limit leaves free; none
  // for a negative interval.
  void submitGenerateTasks(int interval);
  // Hands over as many processing requests as the limit leaves free.
  void submitProcessingTasks(int priority);
  // New limits; they take effect at the next submission or completion.
  void setGeneratorTasks(int generatorTasks);
  void setProcessorTasks(int processorTasks);
  // Called at the end of every generator call / processing pass.
  void onGenerateComplete(int interval, bool moreWork);
  void onProcessComplete(int priority, bool moreWork);

  // The limit on processing requests in flight; takes no lock.
  int getProcessorTasks() const { return processorTasks.load(std::memory_order_relaxed); }
  // Requests in flight right now.
  int getActiveGeneratorTasks();
  int getActiveProcessingTasks();

  // The queues are back in bound: a held generator request goes on.
  void onQueuesBelowBound() override;

  // Passes after which a generator request waiting for its slice's
  // processing goes on even though the slice still has work.
  static constexpr int kPassesPerGeneratorWait = 10;

 private:
  FlowController(const FlowController&) = delete;
  FlowController& operator=(const FlowController&) = delete;

  log4cxx::LoggerPtr logger;
  int generatorTasks GUARDED_BY(activeGeneratorTasksLock);   // limit
  // The limit; set under activeProcessingTasksLock, read without it by
  // getProcessorTasks (once per processing pass).
  std::atomic<int> processorTasks;
  Layer* layer;                                    // receives the requests; not owned
  OperatorSliceContainer* operatorSliceContainer;  // the slice they are for; not owned
  int activeGeneratorTasks GUARDED_BY(activeGeneratorTasksLock);
  int activeProcessingTasks GUARDED_BY(activeProcessingTasksLock);
  // Taken before activeProcessingTasksLock when both are held.
  core::lang::SpinLock activeGeneratorTasksLock;
  core::lang::SpinLock activeProcessingTasksLock;
  // A trigger found every processing request in flight and handed nothing
  // over; the next pass that ends without work goes on instead.
  bool processingRequested GUARDED_BY(activeProcessingTasksLock);
  // processingRequested is set and the limit has not changed since: a
  // further trigger has nothing to add and returns without the lock (once
  // per delivery, so the lock's line does not travel between the
  // delivering and the processing threads). Written under the lock.
  std::atomic<bool> triggerRemembered{false};
  void setProcessingRequested(bool requested) REQUIRES(activeProcessingTasksLock);
  QueueBounds* queueBounds;  // may be null; not owned
  // Interval of the held generator requests.
  int heldInterval GUARDED_BY(activeGeneratorTasksLock);
  // Generator requests waiting for a processing pass, their interval and
  // the passes ended since the first of them waited.
  int generatorsAwaitingPass GUARDED_BY(activeProcessingTasksLock);
  int awaitingInterval GUARDED_BY(activeProcessingTasksLock);
  int passesWhileAwaiting GUARDED_BY(activeProcessingTasksLock);

  // Hands over up to n waiting or held generator requests, within the limit.
  void resumeGenerators(int n, int interval) EXCLUDES(activeGeneratorTasksLock);
};

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_FLOWCONTROLLER_H_
