#include "corvalinthus/layers/virtualsynchronydelayagree/UpstreamSliceEventChannel.h"

#include "corvalinthus/layers/virtualsynchronydelayagree/EpochQueue.h"

namespace corvalinthus {
namespace layers {
namespace virtualsynchronydelayagree {

UpstreamSliceEventChannel::UpstreamSliceEventChannel()
    : timestamp(0), currentEpochQueue(nullptr), currentEpochBoundary(0) {}

UpstreamSliceEventChannel::~UpstreamSliceEventChannel() {}

bool UpstreamSliceEventChannel::hasNewEpochQueue(EpochQueue* epochQueue) {
  // A queue made after the current one was freed may sit at its address;
  // it belongs to a later epoch, so the boundary tells them apart.
  if (epochQueue == currentEpochQueue && epochQueue->getEpochBoundary() == currentEpochBoundary) return false;
  currentEpochQueue = epochQueue;
  currentEpochBoundary = epochQueue->getEpochBoundary();
  return true;
}

}  // namespace virtualsynchronydelayagree
}  // namespace layers
}  // namespace corvalinthus
