/*
 * Moves slice state between this layer and other slices and checks that it arrives complete.
 * Checkpoint handlers queue per slice uid and run at the slice's next checkpoint point, each
 * serialising every bucket in order. A replica synchronisation can first fetch the destination's
 * queue timestamps; its handler waits under its transaction token until the reply is compared with
 * the source's state, then is queued, retried after a second, or failed. Outgoing buffers become
 * header and payload view pairs, and incoming packets are walked back into such pairs, with each
 * replica sync's arriving buckets tracked per (slice uid, token). One rearming timer, made on
 * first need, expires stalled waits, and each shared map has its own spin lock.
 */
#include "corvalinthus/layers/StateTransfer.h"

#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include "ControlMessage.pb.h"
#include "core/lang/CaughtException.h"
#include "core/lang/Guard.h"
#include "core/lang/ReadWriteLock.h"
#include "core/lang/Thread.h"
#include "core/net/TCPConnectionIOException.h"
#include "core/util/Logging.h"
#include "core/util/StopWatch.h"
#include "corvalinthus/Buffer.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/Node.h"
#include "corvalinthus/faulttolerance/CheckpointHandlerSliceReplica.h"
#include "corvalinthus/faulttolerance/RecoveryHandlerSliceReplica.h"
#include "corvalinthus/layers/LayerBase.h"
#include "corvalinthus/layers/RecordWalk.h"
#include "corvalinthus/layers/SliceOperations.h"
#include "corvalinthus/layers/State.h"
#include "corvalinthus/layers/StateTimestampSimple.h"
#include "corvalinthus/layers/base/OperatorSliceContainer.h"
#include "corvalinthus/utils/BufferGC.h"
#include "corvalinthus/utils/MemoryRecordSystem.h"
#include "corvalinthus/utils/MemoryRecordUser.h"
#include "corvalinthus/utils/RearmingTimer.h"
#include "interface/corvalinthus/Operator.h"

