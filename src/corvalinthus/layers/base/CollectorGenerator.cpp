/*
 * Builds the outputs of generate calls and adapter callbacks. These outputs have no input event.
 * fillHeader writes the generator's pseudo origin, the same ids the slice container registers as
 * an upstream channel in init. deliver feeds each output back into the own layer through
 * processEvent instead of downstream. After every emitEvent and every commit the layer is told to
 * process. Destruction commits, so allocEvent outputs are never dropped.
 */
#include "corvalinthus/layers/base/CollectorGenerator.h"

#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/Layer.h"
#include "corvalinthus/layers/base/OperatorSliceContainer.h"

namespace corvalinthus {
namespace layers {
namespace base {

namespace {
// The same id the slice container uses when it registers the generator channel, so these outputs
// match that channel.
const int kGeneratorId = OperatorSliceContainer::kGeneratorUpstreamId;
}  // namespace

CollectorGenerator::CollectorGenerator(Layer* layer, corvalinthus::OperatorSliceContainer* operatorSliceContainer,
                                       const std::shared_ptr<Operator>& op)
    : CollectorBase(layer, operatorSliceContainer, op) {}

// Runs before the base destructor, so the base finds nothing pending and releases nothing unsent.
CollectorGenerator::~CollectorGenerator() { commit(); }

void CollectorGenerator::emitEvent(int key, int64_t timestamp, void* buf, int size) {
  sendNow(adoptOperatorBuffer(buf, size), key, timestamp, size);
  // Triggered only after sendNow has delivered the event into the layer, so the processing it
  // starts can see it.
  layer->triggerProcessing();
}

void CollectorGenerator::commit() {
  sendPending();
  // Also runs when nothing was pending, for instance on the commit that allocEvent makes at 100
  // pending events.
  layer->triggerProcessing();
}

void CollectorGenerator::sendCustomProbe(void* buf, int size) { layer->sendCustomProbe(kGeneratorId, buf, size); }

// Every field not set here stays 0 from the zero-filled header.
void CollectorGenerator::fillHeader(Event* event, int key, int64_t timestamp, int size) {
  // Only the fields set here are written; upstream fields stay as the event was created.
  event->setKey(key);
  event->setTimestamp(timestamp);
  event->setOperatorId(kGeneratorId);
  event->setSliceId(0);
  event->setSliceUId(kGeneratorId);
  event->setBucketId(0);
  event->setReplay(false);
  event->setPayloadSize(size);
}

// The output re-enters the own layer instead of leaving through a slice's sendEvent.
void CollectorGenerator::deliver(utils::BufferGC* handle) { layer->processEvent(handle); }

}  // namespace base
}  // namespace layers
}  // namespace corvalinthus
