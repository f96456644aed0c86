// The collector handed to Operator::process for one input event of a
// deterministic merge slice. It behaves as the reference collector
// (headers, pending allocations, zero-copy forwarding, sending through the
// slice's sendEvent) and also carries the input's total order number and an
// output sequence number, which the variant with an output finalizer uses.
//
// Ownership: made by the slice container on the stack for one event; the
// input event is the container's. Threads: that event's processing thread.
#ifndef CORVALINTHUS_LAYERS_DETERMINISTIC_COLLECTOR_H_
#define CORVALINTHUS_LAYERS_DETERMINISTIC_COLLECTOR_H_

#include <cstdint>

#include "corvalinthus/layers/base/Collector.h"

namespace corvalinthus {
namespace layers {
namespace deterministic {

class Collector : public base::Collector {
 public:
  Collector(Layer* layer, corvalinthus::OperatorSliceContainer* operatorSliceContainer,
            const std::shared_ptr<Operator>& op, int64_t totalOrderNo, utils::BufferGC* bufferGC, int bucketId);

  int64_t getTotalOrderNo() const { return totalOrderNo; }

 protected:
  int64_t totalOrderNo;  // the input's place in the slice's merge order
  int64_t sequenceNo;    // the next output's place among the input's outputs
};

}  // namespace deterministic
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_DETERMINISTIC_COLLECTOR_H_
