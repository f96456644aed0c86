/*
 * Filters duplicates for the unordered layer type. Per upstream operator and slice id it keeps the
 * registered replica uids in ascending order, and admit lets an event through only when it comes
 * from the first, lowest of them. Each registration override runs the base type's registration
 * first, then changes these lists under eventQueueLock. The filter runs under that same lock, so
 * it never sees a change half done. Every output gets sequence 0, and operator runs use the
 * duplicate-free Collector.
 */
#include "corvalinthus/layers/noordernoduplicates/OperatorSliceContainer.h"

#include <algorithm>
#include <utility>

#include "core/lang/Guard.h"
#include "core/util/Logging.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/layers/Layer.h"
#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceContainerFactory.h"
#include "corvalinthus/layers/noordernoduplicates/Collector.h"

namespace corvalinthus {
namespace layers {
namespace noordernoduplicates {

namespace {

// Evaluated during static initialization, so the factory can build this type for
// NOORDERNODUPLICATES.
const bool kRegistered = SliceContainerFactory::registerType<OperatorSliceContainer>(NOORDERNODUPLICATES);

}  // namespace

OperatorSliceContainer::OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                                               interface::OperatorConfigImpl* operatorConfigImpl)
    : noorder::OperatorSliceContainer(layer, sliceId, sliceUId, std::move(op), operatorConfigImpl),
      discardedEvents(0) {
  logger = core::util::getLogger("corvalinthus.layers.noordernoduplicates.OperatorSliceContainer");
}

OperatorSliceContainer::~OperatorSliceContainer() {
  // The total of events refused by admit, both for no channel and as duplicates.
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Discarded " << discardedEvents
                                       << " duplicated/obsolete events");
}

std::string OperatorSliceContainer::own() {
  return Directory::operatorText(layer->getOperatorId()) + "/" + std::to_string(sliceId) + "/" +
         std::to_string(sliceUId);
}

void OperatorSliceContainer::registerUpstreamOperator(int operatorId, int slicesCount, int bucketCount) {
  noorder::OperatorSliceContainer::registerUpstreamOperator(operatorId, slicesCount, bucketCount);
  core::lang::Guard guard(eventQueueLock);
  // Only the first registration of an operator creates its slice map; a repeated one keeps the
  // replica lists already there.
  if (operatorIdSliceIdSliceUIdListMap.count(operatorId) == 0) {
    CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Register upstream operator "
                                         << Directory::operatorText(operatorId) << " at slice (" << own() << ")");
    std::map<int, std::vector<int>>& slices = operatorIdSliceIdSliceUIdListMap[operatorId];
    // operator[] inserts an empty list for each slice id from 0 to slicesCount-1. Until a replica
    // registers, admit finds that list and refuses the slice's events as duplicates rather than as
    // having no channel.
    for (int slice = 0; slice < slicesCount; ++slice) slices[slice];
  }
}

void OperatorSliceContainer::unregisterUpstreamOperator(int operatorId) {
  noorder::OperatorSliceContainer::unregisterUpstreamOperator(operatorId);
  core::lang::Guard guard(eventQueueLock);
  // erase returns the number of entries removed, so the line is logged only for a registered
  // operator. Its events then find no channel.
  if (operatorIdSliceIdSliceUIdListMap.erase(operatorId) > 0) {
    CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Unregister upstream operator "
                                         << Directory::operatorText(operatorId) << " at slice (" << own() << ")");
  }
}

void OperatorSliceContainer::registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  noorder::OperatorSliceContainer::registerUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
  core::lang::Guard guard(eventQueueLock);
  // Null for an unknown operator or a slice id outside its registered range; such a slice is then
  // not recorded.
  std::vector<int>* uids = replicas(operatorId, sliceId);
  if (uids != nullptr) {
    uids->push_back(sliceUId);
    // Keeps the lowest uid at the front, where admit looks. For example, registering uid 7 and
    // then uid 3 gives [3, 7], and events of 3 pass.
    std::sort(uids->begin(), uids->end());
    CORV_LOG_DEBUG(logger, "(sliceUId: " << this->sliceUId << ") - Register upstream slice "
                                         << Directory::sliceTupleText(nodeId, operatorId, sliceId, sliceUId)
                                         << " at slice ("
                                         << own() << ")");
  }
}

void OperatorSliceContainer::unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) {
  noorder::OperatorSliceContainer::unregisterUpstreamSlice(nodeId, operatorId, sliceId, sliceUId);
  core::lang::Guard guard(eventQueueLock);
  std::vector<int>* uids = replicas(operatorId, sliceId);
  if (uids != nullptr) {
    // Drops every copy of the uid. If it was the front, the next lowest uid is listened to from
    // then on; an uid not in the list changes nothing.
    uids->erase(std::remove(uids->begin(), uids->end(), sliceUId), uids->end());
    CORV_LOG_DEBUG(logger, "(sliceUId: " << this->sliceUId << ") - Unregister upstream slice "
                                         << Directory::sliceTupleText(nodeId, operatorId, sliceId, sliceUId)
                                         << " at slice ("
                                         << own() << ")");
  }
}

std::vector<int>* OperatorSliceContainer::replicas(int operatorId, int sliceId) {
  // Uses find rather than operator[], so looking up a channel never inserts one.
  auto op = operatorIdSliceIdSliceUIdListMap.find(operatorId);
  if (op == operatorIdSliceIdSliceUIdListMap.end()) return nullptr;
  auto list = op->second.find(sliceId);
  return list != op->second.end() ? &list->second : nullptr;
}

bool OperatorSliceContainer::admit(Event* event) {
  const std::vector<int>* uids = replicas(event->getOperatorId(), event->getSliceId());
  if (uids == nullptr) {
    CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - DISC IN  TS: " << event->getTimestamp() << " from U-OP "
                                         << origin(event) << " [sequencer] - no channel found!");
    ++discardedEvents;
    return false;
  }
  // Only the front uid passes; an empty list counts as a duplicate.
  if (!uids->empty() && uids->front() == event->getSliceUId()) return true;
  CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - DISC IN  TS: " << event->getTimestamp() << " from U-OP "
                                       << origin(event) << " - duplicate");
  ++discardedEvents;
  return false;
}

// Returns 0 for every event, so all outputs of the slice share one sequence, whatever their
// bucket.
int OperatorSliceContainer::outputSequence(Event*) { return 0; }

void OperatorSliceContainer::runOperator(utils::BufferGC* bufferGC, void* state, int k) {
  // Uses this layer type's Collector, whose destructor sends the events still pending.
  runOperatorWith<Collector>(bufferGC, state, k);
}

int64_t OperatorSliceContainer::getDiscardedEvents() {
  // Taken because admit increments discardedEvents under eventQueueLock on the delivering threads.
  core::lang::Guard guard(eventQueueLock);
  return discardedEvents;
}

}  // namespace noordernoduplicates
}  // namespace layers
}  // namespace corvalinthus
