/*
 * Implements the queued container's shared steps. The constructor reads the renumbering and epoch
 * parameters and sizes the per-bucket arrays. The checkpoint functions either move the epoch
 * boundary or settle a requested point, then hand the state to the layer. A taken event goes
 * through admitTaken into runOperator: processEvent holds eventQueueLock and drops it only around
 * the operator, while processRunEvent claims its event through an atomic counter once the bucket
 * is locked. sendEvent counts each output, optionally stamps it from a per-bucket counter, and
 * passes it to the layer; the getters read queue fields under eventQueueLock.
 */
#include "corvalinthus/layers/base/QueuedSliceContainer.h"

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
#include "corvalinthus/layers/SliceOperations.h"
#include "corvalinthus/layers/StateTimestamp.h"
#include "corvalinthus/layers/base/Collector.h"

namespace corvalinthus {
namespace layers {
namespace base {

std::string QueuedSliceContainer::operatorName(int operatorId) {
  Directory* directory = Directory::getInstance();
  // Without a directory instance, the log shows the bare numeric id.
  return directory != nullptr ? directory->formatOperatorId(operatorId) : std::to_string(operatorId);
}

std::string QueuedSliceContainer::origin(Event* event) {
  return "(" + operatorName(event->getOperatorId()) + "/" + std::to_string(event->getSliceId()) + ")";
}

QueuedSliceContainer::QueuedSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                                           interface::OperatorConfigImpl* operatorConfigImpl)
    : SliceCallbacks(layer, sliceId, sliceUId, std::move(op), operatorConfigImpl) {
  renumberOutputEvents = operatorConfigImpl->getParameterAsInt("renumberOutputEvents", 0) == 1;
  outputTimestampCount = bucketCount > 0 ? bucketCount : 1;
  // The trailing () zero-fills the counters, so the first renumbered output of each sequence gets
  // timestamp 0.
  outputTimestamp.reset(new int64_t[outputTimestampCount]());
  outputTimestampLock.reset(new core::lang::SpinLock[outputTimestampCount]);
  checkpointEpochLength = operatorConfigImpl->getParameterAsInt64("checkPointEpochLength", -1);
  // With no epochs (a negative length) the boundary sits at the int64 maximum, which no timestamp
  // exceeds, so checkCheckpointPoint never notifies; with length 100 the first boundary is 100.
  nextCheckpointBoundary = checkpointEpochLength < 0 ? std::numeric_limits<int64_t>::max() : checkpointEpochLength;
  eventsQueuedTotal = 0;
  pointCheckedHead = nullptr;
  checkpointRequested = false;
  checkpointRequestQueued = 0;
  restoredBuckets.reset(new std::atomic<bool>[bucketCount > 0 ? bucketCount : 1]);
  // All flags start false, so alreadyApplied drops nothing until a replica restore marks a bucket.
  for (int k = 0; k < (bucketCount > 0 ? bucketCount : 1); ++k) restoredBuckets[k] = false;
}

const SliceOperations& QueuedSliceContainer::sliceOperations() {
  static const SliceOperations table = [] {
    SliceOperations operations;
    operations.requestCheckpointPoint = SliceOperations::member<&QueuedSliceContainer::requestCheckpointPoint>;
    return operations;
  }();
  return table;
}

void QueuedSliceContainer::release(utils::BufferGC* handle) { utils::BufferGC::unref(handle); }

int QueuedSliceContainer::eventBytes(utils::BufferGC* bufferGC) {
  return bufferGC->getSize() + bufferGC->castAs<Event>()->getPayloadSize();
}

void QueuedSliceContainer::purgeQueued(std::deque<utils::BufferGC*>* events) {
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Purging " << events->size()
                                       << " in-flight events from event queue");
  for (utils::BufferGC* handle : *events) release(handle);
  events->clear();
}

void QueuedSliceContainer::checkCheckpointPoint(int64_t timestamp, bool releaseQueueLock) {
  // A timestamp equal to the boundary is not past it. With length 100 and boundary 100, timestamp
  // 100 returns here, while 101 moves the boundary to 200 and notifies. A jump to 350 also moves
  // it only to 200, so the next event above 200 notifies again.
  if (timestamp <= nextCheckpointBoundary) return;
  // The last boundary before the int64 limit moves to the limit itself.
  if (nextCheckpointBoundary > std::numeric_limits<int64_t>::max() - checkpointEpochLength) {
    nextCheckpointBoundary = std::numeric_limits<int64_t>::max();
  } else {
    nextCheckpointBoundary += checkpointEpochLength;
  }
  notifyCheckpointPoint(releaseQueueLock);
}

void QueuedSliceContainer::notifyCheckpointPoint(bool releaseQueueLock) {
  if (!releaseQueueLock) {
    layer->checkpointNotifierSlice(sliceUId, true);
    return;
  }
  runUnlocked(eventQueueLock, [this] { layer->checkpointNotifierSlice(sliceUId, true); });
}

void QueuedSliceContainer::requestCheckpointPoint() {
  // Slices with epochs reach points on their boundaries anyway, so a request changes nothing for
  // them.
  if (checkpointEpochLength >= 0) return;
  {
    core::lang::Guard guard(eventQueueLock);
    // A second request before the first is settled keeps the first request's count, so one point
    // answers both.
    if (!checkpointRequested) {
      checkpointRequested = true;
      checkpointRequestQueued = eventsQueuedTotal;
    }
  }
  // The trigger comes after the guard has let the lock go, and it starts a pass even when no new
  // event arrives.
  triggerProcessing();
}

void QueuedSliceContainer::checkRequestedCheckpointPoint(int64_t stillQueued) {
  if (!checkpointRequested) return;
  // For example, with 10 events queued at the request and 15 queued now, 4 still waiting gives
  // taken 11, which is at least 10, so the point is reached. With 6 still waiting, taken is 9 and
  // the request keeps waiting.
  const int64_t taken = eventsQueuedTotal - stillQueued;
  if (taken < checkpointRequestQueued) return;
  checkpointRequested = false;
  // Whether the queue lock is let go around the notification is the layer type's choice.
  notifyCheckpointPoint(checkpointReleasesQueueLock());
}

void QueuedSliceContainer::deserializeStateBucket(faulttolerance::RecoveryHandler* recoveryHandler,
                                                    std::list<Buffer*>* buffers, int bucketIndex) {
  // Recovery from checkpoint files settles what its replay delivers again
  // in the event-logging layer; only a replica's state marks the bucket.
  const bool fromReplica = dynamic_cast<faulttolerance::RecoveryHandlerSliceReplica*>(recoveryHandler) != nullptr;
  // An out-of-range index marks nothing, but the state still goes to the base deserialization.
  if (fromReplica && bucketIndex >= 0 && bucketIndex < bucketCount) restoredBuckets[bucketIndex] = true;
  OperatorSliceContainer::deserializeStateBucket(recoveryHandler, buffers, bucketIndex);
}

void QueuedSliceContainer::runOperator(utils::BufferGC* bufferGC, void* state, int k) {
  runOperatorWith<Collector>(bufferGC, state, k);
}

bool QueuedSliceContainer::alreadyApplied(int k, Event* event) {
  // The atomic flag is read first, so buckets never restored from a replica skip the
  // state-timestamp lookup.
  return restoredBuckets[k].load() && coveredByState(k, event);
}

bool QueuedSliceContainer::coveredByState(int k, Event* event) {
  int operatorId = event->getOperatorId();
  int upstreamSliceId = event->getSliceId();
  int upstreamSliceUId = event->getSliceUId();
  int bucketId = event->getBucketId();
  int64_t timestamp = event->getTimestamp();
  StateTimestamp* stateTimestamp = bucketTimestamps[k];
  // An event is dropped only when the state timestamp reports it lower for its full channel:
  // operator, slice, slice uid and bucket.
  if (!stateTimestamp->isLower(operatorId, upstreamSliceId, upstreamSliceUId, bucketId, timestamp)) return false;
  CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - DISC PRO TS: " << timestamp << " from U-OP "
                                       << origin(event) << " [processor] due to state TS: "
                                       << stateTimestamp->getTimestamp(operatorId, upstreamSliceId, upstreamSliceUId,
                                                                       bucketId));
  return true;
}

