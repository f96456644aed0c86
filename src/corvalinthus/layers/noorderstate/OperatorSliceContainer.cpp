#include "corvalinthus/layers/noorderstate/OperatorSliceContainer.h"

#include <limits>
#include <utility>

#include "core/util/Logging.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceContainerFactory.h"

namespace corvalinthus {
namespace layers {
namespace noorderstate {

namespace {

const bool kRegistered = [] {
  SliceContainerFactory::registerCreator(NOORDERSTATE,
                                         [](Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                                            interface::OperatorConfigImpl* config) -> base::OperatorSliceContainer* {
                                           return new OperatorSliceContainer(layer, sliceId, sliceUId, std::move(op),
                                                                             config);
                                         });
  return true;
}();

}  // namespace

OperatorSliceContainer::OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                                               interface::OperatorConfigImpl* operatorConfigImpl)
    : noorder::OperatorSliceContainer(layer, sliceId, sliceUId, std::move(op), operatorConfigImpl),
      discardedEvents(0),
      eventQueueTimestamps(new StateTimestampSimple(std::numeric_limits<int64_t>::max())) {
  logger = core::util::getLogger("corvalinthus.layers.noorderstate.OperatorSliceContainer");
}

OperatorSliceContainer::~OperatorSliceContainer() {
  CORV_LOG_DEBUG(
      logger, "(sliceUId: " << sliceUId << ") - Discarded " << getDiscardedEvents() << " duplicated/obsolete events");
}

void OperatorSliceContainer::registerUpstreamOperator(int operatorId, int slicesCount, int bucketCount) {
  noorder::OperatorSliceContainer::registerUpstreamOperator(operatorId, slicesCount, bucketCount);
  withQueueTimestamps([&](StateTimestamp* queueTimestamps) {
    queueTimestamps->registerUpstreamOperator(operatorId, slicesCount, bucketCount);
  });
}

void OperatorSliceContainer::unregisterUpstreamOperator(int operatorId) {
  noorder::OperatorSliceContainer::unregisterUpstreamOperator(operatorId);
  withQueueTimestamps(
      [&](StateTimestamp* queueTimestamps) { queueTimestamps->unregisterUpstreamOperator(operatorId); });
}

void OperatorSliceContainer::registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  noorder::OperatorSliceContainer::registerUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
  withQueueTimestamps([&](StateTimestamp* queueTimestamps) {
    queueTimestamps->registerUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
  });
}

void OperatorSliceContainer::unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  noorder::OperatorSliceContainer::unregisterUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
  withQueueTimestamps([&](StateTimestamp* queueTimestamps) {
    queueTimestamps->unregisterUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
  });
}

void OperatorSliceContainer::onEventQueued(Event* event) {
  eventQueueTimestamps->setTimestampOnlyIfNotSetYet(event->getOperatorId(), event->getSliceId(), event->getSliceUId(),
                                                    event->getBucketId(), event->getTimestamp());
}

void OperatorSliceContainer::processEvent(utils::BufferGC* bufferGC) {
  Event* event = bufferGC->castAs<Event>();
  int operatorId = event->getOperatorId();
  int upstreamSliceId = event->getSliceId();
  int upstreamSliceUId = event->getSliceUId();
  int bucketId = event->getBucketId();
  int64_t timestamp = event->getTimestamp();
  eventQueueTimestamps->setTimestamp(operatorId, upstreamSliceId, upstreamSliceUId, bucketId, timestamp);
  checkCheckpointPoint(timestamp);
  AccessType accessType;
  int k = accessState(event, &accessType);
  if (k != -1) {
    lockBucket(k, accessType);
    StateTimestamp* stateTimestamp = bucketTimestamps[k];
    if (stateTimestamp->isLower(operatorId, upstreamSliceId, upstreamSliceUId, bucketId, timestamp)) {
      CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - DISC PRO TS: " << timestamp << " from U-OP ("
                                           << operatorId << "/" << upstreamSliceId << ") [processor] due to state TS: "
                                           << stateTimestamp->getTimestamp(operatorId, upstreamSliceId,
                                                                           upstreamSliceUId, bucketId));
      ++discardedEvents;
      unlockBucket(k);
      return;
    }
  }
  processLocked(bufferGC, k);
}

StateTimestamp* OperatorSliceContainer::getQueueTimestampe() { return eventQueueTimestamps.get(); }

bool OperatorSliceContainer::serializeQueueTimestamps(std::string* blob) {
  *blob = readQueued([this] { return eventQueueTimestamps->serializeToBlob(); });
  return true;
}

int64_t OperatorSliceContainer::getDiscardedEvents() {
  return readQueued([this] { return discardedEvents; });
}

}  // namespace noorderstate
}  // namespace layers
}  // namespace corvalinthus