namespace corvalinthus {
namespace layers {

using utils::BufferGC;

// Scoped holder of a SpinLock, used around the short sections that touch the handler queues, the
// waiting syncs and the arriving states.
typedef core::lang::Guard<core::lang::SpinLock> SpinGuard;

namespace {

// The handler of a layer control message's queue-timestamp part, addressed
// to (node, operator, slice id, slice uid), from `sender*` of this layer.
std::unique_ptr<LayerSliceControlMessage> queueTimestampMessage(int nodeId, int operatorId, int sliceId, int sliceUId,
                                                                QueueTimestampControlMessage::Type type,
                                                                int senderNodeId, int senderOperatorId,
                                                                int senderSliceUId, int transactionId) {
  std::unique_ptr<LayerSliceControlMessage> message(new LayerSliceControlMessage());
  message->set_nodeid(nodeId);
  message->set_operatorid(operatorId);
  message->set_sliceid(sliceId);
  message->set_sliceuid(sliceUId);
  message->set_type(LayerSliceControlMessage::QueueTimestampControlMessage);
  QueueTimestampControlMessage* part = message->mutable_queuetimestampcontrolmessage();
  part->set_type(type);
  part->set_sendernodeid(senderNodeId);
  part->set_senderoperatorid(senderOperatorId);
  // Always 0 here; the receiving side addresses its reply, and a retried request, by this slice id
  // together with node, operator and slice uid.
  part->set_sendersliceid(0);
  part->set_sendersliceuid(senderSliceUId);
  part->set_transactionid(transactionId);
  return message;
}

}  // namespace

StateTransfer::StateTransfer(LayerBase* layer) : layer(layer), logger(layer->logger) {}

StateTransfer::~StateTransfer() {
  // A run of the timer that is about to begin finds nothing to reach.
  self.reset();
  handshakeTimer.reset();
  // Handlers still queued or waiting never ran; this object owns them and the queues' lists.
  for (auto& waiting : sliceUIdCheckpointRequestsListMap) {
    for (faulttolerance::CheckpointHandler* handler : *waiting.second) delete handler;
    delete waiting.second;
  }
  for (auto& waiting : transactionIdDelayedCheckpointRequestsMap) delete waiting.second.handler;
}

// Checkpoint points ---------------------------------------------------------

void StateTransfer::queueCheckpointHandler(int sliceUId, faulttolerance::CheckpointHandler* handler) {
  SpinGuard guard(sliceUIdCheckpointRequestsListMapLock);
  // The list is made on first use for a slice uid; handlers run in queue order at the next
  // checkpoint point and are deleted after completion.
  std::list<faulttolerance::CheckpointHandler*>*& list = sliceUIdCheckpointRequestsListMap[sliceUId];
  if (list == nullptr) list = new std::list<faulttolerance::CheckpointHandler*>();
  list->push_back(handler);
}

void StateTransfer::checkpointNotifierSlice(int sliceUId, bool lockRequired) {
  CORV_LOG_DEBUG(logger, "Reached checkpoint boundary to checkpoint state of slice w/ slice uid " << sliceUId);
  std::unique_ptr<std::list<faulttolerance::CheckpointHandler*>> taken;
  base::OperatorSliceContainer* slice = nullptr;
  {
    SpinGuard guard(sliceUIdCheckpointRequestsListMapLock);
    auto queued = sliceUIdCheckpointRequestsListMap.find(sliceUId);
    // The slice is looked up only when something is queued; with no slice of that uid nothing is
    // taken and the handlers stay for a later call.
    if (queued != sliceUIdCheckpointRequestsListMap.end()) slice = layer->findSlice(sliceUId);
    if (slice != nullptr) {
      // Handlers queued from now on wait for the next checkpoint point.
      taken.reset(queued->second);
      queued->second = new std::list<faulttolerance::CheckpointHandler*>();
    }
  }
  if (!taken) return;

  const int bucketCount = layer->bucketCount;
  while (!taken->empty()) {
    // Deleted when this iteration ends, after onCompleted().
    std::unique_ptr<faulttolerance::CheckpointHandler> handler(taken->front());
    taken->pop_front();
    handler->onStart();
    for (int i = 0; i < bucketCount; ++i) {
      CORV_LOG_INFO(logger, "Checkpointing slice uid " << sliceUId << " and bucketId: " << i);
      // Buckets go out in order 0 to bucketCount - 1; lockRequired is passed through unchanged.
      slice->serializeStateBucket(handler.get(), i, lockRequired);
    }
    // Only once every bucket went out: a hand-over that ends early leaves
    // the slice's state as it was.
    if (handler->invalidateTimestamps()) {
      for (int i = 0; i < bucketCount; ++i) slice->invalidateBucketTimestamp(i, lockRequired);
    }
    handler->onCompleted();
  }
}

// Replica synchronisation ---------------------------------------------------

void StateTransfer::queueSyncHandler(int sliceUId, faulttolerance::CheckpointHandler* handler) {
  queueCheckpointHandler(sliceUId, handler);
  // The queueing layer types (unordered, deterministic) and the epoch types
  // reach checkpoint points only with checkpoint epochs, and take one on
  // request when they have none.
  base::OperatorSliceContainer* slice = layer->findSlice(sliceUId);
  // With no slice of that uid the handler stays queued; without requestCheckpointPoint the slice's
  // own checkpoint points pick it up.
  if (slice == nullptr) return;
  const SliceOperations& operations = slice->getOperations();
  if (operations.requestCheckpointPoint != nullptr) operations.requestCheckpointPoint(slice);
}

void StateTransfer::reportSyncFailed(int transactionToken, int sliceUId, const std::string& reason) {
  CORV_LOG_ERROR(logger, "State synchronization of slice w/ sliceUId: " << sliceUId << " failed - " << reason
                                                                       << " - TxToken: " << transactionToken);
  Node* node = layer->node;
  // Logged in every case; the RPC goes out only when a node is attached.
  if (node == nullptr) return;
  std::string text = "State synchronization of slice w/ sliceUId: " + std::to_string(sliceUId) +
                     " has failed on node: " + Directory::getInstance()->formatNodeId(layer->nodeId) + " - " + reason;
  node->actionCompletedRPC(ActionCompletedMessage_Result_FAILED, transactionToken, &text[0]);
}

void StateTransfer::syncReplicaSlice(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest,
                                     int sliceUIdDest, bool stopProcssingOnSourceSliceOnCompletion,
                                     int transactionToken) {
  if (nodeIdDest == layer->nodeId && sliceUIdDest == sliceUId) {
    // Its state would be restored into the bucket whose lock its own
    // checkpoint point holds: the processing thread would wait forever.
    layer->stateSyncFailed(transactionToken, sliceUId, "a slice cannot be synchronised with itself");
    return;
  }
  faulttolerance::CheckpointHandler* handler = new faulttolerance::CheckpointHandlerSliceReplica(
      sliceUId, nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest, layer, stopProcssingOnSourceSliceOnCompletion,
      transactionToken);
  // Without queue-timestamp synchronisation the handler is queued at once, with no handshake and
  // no wait entry.
  if (!layer->syncQueueTimestamps) {
    queueSyncHandler(sliceUId, handler);
    return;
  }
  // Both wait clocks start now. requestedMicros is refreshed by each retried request and bounds
  // the reply wait; startedMicros stays and bounds catching up.
  const int64_t now = core::util::StopWatch::getTimestamp();
  const std::string destination = Directory::sliceTupleText(nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest);
  bool stored;
  {
    SpinGuard guard(transactionIdDelayedCheckpointRequestsMapLock);
    // emplace does not replace: a second request under a token already waiting keeps the first
    // entry and its clocks.
    stored = transactionIdDelayedCheckpointRequestsMap
                 .emplace(transactionToken, WaitingSync{handler, sliceUId, destination, now, now, std::string()})
                 .second;
  }
  // A handler already waiting under this token keeps its place.
  if (!stored) delete handler;
  // The timer is armed only for a new entry, while the request goes out in both cases.
  if (stored) armHandshakeTimer();
  requestQueueTimestamp(sliceUId, nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest, transactionToken);
}

void StateTransfer::armHandshakeTimer() {
  Node* node = layer->node;
  // Without a node there is no io loop, so no timer runs and waiting entries are not expired by
  // time.
  if (node == nullptr) return;
  std::weak_ptr<StateTransfer*> weak;
  utils::RearmingTimer* timer;
  {
    // Made once, by the first handshake or arriving state; the layer does
    // not go while either runs (both hold the slice lock).
    SpinGuard guard(handshakeTimerLock);
    // self is a shared pointer to this object that the destructor resets. The callback keeps only
    // a weak copy, so a run after destruction finds it expired and stops.
    if (!handshakeTimer) {
      self = std::make_shared<StateTransfer*>(this);
      handshakeTimer.reset(new utils::RearmingTimer(node->getIoLoop()));
    }
    weak = self;
    timer = handshakeTimer.get();
  }
  core::lang::ReadWriteLock* sliceLock = layer->sliceLock;
  // The callback first runs after kReplyWaitMicros / 10 microseconds and returns its next delay,
  // or kStop to end.
  timer->start(kReplyWaitMicros / 10, [weak, sliceLock, node]() -> int64_t {
    // The callback ends at once whenever isShutDownEnabled() reports false.
    if (!node->isShutDownEnabled()) return utils::RearmingTimer::kStop;
    core::lang::ReadGuard lock(*sliceLock);
    std::shared_ptr<StateTransfer*> owner = weak.lock();
    if (!owner) return utils::RearmingTimer::kStop;
    // Rearms while any sync or arriving state still waits.
    bool waiting = (*owner)->expireWaitingSyncs(core::util::StopWatch::getTimestamp());
    return waiting ? kReplyWaitMicros / 10 : utils::RearmingTimer::kStop;
  });
}

bool StateTransfer::expireWaitingSyncs(int64_t nowMicros) {
  // Returns whether anything still waits. Entries are collected under the locks and acted on after
  // both are released, so handler deletion and stateSyncFailed() run with no spin lock held.
  std::list<std::pair<int, WaitingSync>> expired;
  bool waiting;
  {
    SpinGuard guard(transactionIdDelayedCheckpointRequestsMapLock);
    for (auto it = transactionIdDelayedCheckpointRequestsMap.begin();
         it != transactionIdDelayedCheckpointRequestsMap.end();) {
      const WaitingSync& sync = it->second;
      // A sync stays while it is less than kReplyWaitMicros past its last request and less than
      // kCatchUpMicros past its start. A retry refreshes only the first clock, so repeated behind
      // answers still end at kCatchUpMicros.
      if (nowMicros - sync.requestedMicros < kReplyWaitMicros && nowMicros - sync.startedMicros < kCatchUpMicros) {
        ++it;
        continue;
      }
      expired.emplace_back(it->first, sync);
      it = transactionIdDelayedCheckpointRequestsMap.erase(it);
    }
    waiting = !transactionIdDelayedCheckpointRequestsMap.empty();
  }
  std::list<std::pair<std::pair<int, int>, std::set<int>>> cutShort;
  {
    SpinGuard guard(restoredBucketsLock);
    for (auto it = restoredBuckets.begin(); it != restoredBuckets.end();) {
      // An arriving state expires kReplyWaitMicros after its first bucket, however many buckets
      // came since.
      if (nowMicros - it->second.firstMicros < kReplyWaitMicros) {
        ++it;
        continue;
      }
      cutShort.emplace_back(it->first, it->second.buckets);
      it = restoredBuckets.erase(it);
    }
    waiting = waiting || !restoredBuckets.empty();
  }
  for (const auto& arriving : cutShort) {
    // The key is (slice uid, transaction token), so first.second is the token and first.first the
    // slice uid.
    layer->stateSyncFailed(arriving.first.second, arriving.first.first,
                           "the state of bucket(s) " + missingBuckets(arriving.second) + " never arrived within " +
                               std::to_string(kReplyWaitMicros / 1000000) +
                               " s of the first (lost on the way); the slice holds no complete state");
  }
  for (auto& entry : expired) {
    const WaitingSync& sync = entry.second;
    delete sync.handler;
    std::string reason;
    // The catch-up reason applies when the source had been found behind and the catch-up limit has
    // passed. Otherwise the reply wait ran out, and any earlier behind report is appended.
    if (!sync.behind.empty() && nowMicros - sync.startedMicros >= kCatchUpMicros) {
      reason = "the source slice's state did not reach what " + sync.destination + " holds queued within " +
               std::to_string(kCatchUpMicros / 1000000) + " s (" + sync.behind + ")";
    } else {
      reason = "no answer from " + sync.destination + " to the queue-timestamp request within " +
               std::to_string(kReplyWaitMicros / 1000000) +
               " s (the slice is not on its node, or a message was lost)";
      if (!sync.behind.empty()) reason += "; before that the source was behind: " + sync.behind;
    }
    layer->stateSyncFailed(entry.first, sync.sliceUId, reason + "; the source keeps its state");
  }
  return waiting;
}

void StateTransfer::requestQueueTimestamp(int sliceUId, int nodeIdDest, int operatorIdDest, int sliceIdDest,
                                          int sliceUIdDest, int transactionToken) {
  std::unique_ptr<LayerSliceControlMessage> message =
      queueTimestampMessage(nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest,
                            QueueTimestampControlMessage::RequestMessage, layer->nodeId, layer->operatorId, sliceUId,
                            transactionToken);
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Requesting queue timestamp from "
                                       << Directory::getInstance()->formatTuple(nodeIdDest, operatorIdDest,
                                                                                sliceIdDest, sliceUIdDest));
  layer->sendLayerSliceControl(nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest, message.get());
}

void StateTransfer::processQueueTimestampRequestReply(int sliceUId, QueueTimestampControlMessage* message) {
  // Requests are answered here; replies go on below, and any other type is dropped.
  if (message->type() == QueueTimestampControlMessage::RequestMessage) {
    answerQueueTimestampRequest(sliceUId, message);
    return;
  }
  if (message->type() != QueueTimestampControlMessage::ReplyMessage) return;

  const int transactionId = message->transactionid();
  const std::string sender = Directory::getInstance()->formatTuple(
      message->sendernodeid(), message->senderoperatorid(), message->sendersliceid(), message->sendersliceuid());
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Received queue timestamp reply from " << sender);
  {
    // A synchronisation that ended (handed over, failed, expired) takes no
    // further reply.
    SpinGuard guard(transactionIdDelayedCheckpointRequestsMapLock);
    // The lock is released after this check, so the entry can still go before takeDelayedHandler()
    // below, which then returns null.
    if (transactionIdDelayedCheckpointRequestsMap.count(transactionId) == 0) return;
  }
  base::OperatorSliceContainer* slice = layer->findSlice(sliceUId);
  if (slice == nullptr) return;  // nothing to synchronise from: the reply is ignored
  std::string behind;
  switch (judgeReply(slice, message, sender, &behind)) {
    case kUnreadable:
      // Nothing to compare with: the sync would go ahead unchecked.
      failWaitingSync(transactionId, sliceUId, "malformed queue timestamps from " + sender);
      return;
    case kBehind:
      retryBehind(sliceUId, message, behind);
      return;
    case kUpToDate:
      break;
  }
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId
                                       << ") - State is up-to-date in source slice - triggering state sync for "
                                          "destination "
                                       << sender);
  faulttolerance::CheckpointHandler* handler = takeDelayedHandler(transactionId);
  // Handed to the checkpoint queue; the wait entry is gone, so the timer no longer watches this
  // sync.
  if (handler != nullptr) queueSyncHandler(sliceUId, handler);
}

