// The slice container of the deterministic merge layer type: the events of
// all upstream channels (one per upstream operator, slice and bucket, fed
// by every replica of that slice) are merged into one processing order that
// depends on the event headers alone, never on how their arrivals
// interleave. Each channel is a FIFO that accepts an event only when its
// timestamp lies above that of the channel's newest queued event, which
// drops the copies a second replica sends. A merge pass hands events to the
// operator in ascending event order (Event::compare) and only while every
// registered channel holds at least two events, so each channel's newest
// event waits until a later one arrives; the "flushQueue" slice parameter
// processes everything queued regardless. Every processed event gets the
// next total order number. Events that the bucket's state timestamp already
// covers are dropped before the operator sees them.
//
// From what the queueing layer types share (QueuedSliceContainer) it keeps
// the state-bucket handling, checkpoint points, output counting and
// renumbering, and the generator and adapter calls (with the reference
// generator collector, whose events come back through the generator input
// channel when "generatorInputChannel" is set). Its sequencer lock is the
// inherited queue lock (eventQueueLock).
//
// Ownership: owned by its layer; owns the channels, the sequencer and one
// reference per queued event (released unprocessed at destruction).
//
// Threads: process(BufferGC*) runs on the delivering thread, merge passes
// on processing-pool threads (several at once when the slice has more
// processing tasks), flushQueue on the thread of the parameter update and
// the metrics getters on the performance report's thread. The sequencer
// lock guards channels, sequencer, counters and total order numbers. Lock
// order: sequencer lock, then a bucket lock; the sequencer lock is released
// while the operator runs and its outputs are sent. Registrations and
// destruction run while the node's slice lock excludes every other call.
#ifndef CORVALINTHUS_LAYERS_DETERMINISTIC_OPERATORSLICECONTAINER_H_
#define CORVALINTHUS_LAYERS_DETERMINISTIC_OPERATORSLICECONTAINER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/util/PriorityQueue.h"
#include "corvalinthus/layers/deterministic/UpstreamSliceEventChannelQueue.h"
#include "corvalinthus/layers/base/QueuedSliceContainer.h"

namespace corvalinthus {
namespace layers {
namespace deterministic {

class OperatorSliceContainer : public base::QueuedSliceContainer {
 public:
  // The sequencer's first capacity; it grows with the registered channels.
  static const int kSequencerCapacity = 1024;

  // The counts an upstream operator was registered with.
  struct OperatorProperties {
    int slicesCount;
    int bucketCount;
  };
  // Upstream operator id -> slice id -> bucket id -> (replica slice uid ->
  // events of that replica queued in that channel).
  typedef std::map<int, std::map<int, std::map<int, std::map<int, int64_t>>>> QueueSizeMap;

  OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                         interface::OperatorConfigImpl* operatorConfigImpl);
  ~OperatorSliceContainer() override;

  // A second registration of an operator keeps its channels and counts.
  void registerUpstreamOperator(int operatorId, int slicesCount, int bucketCount) override;
  // Drops the operator's channels with their queued events unprocessed.
  void unregisterUpstreamOperator(int operatorId) override;
  void registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) override;
  void unregisterUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId) override;
  // Queues a delivered event on its channel, or drops it (no channel, or a
  // timestamp not above the channel's newest one).
  void process(utils::BufferGC* bufferGC) override EXCLUDES(eventQueueLock);
  // One merge pass of at most processingBatchSize events; true while every
  // channel is still ready.
  bool process() override;
  int getQueueItemCount() override EXCLUDES(eventQueueLock);

  // Processes every queued event in merge order, also each channel's newest
  // (the "flushQueue" slice parameter, through SliceOperations).
  void flushQueue() EXCLUDES(eventQueueLock);
  QueueSizeMap getQueueSizeMap() EXCLUDES(eventQueueLock);
  // The queue sizes of getQueueSizeMap as the performance probe's custom
  // payload, into `payload`: a serialized DeterministicMetricMessage, one
  // triple per replica in map order (SliceOperations).
  void queueSizePayload(std::string* payload) EXCLUDES(eventQueueLock);
  // Events dropped so far: unroutable, duplicate/obsolete, or covered by
  // the state timestamp.
  int64_t getDiscardedEvents() EXCLUDES(eventQueueLock);
  // The next total order number.
  int64_t getTotalOrderNo() EXCLUDES(eventQueueLock);

