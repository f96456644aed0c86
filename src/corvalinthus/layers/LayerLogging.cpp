#include "corvalinthus/layers/LayerLogging.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "ControlMessage.pb.h"
#include "core/util/Logging.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/Node.h"
#include "corvalinthus/OperatorConfigSource.h"
#include "corvalinthus/faulttolerance/CheckpointDirectory.h"
#include "corvalinthus/faulttolerance/CheckpointHandlerFile.h"
#include "corvalinthus/faulttolerance/RecoveryHandlerFile.h"
#include "corvalinthus/faulttolerance/StorageContainer.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/EventHandle.h"
#include "corvalinthus/layers/SliceLog.h"
#include "corvalinthus/layers/StateTimestamp.h"
#include "corvalinthus/layers/base/OperatorSliceContainer.h"
#include "corvalinthus/utils/BufferBatch.h"
#include "corvalinthus/utils/BufferGC.h"

namespace corvalinthus {
namespace layers {

using utils::BufferBatch;
using utils::BufferGC;

namespace {


// Which upstream slice sent the event, and its timestamp there.
std::pair<int, int64_t> origin(BufferGC* bufferGC) {
  Event* event = bufferGC->castAs<Event>();
  return std::make_pair(event->getSliceUId(), event->getTimestamp());
}

std::string requestName(CheckpointReplayAckMessage::Request request) {
  return CheckpointReplayAckMessage::Request_Name(request);
}

}  // namespace

LayerLogging::LayerLogging(Node* node, int nodeId, int operatorId)
    : LayerBase(node, nodeId, operatorId), logger(core::util::getLogger("corvalinthus.layers.LayerLogging")) {
  readConfiguration();
}

LayerLogging::LayerLogging(OperatorConfigSource* configSource, ProcessingScheduler* scheduler,
                           DataPacketSender* sender, core::lang::ReadWriteLock* sliceLock, int nodeId, int operatorId)
    : LayerBase(configSource, scheduler, sender, sliceLock, nodeId, operatorId),
      logger(core::util::getLogger("corvalinthus.layers.LayerLogging")) {
  readConfiguration();
}

void LayerLogging::readConfiguration() {
  operatorConfiguration.reset(getConfigSource()->getOperatorConfigImpl(getOperatorId()));
  generatorInputChannel = operatorConfiguration->getParameterAsBool("generatorInputChannel", false);
  eventLogging = operatorConfiguration->getParameterAsBool("inMemoryEventLogging", false);
  char* destination = operatorConfiguration->getParameter("checkPointDestination");
  filepathTemplate = destination != nullptr ? destination : "/tmp/checkpoints";
  filepathTemplate += faulttolerance::CheckpointDirectory::kTemplateSuffix;
  storageContainer.reset(new faulttolerance::StorageContainer(getConfigSource(), getOperatorId()));
}

LayerLogging::~LayerLogging() {
  for (auto& byOperator : operatorIdSliceIdLocalSliceUIdEventLogMap) {
    for (auto& bySlice : byOperator.second) {
      for (auto& log : *bySlice.second) delete log.second;
      delete bySlice.second;
    }
  }
  for (auto& router : operatorIdPartitionerContainerEventLogMap) delete router.second;
  for (auto& recovering : sliceUIdsInRecoveryMode) delete recovering.second;
  for (auto& replaying : upstreamReplayingSlicesSliceUId) delete replaying.second;
  for (auto& queue : incomingEventQueue) {
    for (BufferGC* event : *queue.second) utils::BufferGC::unref(event);
    delete queue.second;
  }
}

// Checkpoints.

void LayerLogging::deploySlice(int sliceId, int sliceUId, std::shared_ptr<Operator> op) {
  LayerBase::deploySlice(sliceId, sliceUId, std::move(op));
  submitCheckpointSliceTask(sliceId, sliceUId, -1);
}

void LayerLogging::submitCheckpointSliceTask(int sliceId, int sliceUId, int transactionToken) {
  queueCheckpointHandler(sliceUId, new faulttolerance::CheckpointHandlerFile(
                                       this, getOperatorId(), sliceId, sliceUId, getBucketCount(),
                                       &filepathTemplate[0], storageContainer.get(), transactionToken));
}

void LayerLogging::checkpointSlice(int sliceUId, int transactionToken) {
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  if (slice == nullptr) {
    CORV_LOG_WARN(logger, "No slice w/ sliceUId " << sliceUId << " to checkpoint - TxToken: " << transactionToken);
    return;
  }
  submitCheckpointSliceTask(slice->getSliceId(), sliceUId, transactionToken);
}

// The event log.

void LayerLogging::registerDownstreamSlice(int nodeId, int operatorId, int sliceId, int sliceUId, int localSliceUId) {
  LayerBase::registerDownstreamSlice(nodeId, operatorId, sliceId, sliceUId, localSliceUId);
  LogRouter*& router = operatorIdPartitionerContainerEventLogMap[operatorId];
  if (router == nullptr) {
    try {
      router = new LogRouter(getConfigSource(), operatorId);
    } catch (...) {
      operatorIdPartitionerContainerEventLogMap.erase(operatorId);
      throw;
    }
  }
  std::list<LocalSliceLogs*>* items = router->getContainerSliceId(sliceId);
  LocalSliceLogs*& logs = operatorIdSliceIdLocalSliceUIdEventLogMap[operatorId][sliceId];
  if (logs == nullptr) {
    logs = new LocalSliceLogs();
    items->push_back(logs);
    // Events the partitioner sends to every slice are logged for every
    // downstream slice, as they are sent to every one.
    router->updateContainersForAllSlices();
  }
  SliceLog*& log = (*logs)[localSliceUId];
  if (log == nullptr) log = new SliceLog(operatorId, sliceId, localSliceUId);
}

LayerLogging::SliceLog* LayerLogging::findLog(int downstreamOperatorId, int downstreamSliceId, int localSliceUId) {
  auto byOperator = operatorIdSliceIdLocalSliceUIdEventLogMap.find(downstreamOperatorId);
  if (byOperator == operatorIdSliceIdLocalSliceUIdEventLogMap.end()) return nullptr;
  auto bySlice = byOperator->second.find(downstreamSliceId);
  if (bySlice == byOperator->second.end()) return nullptr;
  auto log = bySlice->second->find(localSliceUId);
  return log == bySlice->second->end() ? nullptr : log->second;
}

void LayerLogging::disseminateEvent(BufferGC* bufferGC) {
  if (eventLogging && !operatorIdPartitionerContainerEventLogMap.empty()) {
    Event* event = bufferGC->castAs<Event>();
    BufferGC* copyHandle = EventHandle::make<Event>(event->getBufferGCPayload());
    copyHandle->incReferenceCounter();
    Event* copy = copyHandle->castAs<Event>();
    // Every header field is copied (the header is plain bytes); only the
    // replay flag differs.
    std::memcpy(copy->getMetadata(), event->getMetadata(), EventMetadata::kSize);
    copy->setReplay(true);
    for (auto& entry : operatorIdPartitionerContainerEventLogMap) {
      for (LocalSliceLogs* logs : *entry.second->getPartition(copyHandle)) {
        auto found = logs->find(copy->getSliceUId());
        if (found == logs->end()) continue;
        SliceLog* log = found->second;
        log->getLock()->lock();
        copyHandle->incReferenceCounter();
        log->getEventQueue()->push_back(copyHandle);
        log->getLock()->unlock();
        CORV_LOG_TRACE(logger, "LOGGED    TS: " << copy->getTimestamp() << " for operator "
                                              << Directory::getInstance()->getOperatorName(entry.first)
                                              << " sliceId: " << log->getDownstreamSliceId()
                                              << " and localSliceUId: " << log->getLocalSliceUId());
      }
    }
    utils::BufferGC::unref(copyHandle);
  }
  LayerBase::disseminateEvent(bufferGC);
}

// Timestamps sent upstream.

std::map<int, std::map<int, int64_t>>* LayerLogging::getGlobalMaxTimestampVector(int sliceUId) {
  std::unique_ptr<std::map<int, std::map<int, int64_t>>> vector(new std::map<int, std::map<int, int64_t>>());
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  for (auto& node : getUpstreamSlices()) {
    for (auto& op : node.second) {
      for (auto& upstreamSlice : op.second) {
        int64_t& best = (*vector)[op.first][upstreamSlice.first];
        if (slice == nullptr) continue;
        for (int i = 0; i < getBucketCount(); ++i) {
          StateTimestamp* timestamp = slice->getStateTimestamp(i);
          if (timestamp == nullptr) continue;
          int64_t value = timestamp->getTimestampMax(op.first, upstreamSlice.first, 0);
          CORV_LOG_TRACE(logger, " - " << Directory::getInstance()->getOperatorName(op.first) << "/"
                                       << upstreamSlice.first << " - TS: " << value);
          best = std::max(best, value);
        }
      }
    }
  }
  return vector.release();
}

int64_t LayerLogging::getGlobalMaxTimestamp(int sliceUId) {
  int64_t best = 0;
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  if (slice == nullptr) return best;
  for (int i = 0; i < getBucketCount(); ++i) {
    StateTimestamp* timestamp = slice->getStateTimestamp(i);
    if (timestamp != nullptr) best = std::max(best, timestamp->getMaxTimestamp());
  }
  return best;
}

// Acknowledgements and replay requests.

void LayerLogging::notifyUpstreamSlicesAboutAckOrReplay(MessageType messageType, int sliceUId) {
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  if (slice == nullptr) return;
  LayerSliceControlMessage message;
  message.set_nodeid(0);
  message.set_operatorid(0);
  message.set_sliceid(0);
  message.set_sliceuid(0);
  message.set_type(LayerSliceControlMessage::CheckpointReplayAckMessage);
  CheckpointReplayAckMessage* ack = message.mutable_checkpointreplayackmessage();
  ack->set_nodeid(getNodeId());
  ack->set_operatorid(getOperatorId());
  ack->set_sliceid(slice->getSliceId());
  ack->set_sliceuid(sliceUId);
  std::unique_ptr<std::map<int, std::map<int, int64_t>>> vector(getGlobalMaxTimestampVector(sliceUId));
  for (auto& op : *vector) {
    for (auto& upstreamSlice : op.second) {
      CheckpointReplayAckMessage::TimestampTriple* triple = ack->add_tsvector();
      triple->set_operatorid(op.first);
      triple->set_sliceid(upstreamSlice.first);
      triple->set_timestamp(upstreamSlice.second);
    }
  }
  if (messageType == ACKNOWLEDGE) {
    ack->set_request(CheckpointReplayAckMessage::CheckpointAck);
    if (generatorInputChannel) slice->onPruneAdapter(getGlobalMaxTimestamp(sliceUId));
  } else {
    ack->set_request(CheckpointReplayAckMessage::ReplayRequest);
    if (generatorInputChannel) slice->onReplayAdapter(getGlobalMaxTimestamp(sliceUId));
    std::set<int>* replaying = new std::set<int>();
    for (auto& node : getUpstreamSlices()) {
      for (auto& op : node.second) {
        for (auto& upstreamSlice : op.second) {
          for (auto& uid : upstreamSlice.second) replaying->insert(uid.first);
        }
      }
    }
    upstreamReplayingSlicesSliceUIdLock.lock();
    std::set<int>*& stored = upstreamReplayingSlicesSliceUId[sliceUId];
    std::swap(stored, replaying);
    upstreamReplayingSlicesSliceUIdLock.unlock();
    delete replaying;
  }
  const std::string request = requestName(ack->request());
  for (auto& node : getUpstreamSlices()) {
    for (auto& op : node.second) {
      for (auto& upstreamSlice : op.second) {
        for (auto& uid : upstreamSlice.second) {
          CORV_LOG_DEBUG(logger, "Sending " << request << " to "
                                            << Directory::getInstance()->formatTuple(node.first, op.first,
                                                                                     upstreamSlice.first, uid.first));
          sendLayerSliceControl(node.first, op.first, upstreamSlice.first, uid.first, &message);
        }
      }
    }
  }
}

void LayerLogging::notifyDownstreamSlicesAboutReplayCompleted(int sliceUId, int nodeIdDest, int operatorIdDest,
                                                              int sliceIdDest, int sliceUIdDest) {
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  LayerSliceControlMessage message;
  message.set_nodeid(nodeIdDest);
  message.set_operatorid(operatorIdDest);
  message.set_sliceid(sliceIdDest);
  message.set_sliceuid(sliceUIdDest);
  message.set_type(LayerSliceControlMessage::CheckpointReplayAckMessage);
  CheckpointReplayAckMessage* done = message.mutable_checkpointreplayackmessage();
  done->set_nodeid(getNodeId());
  done->set_operatorid(getOperatorId());
  done->set_sliceid(slice != nullptr ? slice->getSliceId() : 0);
  done->set_sliceuid(sliceUId);
  done->set_request(CheckpointReplayAckMessage::ReplayCompleted);
  CORV_LOG_DEBUG(logger, "Sending " << requestName(done->request()) << " to "
                                    << Directory::getInstance()->formatTuple(nodeIdDest, operatorIdDest, sliceIdDest,
                                                                             sliceUIdDest));
  sendLayerSliceControl(nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest, &message);
}

void LayerLogging::layerSliceControl(int sliceUId, LayerSliceControlMessage* layerSliceControlMessage) {
  LayerBase::layerSliceControl(sliceUId, layerSliceControlMessage);
  if (layerSliceControlMessage == nullptr ||
      layerSliceControlMessage->type() != LayerSliceControlMessage::CheckpointReplayAckMessage ||
      !layerSliceControlMessage->has_checkpointreplayackmessage()) {
    return;
  }
  checkpointReplayAck(sliceUId, layerSliceControlMessage->mutable_checkpointreplayackmessage());
}

void LayerLogging::checkpointReplayAck(int sliceUId, CheckpointReplayAckMessage* message) {
  const int senderNodeId = message->nodeid();
  const int senderOperatorId = message->operatorid();
  const int senderSliceId = message->sliceid();
  const int senderSliceUId = message->sliceuid();
  CORV_LOG_DEBUG(logger, "Received " << requestName(message->request()) << " from "
                                     << Directory::getInstance()->formatTuple(senderNodeId, senderOperatorId,
                                                                              senderSliceId, senderSliceUId));
  if (message->request() == CheckpointReplayAckMessage::ReplayCompleted) {
    if (!isRecovering(sliceUId)) return;
    bool replayed = false;
    upstreamReplayingSlicesSliceUIdLock.lock();
    auto waiting = upstreamReplayingSlicesSliceUId.find(sliceUId);
    if (waiting != upstreamReplayingSlicesSliceUId.end()) {
      waiting->second->erase(senderSliceUId);
      if (waiting->second->empty()) {
        delete waiting->second;
        upstreamReplayingSlicesSliceUId.erase(waiting);
        replayed = true;
      }
    }
    upstreamReplayingSlicesSliceUIdLock.unlock();
    if (replayed) recoverSliceStep2(sliceUId);
    return;
  }

  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  if (slice != nullptr) {
    const CheckpointReplayAckMessage::TimestampTriple* triple = nullptr;
    for (const CheckpointReplayAckMessage::TimestampTriple& candidate : message->tsvector()) {
      if (candidate.operatorid() == getOperatorId() && candidate.sliceid() == slice->getSliceId()) {
        triple = &candidate;
        break;
      }
    }
    SliceLog* log = findLog(senderOperatorId, senderSliceId, sliceUId);
    if (triple != nullptr && log != nullptr) {
      if (message->request() == CheckpointReplayAckMessage::CheckpointAck) {
        log->setMaxTimestamp(triple->timestamp());
      } else if (message->request() == CheckpointReplayAckMessage::ReplayRequest) {
        replayLog(sliceUId, senderNodeId, senderOperatorId, senderSliceId, senderSliceUId, log,
                  triple->timestamp());
      }
    }
  }
  if (message->request() == CheckpointReplayAckMessage::ReplayRequest) {
    notifyDownstreamSlicesAboutReplayCompleted(sliceUId, senderNodeId, senderOperatorId, senderSliceId,
                                               senderSliceUId);
  }
}

void LayerLogging::replayLog(int, int nodeIdDest, int operatorIdDest, int sliceIdDest, int sliceUIdDest,
                             SliceLog* eventLog, int64_t timestamp) {
  auto* router = getDownstreamBatches(operatorIdDest);
  if (router == nullptr || sliceIdDest < 0 || sliceIdDest >= router->getSliceIdCount()) return;
  BufferBatch* target = nullptr;
  for (BufferBatch* batch : *router->getContainerSliceId(sliceIdDest)) {
    if (batch->getNodeId() != nodeIdDest) continue;
    std::map<int, std::set<int>*>* uids = batch->getSliceUIdLocalSliceUIdSetMap();
    if (uids->find(sliceUIdDest) != uids->end()) target = batch;
  }
  if (target == nullptr) return;
  const std::string destination =
      Directory::getInstance()->formatTuple(nodeIdDest, operatorIdDest, sliceIdDest, sliceUIdDest);
  eventLog->getLock()->lock();
  try {
    for (BufferGC* copy : *eventLog->getEventQueue()) {
      int64_t logged = copy->castAs<Event>()->getTimestamp();
      if (logged <= timestamp) continue;
      CORV_LOG_TRACE(logger, "REPLAYING TS: " << logged << " for " << destination);
      target->addEvent(copy);
    }
  } catch (...) {
    eventLog->getLock()->unlock();
    throw;
  }
  eventLog->getLock()->unlock();
}

// Recovery.

bool LayerLogging::isRecovering(int sliceUId) {
  incomingEventQueueLock.lock();
  bool recovering = sliceUIdsInRecoveryMode.count(sliceUId) != 0;
  incomingEventQueueLock.unlock();
  return recovering;
}

void LayerLogging::recoverSlice(int sliceUId, int transactionToken) {
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  if (slice == nullptr) {
    CORV_LOG_WARN(logger, "No slice w/ sliceUId " << sliceUId << " to recover - TxToken: " << transactionToken);
    return;
  }
  faulttolerance::RecoveryHandler* handler = new faulttolerance::RecoveryHandlerFile(
      this, transactionToken, getOperatorId(), slice->getSliceId(), sliceUId, getBucketCount(), &filepathTemplate[0],
      storageContainer.get());
  faulttolerance::RecoveryHandler* previous = nullptr;
  incomingEventQueueLock.lock();
  CORV_LOG_INFO(logger, "Entering recovery mode for slice w/ sliceUId: " << sliceUId);
  faulttolerance::RecoveryHandler*& stored = sliceUIdsInRecoveryMode[sliceUId];
  previous = stored;
  stored = handler;
  std::deque<BufferGC*>*& queue = incomingEventQueue[sliceUId];
  if (queue == nullptr) queue = new std::deque<BufferGC*>();
  replayedDuringRecovery.erase(sliceUId);
  incomingEventQueueLock.unlock();
  // A slice asked to recover again while it still recovers starts over.
  delete previous;

  handler->executeRecovery();
  notifyUpstreamSlicesAboutAckOrReplay(REPLAYREQUEST, sliceUId);
  if (getUpstreamSlices().empty()) {
    upstreamReplayingSlicesSliceUIdLock.lock();
    auto waiting = upstreamReplayingSlicesSliceUId.find(sliceUId);
    if (waiting != upstreamReplayingSlicesSliceUId.end()) {
      delete waiting->second;
      upstreamReplayingSlicesSliceUId.erase(waiting);
    }
    upstreamReplayingSlicesSliceUIdLock.unlock();
    recoverSliceStep2(sliceUId);
  }
}

void LayerLogging::recoverSliceStep2(int sliceUId) {
  base::OperatorSliceContainer* slice = findSlice(sliceUId);
  incomingEventQueueLock.lock();
  CORV_LOG_INFO(logger, "Starting processing events buffered due to replaying events from upstream log for slice "
                        "w/ sliceUId: "
                            << sliceUId);
  std::deque<BufferGC*>*& queue = incomingEventQueue[sliceUId];
  if (queue == nullptr) queue = new std::deque<BufferGC*>();
  std::multiset<std::pair<int, int64_t>>& replayed = replayedDuringRecovery[sliceUId];
  while (!queue->empty()) {
    BufferGC* event = queue->front();
    queue->pop_front();
    auto copy = replayed.find(origin(event));
    if (copy != replayed.end()) {
      replayed.erase(copy);
      utils::BufferGC::unref(event);
      continue;
    }
    incomingEventQueueLock.unlock();
    try {
      if (slice != nullptr) slice->process(event);
    } catch (...) {
      utils::BufferGC::unref(event);
      throw;
    }
    utils::BufferGC::unref(event);
    incomingEventQueueLock.lock();
  }
  CORV_LOG_INFO(logger, "Leaving recovery mode for slice w/ sliceUId: " << sliceUId);
  replayedDuringRecovery.erase(sliceUId);
  faulttolerance::RecoveryHandler* handler = nullptr;
  auto recovering = sliceUIdsInRecoveryMode.find(sliceUId);
  if (recovering != sliceUIdsInRecoveryMode.end()) {
    handler = recovering->second;
    sliceUIdsInRecoveryMode.erase(recovering);
  }
  incomingEventQueueLock.unlock();
  delete handler;
  if (slice != nullptr) slice->triggerProcessing();
}

void LayerLogging::checkpointFailed(int transactionToken, int sliceUId) {
  Node* node = getNode();
  if (node == nullptr) return;
  std::string text = "Checkpointing of slice w/ sliceUId: " + std::to_string(sliceUId) +
                     " has failed on node: " + Directory::getInstance()->formatNodeId(getNodeId());
  node->actionCompletedRPC(ActionCompletedMessage_Result_FAILED, transactionToken, &text[0]);
}

void LayerLogging::sliceRecoveryCompleted(int transactionToken, int sliceUId) {
  reportSliceCompleted("Slice state recovery slice w/ sliceUId: ", sliceUId, transactionToken);
}

// Delivery of received events.

void LayerLogging::processEvent(BufferGC* bufferGC) { processEvent(bufferGC, targetSlices(bufferGC)); }

void LayerLogging::processEvent(BufferGC* bufferGC, int sliceId) {
  processEvent(bufferGC, targetSlices(bufferGC, sliceId));
}

void LayerLogging::processEvent(BufferGC* bufferGC, std::list<base::OperatorSliceContainer*>* containers) {
  if (containers == nullptr) return;
  const bool replayed = bufferGC->castAs<Event>()->isReplay();
  for (base::OperatorSliceContainer* slice : *containers) {
    incomingEventQueueLock.lock();
    const bool recovering = sliceUIdsInRecoveryMode.count(slice->getSliceUId()) != 0;
    if (recovering && !replayed) {
      bufferGC->incReferenceCounter();
      incomingEventQueue[slice->getSliceUId()]->push_back(bufferGC);
      incomingEventQueueLock.unlock();
      continue;
    }
    if (recovering) replayedDuringRecovery[slice->getSliceUId()].insert(origin(bufferGC));
    incomingEventQueueLock.unlock();
    // A replayed event for a slice that is not recovering comes too late.
    if (recovering == replayed) slice->process(bufferGC);
  }
}

}  // namespace layers
}  // namespace corvalinthus