void StateTransfer::retryBehind(int sliceUId, QueueTimestampControlMessage* reply, const std::string& behind) {
  // Records why the source is behind, sleeps one second on the calling thread, then asks the same
  // destination again. Both steps check that the token still waits, since the timer or a failure
  // can end it during the sleep.
  const int transactionId = reply->transactionid();
  {
    SpinGuard guard(transactionIdDelayedCheckpointRequestsMapLock);
    auto waiting = transactionIdDelayedCheckpointRequestsMap.find(transactionId);
    if (waiting == transactionIdDelayedCheckpointRequestsMap.end()) return;
    // What the timer names if the state does not catch up in time.
    waiting->second.behind = behind;
  }
  CORV_LOG_INFO(logger, "Delaying state sync for slice w/ sliceUId "
                            << sliceUId << " due to non up-to-date state in source slice - retrying in 1 second...");
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - " << behind);
  core::lang::Thread::sleep(1000);
  {
    SpinGuard guard(transactionIdDelayedCheckpointRequestsMapLock);
    auto waiting = transactionIdDelayedCheckpointRequestsMap.find(transactionId);
    if (waiting == transactionIdDelayedCheckpointRequestsMap.end()) return;
    // The reply wait now counts from this request, while the catch-up clock keeps running from the
    // start.
    waiting->second.requestedMicros = core::util::StopWatch::getTimestamp();
  }
  // The destination is the reply's sender tuple, including the slice id as it was sent.
  requestQueueTimestamp(sliceUId, reply->sendernodeid(), reply->senderoperatorid(), reply->sendersliceid(),
                        reply->sendersliceuid(), transactionId);
}

