/*
 * Orders events deterministically by their header fields alone.
 */
#include "corvalinthus/layers/deterministic/Event.h"

namespace corvalinthus {
namespace layers {
namespace deterministic {

int Event::compare(const layers::Event* a, const layers::Event* b) {
  // Each later key only breaks a tie in the earlier ones; events equal in all four keys compare 0.
  int result = order(a->getTimestamp(), b->getTimestamp());
  if (result == 0) result = order(a->getOperatorId(), b->getOperatorId());
  if (result == 0) result = order(a->getSliceId(), b->getSliceId());
  if (result == 0) result = order(a->getBucketId(), b->getBucketId());
  return result;
}

}  // namespace deterministic
}  // namespace layers
}  // namespace corvalinthus
