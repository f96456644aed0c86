// The layer of an operator whose "logging" parameter is 1: the layer base
// plus recoverability of every slice.
// - Checkpoints: each deployed slice always has one periodic file
//   checkpoint waiting for its next checkpoint point; checkpoint requests
//   add file checkpoints of their own (CheckpointHandlerFile).
// - Event log ("inMemoryEventLogging"): a copy of every sent event (new
//   header, shared payload) kept per downstream slice and sending local
//   slice (SliceLog), pruned when the downstream slice acknowledges a
//   checkpoint and replayed to it when it recovers.
// - Recovery: a slice's buckets are restored from their newest files
//   (RecoveryHandlerFile), then every upstream slice is asked to replay its
//   log after the restored timestamps; replayed events reach the slice at
//   once, live ones wait in its incoming queue until every upstream slice
//   has reported its replay complete.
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
// slice lock (wiring).
#ifndef CORVALINTHUS_LAYERS_LAYERLOGGING_H_
#define CORVALINTHUS_LAYERS_LAYERLOGGING_H_

#include <log4cxx/logger.h>

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/lang/SpinLock.h"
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

  // Over a node. Throws core::lang::RuntimeException* when the storage
  // library cannot be loaded.
  LayerLogging(Node* node, int nodeId, int operatorId);
  // Over the node's roles (see LayerBase).
  LayerLogging(OperatorConfigSource* configSource, ProcessingScheduler* scheduler, DataPacketSender* sender,
               core::lang::ReadWriteLock* sliceLock, int nodeId, int operatorId);
  ~LayerLogging() override;

  // The base's deploy, then the slice's first periodic checkpoint.
  void deploySlice(int sliceId, int sliceUId, std::shared_ptr<Operator> op) override;
  void registerDownstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId, int localSliceUId) override;
  // A file checkpoint at the slice's next checkpoint point (token -1: the
  // periodic one, never reported).
  void checkpointSlice(int sliceUId, int transactionToken) override;
  void recoverSlice(int sliceUId, int transactionToken) override;
  void layerSliceControl(int sliceUId, LayerSliceControlMessage* layerSliceControlMessage) override;
  void processEvent(utils::BufferGC* bufferGC) override;
  void processEvent(utils::BufferGC* bufferGC, int sliceId) override;
  void disseminateEvent(utils::BufferGC* bufferGC) override;

  // SUCCESS "Slice state recovery slice w/ sliceUId: ...".
  virtual void sliceRecoveryCompleted(int transactionToken, int sliceUId);
  // FAILED "Checkpointing of slice w/ sliceUId: <uid> has failed on node:
  // <node>": a requested checkpoint whose files could not all be written
  // and committed.
  virtual void checkpointFailed(int transactionToken, int sliceUId);
  void submitCheckpointSliceTask(int sliceId, int sliceUId, int transactionToken);
  // An acknowledgement of the slice's checkpointed state, or a replay
  // request of a recovering slice, to every upstream slice.
  void notifyUpstreamSlicesAboutAckOrReplay(MessageType messageType, int sliceUId);
  void notifyDownstreamSlicesAboutReplayCompleted(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest,
                                                  int sliceUIdDest);
  // Delivers the events held back during the slice's recovery and ends it.
  void recoverSliceStep2(int sliceUId);
  // The highest timestamp over the slice's buckets, at least 0.
  int64_t getGlobalMaxTimestamp(int sliceUId);
  // Per upstream operator and slice: the highest timestamp the slice's
  // buckets reflect of it, at least 0. The map is the caller's.
  std::map<int, std::map<int, int64_t>>* getGlobalMaxTimestampVector(int sliceUId);
  // Sends the logged copies after `timestamp` to the destination slice's
  // outgoing batch.
  void replayLog(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest, int sliceUIdDest,
                 SliceLog* eventLog, int64_t timestamp);
  void processEvent(utils::BufferGC* bufferGC, std::list<base::OperatorSliceContainer*>* containers);

  // The log this layer keeps for the downstream slice and local slice;
  // null when none.
  SliceLog* findLog(int downstreamOperatorId, int downstreamSliceId, int localSliceUId);
  // True while the slice waits for its upstream replays.
  bool isRecovering(int sliceUId);

 private:
  typedef std::map<int, SliceLog*> LocalSliceLogs;  // local slice uid -> log (owned by the slice-id map)
  typedef utils::OperatorPartitionerContainer<LocalSliceLogs> LogRouter;

  void readConfiguration();
  // Handles an acknowledgement, replay request or replay completion.
  void checkpointReplayAck(int sliceUId, CheckpointReplayAckMessage* message);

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
  std::map<int, faulttolerance::RecoveryHandler*> sliceUIdsInRecoveryMode;
  // Slice uid -> upstream slice uids whose replay is still outstanding.
  std::map<int, std::set<int>*> upstreamReplayingSlicesSliceUId;
  core::lang::SpinLock upstreamReplayingSlicesSliceUIdLock;
  // Slice uid -> live events held back during its recovery, oldest first.
  std::map<int, std::deque<utils::BufferGC*>*> incomingEventQueue;
  // Slice uid -> (upstream slice uid, timestamp) of every replayed event it
  // got during its recovery. A live event held back meanwhile was logged
  // upstream too and so replayed as well when it lies after the restored
  // state: each replayed copy cancels one held event of the same origin, so
  // that no event is counted twice.
  std::map<int, std::multiset<std::pair<int, int64_t>>> replayedDuringRecovery;
  core::lang::SpinLock incomingEventQueueLock;
};

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_LAYERLOGGING_H_
