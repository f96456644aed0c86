// What a slice's state is handed to at a checkpoint point: the handler gets
// every state bucket of the slice in turn, as state records (8-byte State
// header, payload) whose last record is the bucket's serialized state
// timestamp. The file handler writes them to storage, the replica handler
// sends them to another slice.
//
// Ownership: the layer owns a queued handler and deletes it right after
// onCompleted(). The state views passed to checkpointStateBucket stay the
// caller's: a handler that keeps one past the call takes its own reference.
// Threads: the thread that runs the slice's checkpoint point (the slice's
// processing thread), one handler at a time.
//
// The operations below are in virtual slot order: never reorder, insert or
// remove one.
#ifndef CORVALINTHUS_FAULTTOLERANCE_CHECKPOINTHANDLER_H_
#define CORVALINTHUS_FAULTTOLERANCE_CHECKPOINTHANDLER_H_

#include <list>

namespace corvalinthus {

class StateTimestamp;

namespace utils {
class BufferGC;
}  // namespace utils

namespace faulttolerance {

class CheckpointHandler {
 public:
  // 0. One bucket's state records (header view, payload view, ...) and
  // their total byte count (8 plus the payload size per record).
  virtual void checkpointStateBucket(int bucketIndex, std::list<utils::BufferGC*>* buffersGC, int totalSize,
                                     StateTimestamp* stateTimestamp) = 0;
  // 1. Before the first bucket.
  virtual void onStart() = 0;
  // 2. After the last bucket.
  virtual void onCompleted() = 0;
  // 3. Asked after each bucket: true sets every entry of that bucket's state
  // timestamp to the largest int64, so that stale events are discarded.
  virtual bool invalidateTimestamps() = 0;

  virtual ~CheckpointHandler() {}
};

}  // namespace faulttolerance
}  // namespace corvalinthus

#endif  // CORVALINTHUS_FAULTTOLERANCE_CHECKPOINTHANDLER_H_
