// The state transfer of one layer: the checkpoint handlers that wait for a
// slice's next checkpoint point and the point that runs them, the replica
// synchronisation with its queue-timestamp handshake, the state records a
// bucket's state leaves and arrives in, and the completion reports of
// state-transfer requests. A slice's state leaves it only at its checkpoint
// points, through the handlers queued for it; slices without event logging
// keep no checkpoints, so their checkpoint and recovery requests complete
// at once.
//
// A replica synchronisation ends, SUCCESS or FAILED, whatever is lost on
// the way. The source hands its state over only once that state holds, on
// every upstream channel, each event before the first one the destination
// holds queued (the destination's queue timestamps), so the two together
// miss nothing however far the source lags its input; it asks again every
// second while it is behind, and gives up (FAILED, its slice untouched)
// when its state has not caught up within kCatchUpMicros or a request
// stays unanswered for kReplyWaitMicros (a destination slice its node does
// not know, a request or reply dropped on the way). A state packet that
// cannot be sent ends the hand-over FAILED (CheckpointHandlerSliceReplica).
// The destination reports SUCCESS only when every bucket of the
// synchronisation has been restored and the restored state reaches its own
// queue timestamps; otherwise FAILED with the reason, also when the
// buckets after its first do not come within kReplyWaitMicros (packets
// written to a connection that broke before they were read).
//
// Ownership: owned by its layer (LayerBase), for which it works: it finds
// the slices in the layer's registry and calls back through the layer's
// virtual slots (stateSyncFailed, sendLayerSliceControl, the list form of
// updateState), so that a derived layer's overrides see every call. It owns
// every waiting handler, deleted after its checkpoint point or with it, and
// the timer that ends the handshakes that wait too long.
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
// The handshake timer runs on the node's I/O pool under the read side of
// the node's slice lock, so the layer cannot go while it runs. The
// destination's record of restored buckets has its own spin lock
// (restoredBucketsLock), a leaf. The layer's registry is read under the
// node's slice lock, as every layer operation does.
#ifndef CORVALINTHUS_LAYERS_STATETRANSFER_H_
#define CORVALINTHUS_LAYERS_STATETRANSFER_H_

#include <log4cxx/logger.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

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
class RearmingTimer;
}  // namespace utils

namespace layers {

class LayerBase;

namespace base {
class OperatorSliceContainer;
}  // namespace base

class StateTransfer {
 public:
  // How long a synchronisation waits for the answer to one queue-timestamp
  // request, and for its source's state to catch up with the destination's
  // queue (µs). Both end a migration's sync before the 30 s the job
  // manager sample gives a whole migration.
  static const int64_t kReplyWaitMicros = 10 * 1000 * 1000;
  static const int64_t kCatchUpMicros = 20 * 1000 * 1000;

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
  // A handler that asks for it after its last bucket has every bucket's
  // timestamps invalidated.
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
  void processQueueTimestampRequestReply(int sliceUId, QueueTimestampControlMessage* message)
      EXCLUDES(transactionIdDelayedCheckpointRequestsMapLock);
  // Fails every synchronisation whose handshake has waited too long by
  // `nowMicros` (a StopWatch time): no answer to its last request within
  // kReplyWaitMicros, or a source still behind after kCatchUpMicros; and,
  // on a destination, every one whose remaining buckets have not come
  // within kReplyWaitMicros of its first. True while any still waits. The
  // handshake timer's run, every second, under the read side of the node's
  // slice lock.
  bool expireWaitingSyncs(int64_t nowMicros)
      EXCLUDES(transactionIdDelayedCheckpointRequestsMapLock, restoredBucketsLock);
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
  // One state packet to a slice; false, and the packet dropped (INFO), when
  // there is no connection to the node or the connection is broken.
  // Nothing is sent without a node (true: there is no peer to lose it).
  bool disseminateState(int nodeId, int operatorId, int sliceId, int sliceUId, int bucketIndex,
                        std::list<utils::BufferGC*>* buffersGC, int totalSize, int transactionToken);
  // Restores one bucket of the addressed slice from its state records, and
  // notes the bucket as restored for a replica synchronisation's handler.
  void updateState(faulttolerance::RecoveryHandler* recoveryHandler, int sliceUId, int bucketIndex,
                   std::list<utils::BufferGC*>* buffersGC) EXCLUDES(restoredBucketsLock);
  // The records of a received state packet, walked with every length
  // checked; a malformed packet is logged, nothing of it applied, and a
  // replica synchronisation's packet fails it. Hands the records to the
  // layer's list form.
  void updateState(faulttolerance::RecoveryHandler* recoveryHandler, int sliceUId, int bucketIndex, void* buf,
                   int size, void* bufBatch);
  // On the destination, once its last bucket is restored: true when every
  // bucket of the synchronisation came and the restored state reaches the
  // slice's queue timestamps (when it keeps any); false with the reason.
  bool checkSyncCompleted(int transactionToken, int sliceUId, std::string* reason) EXCLUDES(restoredBucketsLock);