void StateTransfer::failWaitingSync(int transactionToken, int sliceUId, const std::string& reason) {
  // Only a sync still waiting is failed, so a token already handed over or expired is not reported
  // twice.
  faulttolerance::CheckpointHandler* waiting = takeDelayedHandler(transactionToken);
  if (waiting == nullptr) return;
  delete waiting;
  layer->stateSyncFailed(transactionToken, sliceUId, reason);
}

void StateTransfer::answerQueueTimestampRequest(int sliceUId, QueueTimestampControlMessage* request) {
  base::OperatorSliceContainer* slice = layer->findSlice(sliceUId);
  if (slice == nullptr) return;
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Received queue timestamp request from "
                                       << Directory::getInstance()->formatTuple(
                                              request->sendernodeid(), request->senderoperatorid(),
                                              request->sendersliceid(), request->sendersliceuid()));
  // Only the unordered family keeps queue timestamps (noorder until it
  // processes, noorderstate throughout). A slice without them answers with
  // none, and the source synchronises without the comparison.
  const SliceOperations& operations = slice->getOperations();
  if (operations.serializeQueueTimestamps == nullptr) {
    CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - keeps no queue timestamps: answered with none");
  }
  std::string blob;
  // A slice without the operation, or whose serialisation returns false, answers without the
  // timestamp field; the source takes that as keeping none.
  const bool timestamps =
      operations.serializeQueueTimestamps != nullptr && operations.serializeQueueTimestamps(slice, &blob);
  std::unique_ptr<LayerSliceControlMessage> reply = queueTimestampMessage(
      request->sendernodeid(), request->senderoperatorid(), request->sendersliceid(), request->sendersliceuid(),
      QueueTimestampControlMessage::ReplyMessage, layer->nodeId, layer->operatorId, sliceUId,
      request->transactionid());
  if (timestamps) reply->mutable_queuetimestampcontrolmessage()->set_timestamp(blob);
  layer->sendLayerSliceControl(request->sendernodeid(), request->senderoperatorid(), request->sendersliceid(),
                               request->sendersliceuid(), reply.get());
}

