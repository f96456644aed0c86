// One upstream replica as an agreement-based epoch slice sees it: the
// timestamp of its last accepted event, and the epoch queue that took that
// event, through which the slice notices the replica's first event in a
// later epoch (and so that the replica has moved past the earlier ones).
//
// Ownership: owned by the slice container's channel map; the current queue
// is not owned and is compared by identity only, never dereferenced.
// Threads: used under the container's epoch lock only.
#ifndef CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAYAGREE_UPSTREAMSLICEEVENTCHANNEL_H_
#define CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAYAGREE_UPSTREAMSLICEEVENTCHANNEL_H_

#include <cstdint>

namespace corvalinthus {
namespace layers {
namespace virtualsynchronydelayagree {

class EpochQueue;

class UpstreamSliceEventChannel {
 public:
  UpstreamSliceEventChannel();
  virtual ~UpstreamSliceEventChannel();

  int64_t getTimestamp() const { return timestamp; }
  void setTimestamp(int64_t timestamp) { this->timestamp = timestamp; }
  // False when `epochQueue` took the replica's previous event; otherwise it
  // becomes the current queue and the answer is true.
  bool hasNewEpochQueue(EpochQueue* epochQueue);
  // The boundary of the epoch whose queue took the previous event; only
  // meaningful while hasEpoch().
  int64_t getCurrentEpochBoundary() const { return currentEpochBoundary; }
  bool hasEpoch() const { return currentEpochQueue != nullptr; }

 private:
  int64_t timestamp;              // last accepted timestamp; 0 at creation
  EpochQueue* currentEpochQueue;  // not owned; may be freed already
  // Kept beside the queue because the queue may be gone with its epoch.
  int64_t currentEpochBoundary;
};

}  // namespace virtualsynchronydelayagree
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_VIRTUALSYNCHRONYDELAYAGREE_UPSTREAMSLICEEVENTCHANNEL_H_
