/*
 * Numbers each output of one input event and hands it to the slice's finalizer as a
 * ContainerFinalizer entry carrying the input's total order number. Allocated outputs take their
 * number in allocEvent and leave at commit, emitted ones take it in deliver, and complete() sends
 * the end marker with the next number, so the marker sorts after every output of the event.
 */
#include "corvalinthus/layers/deterministicfin/Collector.h"

#include "corvalinthus/layers/deterministicfin/ContainerFinalizer.h"
#include "corvalinthus/layers/deterministicfin/OperatorSliceContainer.h"
#include "corvalinthus/utils/BufferGC.h"

namespace corvalinthus {
namespace layers {
namespace deterministicfin {

Collector::Collector(Layer* layer, OperatorSliceContainer* operatorSliceContainer, const std::shared_ptr<Operator>& op,
                     int64_t totalOrderNo, utils::BufferGC* bufferGC, utils::BufferGC* endMarker, int bucketId)
    : deterministic::Collector(layer, operatorSliceContainer, op, totalOrderNo, bufferGC, bucketId),
      finalizer(operatorSliceContainer),
      endMarker(endMarker) {}

void* Collector::allocEvent(int key, int64_t timestamp, int size) {
  // Commits first when full, so the new output is the last pending one.
  void* payload = deterministic::Collector::allocEvent(key, timestamp, size);
  // Stores the number in the slot of the newest pending output (pos - 1), which commit later reads
  // by index.
  pendingSequenceNo[pos - 1] = sequenceNo++;
  return payload;
}

void Collector::commit() {
  // The base passes each pending output's index, which picks the number taken when that output was
  // allocated.
  sendPendingThrough([this](int index, utils::BufferGC* handle) { handOver(handle, pendingSequenceNo[index]); });
}

void Collector::complete() {
  commit();
  finalizer->sendEvent(new ContainerFinalizer(totalOrderNo, sequenceNo++, bufferGC, endMarker));
}

void Collector::deliver(utils::BufferGC* handle) { handOver(handle, sequenceNo++); }

void Collector::handOver(utils::BufferGC* handle, int64_t sequence) {
  finalizer->sendEvent(new ContainerFinalizer(totalOrderNo, sequence, bufferGC, handle));
}

}  // namespace deterministicfin
}  // namespace layers
}  // namespace corvalinthus
