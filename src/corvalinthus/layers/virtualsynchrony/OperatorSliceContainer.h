// The slice container of the epoch layer type: the event stream is cut into
// epochs of equal timestamp length L ("virtualSynchronyEpochLength"), epoch
// B holding the timestamps in (B - L, B], boundaries multiples of L. Events
// of the oldest epoch are processed in arrival order as they arrive; the
// next epoch only once the oldest is closed (every accepted upstream channel
// has delivered an event above its boundary) and drained. The discard of a
// drained, closed epoch is the slice's checkpoint point. Per upstream slice
// only the replica with the smallest slice uid is accepted; the events of the
// other replicas are dropped as duplicates, and they do not hold epochs open.
// The closed-epoch delay type derives from it and changes which epochs a
// pass may take from; the delegating variant replaces processEvent.
//
// Ownership: owned by its layer. The container owns its channels and its
// epochs; every queued handle holds one reference, released when processed
// or, at destruction, unprocessed.
//
// Threads: process(BufferGC*) runs on the delivering thread (I/O or
// processing), process() and generate() on processing-pool threads. Lock
// order: eventQueueSequencerLock, then a bucket lock; the epoch lock is
// released while the operator runs and the outputs are sent, the bucket lock
// is held until then. Registrations take the epoch lock too, though their
// callers hold the node's slice lock, which excludes processing and
// delivery; destruction takes none.
#ifndef CORVALINTHUS_LAYERS_VIRTUALSYNCHRONY_OPERATORSLICECONTAINER_H_
#define CORVALINTHUS_LAYERS_VIRTUALSYNCHRONY_OPERATORSLICECONTAINER_H_

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "core/lang/SpinLock.h"
#include "core/lang/ThreadSafety.h"
#include "corvalinthus/layers/base/OperatorSliceContainer.h"
#include "corvalinthus/layers/virtualsynchrony/EpochQueue.h"
#include "corvalinthus/layers/virtualsynchrony/EpochSliceCallbacks.h"
#include "corvalinthus/layers/virtualsynchrony/Epochs.h"
#include "corvalinthus/layers/virtualsynchrony/UpstreamSliceEventChannelTimestamp.h"

namespace corvalinthus {
namespace layers {

class Event;

namespace virtualsynchrony {

class OperatorSliceContainer : public EpochSliceCallbacks<base::OperatorSliceContainer> {
 public:
  // Reads "virtualSynchronyEpochLength" (must be positive),
  // "checkPointEpochLength" and "renumberOutputEvents"; a bad value fails
  // the construction with core::lang::RuntimeException*.
  OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                         interface::OperatorConfigImpl* operatorConfigImpl);
  ~OperatorSliceContainer() override;

  void registerUpstreamOperator(int operatorId, int slicesCount, int bucketCount) override
      EXCLUDES(eventQueueSequencerLock);
  void unregisterUpstreamOperator(int operatorId) override EXCLUDES(eventQueueSequencerLock);
  void registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) override
      EXCLUDES(eventQueueSequencerLock);
  void unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) override
      EXCLUDES(eventQueueSequencerLock);

  // Files a delivered event into its epoch (one reference taken) while the
  // slice consumes; drops events without a channel, of a replica that is
  // not accepted, or older than their channel's last one.
  void process(utils::BufferGC* bufferGC) override EXCLUDES(eventQueueSequencerLock);
  // One pass over the oldest epoch: at most processingBatchSize events, then
  // the discard of that epoch when it is closed and drained. True when the
  // oldest epoch left holds events a pass may take, or is closed.
  bool process() override;
  void sendEvent(utils::BufferGC* bufferGC) override;
  int getQueueItemCount() override EXCLUDES(eventQueueSequencerLock);
  int64_t getQueueSize() override EXCLUDES(eventQueueSequencerLock);
  int64_t getQueueTimestamp() override EXCLUDES(eventQueueSequencerLock);

  // Processes one event of the epoch `epochBoundary`: entered and left with
  // eventQueueSequencerLock held, released while the operator runs.
  virtual void processEvent(utils::BufferGC* bufferGC, int64_t epochBoundary) REQUIRES(eventQueueSequencerLock);

