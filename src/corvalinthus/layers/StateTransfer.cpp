#include "corvalinthus/layers/StateTransfer.h"

#include <cstdlib>
#include <new>
#include <utility>

#include "ControlMessage.pb.h"
#include "core/lang/CaughtException.h"
#include "core/lang/Guard.h"
#include "core/lang/Thread.h"
#include "core/net/TCPConnectionIOException.h"
#include "core/util/Logging.h"
#include "corvalinthus/Buffer.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/Node.h"
#include "corvalinthus/faulttolerance/CheckpointHandlerSliceReplica.h"
#include "corvalinthus/layers/LayerBase.h"
#include "corvalinthus/layers/RecordWalk.h"
#include "corvalinthus/layers/SliceOperations.h"
#include "corvalinthus/layers/State.h"
#include "corvalinthus/layers/StateTimestampSimple.h"
#include "corvalinthus/layers/base/OperatorSliceContainer.h"
#include "corvalinthus/utils/BufferGC.h"
#include "corvalinthus/utils/MemoryRecordSystem.h"
#include "corvalinthus/utils/MemoryRecordUser.h"
#include "interface/corvalinthus/Operator.h"

namespace corvalinthus {
namespace layers {

using utils::BufferGC;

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
  part->set_sendersliceid(0);
  part->set_sendersliceuid(senderSliceUId);
  part->set_transactionid(transactionId);
  return message;
}

}  // namespace

StateTransfer::StateTransfer(LayerBase* layer) : layer(layer), logger(layer->logger) {}

StateTransfer::~StateTransfer() {
  for (auto& waiting : sliceUIdCheckpointRequestsListMap) {
    for (faulttolerance::CheckpointHandler* handler : *waiting.second) delete handler;
    delete waiting.second;
  }
  for (auto& waiting : transactionIdDelayedCheckpointRequestsMap) delete waiting.second;
}

// Checkpoint points ---------------------------------------------------------

void StateTransfer::queueCheckpointHandler(int sliceUId, faulttolerance::CheckpointHandler* handler) {
  SpinGuard guard(sliceUIdCheckpointRequestsListMapLock);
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
    std::unique_ptr<faulttolerance::CheckpointHandler> handler(taken->front());
    taken->pop_front();
    handler->onStart();
    for (int i = 0; i < bucketCount; ++i) {
      CORV_LOG_INFO(logger, "Checkpointing slice uid " << sliceUId << " and bucketId: " << i);
      slice->serializeStateBucket(handler.get(), i, lockRequired);
      if (handler->invalidateTimestamps()) slice->invalidateBucketTimestamp(i, lockRequired);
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
  if (slice == nullptr) return;
  const SliceOperations& operations = slice->getOperations();
  if (operations.requestCheckpointPoint != nullptr) operations.requestCheckpointPoint(slice);
}

void StateTransfer::reportSyncFailed(int transactionToken, int sliceUId, const std::string& reason) {
  CORV_LOG_ERROR(logger, "State synchronization of slice w/ sliceUId: " << sliceUId << " failed - " << reason
                                                                       << " - TxToken: " << transactionToken);
  Node* node = layer->node;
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
  if (!layer->syncQueueTimestamps) {
    queueSyncHandler(sliceUId, handler);
    return;
  }
  bool stored;
  {
    SpinGuard guard(transactionIdDelayedCheckpointRequestsMapLock);
    stored = transactionIdDelayedCheckpointRequestsMap.emplace(transactionToken, handler).second;
  }
  // A handler already waiting under this token keeps its place.
  if (!stored) delete handler;
  requestQueueTimestamp(sliceUId, nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest, transactionToken);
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
  if (message->type() == QueueTimestampControlMessage::RequestMessage) {
    answerQueueTimestampRequest(sliceUId, message);
    return;
  }
  if (message->type() != QueueTimestampControlMessage::ReplyMessage) return;

  const int transactionId = message->transactionid();
  const std::string sender = Directory::getInstance()->formatTuple(
      message->sendernodeid(), message->senderoperatorid(), message->sendersliceid(), message->sendersliceuid());
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Received queue timestamp reply from " << sender);
  bool failed = false;
  const bool behind = sourceBehind(sliceUId, message, sender, &failed);
  if (failed) return;
  if (behind) {
    CORV_LOG_INFO(logger, "Delaying state sync for slice w/ sliceUId "
                              << sliceUId << " due to non up-to-date state in source slice - retrying in 1 second...");
    core::lang::Thread::sleep(1000);
    requestQueueTimestamp(sliceUId, message->sendernodeid(), message->senderoperatorid(), message->sendersliceid(),
                          message->sendersliceuid(), transactionId);
    return;
  }
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId
                                       << ") - State is up-to-date in source slice - triggering state sync for "
                                          "destination "
                                       << sender);
  faulttolerance::CheckpointHandler* handler = takeDelayedHandler(transactionId);
  if (handler != nullptr) queueSyncHandler(sliceUId, handler);
}

