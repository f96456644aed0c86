// One input channel of a deterministic merge slice: the FIFO of the events
// of one (upstream operator, upstream slice, upstream bucket), whichever
// replica of that upstream slice sent them. It keeps the per-replica count of
// queued events for the queue metrics and the readiness bookkeeping of the
// merge: a channel is ready while it holds at least two events, and each
// change of readiness is reported to the slice exactly once.
//
// Channels compare by their front events in the merge's event order, then
// by their own identity, so no two channels compare equal and the merge's
// sequencer always has a single top.
//
// Ownership: owned by its slice container. Each queued event holds one
// reference, which the container takes before addToQueue and gives back
// after pop or when it drops the channel; the channel never releases events.
//
// Threads: none of its own; used under the slice's sequencer lock.
#ifndef CORVALINTHUS_LAYERS_DETERMINISTIC_UPSTREAMSLICEEVENTCHANNELQUEUE_H_
#define CORVALINTHUS_LAYERS_DETERMINISTIC_UPSTREAMSLICEEVENTCHANNELQUEUE_H_

#include <cstdint>
#include <deque>
#include <map>

namespace corvalinthus {
namespace utils {
class BufferGC;
}  // namespace utils

namespace layers {
namespace deterministic {

class UpstreamSliceEventChannelQueue {
 public:
  UpstreamSliceEventChannelQueue(int operatorId, int sliceId, int bucketId);
  virtual ~UpstreamSliceEventChannelQueue();

  int getOperatorId() const { return operatorId; }
  int getSliceId() const { return sliceId; }
  int getBucketId() const { return bucketId; }

  // A replica of this channel's upstream slice appears with nothing queued,
  // or goes (its events already queued stay).
  void registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId);
  void unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId);

  // Appends an event (the caller's reference passes to the queue).
  void addToQueue(utils::BufferGC* bufferGC);
  // The oldest and the newest event; null when empty.
  utils::BufferGC* front() const;
  utils::BufferGC* back() const;
  // Removes the oldest event; its reference passes to the caller.
  void pop();
  int size() const { return static_cast<int>(eventQueue.size()); }
  // Queued events per replica slice uid.
  const std::map<int, int64_t>& getSizeVector() const { return queueSize; }

  // Merge order of two non-empty channels: -1, 0 or 1.
  int compareTo(UpstreamSliceEventChannelQueue* other);

  // True exactly once per change to ready (two or more events held).
  bool getReady1ReportFlag();
  // True exactly once per change back to not ready after a reported
  // change to ready.
  bool getReady2ReportFlag();
  // Whether the slice currently counts this channel as ready.
  bool isReportedReady() const { return checkIsReadyFlag; }

 private:
  UpstreamSliceEventChannelQueue(const UpstreamSliceEventChannelQueue&) = delete;
  UpstreamSliceEventChannelQueue& operator=(const UpstreamSliceEventChannelQueue&) = delete;

  int operatorId;
  int sliceId;
  int bucketId;
  std::deque<utils::BufferGC*> eventQueue;
  bool hasThreshold;       // more than one event queued
  bool checkIsReadyFlag;   // the change to ready was reported and stands
  bool checkIsNotReadyFlag;  // the change to not ready was reported and stands
  // Queued events per replica; a replica unknown at enqueue gets an entry.
  std::map<int, int64_t> queueSize;
};

}  // namespace deterministic
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_DETERMINISTIC_UPSTREAMSLICEEVENTCHANNELQUEUE_H_
