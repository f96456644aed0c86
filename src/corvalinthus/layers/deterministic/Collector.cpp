/*
 * Builds the collector for one merged input event, passing the base parts on and storing the
 * input's total order number, with output numbering starting at zero.
 */
#include "corvalinthus/layers/deterministic/Collector.h"

namespace corvalinthus {
namespace layers {
namespace deterministic {

// sequenceNo begins at 0, so the first output of this input takes place 0.
Collector::Collector(Layer* layer, corvalinthus::OperatorSliceContainer* operatorSliceContainer,
                     const std::shared_ptr<Operator>& op, int64_t totalOrderNo, utils::BufferGC* bufferGC,
                     int bucketId)
    : base::Collector(layer, operatorSliceContainer, op, bufferGC, false, bucketId),
      totalOrderNo(totalOrderNo),
      sequenceNo(0) {}

}  // namespace deterministic
}  // namespace layers
}  // namespace corvalinthus