void StateTransfer::answerQueueTimestampRequest(int sliceUId, QueueTimestampControlMessage* request) {
  base::OperatorSliceContainer* slice = layer->findSlice(sliceUId);
  if (slice == nullptr) return;
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Received queue timestamp request from "
                                       << Directory::getInstance()->formatTuple(
                                              request->sendernodeid(), request->senderoperatorid(),
                                              request->sendersliceid(), request->sendersliceuid()));
  // Only the noorderstate container keeps queue timestamps. A slice without
  // them answers with none, and the source synchronises without the
  // comparison.
  const SliceOperations& operations = slice->getOperations();
  if (operations.serializeQueueTimestamps == nullptr) {
    CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Wrong layer type! noorderstate is required");
  }
  std::string blob;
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

bool StateTransfer::sourceBehind(int sliceUId, QueueTimestampControlMessage* reply, const std::string& sender,
                                 bool* failed) {
  base::OperatorSliceContainer* slice = layer->findSlice(sliceUId);
  if (slice == nullptr) {
    *failed = true;  // nothing to synchronise from: the reply is ignored
    return false;
  }
  if (!reply->has_timestamp()) {
    CORV_LOG_INFO(logger, "(sliceUId: " << sliceUId << ") - Destination " << sender
                                        << " keeps no queue timestamps - state sync without comparison");
    return false;
  }
  const std::string& bytes = reply->timestamp();
  StateTimestampSimple queueTimestamps;
  if (!queueTimestamps.deserializeFromBlob(bytes.data(), bytes.size())) {
    // Nothing to compare with: the sync would go ahead unchecked.
    *failed = true;
    faulttolerance::CheckpointHandler* waiting = takeDelayedHandler(reply->transactionid());
    if (waiting == nullptr) return false;
    delete waiting;
    layer->stateSyncFailed(reply->transactionid(), sliceUId, "malformed queue timestamps from " + sender);
    return false;
  }
  bool behind = false;
  for (int i = 0; i < layer->bucketCount; ++i) {
    CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Comparing bucket # " << i
                                         << " of timestamp vector from " << sender);
    if (slice->compareBucketTimestamp(i, &queueTimestamps) < 0) behind = true;
  }
  return behind;
}

faulttolerance::CheckpointHandler* StateTransfer::takeDelayedHandler(int transactionToken) {
  SpinGuard guard(transactionIdDelayedCheckpointRequestsMapLock);
  auto waiting = transactionIdDelayedCheckpointRequestsMap.find(transactionToken);
  if (waiting == transactionIdDelayedCheckpointRequestsMap.end()) return nullptr;
  faulttolerance::CheckpointHandler* handler = waiting->second;
  transactionIdDelayedCheckpointRequestsMap.erase(waiting);
  return handler;
}

// State records -------------------------------------------------------------

std::shared_ptr<Operator> StateTransfer::operatorHandle(Operator* op) {
  for (base::OperatorSliceContainer* slice : layer->slices) {
    std::shared_ptr<Operator> handle = slice->getOperator();
    if (handle.get() == op) return handle;
  }
  // An operator outside this layer's slices: a view that keeps nothing alive.
  return std::shared_ptr<Operator>(std::shared_ptr<Operator>(), op);
}

