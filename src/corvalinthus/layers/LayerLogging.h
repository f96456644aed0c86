// The layer of an operator whose "logging" parameter is 1: the layer base
// plus recoverability of every slice.
// - Checkpoints: each deployed slice always has one periodic file
//   checkpoint waiting for its next checkpoint point; checkpoint requests
//   add file checkpoints of their own (CheckpointHandlerFile).
// - Event log ("inMemoryEventLogging"): a copy of every sent event (new
//   header, shared payload) kept per downstream slice and sending local
//   slice (SliceLog), pruned when the downstream slice acknowledges a
//   checkpoint and replayed to it when it recovers.
// - Recovery: a slice's buckets are restored from their committed
//   checkpoint (RecoveryHandlerFile), then every upstream slice is asked to
//   replay its log after the restored positions; replayed events reach the
//   slice at once, live ones wait in its incoming queue until every upstream
//   slice has reported its replay complete and every replayed event it
//   announced has arrived. Events that waited in the slice when the
//   recovery began (in its layer type's queues, channels or epochs) are
//   dropped: the replay brings them again. A layer type without such a
//   discard is refused recovery (FAILED), rather than counting twice.
//   A live event that found the slice not recovering is in the slice
//   before its queue is dropped (the recovery waits for such deliveries),
//   and a replay waits for the events it replays to be in their outgoing
//   batches, so that no event reaches a recovered slice both as a replayed
//   copy and live.
// - A recovery that fails (a file that cannot be read, does not match its
//   commit record or does not decode) restores nothing, and the slice keeps
//   waiting in recovery mode: it processes nothing, holds its live events,
//   takes no checkpoint and acknowledges nothing, until the manager asks
//   for its recovery again (which may then succeed) or removes it.
// - Take-over: a slice deployed into a checkpoint directory that another
//   slice uid has claimed (by a commit record, or files of an earlier
//   build) stands in for that slice. Until its recovery has completed (or
//   a state synchronisation into it has completed) it takes no
//   checkpoint, prunes nothing and acknowledges nothing,
//   so the lost slice's files and the upstream logs stay whole. From its
//   deployment on it holds its live events as a recovering slice does, so
//   that it computes nothing from a fresh state: its recovery takes them
//   over. A synchronisation into it instead (its first queue-timestamp
//   request, or its completion) hands them to the slice, whose state then
//   comes from the synchronisation's source. A slice deployed into an
//   unclaimed directory claims it at once.
// - Vector state timestamps are refused at deployment: their checkpoints
//   could not be named, acknowledged or replayed exactly.
//
// Ownership: the layer owns its logs and their routing tables, its storage
// container, the path template, the recovery handlers of recovering slices,
// the replay sets and the incoming queues (one reference per held event).
//
// Threads: as the layer base. disseminateEvent runs on the local slices'
// processing threads and appends under each log's lock; acknowledgements and
// replay requests run on I/O threads (or the sender's thread within the
// node) and prune or replay under the same lock. incomingEventQueueLock
// guards the recovery map and the incoming queues and is never held while
// an event is processed; upstreamReplayingSlicesSliceUIdLock guards the
// replay sets. The log maps change only under the write side of the node's
// slice lock (wiring). The node's slice lock already keeps deliveries away
// from a recovery request; the layer does not rely on it: a switch into
// recovery mode waits for the deliveries in flight past their check, and a
// replay for the events still joining their batches (waitUntil), neither
// with a lock held.
#ifndef CORVALINTHUS_LAYERS_LAYERLOGGING_H_
#define CORVALINTHUS_LAYERS_LAYERLOGGING_H_

#include <log4cxx/logger.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "core/lang/SpinLock.h"
#include "core/lang/ThreadSafety.h"
#include "corvalinthus/layers/LayerBase.h"

class CheckpointReplayAckMessage;

namespace corvalinthus {

namespace interface {
class OperatorConfigImpl;
}  // namespace interface

namespace faulttolerance {
class RecoveryHandler;
class StorageContainer;
}  // namespace faulttolerance

namespace layers {

class LayerLogging : public LayerBase {
 public:
  class SliceLog;
  enum MessageType { ACKNOWLEDGE = 0, REPLAYREQUEST = 1, REPLAYCOMPLETED = 2 };
  // How far a slice's state reflects each upstream channel: upstream
  // operator id -> upstream slice id -> upstream bucket id -> timestamp.
  typedef std::map<int, std::map<int, std::map<int, int64_t>>> Positions;