  // Completions -------------------------------------------------------------

  // SUCCESS: `what`, the uid, " has been completed on node: " and this
  // node's name (nothing without a node).
  void reportCompleted(const char* what, int sliceUId, int transactionToken);

 private:
  // Queues a replica synchronisation's handler for the slice's next
  // checkpoint point and tells the slice that one is wanted.
  void queueSyncHandler(int sliceUId, faulttolerance::CheckpointHandler* handler);
  // A replica synchronisation waiting for the destination's queue
  // timestamps.
  struct WaitingSync {
    faulttolerance::CheckpointHandler* handler;  // owned
    int sliceUId;                                // the source slice
    std::string destination;                     // its text, for the reasons
    int64_t startedMicros;                       // the first request
    int64_t requestedMicros;                     // the last request
    std::string behind;                          // why the last reply held it back; empty before one did
  };
  // What the source makes of a reply.
  enum ReplyVerdict { kUpToDate, kBehind, kUnreadable };

  // Takes the synchronisation handler waiting under the token; null when
  // none waits.
  faulttolerance::CheckpointHandler* takeDelayedHandler(int transactionToken)
      EXCLUDES(transactionIdDelayedCheckpointRequestsMapLock);
  // Takes the handler waiting under the token, deletes it and reports the
  // synchronisation FAILED; nothing when none waits (it ended already).
  void failWaitingSync(int transactionToken, int sliceUId, const std::string& reason)
      EXCLUDES(transactionIdDelayedCheckpointRequestsMapLock);
  // The destination's side of the handshake: the reply with its queue
  // timestamps, when the slice keeps any.
  void answerQueueTimestampRequest(int sliceUId, QueueTimestampControlMessage* request);
  // The source's side: whether its state reaches the received queue
  // timestamps on every channel (*behind says where it does not).
  ReplyVerdict judgeReply(base::OperatorSliceContainer* slice, QueueTimestampControlMessage* reply,
                          const std::string& sender, std::string* behind);
  // A reply found the source behind: asks again in a second, unless the
  // synchronisation ended meanwhile (the timer ends one whose state does
  // not catch up in time).
  void retryBehind(int sliceUId, QueueTimestampControlMessage* reply, const std::string& behind)
      EXCLUDES(transactionIdDelayedCheckpointRequestsMapLock);
  // Starts (or restarts) the handshake timer; nothing without a node.
  void armHandshakeTimer() EXCLUDES(handshakeTimerLock);
  // The layer's bucket indexes not in `restored`, as "0, 2".
  std::string missingBuckets(const std::set<int>& restored) const;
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
  std::map<int, WaitingSync> transactionIdDelayedCheckpointRequestsMap
      GUARDED_BY(transactionIdDelayedCheckpointRequestsMapLock);
  // On a destination: the buckets restored so far per (slice uid,
  // synchronisation token), until the last one is checked or the timer
  // gives up on the rest.
  struct ArrivingState {
    std::set<int> buckets;
    int64_t firstMicros;  // when the first of them came
  };
  core::lang::SpinLock restoredBucketsLock;
  std::map<std::pair<int, int>, ArrivingState> restoredBuckets GUARDED_BY(restoredBucketsLock);
  // Ends the handshakes that wait too long and the arriving states whose
  // last packets do not come; made with the first of either (a layer over
  // a node only). Its run reaches this object through `self`, which goes
  // with it.
  core::lang::SpinLock handshakeTimerLock;
  std::shared_ptr<StateTransfer*> self GUARDED_BY(handshakeTimerLock);
  std::unique_ptr<utils::RearmingTimer> handshakeTimer GUARDED_BY(handshakeTimerLock);
};

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_STATETRANSFER_H_
