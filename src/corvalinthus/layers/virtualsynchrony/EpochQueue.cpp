/*
 * Each epoch starts open with an empty queue, and the destructor adds nothing to member
 * destruction, so queued handles keep their references.
 */
#include "corvalinthus/layers/virtualsynchrony/EpochQueue.h"

namespace corvalinthus {
namespace layers {
namespace virtualsynchrony {

EpochQueue::EpochQueue(int64_t epochBoundary) : epochBoundary(epochBoundary), complete(false) {}

EpochQueue::~EpochQueue() {}

}  // namespace virtualsynchrony
}  // namespace layers
}  // namespace corvalinthus