  // Over a node. Throws core::lang::RuntimeException* when the storage
  // library cannot be loaded.
  LayerLogging(Node* node, int nodeId, int operatorId);
  // Over the node's roles (see LayerBase).
  LayerLogging(OperatorConfigSource* configSource, ProcessingScheduler* scheduler, DataPacketSender* sender,
               core::lang::ReadWriteLock* sliceLock, int nodeId, int operatorId);
  ~LayerLogging() override;

  // The base's deploy, then the slice's first periodic checkpoint; the
  // slice claims its checkpoint directory or, when another slice uid holds
  // it, waits for its recovery. Throws core::lang::RuntimeException*, with
  // nothing deployed, for an operator with timestampType=vector.
  void deploySlice(int sliceId, int sliceUId, std::shared_ptr<Operator> op) override;
  void removeSlice(int sliceId, int sliceUId) override;
  // The base's registration; also notes the upstream operator's bucket count.
  void registerUpstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId, int localSliceUId) override;
  void registerDownstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId, int localSliceUId) override;
  // A file checkpoint at the slice's next checkpoint point (token -1: the
  // periodic one, never reported). An unknown slice is answered FAILED.
  void checkpointSlice(int sliceUId, int transactionToken) override;
  // An unknown slice is answered FAILED, as is one whose layer type cannot
  // drop the events it has queued (nothing is touched then).
  void recoverSlice(int sliceUId, int transactionToken) override;
  void layerSliceControl(int sliceUId, LayerSliceControlMessage* layerSliceControlMessage) override;
  void processEvent(utils::BufferGC* bufferGC) override;
  void processEvent(utils::BufferGC* bufferGC, int sliceId) override;
  void disseminateEvent(utils::BufferGC* bufferGC) override;

  // A replica synchronisation into the slice has completed: its state is
  // the source slice's, so it no longer waits for a recovery.
  void stateSyncCompleted(int transactionToken, int sliceUId) override;
  // SUCCESS "Slice state recovery slice w/ sliceUId: ...".
  virtual void sliceRecoveryCompleted(int transactionToken, int sliceUId);
  // FAILED "Checkpointing of slice w/ sliceUId: <uid> has failed on node:
  // <node>": a requested checkpoint whose files could not all be written
  // and committed.
  virtual void checkpointFailed(int transactionToken, int sliceUId);
  // FAILED "Slice state recovery slice w/ sliceUId: <uid> has failed on
  // node: <node>: <why>".
  virtual void sliceRecoveryFailed(int transactionToken, int sliceUId, const std::string& why);
  // Restores a bucket that has no checkpointed state: a fresh state whose
  // timestamp has seen nothing (whatever the slice processed before).
  void restoreFreshBucket(faulttolerance::RecoveryHandler* recoveryHandler, int sliceUId, int bucketIndex);
  // True from the deployment of a slice that takes another's place, and
  // from a failed recovery, until a recovery has completed.
  bool isAwaitingRecovery(int sliceUId) EXCLUDES(incomingEventQueueLock);
  // Merges into `positions` what one bucket's state timestamp holds of
  // every upstream channel (the highest over the buckets merged).
  void addPositions(StateTimestamp* stateTimestamp, Positions* positions);
  // A committed checkpoint holding `positions`: acknowledged to every
  // upstream slice (and, for a generator input, the adapter pruned up to
  // maxTimestamp); nothing once the node is fenced (isNodeFenced).
  void acknowledgeCheckpoint(int sliceUId, const Positions& positions, int64_t maxTimestamp);
  void submitCheckpointSliceTask(int sliceId, int sliceUId, int transactionToken);
  // An acknowledgement of the slice's checkpointed state, or a replay
  // request of a recovering slice, to every upstream slice; the positions
  // are the slice's current ones.
  void notifyUpstreamSlicesAboutAckOrReplay(MessageType messageType, int sliceUId);
  // `replayedEvents`: how many events the replay sent before this message.
  void notifyDownstreamSlicesAboutReplayCompleted(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest,
                                                  int sliceUIdDest, int64_t replayedEvents = 0);
  // Delivers the events held back during the slice's recovery and ends it.
  void recoverSliceStep2(int sliceUId) EXCLUDES(incomingEventQueueLock);
  // The highest timestamp over the slice's buckets, at least 0.
  int64_t getGlobalMaxTimestamp(int sliceUId);
  // Per upstream operator and slice: the highest timestamp the slice's
  // buckets reflect of it, at least 0. The map is the caller's.
  std::map<int, std::map<int, int64_t>>* getGlobalMaxTimestampVector(int sliceUId);
  // Sends the logged copies after `timestamp` to the destination slice's
  // outgoing batch.
  void replayLog(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest, int sliceUIdDest,
                 SliceLog* eventLog, int64_t timestamp);
  // Sends the logged copies that lie after their bucket's position through
  // the destination slice's outgoing batch and flushes it, so that they are
  // on their way before the replay is reported complete; how many were sent.
  int64_t replayLog(int nodeIdDest, int operatorIdDest, int sliceIdDest, int sliceUIdDest, SliceLog* eventLog,
                    const std::map<int, int64_t>& positions);
  void processEvent(utils::BufferGC* bufferGC, std::list<base::OperatorSliceContainer*>* containers) override;
  // Each event of the run as above: whether it is held, counted in flight
  // or handed over is decided per event.
  void processEventRun(utils::BufferGC* const* handles, int count,
                       std::list<base::OperatorSliceContainer*>* containers) override;

