/*
 * Registers the noorderstate container and sets queueTimestampsThroughout, so the base keeps the
 * queue timestamps while processing. Before handing each event to the base, it moves that event's
 * channel entry to the event's timestamp. It counts every event that coveredByState reports as
 * already held by its bucket.
 */
#include "corvalinthus/layers/noorderstate/OperatorSliceContainer.h"

#include <utility>

#include "core/lang/Guard.h"
#include "core/util/Logging.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceContainerFactory.h"

namespace corvalinthus {
namespace layers {
namespace noorderstate {

namespace {

const bool kRegistered = SliceContainerFactory::registerType<OperatorSliceContainer>(NOORDERSTATE);

}  // namespace

OperatorSliceContainer::OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                                               interface::OperatorConfigImpl* operatorConfigImpl)
    : noorder::OperatorSliceContainer(layer, sliceId, sliceUId, std::move(op), operatorConfigImpl),
      discardedEvents(0) {
  logger = core::util::getLogger("corvalinthus.layers.noorderstate.OperatorSliceContainer");
  // Set after the base constructor, so the base reads the flag only once this object is built.
  queueTimestampsThroughout = true;
}

OperatorSliceContainer::~OperatorSliceContainer() {
  CORV_LOG_DEBUG(
      logger, "(sliceUId: " << sliceUId << ") - Discarded " << getDiscardedEvents() << " duplicated/obsolete events");
}

void OperatorSliceContainer::processEvent(utils::BufferGC* bufferGC) {
  Event* event = bufferGC->castAs<Event>();
  // Runs before the base call, so even an event that the base then discards as already applied
  // advances its channel's queue timestamp.
  eventQueueTimestamps->setTimestamp(event->getOperatorId(), event->getSliceId(), event->getSliceUId(),
                                     event->getBucketId(), event->getTimestamp());
  noorder::OperatorSliceContainer::processEvent(bufferGC);
}

bool OperatorSliceContainer::alreadyApplied(int k, Event* event) {
  // coveredByState makes the decision; this override only adds the count that the destructor logs
  // and getDiscardedEvents returns.
  if (!coveredByState(k, event)) return false;
  ++discardedEvents;
  return true;
}

// Returns the raw pointer of an object this container owns; it is valid only while the container
// lives.
StateTimestamp* OperatorSliceContainer::getQueueTimestampe() { return eventQueueTimestamps.get(); }

int64_t OperatorSliceContainer::getDiscardedEvents() {
  // The queue lock is needed because processing threads write discardedEvents under it.
  core::lang::Guard guard(eventQueueLock);
  return discardedEvents;
}

}  // namespace noorderstate
}  // namespace layers
}  // namespace corvalinthus
