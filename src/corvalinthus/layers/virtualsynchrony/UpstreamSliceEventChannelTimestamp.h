// One upstream replica channel of an epoch slice: the upstream operator,
// slice id and the replica's slice uid, with the timestamp of the last event
// accepted from it. The epoch closing minimum is taken over these
// timestamps.
//
// Ownership: owned by the slice container's channel map; the container's
// channel list holds the same pointers, not owned. Threads: read and written
// under the container's epoch lock, or by registrations, which exclude
// processing through the node's slice lock.
#ifndef CORVALINTHUS_LAYERS_VIRTUALSYNCHRONY_UPSTREAMSLICEEVENTCHANNELTIMESTAMP_H_
#define CORVALINTHUS_LAYERS_VIRTUALSYNCHRONY_UPSTREAMSLICEEVENTCHANNELTIMESTAMP_H_

#include <cstdint>

namespace corvalinthus {
namespace layers {
namespace virtualsynchrony {

class UpstreamSliceEventChannelTimestamp {
 public:
  // Orders the replicas of one upstream slice by ascending slice uid, so the
  // accepted replica (the smallest uid) is the front of its list.
  struct Comparator {
    bool operator()(const UpstreamSliceEventChannelTimestamp* a, const UpstreamSliceEventChannelTimestamp* b) const {
      return a->sliceUId < b->sliceUId;
    }
  };

  UpstreamSliceEventChannelTimestamp(int operatorId, int sliceId, int sliceUId);
  virtual ~UpstreamSliceEventChannelTimestamp();

  int getOperatorId() const { return operatorId; }
  int getSliceId() const { return sliceId; }
  int getSliceUId() const { return sliceUId; }
  int64_t getTimestamp() const { return timestamp; }
  void setTimestamp(int64_t value) { timestamp = value; }

 private:
  int operatorId;
  int sliceId;
  int sliceUId;
  // Starts at 0, so an epoch with a boundary of 0 or more stays open until
  // this replica delivered an event above it.
  int64_t timestamp;
};

}  // namespace virtualsynchrony
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_VIRTUALSYNCHRONY_UPSTREAMSLICEEVENTCHANNELTIMESTAMP_H_