  // The log this layer keeps for the downstream slice and local slice;
  // null when none.
  SliceLog* findLog(int downstreamOperatorId, int downstreamSliceId, int localSliceUId);
  // True while the slice waits for its upstream replays.
  bool isRecovering(int sliceUId) EXCLUDES(incomingEventQueueLock);
  // True while live events for the slice are held back: it recovers, or
  // it waits for its recovery.
  bool isHoldingLiveEvents(int sliceUId) EXCLUDES(incomingEventQueueLock);

 protected:
  // The steps that another thread's step must not come between; tests put
  // one thread's step inside another's through these. handOver: a live
  // event goes to a slice that holds nothing back. joinBatches: a sent
  // event goes to its outgoing batches (the base's dissemination), after
  // its copy was logged. waitUntil: waits, yielding the processor, until
  // `done` holds (at once when it does).
  virtual void handOver(base::OperatorSliceContainer* slice, utils::BufferGC* bufferGC);
  virtual void joinBatches(utils::BufferGC* bufferGC);
  virtual void waitUntil(const std::function<bool()>& done);

 private:
  typedef std::map<int, SliceLog*> LocalSliceLogs;  // local slice uid -> log (owned by the slice-id map)
  typedef utils::OperatorPartitionerContainer<LocalSliceLogs> LogRouter;

  void readConfiguration();
  // Throws when the operator's slices keep vector state timestamps.
  void refuseVectorTimestamps();
  // After a failed recovery: the slice stays in recovery mode (see above).
  void keepWaitingAfterFailure(int sliceUId);
  // Drops the slice's outstanding replays and their counts.
  void forgetReplays(int sliceUId);
  // Handles an acknowledgement, replay request or replay completion.
  void checkpointReplayAck(int sliceUId, CheckpointReplayAckMessage* message);
  // The slice's positions as its buckets hold them now.
  Positions currentPositions(int sliceUId);
  // Sends an acknowledgement or replay request with `positions`.
  void sendAckOrReplay(MessageType messageType, int sliceUId, const Positions& positions);
  // One more replayed event from the upstream slice arrived for the
  // recovering slice or, with `completion`, the upstream reported its replay
  // complete with `announced` events: true when this ended the slice's wait
  // for replays.
  bool replayProgress(int sliceUId, int upstreamSliceUId, bool completion, int64_t announced)
      EXCLUDES(upstreamReplayingSlicesSliceUIdLock);
  // The slice's queue of held-back events, made when it has none.
  std::deque<utils::BufferGC*>* heldEvents(int sliceUId) REQUIRES(incomingEventQueueLock);
  // Takes the oldest held-back event of the slice that no replayed copy
  // cancels (those cancelled are dropped); null when none is left. The
  // reference is the caller's.
  utils::BufferGC* nextHeldEvent(int sliceUId) REQUIRES(incomingEventQueueLock);
  // Ends the slice's recovery mode; its recovery handler is the caller's.
  faulttolerance::RecoveryHandler* leaveRecoveryMode(int sliceUId) REQUIRES(incomingEventQueueLock);
  // Hands the slice its held-back events in arrival order and, once none
  // is left, under the same hold of the lock, ends the recovery mode
  // (endRecovery; the handler is the caller's) or the hold of a slice that
  // waited for its recovery.
  faulttolerance::RecoveryHandler* handOverHeldEvents(int sliceUId, bool endRecovery)
      EXCLUDES(incomingEventQueueLock);
  // A slice that held its live events while it waited for its recovery
  // gets its state from a synchronisation instead: it holds no more.
  void stopHoldingForSynchronisation(int sliceUId) EXCLUDES(incomingEventQueueLock);
  // Identifies one sent event among those of its sender.
  typedef std::tuple<int, int, int64_t, int> EventIdentity;  // slice uid, bucket, timestamp, key
  static EventIdentity identity(utils::BufferGC* bufferGC);