StateTransfer::ReplyVerdict StateTransfer::judgeReply(base::OperatorSliceContainer* slice,
                                                     QueueTimestampControlMessage* reply, const std::string& sender,
                                                     std::string* behind) {
  // No timestamp field means the destination keeps no queue timestamps, and the sync goes ahead.
  if (!reply->has_timestamp()) {
    CORV_LOG_INFO(logger, "(sliceUId: " << slice->getSliceUId() << ") - Destination " << sender
                                        << " keeps no queue timestamps - state sync without comparison");
    return kUpToDate;
  }
  const std::string& bytes = reply->timestamp();
  // With the largest int64 as initial value, a channel the reply does not hold reads as that
  // value.
  StateTimestampSimple queueTimestamps(std::numeric_limits<int64_t>::max());
  if (!queueTimestamps.deserializeFromBlob(bytes.data(), bytes.size())) return kUnreadable;
  CORV_LOG_DEBUG(logger, "(sliceUId: " << slice->getSliceUId()
                                       << ") - Comparing the state with the queue timestamps of " << sender);
  // Every channel the state has seen must have reached the destination's
  // queue: what the destination never got is in neither place otherwise.
  if (slice->stateReaches(&queueTimestamps, true, behind)) return kUpToDate;
  *behind = sender + ": " + *behind;
  return kBehind;
}