void StateTransfer::prepareState(Operator* op, faulttolerance::CheckpointHandler* checkpointHandler, int bucketIndex,
                                 std::list<Buffer*>* buffers, StateTimestamp* stateTimestamp) {
  std::shared_ptr<Operator> owner;
  std::list<BufferGC*>* buffersGC = new std::list<BufferGC*>();
  int totalSize = 0;
  size_t index = 0;
  for (Buffer* buffer : *buffers) {
    // The last buffer is the serialized state timestamp, a byte array of the
    // engine's; the others go back to the operator.
    const bool timestamp = ++index == buffers->size();
    const int size = buffer->getSize();
    void* header = std::calloc(1, State::kSize);
    if (header == nullptr) throw std::bad_alloc();
    State::at(header)->setPayloadSize(size);
    BufferGC* headerView =
        new BufferGC(header, State::kSize, new utils::MemoryRecordSystem(header, utils::MemoryRecordSystem::kMalloc));
    utils::MemoryRecord* payloadRecord;
    if (timestamp) {
      payloadRecord = new utils::MemoryRecordSystem(buffer->getData(), utils::MemoryRecordSystem::kArray);
    } else {
      if (!owner) owner = operatorHandle(op);
      payloadRecord = new utils::MemoryRecordUser(buffer->getData(), owner, utils::MemoryRecordUser::kStateBuffer);
    }
    BufferGC* payloadView = new BufferGC(buffer->getData(), size, payloadRecord);
    headerView->incReferenceCounter();
    payloadView->incReferenceCounter();
    buffersGC->push_back(headerView);
    buffersGC->push_back(payloadView);
    totalSize += State::kSize + size;
    CORV_LOG_DEBUG(logger, "State buffer size (outgoing): " << size << " bytes");
    delete buffer;
  }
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

void StateTransfer::disseminateState(int nodeId, int operatorId, int sliceId, int sliceUId, int bucketIndex,
                                     std::list<BufferGC*>* buffersGC, int totalSize, int transactionToken) {
  Node* node = layer->node;
  if (node == nullptr) return;
  try {
    node->statePacketRPC(nodeId, operatorId, sliceId, sliceUId, bucketIndex, buffersGC, totalSize,
                         transactionToken);
  } catch (core::net::TCPConnectionIOException*) {
    core::lang::CaughtException::message();  // deletes it; the packet is dropped
    CORV_LOG_INFO(logger, "Dropping state packet for node " << Directory::getInstance()->formatNodeId(nodeId)
                                                            << " due to broken connection.");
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
  for (BufferGC* view : *buffersGC) {
    if (payload) {
      CORV_LOG_DEBUG(logger, "State buffer size (incoming): " << view->getSize() << " bytes");
      buffers.push_back(view);
    }
    payload = !payload;
  }
  base::OperatorSliceContainer* slice = layer->findSlice(sliceUId);
  if (slice == nullptr) {
    CORV_LOG_DEBUG(logger, "No slice w/ sliceUId " << sliceUId << " for its state (bucket " << bucketIndex << ")");
    return;
  }
  slice->deserializeStateBucket(recoveryHandler, &buffers, bucketIndex);
}

void StateTransfer::updateState(faulttolerance::RecoveryHandler* recoveryHandler, int sliceUId, int bucketIndex,
                                void* buf, int size, void* bufBatch) {
  std::list<BufferGC*> buffersGC;
  utils::MemoryRecordSystem* record = nullptr;
  StateRecordWalk walk(buf, size);
  while (walk.next()) {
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
    if (record == nullptr) delete[] static_cast<char*>(bufBatch);
    for (BufferGC* view : buffersGC) utils::BufferGC::unref(view);
    return;
  }
  if (record == nullptr) delete[] static_cast<char*>(bufBatch);
  try {
    layer->updateState(recoveryHandler, sliceUId, bucketIndex, &buffersGC);
  } catch (...) {
    for (BufferGC* view : buffersGC) utils::BufferGC::unref(view);
    throw;
  }
  for (BufferGC* view : buffersGC) utils::BufferGC::unref(view);
}

// Completions ---------------------------------------------------------------

void StateTransfer::reportCompleted(const char* what, int sliceUId, int transactionToken) {
  Node* node = layer->node;
  if (node == nullptr) return;
  std::string text = what + std::to_string(sliceUId) +
                     " has been completed on node: " + Directory::getInstance()->formatNodeId(layer->nodeId);
  node->actionCompletedRPC(ActionCompletedMessage_Result_SUCCESS, transactionToken, &text[0]);
}

}  // namespace layers
}  // namespace corvalinthus
