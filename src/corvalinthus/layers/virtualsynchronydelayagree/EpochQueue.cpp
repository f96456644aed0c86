/*
 * Builds and orders per-replica event queues of one epoch. The comparator ranks queues by operator
 * id, then slice id, then slice uid.
 */
#include "corvalinthus/layers/virtualsynchronydelayagree/EpochQueue.h"

#include <tuple>

namespace corvalinthus {
namespace layers {
namespace virtualsynchronydelayagree {

bool EpochQueue::Comparator::operator()(const EpochQueue* a, const EpochQueue* b) const {
  // Lexicographic: (1,5,9) precedes (2,0,0), since a later field decides only when all earlier
  // fields tie.
  return std::make_tuple(a->operatorId, a->sliceId, a->sliceUId) <
         std::make_tuple(b->operatorId, b->sliceId, b->sliceUId);
}

EpochQueue::EpochQueue(int operatorId, int sliceId, int sliceUId, int64_t epochBoundary)
    : operatorId(operatorId), sliceId(sliceId), sliceUId(sliceUId), epochBoundary(epochBoundary) {}

EpochQueue::~EpochQueue() {}

}  // namespace virtualsynchronydelayagree
}  // namespace layers
}  // namespace corvalinthus
