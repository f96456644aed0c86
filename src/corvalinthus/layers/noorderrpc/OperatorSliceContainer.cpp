/*
 * Registers the try-lock unordered container under NOORDERRPC and replaces the unordered pass's
 * per-head step with processEventRPC. That step finds the head event's state key and tries its
 * bucket lock where locking applies. Only when the lock is won does it pop the event, lower the
 * queue size and enter the bucket. It then runs the operator with eventQueueLock released.
 */
#include "corvalinthus/layers/noorderrpc/OperatorSliceContainer.h"

#include <utility>

#include "core/util/Logging.h"
#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceContainerFactory.h"

namespace corvalinthus {
namespace layers {
namespace noorderrpc {

namespace {

const bool kRegistered = SliceContainerFactory::registerType<OperatorSliceContainer>(NOORDERRPC);

}  // namespace

OperatorSliceContainer::OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                                               interface::OperatorConfigImpl* operatorConfigImpl)
    : noorder::OperatorSliceContainer(layer, sliceId, sliceUId, std::move(op), operatorConfigImpl) {
  logger = core::util::getLogger("corvalinthus.layers.noorderrpc.OperatorSliceContainer");
}

bool OperatorSliceContainer::processHead(utils::BufferGC* head) { return processEventRPC(head); }

bool OperatorSliceContainer::processEventRPC(utils::BufferGC* bufferGC) {
  Event* event = bufferGC->castAs<Event>();
  checkCheckpointPoint(event->getTimestamp());
  AccessType accessType;
  int k = stateAccessKey(event, &accessType);
  // Events without a state key (k is -1) and NOLOCK slices skip the bucket lock, so such heads are
  // always processed on the first try.
  bool locked = k != -1 && lockType != NOLOCK;
  // On failure the event is neither popped nor entered, so the next try starts from the same head.
  if (locked && !tryLockBucket(k, accessType)) return false;
  // The bucket is entered only after its lock is won.
  void* state = k != -1 ? enterBucket(k, event) : nullptr;
  // The head is this event: the pass releases the queue's reference.
  eventQueue.pop_front();
  // Done under the queue lock, before the unlocked section, so the queue size never counts an
  // event that is already being processed.
  eventQueueSize -= eventBytes(bufferGC);
  runUnlocked(eventQueueLock, [&] {
    CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - PROC IN  TS: " << event->getTimestamp()
                                         << " from U-OP " << origin(event));
    runOperator(bufferGC, state, k);
    if (locked) unlockBucket(k);
  });
  return true;
}

}  // namespace noorderrpc
}  // namespace layers
}  // namespace corvalinthus