 protected:
  typedef UpstreamSliceEventChannelQueue Channel;

  // The queueing types' operations with this type's discard, the flush and
  // the queue-size payload of the probe.
  static const SliceOperations& sliceOperations();
  // Every event of every channel, with the readiness and size bookkeeping
  // of a merge; the number dropped.
  int discardQueue() EXCLUDES(eventQueueLock);

  // Drops an event the bucket's state timestamp already covers, counted
  // as discarded.
  bool alreadyApplied(int k, Event* event) override REQUIRES(eventQueueLock);
  // Gives the event the next total order number, under the sequencer lock,
  // and runs it through processMerged.
  void processAdmitted(utils::BufferGC* bufferGC, void* state, int k) override REQUIRES(eventQueueLock);
  // Files a delivered event on its channel, or counts it discarded: false
  // then, and the event is the caller's to release. *over: the slice went
  // over its queue bound.
  bool enqueue(utils::BufferGC* bufferGC, Event* event, int bytes, bool* over) REQUIRES(eventQueueLock);
  // Calls the operator for a merged event with this type's collector,
  // without the sequencer lock. The variant with an output finalizer
  // supplies its own collector.
  virtual void processMerged(utils::BufferGC* bufferGC, int k, void* state, int64_t totalOrderNo);

  // Rebuilds the sequencer from every non-empty channel, in operator, slice
  // and bucket order. Under the sequencer lock.
  void updateChannelPriorityQueue() REQUIRES(eventQueueLock);
  // Applies `apply` to every bucket channel of a registered upstream slice
  // (none when the operator or the slice id is not registered), under the
  // sequencer lock.
  void forEachBucketChannel(int operatorId, int sliceId, const std::function<void(Channel*)>& apply)
      EXCLUDES(eventQueueLock);
  // The channel of an event's origin, or null.
  Channel* findChannel(Event* event) REQUIRES(eventQueueLock);
  // Takes the next event in merge order off its channel with the readiness
  // and size bookkeeping; the queue's reference passes to the caller. The
  // sequencer must not be empty. Under the sequencer lock.
  utils::BufferGC* takeNext() REQUIRES(eventQueueLock);
  // Whether a merge pass could take an event now: every channel is ready.
  // Under the sequencer lock. While it cannot, the slice holds nothing
  // back on its queue bound (the input it waits for may be what is held).
  bool mergeReady() REQUIRES(eventQueueLock);

  // The sequencer lock is the inherited eventQueueLock: the shared
  // helpers (checkpoint points, runOperator, the queue getters) run under
  // it, and it guards everything below.
  int32_t readyChannelsThreshold GUARDED_BY(eventQueueLock);  // registered channels
  int32_t readyChannelsCounter GUARDED_BY(eventQueueLock);    // channels counted ready
  std::map<int, std::vector<std::vector<std::unique_ptr<Channel>>>> operatorIdSliceIdBucketIdChannelQueueMap
      GUARDED_BY(eventQueueLock);
  std::map<int, OperatorProperties> operatorIdpropertiesMap GUARDED_BY(eventQueueLock);
  // Min-heap of the non-empty channels, the one whose front comes first on
  // top. Replaced by a larger one when more channels are registered than it
  // holds, since a full heap would drop a channel and stall the merge.
  std::unique_ptr<core::util::PriorityQueue<Channel>> priorityQueueSequencer GUARDED_BY(eventQueueLock);
  int sequencerCapacity GUARDED_BY(eventQueueLock);
  int32_t eventQueueItemCount GUARDED_BY(eventQueueLock);    // events queued in all channels
  int64_t totalOrderNoSequencer GUARDED_BY(eventQueueLock);  // the next total order number
  int64_t discardedEvents GUARDED_BY(eventQueueLock);
};

}  // namespace deterministic
}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_DETERMINISTIC_OPERATORSLICECONTAINER_H_