  int64_t getEpochLength() const { return epochLength; }
  int64_t getDiscardedEvents() EXCLUDES(eventQueueSequencerLock);
  // The boundaries of the epochs held now, oldest first, and whether each
  // is closed; for the performance report's neighbours and tests.
  std::list<std::pair<int64_t, bool>> getEpochs() EXCLUDES(eventQueueSequencerLock);

 protected:
  // Whether a pass may take events from `epoch`, the oldest one. Here any
  // epoch: its events are processed as they arrive.
  virtual bool mayProcess(EpochQueue* epoch);
  // The upstream operator as the enqueue and send lines show it: its name.
  virtual std::string queueLogOperator(int operatorId);
  // The lock over the epochs, for code written against every epoch type
  // (the delegating variants).
  core::lang::SpinLock& epochLock() RETURN_CAPABILITY(eventQueueSequencerLock) { return eventQueueSequencerLock; }
  // Called by every pass under the epoch lock once it has taken its batch:
  // work of the slice's own that waits outside the epochs (the delegating
  // variants' left-over bucket queues). True while some is left. None here.
  virtual bool processWaiting() REQUIRES(eventQueueSequencerLock);
  // Whether the oldest epoch holds events a pass may take, or is closed and
  // waits for its discard. Under the epoch lock. While it is not, the slice
  // holds nothing back on its queue bound: what it waits for (an event
  // that closes the epoch) may be what is held.
  bool oldestEpochDrainable() REQUIRES(eventQueueSequencerLock);
  // The checkpoint point at an epoch's discard, entered and left with the
  // epoch lock held. Here the layer is told under the lock; the bucket
  // locks are taken when other passes may be inside the operator.
  virtual void reachCheckpointPoint() REQUIRES(eventQueueSequencerLock);
  // This type's operations (SliceOperations): the epoch types' and its
  // discard.
  static const SliceOperations& sliceOperations();
  // This type's discard: every epoch's events; the epochs and channels
  // start again as at deployment. The delegating variants add their bucket
  // queues to it.
  int discardQueue() EXCLUDES(eventQueueSequencerLock);
  // "(own operator/sliceId/sliceUId)" for the registration lines.
  std::string ownSlice();
  // The epoch that receives an event of timestamp t, created when no
  // epoch reaches t; closes on the way every epoch below `minimum`.
  EpochQueue* epochFor(int64_t t, int64_t minimum) REQUIRES(eventQueueSequencerLock);
  void appendEpoch(int64_t epochBoundary) REQUIRES(eventQueueSequencerLock);
  // The smallest timestamp over the accepted channel of every upstream
  // slice.
  int64_t closingMinimum() REQUIRES(eventQueueSequencerLock);
  // The list of upstream slice (operatorId, sliceId), null when either is
  // not registered.
  std::list<UpstreamSliceEventChannelTimestamp*>* replicas(int operatorId, int sliceId)
      REQUIRES(eventQueueSequencerLock);

  // Guards the channels, the epochs, the counts below and the base's
  // eventQueueSize and eventQueueTimestamp.
  core::lang::SpinLock eventQueueSequencerLock;
  // upstream operator id -> upstream slice id -> replicas in ascending slice
  // uid; owns the channels.
  std::map<int, std::map<int, std::list<UpstreamSliceEventChannelTimestamp*>>>
      operatorIdSliceIdSliceUIdChannelTimestampListMap GUARDED_BY(eventQueueSequencerLock);
  // Registration order; not owned.
  std::list<UpstreamSliceEventChannelTimestamp*> channelTimestampList GUARDED_BY(eventQueueSequencerLock);
  // Ascending boundaries, never empty; owned.
  std::list<EpochQueue*> eventQueueSequencer GUARDED_BY(eventQueueSequencerLock);
  int64_t eventQueueSequencerItemCount GUARDED_BY(eventQueueSequencerLock);  // events queued in all epochs
  int64_t epochLength;
  // Not negative: a checkpoint point at every discarded epoch; negative:
  // only at one after a synchronisation asked (requestCheckpointPoint).
  int64_t checkpointEpochLength;
  bool renumberOutputEvents;
  int64_t discardedEvents GUARDED_BY(eventQueueSequencerLock);  // unroutable, duplicate or non-monotonic
  // The greatest multiple of epochLength in int64: no epoch can hold a
  // timestamp above it.
  int64_t maxEpochBoundary;
};

}  // namespace virtualsynchrony
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_VIRTUALSYNCHRONY_OPERATORSLICECONTAINER_H_