faulttolerance::CheckpointHandler* StateTransfer::takeDelayedHandler(int transactionToken) {
  // Removes the entry and returns its handler, now owned by the caller; null when the token is not
  // waiting.
  SpinGuard guard(transactionIdDelayedCheckpointRequestsMapLock);
  auto waiting = transactionIdDelayedCheckpointRequestsMap.find(transactionToken);
  if (waiting == transactionIdDelayedCheckpointRequestsMap.end()) return nullptr;
  faulttolerance::CheckpointHandler* handler = waiting->second.handler;
  transactionIdDelayedCheckpointRequestsMap.erase(waiting);
  return handler;
}

// State records -------------------------------------------------------------

std::shared_ptr<Operator> StateTransfer::operatorHandle(Operator* op) {
  // Linear scan over the layer's slices for the shared pointer whose target is op.
  for (base::OperatorSliceContainer* slice : layer->slices) {
    std::shared_ptr<Operator> handle = slice->getOperator();
    if (handle.get() == op) return handle;
  }
  // An operator outside this layer's slices: a view that keeps nothing alive.
  return std::shared_ptr<Operator>(std::shared_ptr<Operator>(), op);
}

void StateTransfer::prepareState(Operator* op, faulttolerance::CheckpointHandler* checkpointHandler, int bucketIndex,
                                 std::list<Buffer*>* buffers, StateTimestamp* stateTimestamp) {
  // Wraps each buffer into a header view and a payload view, in that order, hands the list to the
  // handler, then drops this method's references. The operator handle is fetched once, on the
  // first operator buffer, and every operator payload record holds it.
  std::shared_ptr<Operator> owner;
  std::list<BufferGC*>* buffersGC = new std::list<BufferGC*>();
  int totalSize = 0;
  size_t index = 0;
  for (Buffer* buffer : *buffers) {
    // The last buffer is the serialized state timestamp, a byte array of the
    // engine's; the others go back to the operator.
    const bool timestamp = ++index == buffers->size();
    const int size = buffer->getSize();
    // A zeroed State::kSize header with only the payload size set, freed through a malloc record
    // when its view goes.
    void* header = std::calloc(1, State::kSize);
    if (header == nullptr) throw std::bad_alloc();
    State::at(header)->setPayloadSize(size);
    BufferGC* headerView =
        new BufferGC(header, State::kSize, new utils::MemoryRecordSystem(header, utils::MemoryRecordSystem::kMalloc));
    utils::MemoryRecord* payloadRecord;
    if (timestamp) {
      // The timestamp's bytes are released as an array; the operator's buffers go back through the
      // user record.
      payloadRecord = new utils::MemoryRecordSystem(buffer->getData(), utils::MemoryRecordSystem::kArray);
    } else {
      if (!owner) owner = operatorHandle(op);
      payloadRecord = new utils::MemoryRecordUser(buffer->getData(), owner, utils::MemoryRecordUser::kStateBuffer);
    }
    BufferGC* payloadView = new BufferGC(buffer->getData(), size, payloadRecord);
    // Each view starts with one reference held by this method and given up after the hand-over, so
    // the handler must take its own to keep them.
    headerView->incReferenceCounter();
    payloadView->incReferenceCounter();
    buffersGC->push_back(headerView);
    buffersGC->push_back(payloadView);
    // Example: payloads of 100 and 16 bytes give totalSize = 2 * State::kSize + 116.
    totalSize += State::kSize + size;
    CORV_LOG_DEBUG(logger, "State buffer size (outgoing): " << size << " bytes");
    // The Buffer object goes; its bytes live on under the payload view's record.
    delete buffer;
  }
  // The caller's list is left empty, since its buffers now belong to the views.
  buffers->clear();
  try {
    checkpointHandler->checkpointStateBucket(bucketIndex, buffersGC, totalSize, stateTimestamp);
  } catch (...) {
    for (BufferGC* view : *buffersGC) utils::BufferGC::unref(view);
    delete buffersGC;
    throw;
  }
  for (BufferGC* view : *buffersGC) utils::BufferGC::unref(view);
  delete buffersGC;
}

