/*
 * Orders finalizer entries by total order number first, then by sequence number within one input.
 */
#include "corvalinthus/layers/deterministicfin/ContainerFinalizer.h"

namespace corvalinthus {
namespace layers {
namespace deterministicfin {

ContainerFinalizer::ContainerFinalizer(int64_t totalOrderNo, int64_t sequenceNo, utils::BufferGC* bufferGCIn,
                                       utils::BufferGC* bufferGCOut)
    : totalOrderNo(totalOrderNo), sequenceNo(sequenceNo), bufferGCIn(bufferGCIn), bufferGCOut(bufferGCOut) {}

ContainerFinalizer::~ContainerFinalizer() {}

int ContainerFinalizer::compareTo(ContainerFinalizer* other) {
  // Example: (3, 9) comes before (4, 0), (3, 1) before (3, 2), and equal pairs give 0.
  if (totalOrderNo != other->totalOrderNo) return totalOrderNo < other->totalOrderNo ? -1 : 1;
  if (sequenceNo != other->sequenceNo) return sequenceNo < other->sequenceNo ? -1 : 1;
  return 0;
}

}  // namespace deterministicfin
}  // namespace layers
}  // namespace corvalinthus
