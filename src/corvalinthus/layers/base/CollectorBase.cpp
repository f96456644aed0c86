/*
 * Holds the machinery that the concrete collectors share. allocEvent makes a new event, lets the
 * subclass fill its header and stores it in the pending array. The subclass's commit sends the
 * pending events through sendPendingThrough, which clears each slot, calls deliver and drops the
 * reference. sendNow does the same for a single fresh handle at once, cooperating with a thread's
 * RunGather when one is active. The adapter calls only forward to the slice container.
 */
#include "corvalinthus/layers/base/CollectorBase.h"

#include "corvalinthus/OperatorSliceContainer.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/EventHandle.h"
#include "corvalinthus/layers/Layer.h"
#include "corvalinthus/utils/BufferBatchLocal.h"

namespace corvalinthus {
namespace layers {
namespace base {

CollectorBase::CollectorBase(Layer* layer, corvalinthus::OperatorSliceContainer* operatorSliceContainer,
                             const std::shared_ptr<Operator>& op)
    : layer(layer), operatorSliceContainer(operatorSliceContainer), op(op), pos(0) {}

// Entries that sendPendingThrough has already handed over are null and are skipped. Only events
// that were never sent lose their reference here.
CollectorBase::~CollectorBase() {
  for (int i = 0; i < pos; ++i) {
    if (events[i] != nullptr) utils::BufferGC::unref(events[i]);
  }
}

void* CollectorBase::allocEvent(int key, int64_t timestamp, int size) {
  // This is the virtual commit, so the subclass's commit runs, including any triggerProcessing.
  // Both subclasses' commit reset pos to 0. On the 101st allocEvent the first 100 are sent and the
  // new event takes slot 0.
  if (pos == kMaxPendingEvents) commit();
  utils::BufferGC* handle = EventHandle::newHeldEvent(size);
  Event* event = handle->castAs<Event>();
  // The header is written before the event is stored or its payload returned, so the operator only
  // ever sees events whose header is complete.
  fillHeader(event, key, timestamp, size);
  // The array now owns the handle's reference until sendPending or the destructor releases it.
  events[pos++] = handle;
  // The operator writes its data here after the call returns. The bytes are read only when commit
  // sends the event.
  return event->getPayload();
}

// flush is the same as the subclass's commit.
void CollectorBase::flush() { commit(); }

void CollectorBase::sendPending() {
  // The allocation index is not needed for a plain send and is ignored.
  sendPendingThrough([this](int, utils::BufferGC* handle) { deliver(handle); });
}

void CollectorBase::sendNow(utils::BufferGC* handle, int key, int64_t timestamp, int size) {
  // Nobody else can reach the fresh handle yet: its first reference costs
  // a plain store, not a locked increment.
  handle->getMemoryRecord()->takeFirstReference();
  fillHeader(handle->castAs<Event>(), key, timestamp, size);
  // Inside a run whose local deliveries are gathered, the gather takes the
  // reference over when it keeps the event.
  utils::BufferBatchLocal::RunGather* gather = utils::BufferBatchLocal::RunGather::current();
  // The gather is told before deliver, so it can see the handle while the destination works on it.
  if (gather != nullptr) gather->sending(handle);
  deliver(handle);
  // Without a gather, or when the gather declines the handle, the reference taken above is dropped
  // after delivery. Otherwise the gather now holds it.
  if (gather == nullptr || !gather->handOver(handle)) utils::BufferGC::unref(handle);
}

utils::BufferGC* CollectorBase::adoptOperatorBuffer(void* buf, int size) {
  // The block is tied to the slice's operator share, which the header comment says is what returns
  // it through onReleaseBuffer.
  return EventHandle::adoptingEvent(buf, size, op);
}

// This and the four adapter calls below add nothing of their own. Results and failures are those
// of the slice container.
int CollectorBase::connectToAdapter(char* hostname, int port) {
  return operatorSliceContainer->connectToAdapter(hostname, port);
}

int CollectorBase::bindAdapter(char* hostname, int port) { return operatorSliceContainer->bindAdapter(hostname, port); }

void CollectorBase::disconnectAdapter(int sourceId) { operatorSliceContainer->disconnectAdapter(sourceId); }

void CollectorBase::writeAdapter(void* buf, int size, int sourceId) {
  operatorSliceContainer->writeDataAdapter(buf, size, sourceId);
}

void CollectorBase::readAdapter(void* buf, int size, int sourceId) {
  operatorSliceContainer->readDataAdapter(buf, size, sourceId);
}

}  // namespace base
}  // namespace layers
}  // namespace corvalinthus