  log4cxx::LoggerPtr logger;
  // Downstream operator id -> routing table over the per-slice log maps.
  std::map<int, LogRouter*> operatorIdPartitionerContainerEventLogMap;
  // Downstream operator id -> downstream slice id -> local slice uid -> log.
  std::map<int, std::map<int, LocalSliceLogs*>> operatorIdSliceIdLocalSliceUIdEventLogMap;
  bool generatorInputChannel;
  bool eventLogging;
  std::string filepathTemplate;
  std::unique_ptr<interface::OperatorConfigImpl> operatorConfiguration;
  std::unique_ptr<faulttolerance::StorageContainer> storageContainer;

  // Recovering slices and their handlers (owned); guarded by
  // incomingEventQueueLock, as are the incoming queues.
  std::map<int, faulttolerance::RecoveryHandler*> sliceUIdsInRecoveryMode GUARDED_BY(incomingEventQueueLock);
  // Slice uid -> upstream slice uids whose replay is still outstanding.
  std::map<int, std::set<int>*> upstreamReplayingSlicesSliceUId GUARDED_BY(upstreamReplayingSlicesSliceUIdLock);
  // Slice uid -> upstream slice uid -> replayed events arrived so far, and
  // the count announced by the upstream's completion once it came. Guarded,
  // as the sets, by upstreamReplayingSlicesSliceUIdLock.
  std::map<int, std::map<int, int64_t>> replayArrivals GUARDED_BY(upstreamReplayingSlicesSliceUIdLock);
  std::map<int, std::map<int, int64_t>> replayAnnounced GUARDED_BY(upstreamReplayingSlicesSliceUIdLock);
  core::lang::SpinLock upstreamReplayingSlicesSliceUIdLock;
  // Slices that take another slice's place and wait for their recovery;
  // guarded by incomingEventQueueLock.
  std::set<int> awaitingRecovery GUARDED_BY(incomingEventQueueLock);
  // Slices in recovery mode whose last recovery failed; guarded by
  // incomingEventQueueLock.
  std::set<int> failedRecovery GUARDED_BY(incomingEventQueueLock);
  // Slices that wait for their recovery and hold their live events until
  // it starts (a subset of awaitingRecovery, outside recovery mode).
  std::set<int> heldBeforeRecovery GUARDED_BY(incomingEventQueueLock);
  // Slice uid -> live deliveries that found it holding nothing back and
  // have not handed their event over yet. The map changes under
  // incomingEventQueueLock; a delivery counts itself in with its check and
  // out after its hand-over (atomically, without the lock).
  struct DeliveriesInFlight {
    std::atomic<int> count{0};
  };
  std::map<int, DeliveriesInFlight> deliveriesInFlight GUARDED_BY(incomingEventQueueLock);
  // Upstream operator id -> its state bucket count (at least 1).
  std::map<int, int> upstreamBucketCounts;
  // Slice uid -> live events held back during its recovery, oldest first.
  std::map<int, std::deque<utils::BufferGC*>*> incomingEventQueue GUARDED_BY(incomingEventQueueLock);
  // Slice uid -> identity of every replayed event it got during its
  // recovery. A live event held back meanwhile was logged upstream too and
  // so replayed as well when it lies after the restored state: each
  // replayed copy cancels the held event it is a copy of, so that no event
  // is counted twice.
  std::map<int, std::multiset<EventIdentity>> replayedDuringRecovery GUARDED_BY(incomingEventQueueLock);
  core::lang::SpinLock incomingEventQueueLock;
};

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_LAYERLOGGING_H_
