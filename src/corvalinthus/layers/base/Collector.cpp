/*
 * Builds the outputs of one input event. emitEvent checks whether buf is the input's own payload
 * address. If so it forwards a view of those bytes; otherwise it adopts the operator's block.
 * Either way it sends the output at once through sendNow. Outputs from allocEvent wait in the base
 * array until commit or complete, which both run sendPending. Every output passes through
 * fillHeader, which stamps this slice as origin and copies the input's own origin into the
 * upstream fields. deliver then hands the output to the slice's sendEvent.
 */
#include "corvalinthus/layers/base/Collector.h"

#include <string>

#include "core/lang/RuntimeException.h"
#include "corvalinthus/OperatorSliceContainer.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/EventHandle.h"
#include "corvalinthus/layers/Layer.h"

namespace corvalinthus {
namespace layers {
namespace base {

// The unnamed bool is accepted and dropped. bucketId is clamped at 0, so -1 is stored as 0 and 3
// stays 3.
Collector::Collector(Layer* layer, corvalinthus::OperatorSliceContainer* operatorSliceContainer,
                     const std::shared_ptr<Operator>& op, utils::BufferGC* bufferGC, bool, int bucketId)
    : CollectorBase(layer, operatorSliceContainer, op), bufferGC(bufferGC), bucketId(bucketId < 0 ? 0 : bucketId) {}

void Collector::emitEvent(int key, int64_t timestamp, void* buf, int size) {
  // The input event is read again on each emit, not cached. Only its payload address and payload
  // handle are used here.
  Event* input = bufferGC->castAs<Event>();
  utils::BufferGC* handle;
  // The test compares the start address only. A buf that points into the middle of the input
  // payload is not equal to it, so it takes the adopting branch like any operator block.
  if (buf == input->getPayload()) {
    utils::BufferGC* payload = input->getBufferGCPayload();
    // For an input payload of 64 bytes, size 64 forwards the whole view and size 10 forwards the
    // first 10 bytes. Size 65 or -1 throws before any handle is made, so nothing is left to
    // release.
    if (size < 0 || size > payload->getSize()) {
      throw new core::lang::RuntimeException("Collector: emitting " + std::to_string(size) + " bytes of an input of " +
                                             std::to_string(payload->getSize()) + " bytes");
    }
    // A shorter size views the start of the same bytes, so the payload the
    // header announces is exactly the payload the event carries.
    handle = EventHandle::forwardingEvent(payload, size);
  } else {
    handle = adoptOperatorBuffer(buf, size);
  }
  // sendNow fills the header with this collector's fillHeader, so forwarded and adopted outputs
  // get the same origin and upstream fields as allocEvent outputs.
  sendNow(handle, key, timestamp, size);
}

// Sends every event allocEvent has left pending, in allocation order, and leaves the pending count
// at 0.
void Collector::commit() { sendPending(); }

// Identical to commit.
void Collector::complete() { sendPending(); }

void Collector::sendCustomProbe(void* buf, int size) {
  layer->sendCustomProbe(operatorSliceContainer->getSliceUId(), buf, size);
}

// The key, timestamp and size come from the operator. Origin fields come from this slice and the
// clamped bucket; the upstream fields are copied from the input event.
void Collector::fillHeader(Event* event, int key, int64_t timestamp, int size) {
  Event* input = bufferGC->castAs<Event>();
  event->setKey(key);
  event->setTimestamp(timestamp);
  event->setOperatorId(layer->getOperatorId());
  event->setSliceId(operatorSliceContainer->getSliceId());
  event->setSliceUId(operatorSliceContainer->getSliceUId());
  event->setBucketId(bucketId);
  // The input's own timestamp becomes the upstream timestamp, which links each output to the event
  // it was made from.
  event->setTimestampUpstream(input->getTimestamp());
  event->setOperatorIdUpstream(input->getOperatorId());
  event->setSliceIdUpstream(input->getSliceId());
  event->setSliceUIdUpstream(input->getSliceUId());
  event->setBucketIdUpstream(input->getBucketId());
  event->setReplay(false);
  event->setPayloadSize(size);
}

// The handle goes to the slice unchanged. The caller, sendNow or sendPendingThrough, still
// releases the collector's reference afterwards.
void Collector::deliver(utils::BufferGC* handle) { operatorSliceContainer->sendEvent(handle); }

}  // namespace base
}  // namespace layers
}  // namespace corvalinthus
