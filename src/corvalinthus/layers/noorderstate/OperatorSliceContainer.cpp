#include "corvalinthus/layers/noorderstate/OperatorSliceContainer.h"

#include <limits>
#include <utility>

#include "core/lang/Guard.h"
#include "core/util/Logging.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceContainerFactory.h"
#include "corvalinthus/layers/SliceOperations.h"

namespace corvalinthus {
namespace layers {
namespace noorderstate {

namespace {

const bool kRegistered = SliceContainerFactory::registerType<OperatorSliceContainer>(NOORDERSTATE);

}  // namespace

OperatorSliceContainer::OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                                               interface::OperatorConfigImpl* operatorConfigImpl)
    : noorder::OperatorSliceContainer(layer, sliceId, sliceUId, std::move(op), operatorConfigImpl),
      discardedEvents(0),
      eventQueueTimestamps(new StateTimestampSimple(std::numeric_limits<int64_t>::max())) {
  logger = core::util::getLogger("corvalinthus.layers.noorderstate.OperatorSliceContainer");
  setOperations(sliceOperations());
}

const SliceOperations& OperatorSliceContainer::sliceOperations() {
  static const SliceOperations table = [] {
    SliceOperations operations = noorder::OperatorSliceContainer::sliceOperations();
    operations.serializeQueueTimestamps = SliceOperations::member<&OperatorSliceContainer::serializeQueueTimestamps>;
    return operations;
  }();
  return table;
}

OperatorSliceContainer::~OperatorSliceContainer() {
  CORV_LOG_DEBUG(
      logger, "(sliceUId: " << sliceUId << ") - Discarded " << getDiscardedEvents() << " duplicated/obsolete events");
}

void OperatorSliceContainer::registerUpstreamOperator(int operatorId, int slicesCount, int bucketCount) {
  noorder::OperatorSliceContainer::registerUpstreamOperator(operatorId, slicesCount, bucketCount);
  core::lang::Guard guard(eventQueueLock);
  eventQueueTimestamps->registerUpstreamOperator(operatorId, slicesCount, bucketCount);
}

void OperatorSliceContainer::unregisterUpstreamOperator(int operatorId) {
  noorder::OperatorSliceContainer::unregisterUpstreamOperator(operatorId);
  core::lang::Guard guard(eventQueueLock);
  eventQueueTimestamps->unregisterUpstreamOperator(operatorId);
}

void OperatorSliceContainer::registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  noorder::OperatorSliceContainer::registerUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
  core::lang::Guard guard(eventQueueLock);
  eventQueueTimestamps->registerUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
}

void OperatorSliceContainer::unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  noorder::OperatorSliceContainer::unregisterUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
  core::lang::Guard guard(eventQueueLock);
  eventQueueTimestamps->unregisterUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
}

bool OperatorSliceContainer::admit(Event* event) {
  eventQueueTimestamps->setTimestampOnlyIfNotSetYet(event->getOperatorId(), event->getSliceId(), event->getSliceUId(),
                                                    event->getBucketId(), event->getTimestamp());
  return true;
}

void OperatorSliceContainer::processEvent(utils::BufferGC* bufferGC) {
  Event* event = bufferGC->castAs<Event>();
  eventQueueTimestamps->setTimestamp(event->getOperatorId(), event->getSliceId(), event->getSliceUId(),
                                     event->getBucketId(), event->getTimestamp());
  noorder::OperatorSliceContainer::processEvent(bufferGC);
}

bool OperatorSliceContainer::alreadyApplied(int k, Event* event) {
  if (!coveredByState(k, event)) return false;
  ++discardedEvents;
  return true;
}

StateTimestamp* OperatorSliceContainer::getQueueTimestampe() { return eventQueueTimestamps.get(); }

bool OperatorSliceContainer::serializeQueueTimestamps(std::string* blob) {
  core::lang::Guard guard(eventQueueLock);
  *blob = eventQueueTimestamps->serializeToBlob();
  return true;
}

int64_t OperatorSliceContainer::getDiscardedEvents() {
  core::lang::Guard guard(eventQueueLock);
  return discardedEvents;
}

}  // namespace noorderstate
}  // namespace layers
}  // namespace corvalinthus
