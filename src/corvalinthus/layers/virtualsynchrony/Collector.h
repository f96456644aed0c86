// The collector handed to Operator::process for one input event of an epoch
// slice. It is the unordered layer's collector with the epoch of the input:
// when renumbering is asked for, every output gets the epoch boundary as its
// timestamp (the upstream timestamp stays the input's), and outputs still
// pending when it goes are committed rather than dropped.
//
// Ownership: made by the slice container for one event, on the stack; the
// input event is the container's. Threads: the processing thread of that
// event only.
#ifndef CORVALINTHUS_LAYERS_VIRTUALSYNCHRONY_COLLECTOR_H_
#define CORVALINTHUS_LAYERS_VIRTUALSYNCHRONY_COLLECTOR_H_

#include <cstdint>

#include "corvalinthus/layers/base/Collector.h"

namespace corvalinthus {
namespace layers {
namespace virtualsynchrony {

class Collector : public base::Collector {
 public:
  Collector(Layer* layer, corvalinthus::OperatorSliceContainer* operatorSliceContainer,
            const std::shared_ptr<Operator>& op, int64_t epochBoundary, utils::BufferGC* bufferGC,
            bool renumberOutputEvents, int bucketId);
  ~Collector() override;

  int64_t getEpochBoundary() const { return epochBoundary; }

 protected:
  void fillHeader(Event* event, int key, int64_t timestamp, int size) override;

  int64_t epochBoundary;      // the input's epoch
  bool renumberOutputEvents;  // outputs carry epochBoundary as timestamp
};

}  // namespace virtualsynchrony
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_VIRTUALSYNCHRONY_COLLECTOR_H_