void QueuedSliceContainer::processAdmitted(utils::BufferGC* bufferGC, void* state, int k) {
  outsideQueueLock(k, [&] { runOperator(bufferGC, state, k); });
}

int QueuedSliceContainer::outputSequence(Event* event) { return event->getBucketId(); }

void QueuedSliceContainer::checkCheckpointPointFor(utils::BufferGC* bufferGC, bool releaseQueueLock) {
  if (pointCheckedHead == bufferGC) {
    // Clearing the marker makes the skip apply once, to this event only.
    pointCheckedHead = nullptr;
    return;
  }
  checkCheckpointPoint(bufferGC->castAs<Event>()->getTimestamp(), releaseQueueLock);
}

void QueuedSliceContainer::processEvent(utils::BufferGC* bufferGC) {
  checkCheckpointPointFor(bufferGC);
  admitTaken(
      bufferGC, [&](void* state, int k) REQUIRES(eventQueueLock) { processAdmitted(bufferGC, state, k); },
      [] { return true; });
}

bool QueuedSliceContainer::processRunEvent(utils::BufferGC* bufferGC, std::atomic<int>* next, int at) {
  return admitTaken(
      bufferGC,
      [&](void* state, int k) {
        // Also when the operator throws: the bucket is never left locked.
        auto unlock = core::lang::makeScopeGuard([this, k] {
          if (k != -1) unlockBucket(k);
        });
        runOperator(bufferGC, state, k);
      },
      [&] { return next->compare_exchange_strong(at, at + 1, std::memory_order_acq_rel); });
}

void QueuedSliceContainer::sendEvent(utils::BufferGC* bufferGC) {
  Event* event = bufferGC->castAs<Event>();
  // Every output is counted, whether or not it is renumbered.
  countEventOut(eventBytes(bufferGC));
  if (renumberOutputEvents) {
    // The collectors only make buckets 0 .. bucketCount - 1 (0 without
    // state); anything else counts under bucket 0 rather than index out.
    int b = outputSequence(event);
    if (b < 0 || b >= outputTimestampCount) b = 0;
    core::lang::Guard guard(outputTimestampLock[b]);
    // The post-increment under the sequence's lock gives the outputs of one sequence distinct,
    // rising timestamps: 0, 1, 2 and so on.
    event->setTimestamp(outputTimestamp[b]++);
  }
  CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - SEND OUT TS: " << event->getTimestamp() << " from U-OP "
                                       << origin(event));
  layer->disseminateEvent(bufferGC);
}

int64_t QueuedSliceContainer::getQueueSize() {
  core::lang::Guard guard(eventQueueLock);
  return eventQueueSize;
}

int64_t QueuedSliceContainer::getQueueTimestamp() {
  core::lang::Guard guard(eventQueueLock);
  return eventQueueTimestamp;
}

int64_t QueuedSliceContainer::getNextCheckpointBoundary() {
  core::lang::Guard guard(eventQueueLock);
  return nextCheckpointBoundary;
}

}  // namespace base
}  // namespace layers
}  // namespace corvalinthus
