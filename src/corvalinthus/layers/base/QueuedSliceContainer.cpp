#include "corvalinthus/layers/noorder/OperatorSliceContainer.h"

#include <limits>
#include <string>

#include "core/lang/Guard.h"
#include "core/util/Logging.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/Operator.h"
#include "corvalinthus/faulttolerance/RecoveryHandlerSliceReplica.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/FlowController.h"
#include "corvalinthus/layers/Layer.h"
#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceContainerFactory.h"
#include "corvalinthus/layers/SliceOperations.h"
#include "corvalinthus/layers/StateTimestamp.h"
#include "corvalinthus/layers/base/ProcessingPass.h"
#include "corvalinthus/layers/noorder/Collector.h"

namespace corvalinthus {
namespace layers {
namespace noorder {

namespace {

// Every program that holds the engine can deploy NOORDER slices: the
// creator is registered while the program starts.
const bool kRegistered = SliceContainerFactory::registerType<OperatorSliceContainer>(NOORDER);

}  // namespace

std::string OperatorSliceContainer::operatorName(int operatorId) {
  Directory* directory = Directory::getInstance();
  return directory != nullptr ? directory->formatOperatorId(operatorId) : std::to_string(operatorId);
}

std::string OperatorSliceContainer::origin(Event* event) {
  return "(" + operatorName(event->getOperatorId()) + "/" + std::to_string(event->getSliceId()) + ")";
}

OperatorSliceContainer::OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                                               interface::OperatorConfigImpl* operatorConfigImpl)
    : SliceCallbacks(layer, sliceId, sliceUId, std::move(op), operatorConfigImpl) {
  logger = core::util::getLogger("corvalinthus.layers.noorder.OperatorSliceContainer");
  renumberOutputEvents = operatorConfigImpl->getParameterAsInt("renumberOutputEvents", 0) == 1;
  outputTimestampCount = bucketCount > 0 ? bucketCount : 1;
  outputTimestamp.reset(new int64_t[outputTimestampCount]());
  outputTimestampLock.reset(new core::lang::SpinLock[outputTimestampCount]);
  checkpointEpochLength = operatorConfigImpl->getParameterAsInt64("checkPointEpochLength", -1);
  nextCheckpointBoundary = checkpointEpochLength < 0 ? std::numeric_limits<int64_t>::max() : checkpointEpochLength;
  eventsQueuedTotal = 0;
  pointCheckedHead = nullptr;
  checkpointRequested = false;
  checkpointRequestQueued = 0;
  restoredBuckets.reset(new std::atomic<bool>[bucketCount > 0 ? bucketCount : 1]);
  for (int k = 0; k < (bucketCount > 0 ? bucketCount : 1); ++k) restoredBuckets[k] = false;
  setOperations(sliceOperations());
}

const SliceOperations& OperatorSliceContainer::sliceOperations() {
  static const SliceOperations table = [] {
    SliceOperations operations;
    operations.discardQueue = [](SliceOperations::Slice* slice) {
      return static_cast<OperatorSliceContainer*>(slice)->discardQueue();
    };
    operations.requestCheckpointPoint = [](SliceOperations::Slice* slice) {
      static_cast<OperatorSliceContainer*>(slice)->requestCheckpointPoint();
    };
    return operations;
  }();
  return table;
}

OperatorSliceContainer::~OperatorSliceContainer() {
  core::lang::Guard guard(eventQueueLock);
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Purging " << eventQueue.size()
                                       << " in-flight events from event queue");
  for (utils::BufferGC* handle : eventQueue) release(handle);
  eventQueue.clear();
}

void OperatorSliceContainer::release(utils::BufferGC* handle) { utils::BufferGC::unref(handle); }

int OperatorSliceContainer::eventBytes(utils::BufferGC* bufferGC) {
  return bufferGC->getSize() + bufferGC->castAs<Event>()->getPayloadSize();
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
  checkRequestedCheckpointPoint();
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

void OperatorSliceContainer::checkCheckpointPoint(int64_t timestamp, bool releaseQueueLock) {
  if (timestamp <= nextCheckpointBoundary) return;
  // The last boundary before the int64 limit moves to the limit itself.
  if (nextCheckpointBoundary > std::numeric_limits<int64_t>::max() - checkpointEpochLength) {
    nextCheckpointBoundary = std::numeric_limits<int64_t>::max();
  } else {
    nextCheckpointBoundary += checkpointEpochLength;
  }
  notifyCheckpointPoint(releaseQueueLock);
}

void OperatorSliceContainer::notifyCheckpointPoint(bool releaseQueueLock) {
  if (!releaseQueueLock) {
    layer->checkpointNotifierSlice(sliceUId, true);
    return;
  }
  runUnlocked(eventQueueLock, [this] { layer->checkpointNotifierSlice(sliceUId, true); });
}

void OperatorSliceContainer::requestCheckpointPoint() {
  if (checkpointEpochLength >= 0) return;
  {
    core::lang::Guard guard(eventQueueLock);
    if (!checkpointRequested) {
      checkpointRequested = true;
      checkpointRequestQueued = eventsQueuedTotal;
    }
  }
  triggerProcessing();
}

void OperatorSliceContainer::checkRequestedCheckpointPoint() {
  if (!checkpointRequested) return;
  const int64_t taken = eventsQueuedTotal - static_cast<int64_t>(eventQueue.size());
  if (taken < checkpointRequestQueued) return;
  checkpointRequested = false;
  notifyCheckpointPoint(checkpointReleasesQueueLock());
}

void OperatorSliceContainer::deserializeStateBucket(faulttolerance::RecoveryHandler* recoveryHandler,
                                                    std::list<Buffer*>* buffers, int bucketIndex) {
  // Recovery from checkpoint files settles what its replay delivers again
  // in the event-logging layer; only a replica's state marks the bucket.
  const bool fromReplica = dynamic_cast<faulttolerance::RecoveryHandlerSliceReplica*>(recoveryHandler) != nullptr;
  if (fromReplica && bucketIndex >= 0 && bucketIndex < bucketCount) restoredBuckets[bucketIndex] = true;
  base::OperatorSliceContainer::deserializeStateBucket(recoveryHandler, buffers, bucketIndex);
}

void OperatorSliceContainer::runOperator(utils::BufferGC* bufferGC, void* state, int k) {
  runOperatorWith<Collector>(bufferGC, state, k);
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

bool OperatorSliceContainer::alreadyApplied(int k, Event* event) {
  return restoredBuckets[k].load() && coveredByState(k, event);
}

bool OperatorSliceContainer::coveredByState(int k, Event* event) {
  int operatorId = event->getOperatorId();
  int upstreamSliceId = event->getSliceId();
  int upstreamSliceUId = event->getSliceUId();
  int bucketId = event->getBucketId();
  int64_t timestamp = event->getTimestamp();
  StateTimestamp* stateTimestamp = bucketTimestamps[k];
  if (!stateTimestamp->isLower(operatorId, upstreamSliceId, upstreamSliceUId, bucketId, timestamp)) return false;
  CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - DISC PRO TS: " << timestamp << " from U-OP "
                                       << origin(event) << " [processor] due to state TS: "
                                       << stateTimestamp->getTimestamp(operatorId, upstreamSliceId, upstreamSliceUId,
                                                                       bucketId));
  return true;
}

void OperatorSliceContainer::processAdmitted(utils::BufferGC* bufferGC, void* state, int k) {
  outsideQueueLock(k, [&] { runOperator(bufferGC, state, k); });
}

int OperatorSliceContainer::outputSequence(Event* event) { return event->getBucketId(); }

bool OperatorSliceContainer::processWaiting() { return false; }

void OperatorSliceContainer::checkCheckpointPointFor(utils::BufferGC* bufferGC, bool releaseQueueLock) {
  if (pointCheckedHead == bufferGC) {
    pointCheckedHead = nullptr;
    return;
  }
  checkCheckpointPoint(bufferGC->castAs<Event>()->getTimestamp(), releaseQueueLock);
}

void OperatorSliceContainer::processEvent(utils::BufferGC* bufferGC) {
  Event* event = bufferGC->castAs<Event>();
  checkCheckpointPointFor(bufferGC);
  AccessType accessType;
  int k = stateAccessKey(event, &accessType);
  void* state = nullptr;
  if (k != -1) {
    lockBucket(k, accessType);
    if (alreadyApplied(k, event)) {
      unlockBucket(k);
      return;
    }
    state = enterBucket(k, event);
  }
  CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - PROC IN  TS: " << event->getTimestamp() << " from U-OP "
                                       << origin(event));
  processAdmitted(bufferGC, state, k);
}

void OperatorSliceContainer::sendEvent(utils::BufferGC* bufferGC) {
  Event* event = bufferGC->castAs<Event>();
  countEventOut(eventBytes(bufferGC));
  if (renumberOutputEvents) {
    // The collectors only make buckets 0 .. bucketCount - 1 (0 without
    // state); anything else counts under bucket 0 rather than index out.
    int b = outputSequence(event);
    if (b < 0 || b >= outputTimestampCount) b = 0;
    core::lang::Guard guard(outputTimestampLock[b]);
    event->setTimestamp(outputTimestamp[b]++);
  }
  CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - SEND OUT TS: " << event->getTimestamp() << " from U-OP "
                                       << origin(event));
  layer->disseminateEvent(bufferGC);
}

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

int OperatorSliceContainer::getQueueItemCount() {
  core::lang::Guard guard(eventQueueLock);
  return static_cast<int>(eventQueue.size());
}

int64_t OperatorSliceContainer::getQueueSize() {
  core::lang::Guard guard(eventQueueLock);
  return eventQueueSize;
}

int64_t OperatorSliceContainer::getQueueTimestamp() {
  core::lang::Guard guard(eventQueueLock);
  return eventQueueTimestamp;
}

int64_t OperatorSliceContainer::getNextCheckpointBoundary() {
  core::lang::Guard guard(eventQueueLock);
  return nextCheckpointBoundary;
}

}  // namespace noorder
}  // namespace layers
}  // namespace corvalinthus
