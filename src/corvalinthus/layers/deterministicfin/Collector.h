// The collector handed to Operator::process for one input event of a
// deterministic merge slice with output finalizer. Outputs are built as in
// the deterministic layer, but instead of going to the slice's sendEvent
// each is wrapped with the input's total order number and its own sequence
// number (taken when it is allocated or emitted) and handed to the slice's
// finalizer: emitted outputs at once, allocated ones when the collector
// commits. complete() ends the input with an end marker entry, which tells
// the finalizer that every output of this total order number has arrived.
//
// Ownership: made by the slice container on the stack for one event; the
// input event and the end marker are the container's. Each pending output
// holds the collector's reference, which it gives back once the finalizer
// has taken its own; the destructor releases outputs still pending unsent.
// Threads: that event's processing thread, with the event's bucket locked.
#ifndef CORVALINTHUS_LAYERS_DETERMINISTICFIN_COLLECTOR_H_
#define CORVALINTHUS_LAYERS_DETERMINISTICFIN_COLLECTOR_H_

#include <cstdint>

#include "corvalinthus/layers/deterministic/Collector.h"

namespace corvalinthus {
namespace layers {
namespace deterministicfin {

class OperatorSliceContainer;

class Collector : public deterministic::Collector {
 public:
  Collector(Layer* layer, OperatorSliceContainer* operatorSliceContainer, const std::shared_ptr<Operator>& op,
            int64_t totalOrderNo, utils::BufferGC* bufferGC, utils::BufferGC* endMarker, int bucketId);

  void* allocEvent(int key, int64_t timestamp, int size) override;
  // Hands every pending output to the finalizer in allocation order.
  void commit() override;
  // commit(), then the input's end marker; the container calls it after
  // Operator::process.
  void complete();

 protected:
  // An emitted output, with the next sequence number.
  void deliver(utils::BufferGC* handle) override;

 private:
  void handOver(utils::BufferGC* handle, int64_t sequenceNo);

  OperatorSliceContainer* finalizer;  // the slice, for its finalizer
  utils::BufferGC* endMarker;         // the slice's shared marker
  // The sequence number of each pending output, taken at allocation.
  int64_t pendingSequenceNo[kMaxPendingEvents];
};

}  // namespace deterministicfin
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_DETERMINISTICFIN_COLLECTOR_H_
