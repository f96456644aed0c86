// The state transfer of one layer: the checkpoint handlers that wait for a
// slice's next checkpoint point and the point that runs them, the replica
// synchronisation with its queue-timestamp handshake, the state records a
// bucket's state leaves and arrives in, and the completion reports of
// state-transfer requests. A slice's state leaves it only at its checkpoint
// points, through the handlers queued for it; slices without event logging
// keep no checkpoints, so their checkpoint and recovery requests complete
// at once.
//
// Ownership: owned by its layer (LayerBase), for which it works: it finds
// the slices in the layer's registry and calls back through the layer's
// virtual slots (stateSyncFailed, sendLayerSliceControl, the list form of
// updateState), so that a derived layer's overrides see every call. It owns
// every waiting handler, deleted after its checkpoint point or with it.
//
// Threads: checkpoint handlers wait per slice for the slice's next
// checkpoint point (sliceUIdCheckpointRequestsListMap), a replica
// synchronisation's handler first for the destination's queue timestamps
// (transactionIdDelayedCheckpointRequestsMap). Each map has its own spin
// lock, held only to look up, swap, store or remove, never both at once and
// never while a handler runs. The checkpoint point runs on the slice's
// processing thread and sends state packets synchronously there;
// queue-timestamp messages arrive on I/O threads, and a reply whose source
// is still behind keeps its I/O thread for one second before it asks again.
// The layer's registry is read under the node's slice lock, as every layer
// operation does.
#ifndef CORVALINTHUS_LAYERS_STATETRANSFER_H_
#define CORVALINTHUS_LAYERS_STATETRANSFER_H_

#include <log4cxx/logger.h>

#include <list>
#include <map>
#include <memory>
#include <string>

#include "core/lang/SpinLock.h"
#include "core/lang/ThreadSafety.h"

class QueueTimestampControlMessage;

namespace corvalinthus {

class Buffer;
class Operator;
class StateTimestamp;

namespace faulttolerance {
class CheckpointHandler;
class RecoveryHandler;
}  // namespace faulttolerance

namespace utils {
class BufferGC;
}  // namespace utils

namespace layers {

class LayerBase;

class StateTransfer {
 public:
  explicit StateTransfer(LayerBase* layer);
  ~StateTransfer();

  // Checkpoint points -------------------------------------------------------

  // Appends the handler to the slice's list for its next checkpoint point;
  // owned from here on.
  void queueCheckpointHandler(int sliceUId, faulttolerance::CheckpointHandler* handler)
      EXCLUDES(sliceUIdCheckpointRequestsListMapLock);
  // The slice's checkpoint point: every handler queued for it so far, in
  // order, gets every bucket's state; handlers queued meanwhile wait for
  // the next point. With lockRequired each bucket is locked while read.
  void checkpointNotifierSlice(int sliceUId, bool lockRequired) EXCLUDES(sliceUIdCheckpointRequestsListMapLock);

  // Replica synchronisation -------------------------------------------------

  // A slice named as its own destination fails the synchronisation.
  void syncReplicaSlice(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest, int sliceUIdDest,
                        bool stopProcssingOnSourceSliceOnCompletion, int transactionToken)
      EXCLUDES(transactionIdDelayedCheckpointRequestsMapLock);
  // The source side asks the destination slice for its queue timestamps.
  void requestQueueTimestamp(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest, int sliceUIdDest,
                             int transactionToken);
  // A queue-timestamp request (on the destination, `sliceUId` the addressed
  // slice) or reply (on the source). A destination without queue timestamps
  // answers with none, and its source then synchronises without comparing;
  // a reply whose timestamps cannot be read fails the synchronisation. The
  // message stays the caller's.
  void processQueueTimestampRequestReply(int sliceUId, QueueTimestampControlMessage* message);
  // The layer's default report of a synchronisation that cannot complete:
  // FAILED with "State synchronization of slice w/ sliceUId: " uid " has
  // failed on node: " node " - " and the reason, logged at ERROR first;
  // nothing is sent without a node.
  void reportSyncFailed(int transactionToken, int sliceUId, const std::string& reason);

  // State records -----------------------------------------------------------

  // A bucket's buffers (the operator's, then the serialized state
  // timestamp) as state records for the handler; the buffers are taken over.
  void prepareState(Operator* op, faulttolerance::CheckpointHandler* checkpointHandler, int bucketIndex,
                    std::list<Buffer*>* buffers, StateTimestamp* stateTimestamp);
  // One state packet to a slice; dropped (INFO) when the connection is
  // broken. Nothing is sent without a node.
  void disseminateState(int nodeId, int operatorId, int sliceId, int sliceUId, int bucketIndex,
                        std::list<utils::BufferGC*>* buffersGC, int totalSize, int transactionToken);
  // Restores one bucket of the addressed slice from its state records.
  void updateState(faulttolerance::RecoveryHandler* recoveryHandler, int sliceUId, int bucketIndex,
                   std::list<utils::BufferGC*>* buffersGC);
  // The records of a received state packet, walked with every length
  // checked; a malformed packet is logged and nothing of it applied. Hands
  // the records to the layer's list form.
  void updateState(faulttolerance::RecoveryHandler* recoveryHandler, int sliceUId, int bucketIndex, void* buf,
                   int size, void* bufBatch);

  // Completions -------------------------------------------------------------

  // SUCCESS: `what`, the uid, " has been completed on node: " and this
  // node's name (nothing without a node).
  void reportCompleted(const char* what, int sliceUId, int transactionToken);

 private:
  // Queues a replica synchronisation's handler for the slice's next
  // checkpoint point and tells the slice that one is wanted.
  void queueSyncHandler(int sliceUId, faulttolerance::CheckpointHandler* handler);
  // Takes the synchronisation handler waiting under the token; null when
  // none waits.
  faulttolerance::CheckpointHandler* takeDelayedHandler(int transactionToken)
      EXCLUDES(transactionIdDelayedCheckpointRequestsMapLock);
  // The destination's side of the handshake: the reply with its queue
  // timestamps, when the slice keeps any.
  void answerQueueTimestampRequest(int sliceUId, QueueTimestampControlMessage* request);
  // The source's side: whether the source's state is behind the received
  // queue timestamps, in some bucket; false and the synchronisation failed
  // when they cannot be read.
  bool sourceBehind(int sliceUId, QueueTimestampControlMessage* reply, const std::string& sender, bool* failed);
  // The shared handle of the slice's operator `op`, which the state
  // buffers' records keep alive until they go back to it.
  std::shared_ptr<Operator> operatorHandle(Operator* op);

  LayerBase* layer;  // the owner; not owned
  log4cxx::LoggerPtr logger;

  // Handlers waiting for a slice's next checkpoint point, in arrival order
  // (owned, lists and handlers).
  core::lang::SpinLock sliceUIdCheckpointRequestsListMapLock;
  std::map<int, std::list<faulttolerance::CheckpointHandler*>*> sliceUIdCheckpointRequestsListMap
      GUARDED_BY(sliceUIdCheckpointRequestsListMapLock);
  // Replica synchronisations waiting for the destination's queue timestamps,
  // by transaction token (owned).
  core::lang::SpinLock transactionIdDelayedCheckpointRequestsMapLock;
  std::map<int, faulttolerance::CheckpointHandler*> transactionIdDelayedCheckpointRequestsMap
      GUARDED_BY(transactionIdDelayedCheckpointRequestsMapLock);
};

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_STATETRANSFER_H_