bool StateTransfer::disseminateState(int nodeId, int operatorId, int sliceId, int sliceUId, int bucketIndex,
                                     std::list<BufferGC*>* buffersGC, int totalSize, int transactionToken) {
  Node* node = layer->node;
  // Without a node the packet counts as sent.
  if (node == nullptr) return true;
  try {
    // False: no connection to the node (logged there).
    return node->statePacketRPC(nodeId, operatorId, sliceId, sliceUId, bucketIndex, buffersGC, totalSize,
                                transactionToken);
  } catch (core::net::TCPConnectionIOException*) {
    core::lang::CaughtException::message();  // deletes it; the packet is dropped
    CORV_LOG_INFO(logger, "Dropping state packet for node " << Directory::getInstance()->formatNodeId(nodeId)
                                                            << " due to broken connection.");
    return false;
  }
}

void StateTransfer::updateState(faulttolerance::RecoveryHandler* recoveryHandler, int sliceUId, int bucketIndex,
                                std::list<BufferGC*>* buffersGC) {
  if (!buffersGC->empty()) {
    CORV_LOG_INFO(logger, "Updating slice state of slice uid " << sliceUId << " (bucket " << bucketIndex << ")");
  } else {
    CORV_LOG_INFO(logger, "Skipping updating slice state of slice uid "
                              << sliceUId << " (bucket " << bucketIndex << ") due to no persistent state available.");
  }
  std::list<Buffer*> buffers;
  bool payload = false;
  // The views alternate header and payload, and payload flips each step, so only payloads are
  // kept: [h0, p0, h1, p1] gives [p0, p1].
  for (BufferGC* view : *buffersGC) {
    if (payload) {
      CORV_LOG_DEBUG(logger, "State buffer size (incoming): " << view->getSize() << " bytes");
      buffers.push_back(view);
    }
    payload = !payload;
  }
  base::OperatorSliceContainer* slice = layer->findSlice(sliceUId);
  // With no slice, the bucket is not recorded as arrived either.
  if (slice == nullptr) {
    CORV_LOG_DEBUG(logger, "No slice w/ sliceUId " << sliceUId << " for its state (bucket " << bucketIndex << ")");
    return;
  }
  auto* replica = dynamic_cast<faulttolerance::RecoveryHandlerSliceReplica*>(recoveryHandler);
  bool first = false;
  if (replica != nullptr) {
    SpinGuard guard(restoredBucketsLock);
    // Only replica synchronisations are tracked, keyed by (slice uid, token). emplace keeps an
    // existing entry, so firstMicros stays the time of the first bucket and later buckets only add
    // their index.
    auto arriving = restoredBuckets.emplace(std::make_pair(sliceUId, replica->getTransactionToken()),
                                            ArrivingState{std::set<int>(), core::util::StopWatch::getTimestamp()});
    arriving.first->second.buckets.insert(bucketIndex);
    first = arriving.second;
  }
  // The buckets after this one must follow; the timer ends a
  // synchronisation whose last packets were lost.
  if (first && bucketIndex != layer->bucketCount - 1) armHandshakeTimer();
  slice->deserializeStateBucket(recoveryHandler, &buffers, bucketIndex);
}

std::string StateTransfer::missingBuckets(const std::set<int>& restored) const {
  std::string missing;
  // Lists, comma separated, the ids 0 to bucketCount - 1 absent from restored: with 4 buckets and
  // {0, 2} the result is "1, 3". Empty means none is missing.
  for (int i = 0; i < layer->bucketCount; ++i) {
    if (restored.count(i) == 0) missing += (missing.empty() ? "" : ", ") + std::to_string(i);
  }
  return missing;
}

