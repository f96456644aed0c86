/*
 * Epoch collector. The base collector fills each output header, and with renumbering on, the
 * timestamp is then overwritten with the epoch boundary. The destructor sends whatever is still
 * pending.
 */
#include "corvalinthus/layers/virtualsynchrony/Collector.h"

#include "corvalinthus/layers/Event.h"

namespace corvalinthus {
namespace layers {
namespace virtualsynchrony {

Collector::Collector(Layer* layer, corvalinthus::OperatorSliceContainer* operatorSliceContainer,
                     const std::shared_ptr<Operator>& op, int64_t epochBoundary, utils::BufferGC* bufferGC,
                     bool renumberOutputEvents, int bucketId)
    : base::Collector(layer, operatorSliceContainer, op, bufferGC, renumberOutputEvents, bucketId),
      epochBoundary(epochBoundary),
      renumberOutputEvents(renumberOutputEvents) {}

// The destructor runs when the stack collector leaves scope, so outputs the operator left pending
// still go out.
Collector::~Collector() { sendPending(); }

void Collector::fillHeader(Event* event, int key, int64_t timestamp, int size) {
  base::Collector::fillHeader(event, key, timestamp, size);
  // Runs after the base fill, so only the timestamp changes and every other header field keeps the
  // base value.
  if (renumberOutputEvents) event->setTimestamp(epochBoundary);
}

}  // namespace virtualsynchrony
}  // namespace layers
}  // namespace corvalinthus
