// The log of the events one local slice sent to one downstream slice
// (shared by all replicas of that downstream slice): references to event
// copies, oldest first. It grows with every sent event and shrinks only when
// the downstream slice acknowledges a checkpoint (setMaxTimestamp).
//
// A copy is logged before its event goes to the outgoing batches, and the
// log knows which logged events are still on their way there (joining): a
// replay waits for those before it sends their copies, so that neither a
// copy nor its replay's completion overtakes the event itself (the slice
// that recovers would apply both).
//
// Ownership: owned by the logging layer; holds one reference per logged
// copy and releases them when pruned or destroyed. Threads: appends on
// processing threads, pruning and replay on I/O threads, each under the
// log's spin lock (getLock()), which the callers take around the queue.
#ifndef CORVALINTHUS_LAYERS_SLICELOG_H_
#define CORVALINTHUS_LAYERS_SLICELOG_H_

#include <log4cxx/logger.h>

#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "core/lang/SpinLock.h"
#include "core/lang/ThreadSafety.h"
#include "corvalinthus/layers/LayerLogging.h"

namespace corvalinthus {
namespace layers {

class LayerLogging::SliceLog {
 public:
  SliceLog(int downstreamOperatorId, int downstreamSliceId, int localSliceUId);
  ~SliceLog();

  int getDownstreamOperatorId() const { return downstreamOperatorId; }
  int getDownstreamSliceId() const { return downstreamSliceId; }
  int getLocalSliceUId() const { return localSliceUId; }
  // Read and changed only under getLock().
  std::list<utils::BufferGC*>* getEventQueue() REQUIRES(eventQueueLock) { return &eventQueue; }
  core::lang::SpinLock* getLock() RETURN_CAPABILITY(eventQueueLock) { return &eventQueueLock; }
  // Logs `copy` (one reference taken) for an event that is about to join
  // its outgoing batches; returns the copy's sequence number, which
  // joined() takes once the event is in every batch. Takes the log's lock.
  int64_t append(utils::BufferGC* copy) EXCLUDES(eventQueueLock);
  void joined(int64_t sequence) EXCLUDES(eventQueueLock);
  // How many copies were ever logged: every copy logged so far has a
  // smaller sequence number.
  int64_t appendedCount() REQUIRES(eventQueueLock) { return appended; }
  // True once the events of every copy numbered below `sequence` are in
  // their batches. Takes the log's lock.
  bool joinedBefore(int64_t sequence) EXCLUDES(eventQueueLock);
  // Raises the acknowledged timestamp and drops the copies at the front
  // whose timestamps are below it; a value not above the stored one
  // changes nothing. Takes the log's lock.
  void setMaxTimestamp(int64_t maxTimestamp) EXCLUDES(eventQueueLock);
  // The same per state bucket of the sending slice (bucket id -> timestamp,
  // kEveryBucket for the buckets without an entry of their own): copies are
  // dropped from the front while each lies below its bucket's position.
  void acknowledge(const std::map<int, int64_t>& positions) EXCLUDES(eventQueueLock);
  // True when the copy lies after its bucket's position, i.e. a downstream
  // slice whose state holds `positions` has not seen it. A bucket without a
  // position has seen nothing.
  static bool after(const std::map<int, int64_t>& positions, utils::BufferGC* copy);

  // The key of a position that covers every bucket.
  static constexpr int kEveryBucket = -1;

 private:
  SliceLog(const SliceLog&) = delete;
  SliceLog& operator=(const SliceLog&) = delete;

  log4cxx::LoggerPtr logger;
  int downstreamOperatorId;
  int downstreamSliceId;
  int localSliceUId;
  // Highest acknowledged per bucket (kEveryBucket: the value acknowledged
  // for all buckets); none at first.
  std::map<int, int64_t> acknowledged GUARDED_BY(eventQueueLock);
  core::lang::SpinLock eventQueueLock;
  std::list<utils::BufferGC*> eventQueue GUARDED_BY(eventQueueLock);
  int64_t appended GUARDED_BY(eventQueueLock) = 0;
  // Sequence numbers of the copies whose events are still joining their
  // batches: as many as threads send through this log at once.
  std::vector<int64_t> joining GUARDED_BY(eventQueueLock);
};

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_SLICELOG_H_