bool StateTransfer::checkSyncCompleted(int transactionToken, int sliceUId, std::string* reason) {
  // Passes when every bucket of the sync arrived and, for a slice with queue timestamps, the
  // received state reaches what it holds queued; otherwise *reason names the failed check.
  std::set<int> restored;
  {
    SpinGuard guard(restoredBucketsLock);
    // The entry is taken out whatever the outcome; with none recorded, every bucket counts as
    // missing.
    auto found = restoredBuckets.find(std::make_pair(sliceUId, transactionToken));
    if (found != restoredBuckets.end()) {
      restored.swap(found->second.buckets);
      restoredBuckets.erase(found);
    }
  }
  const std::string missing = missingBuckets(restored);
  if (!missing.empty()) {
    *reason = "the state of bucket(s) " + missing + " never arrived; the slice holds no complete state";
    return false;
  }
  base::OperatorSliceContainer* slice = layer->findSlice(sliceUId);
  if (slice == nullptr) return true;
  const SliceOperations& operations = slice->getOperations();
  std::string blob;
  // A slice without queue timestamps, or whose timestamps do not serialise or parse, passes on the
  // bucket check alone.
  if (operations.serializeQueueTimestamps == nullptr || !operations.serializeQueueTimestamps(slice, &blob)) return true;
  StateTimestampSimple queueTimestamps(std::numeric_limits<int64_t>::max());
  if (!queueTimestamps.deserializeFromBlob(blob.data(), blob.size())) return true;
  std::string shortfall;
  if (slice->stateReaches(&queueTimestamps, false, &shortfall)) return true;
  // Events between the end of the state and the first one queued here are
  // in neither.
  *reason = "the state received ends before the events this slice holds queued (" + shortfall + ")";
  return false;
}

void StateTransfer::updateState(faulttolerance::RecoveryHandler* recoveryHandler, int sliceUId, int bucketIndex,
                                void* buf, int size, void* bufBatch) {
  std::list<BufferGC*> buffersGC;
  utils::MemoryRecordSystem* record = nullptr;
  // Walks buf record by record; each record yields a header view and a payload view.
  StateRecordWalk walk(buf, size);
  while (walk.next()) {
    // One record, made on the first record found, owns bufBatch for every view and frees it as an
    // array when the last view goes.
    if (record == nullptr) record = new utils::MemoryRecordSystem(bufBatch, utils::MemoryRecordSystem::kArray);
    BufferGC* headerView = new BufferGC(walk.record(), State::kSize, record);
    BufferGC* payloadView = new BufferGC(walk.payload(), walk.payloadSize(), record);
    headerView->incReferenceCounter();
    payloadView->incReferenceCounter();
    buffersGC.push_back(headerView);
    buffersGC.push_back(payloadView);
  }
  if (walk.failed()) {
    // A bucket restored from part of its records would take a state buffer
    // for its timestamp: nothing of the packet is applied.
    CORV_LOG_ERROR(logger, "Malformed state of " << size << " bytes for slice uid " << sliceUId << " (bucket "
                                                 << bucketIndex << "): " << walk.error() << " - not applied");
    // With no view made, nothing else frees bufBatch; otherwise dropping the views below releases
    // it through the record.
    if (record == nullptr) delete[] static_cast<char*>(bufBatch);
    for (BufferGC* view : buffersGC) utils::BufferGC::unref(view);
    // The synchronisation cannot complete without this bucket.
    auto* replica = dynamic_cast<faulttolerance::RecoveryHandlerSliceReplica*>(recoveryHandler);
    // Only a replica synchronisation is failed; other recoveries are only logged.
    if (replica != nullptr) {
      layer->stateSyncFailed(replica->getTransactionToken(), sliceUId,
                             "malformed state for bucket " + std::to_string(bucketIndex) + ": " + walk.error());
    }
    return;
  }
  // A packet without records still frees its batch and reaches the layer with an empty list.
  if (record == nullptr) delete[] static_cast<char*>(bufBatch);
  try {
    layer->updateState(recoveryHandler, sliceUId, bucketIndex, &buffersGC);
  } catch (...) {
    for (BufferGC* view : buffersGC) utils::BufferGC::unref(view);
    throw;
  }
  // This method's references go after the hand-over; anything that keeps a view longer holds its
  // own.
  for (BufferGC* view : buffersGC) utils::BufferGC::unref(view);
}

// Completions ---------------------------------------------------------------

void StateTransfer::reportCompleted(const char* what, int sliceUId, int transactionToken) {
  Node* node = layer->node;
  if (node == nullptr) return;
  // The text is what, then the slice uid, then the node; with no node attached nothing is
  // reported.
  std::string text = what + std::to_string(sliceUId) +
                     " has been completed on node: " + Directory::getInstance()->formatNodeId(layer->nodeId);
  node->actionCompletedRPC(ActionCompletedMessage_Result_SUCCESS, transactionToken, &text[0]);
}

}  // namespace layers
}  // namespace corvalinthus
