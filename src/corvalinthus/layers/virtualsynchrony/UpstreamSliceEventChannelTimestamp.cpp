/*
 * Defines the replica channel's constructor, which starts the last accepted timestamp at 0, and an
 * empty destructor, since the channel owns nothing to release.
 */
#include "corvalinthus/layers/virtualsynchrony/UpstreamSliceEventChannelTimestamp.h"

namespace corvalinthus {
namespace layers {
namespace virtualsynchrony {

UpstreamSliceEventChannelTimestamp::UpstreamSliceEventChannelTimestamp(int operatorId, int sliceId, int sliceUId)
    : operatorId(operatorId), sliceId(sliceId), sliceUId(sliceUId), timestamp(0) {}

UpstreamSliceEventChannelTimestamp::~UpstreamSliceEventChannelTimestamp() {}

}  // namespace virtualsynchrony
}  // namespace layers
}  // namespace corvalinthus
