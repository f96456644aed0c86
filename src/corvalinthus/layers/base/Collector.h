// The reference collector handed to Operator::process for one input event:
// the unordered layer types use it as it is (noorder::Collector), the
// deterministic and epoch types refine it. Each output's header names this slice and the input's
// bucket as its origin and the input event as its upstream; outputs go to
// the slice's sendEvent. allocEvent outputs leave in bursts of at most 100
// (at the 101st allocation, and at commit, flush or complete); emitEvent
// outputs leave at once. Emitting the input's own payload forwards it
// without a copy.
//
// Ownership: made by the slice container for one event, on the stack,
// discarded after complete(); the input event is the container's (no
// reference taken). Events still pending at destruction are released
// unsent. Threads: the processing thread of that event only.
#ifndef CORVALINTHUS_LAYERS_BASE_COLLECTOR_H_
#define CORVALINTHUS_LAYERS_BASE_COLLECTOR_H_

#include "corvalinthus/layers/base/CollectorBase.h"

namespace corvalinthus {
namespace layers {
namespace base {

class Collector : public CollectorBase {
 public:
  // A negative bucketId (the event has no state) is stored as 0. Outputs
  // are renumbered, when asked, by the slice's sendEvent, so
  // renumberOutputEvents is not kept.
  Collector(Layer* layer, corvalinthus::OperatorSliceContainer* operatorSliceContainer,
            const std::shared_ptr<Operator>& op, utils::BufferGC* bufferGC, bool renumberOutputEvents, int bucketId);

  // With buf the input's payload address the output shares the input's
  // payload bytes: the very view for the input's size, a view of exactly
  // `size` bytes over its start for a smaller one; a size outside 0 ..
  // input size throws core::lang::RuntimeException*. Any other buf is the
  // operator's own block, adopted and returned through onReleaseBuffer.
  void emitEvent(int key, int64_t timestamp, void* buf, int size) override;
  void commit() override;
  void sendCustomProbe(void* buf, int size) override;
  // What commit does; the container calls it after Operator::process.
  void complete();

 protected:
  void fillHeader(Event* event, int key, int64_t timestamp, int size) override;
  void deliver(utils::BufferGC* handle) override;

  utils::BufferGC* bufferGC;  // the input event; not referenced
  int bucketId;               // the input's bucket, 0 without state
};

}  // namespace base
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_BASE_COLLECTOR_H_
