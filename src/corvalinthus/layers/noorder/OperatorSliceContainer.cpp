#include "corvalinthus/layers/noorder/OperatorSliceContainer.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/lang/Guard.h"
#include "core/lang/ScopeGuard.h"
#include "core/util/Logging.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceContainerFactory.h"
#include "corvalinthus/layers/SliceOperations.h"
#include "corvalinthus/layers/base/ProcessingPass.h"
#include "corvalinthus/utils/BufferBatchLocal.h"

namespace corvalinthus {
namespace layers {
namespace noorder {

namespace {

// Every program that holds the engine can deploy NOORDER slices: the
// creator is registered while the program starts.
const bool kRegistered = SliceContainerFactory::registerType<OperatorSliceContainer>(NOORDER);

}  // namespace

OperatorSliceContainer::OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                                               interface::OperatorConfigImpl* operatorConfigImpl)
    : QueuedSliceContainer(layer, sliceId, sliceUId, std::move(op), operatorConfigImpl),
      eventQueueTimestamps(new StateTimestampSimple(std::numeric_limits<int64_t>::max())) {
  logger = core::util::getLogger("corvalinthus.layers.noorder.OperatorSliceContainer");
  setOperations(sliceOperations());
}

const SliceOperations& OperatorSliceContainer::sliceOperations() {
  static const SliceOperations table = [] {
    SliceOperations operations = QueuedSliceContainer::sliceOperations();
    operations.discardQueue = SliceOperations::member<&OperatorSliceContainer::discardQueue>;
    operations.queueRun = SliceOperations::member<&OperatorSliceContainer::queueRun>;
    operations.serializeQueueTimestamps = SliceOperations::member<&OperatorSliceContainer::serializeQueueTimestamps>;
    return operations;
  }();
  return table;
}

OperatorSliceContainer::~OperatorSliceContainer() {
  core::lang::Guard guard(eventQueueLock);
  purgeQueued(&eventQueue);
}

void OperatorSliceContainer::process(utils::BufferGC* bufferGC) { queueRun(&bufferGC, 1); }

void OperatorSliceContainer::queueRun(utils::BufferGC* const* handles, int count) {
  if (!startedConsumption.load() || count <= 0) return;
  int bytes = 0;
  bool over = false;
  {
    core::lang::Guard guard(eventQueueLock);
    for (int i = 0; i < count; ++i) {
      utils::BufferGC* bufferGC = handles[i];
      Event* event = bufferGC->castAs<Event>();
      const int eventSize = eventBytes(bufferGC);
      // Refused events count in as accepted ones: they reached the slice.
      bytes += eventSize;
      if (!admit(event)) continue;
      bufferGC->incReferenceCounter();
      CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - QUEU IN  TS: " << event->getTimestamp()
                                           << " from U-OP " << origin(event));
      eventQueue.push_back(bufferGC);
      if (queueTimestampsThroughout || !startedProcessing.load(std::memory_order_relaxed)) {
        eventQueueTimestamps->setTimestampOnlyIfNotSetYet(event->getOperatorId(), event->getSliceId(),
                                                          event->getSliceUId(), event->getBucketId(),
                                                          event->getTimestamp());
      }
      ++eventsQueuedTotal;
      eventQueueSize += eventSize;
      eventQueueTimestamp = event->getTimestamp();
    }
    over = queueWentOverBound();
    noteDelivery();
  }
  countEventsIn(bytes, count);
  if (over) reportQueueBound();
}

bool OperatorSliceContainer::process() {
  if (!startedProcessing.load()) return base::ProcessingPass::decline(this);
  base::ProcessingPass pass(this, eventQueueLock);
  // The run's pass looks at the queue again before it ends.
  if (runOut) return pass.finish(false);
  ++activePasses;
  // A pass left by an exception leaves with the lock held (the pass's frame
  // lets it go after this): it no longer counts either.
  auto leave = core::lang::makeScopeGuard([this]() NO_THREAD_SAFETY_ANALYSIS { --activePasses; });
  checkRequestedCheckpointPoint(queuedItems());
  bool ranRun = false;
  // A checkpoint point may stop processing (a synchronisation that hands
  // the state over): what is left stays queued. Whether runs may be taken
  // is looked at before each step: another pass may have begun while this
  // one let the queue lock go, or taken a run meanwhile (which then looks
  // at the queue again before it ends).
  while (startedProcessing.load() && !eventQueue.empty() && pass.getTaken() < processingBatchSize && !runOut) {
    if (activePasses == 1 && takesRuns() && flowController->getProcessorTasks() == 1) {
      const int64_t processed = takeRun(processingBatchSize - pass.getTaken());
      if (processed > 0 || runEnd > 0) {
        pass.took(processed);
        ranRun = true;
        runEnd = 0;
        continue;
      }
    }
    utils::BufferGC* handle = eventQueue.front();
    if (processHead(handle)) {
      release(handle);
      pass.took();
    }
  }
  leave.dismiss();
  --activePasses;
  const bool waiting = processWaiting();
  // A synchronisation may have asked for its point while the run was out,
  // and a pass that started then left it to this one.
  return pass.finish(waiting || !eventQueue.empty() || (ranRun && checkpointRequested));
}

int64_t OperatorSliceContainer::queuedItems() {
  const int64_t rest = runOut ? runEnd - std::min(runNext.load(std::memory_order_acquire), runEnd) : 0;
  return static_cast<int64_t>(eventQueue.size()) + rest;
}

int64_t OperatorSliceContainer::takeRun(int64_t most) {
  int64_t bytes = 0;
  runEvents.clear();
  while (!eventQueue.empty() && static_cast<int64_t>(runEvents.size()) < most) {
    utils::BufferGC* head = eventQueue.front();
    if (head->castAs<Event>()->getTimestamp() > nextCheckpointBoundary) break;
    runEvents.push_back(head);
    bytes += eventBytes(head);
    eventQueue.pop_front();
  }
  runEnd = static_cast<int>(runEvents.size());
  if (runEnd == 0) return 0;
  eventQueueSize -= bytes;
  runNext.store(0, std::memory_order_relaxed);
  runOut = true;
  // Also when the operator throws: what the run has not begun goes back to
  // the head of the queue, in its order, and the slice takes runs again.
  auto end = core::lang::makeScopeGuard([this]() NO_THREAD_SAFETY_ANALYSIS {
    for (int i = runEnd - 1, from = claimRest(); i >= from; --i) {
      eventQueueSize += eventBytes(runEvents[i]);
      eventQueue.push_front(runEvents[i]);
    }
    runOut = false;
    runEvents.clear();
  });
  int64_t processed = 0;
  runUnlocked(eventQueueLock, [&] { processed = drainRun(); });
  return processed;
}

int64_t OperatorSliceContainer::drainRun() {
  int64_t processed = 0;
  // Only this pass processes for the slice while the run is out: its
  // outputs are counted once, when the run ends, and those for slices of
  // this node reach them in runs (delivered before the pass looks at its
  // queue again).
  OutputTally outputs(this);
  utils::BufferBatchLocal::RunGather gathered;
  // A slice stopped meanwhile leaves the rest queued, as a pass of single
  // events does.
  while (startedProcessing.load(std::memory_order_relaxed)) {
    const int i = runNext.load(std::memory_order_acquire);
    if (i >= runEnd) return processed;
    utils::BufferGC* handle = runEvents[i];
    // Only this pass moves runNext up by one; a discard moves it to the end.
    if (!processRunEvent(handle, &runNext, i)) return processed;
    release(handle);
    ++processed;
  }
  return processed;
}

int OperatorSliceContainer::claimRest() {
  return std::min(runNext.exchange(runEnd, std::memory_order_acq_rel), runEnd);
}

bool OperatorSliceContainer::processHead(utils::BufferGC* head) {
  // The point comes before the event leaves the queue: one that hands the
  // state over and stops processing leaves the event for the slice that
  // takes over.
  checkCheckpointPoint(head->castAs<Event>()->getTimestamp(), checkpointReleasesQueueLock());
  if (!startedProcessing.load() || eventQueue.empty() || eventQueue.front() != head) return false;
  eventQueue.pop_front();
  eventQueueSize -= eventBytes(head);
  pointCheckedHead = head;
  processEvent(head);
  return true;
}

bool OperatorSliceContainer::admit(Event*) { return true; }

bool OperatorSliceContainer::processWaiting() { return false; }

int OperatorSliceContainer::discardQueue() {
  std::deque<utils::BufferGC*> dropped;
  bool backInBound;
  {
    core::lang::Guard guard(eventQueueLock);
    dropped.swap(eventQueue);
    // A run's events not yet begun were queued as much as these.
    if (runOut) dropped.insert(dropped.end(), runEvents.begin() + claimRest(), runEvents.begin() + runEnd);
    eventQueueSize = 0;
    pointCheckedHead = nullptr;  // it may be among the dropped
    backInBound = queueCameBackInBound();
  }
  if (backInBound) reportQueueBound();
  // The last references may go with these, which is no work for the lock.
  for (utils::BufferGC* handle : dropped) release(handle);
  return static_cast<int>(dropped.size());
}

void OperatorSliceContainer::registerUpstreamOperator(int operatorId, int slicesCount, int bucketCount) {
  QueuedSliceContainer::registerUpstreamOperator(operatorId, slicesCount, bucketCount);
  core::lang::Guard guard(eventQueueLock);
  eventQueueTimestamps->registerUpstreamOperator(operatorId, slicesCount, bucketCount);
}

void OperatorSliceContainer::unregisterUpstreamOperator(int operatorId) {
  QueuedSliceContainer::unregisterUpstreamOperator(operatorId);
  core::lang::Guard guard(eventQueueLock);
  eventQueueTimestamps->unregisterUpstreamOperator(operatorId);
}

void OperatorSliceContainer::registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  QueuedSliceContainer::registerUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
  core::lang::Guard guard(eventQueueLock);
  eventQueueTimestamps->registerUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
}

void OperatorSliceContainer::unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  QueuedSliceContainer::unregisterUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
  core::lang::Guard guard(eventQueueLock);
  eventQueueTimestamps->unregisterUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
}

bool OperatorSliceContainer::serializeQueueTimestamps(std::string* blob) {
  core::lang::Guard guard(eventQueueLock);
  if (!queueTimestampsThroughout && startedProcessing.load()) return false;
  *blob = eventQueueTimestamps->serializeToBlob();
  return true;
}

int OperatorSliceContainer::getQueueItemCount() {
  core::lang::Guard guard(eventQueueLock);
  return static_cast<int>(queuedItems());
}

}  // namespace noorder
}  // namespace layers
}  // namespace corvalinthus
