#include "corvalinthus/layers/noorder/OperatorSliceContainer.h"

#include <limits>
#include <string>

#include "core/lang/Guard.h"
#include "core/util/Logging.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceContainerFactory.h"
#include "corvalinthus/layers/SliceOperations.h"
#include "corvalinthus/layers/base/ProcessingPass.h"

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
    operations.serializeQueueTimestamps = SliceOperations::member<&OperatorSliceContainer::serializeQueueTimestamps>;
    return operations;
  }();
  return table;
}

OperatorSliceContainer::~OperatorSliceContainer() {
  core::lang::Guard guard(eventQueueLock);
  purgeQueued(&eventQueue);
}

void OperatorSliceContainer::process(utils::BufferGC* bufferGC) {
  if (!startedConsumption.load()) return;
  bufferGC->incReferenceCounter();
  Event* event = bufferGC->castAs<Event>();
  int bytes = eventBytes(bufferGC);
  countEventIn(bytes);
  bool over = false;
  {
    core::lang::Guard guard(eventQueueLock);
    if (!admit(event)) {
      guard.release();
      release(bufferGC);
      return;
    }
    CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - QUEU IN  TS: " << event->getTimestamp()
                                         << " from U-OP " << origin(event));
    eventQueue.push_back(bufferGC);
    if (queueTimestampsThroughout || !startedProcessing.load(std::memory_order_relaxed)) {
      eventQueueTimestamps->setTimestampOnlyIfNotSetYet(event->getOperatorId(), event->getSliceId(),
                                                        event->getSliceUId(), event->getBucketId(),
                                                        event->getTimestamp());
    }
    ++eventsQueuedTotal;
    eventQueueSize += bytes;
    eventQueueTimestamp = event->getTimestamp();
    over = queueWentOverBound();
    noteDelivery();
  }
  if (over) reportQueueBound();
}

bool OperatorSliceContainer::process() {
  if (!startedProcessing.load()) return base::ProcessingPass::decline(this);
  base::ProcessingPass pass(this, eventQueueLock);
  checkRequestedCheckpointPoint(static_cast<int64_t>(eventQueue.size()));
  // A checkpoint point may stop processing (a synchronisation that hands
  // the state over): what is left stays queued.
  while (startedProcessing.load() && !eventQueue.empty() && pass.getTaken() < processingBatchSize) {
    utils::BufferGC* handle = eventQueue.front();
    if (processHead(handle)) {
      release(handle);
      pass.took();
    }
  }
  const bool waiting = processWaiting();
  return pass.finish(waiting || !eventQueue.empty());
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
  return static_cast<int>(eventQueue.size());
}

}  // namespace noorder
}  // namespace layers
}  // namespace corvalinthus
