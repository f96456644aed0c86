#include "corvalinthus/layers/noorder/OperatorSliceContainer.h"

#include <limits>
#include <string>

#include "core/util/Logging.h"
#include "core/util/StopWatch.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/Operator.h"
#include "corvalinthus/interface/OperatorConfigImpl.h"
#include "corvalinthus/interface/StateAccessImpl.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/layers/FlowController.h"
#include "corvalinthus/layers/Layer.h"
#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceContainerFactory.h"
#include "corvalinthus/layers/StateTimestamp.h"
#include "corvalinthus/layers/noorder/Collector.h"
#include "corvalinthus/layers/noorder/CollectorGenerator.h"

namespace corvalinthus {
namespace layers {
namespace noorder {

namespace {

void release(utils::BufferGC* handle) {
  if (handle->decReferenceCounterAndTryToGarbageCollect()) delete handle;
}

// Every program that holds the engine can deploy NOORDER slices: the
// creator is registered while the program starts.
const bool kRegistered = [] {
  SliceContainerFactory::registerCreator(
      NOORDER, [](Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                  interface::OperatorConfigImpl* config) -> base::OperatorSliceContainer* {
        return new OperatorSliceContainer(layer, sliceId, sliceUId, std::move(op), config);
      });
  return true;
}();

}  // namespace

std::string OperatorSliceContainer::operatorName(int operatorId) {
  Directory* directory = Directory::getInstance();
  return directory != nullptr ? directory->formatOperatorId(operatorId) : std::to_string(operatorId);
}

std::string OperatorSliceContainer::origin(Event* event) {
  return "(" + operatorName(event->getOperatorId()) + "/" + std::to_string(event->getSliceId()) + ")";
}

OperatorSliceContainer::OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                                               interface::OperatorConfigImpl* operatorConfigImpl)
    : base::OperatorSliceContainer(layer, sliceId, sliceUId, std::move(op), operatorConfigImpl) {
  logger = core::util::getLogger("corvalinthus.layers.noorder.OperatorSliceContainer");
  renumberOutputEvents = operatorConfigImpl->getParameterAsInt("renumberOutputEvents", 0) == 1;
  outputTimestampCount = bucketCount > 0 ? bucketCount : 1;
  outputTimestamp.reset(new int64_t[outputTimestampCount]());
  outputTimestampLock.reset(new core::lang::SpinLock[outputTimestampCount]);
  checkpointEpochLength = operatorConfigImpl->getParameterAsInt64("checkPointEpochLength", -1);
  nextCheckpointBoundary = checkpointEpochLength < 0 ? std::numeric_limits<int64_t>::max() : checkpointEpochLength;
}

OperatorSliceContainer::~OperatorSliceContainer() {
  eventQueueLock.lock();
  CORV_LOG_DEBUG(logger, "(sliceUId: " << sliceUId << ") - Purging " << eventQueue.size()
                                       << " in-flight events from event queue");
  for (utils::BufferGC* handle : eventQueue) release(handle);
  eventQueue.clear();
  eventQueueLock.unlock();
}

void OperatorSliceContainer::releaseEvent(utils::BufferGC* bufferGC) { release(bufferGC); }

int OperatorSliceContainer::eventBytes(utils::BufferGC* bufferGC) {
  return bufferGC->getSize() + bufferGC->castAs<Event>()->getPayloadSize();
}

void OperatorSliceContainer::process(utils::BufferGC* bufferGC) {
  if (!startedConsumption.load()) return;
  bufferGC->incReferenceCounter();
  Event* event = bufferGC->castAs<Event>();
  int bytes = eventBytes(bufferGC);
  countEventIn(bytes);
  eventQueueLock.lock();
  CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - QUEU IN  TS: " << event->getTimestamp() << " from U-OP "
                                       << origin(event));
  eventQueue.push_back(bufferGC);
  eventQueueSize += bytes;
  eventQueueTimestamp = event->getTimestamp();
  eventQueueLock.unlock();
}

bool OperatorSliceContainer::process() {
  if (!startedProcessing.load()) {
    flowController->onProcessComplete(getPriority(), false);
    return false;
  }
  // The pass's wall-clock time, as a stop watch measures it; only the real
  // time is counted, so the process CPU clock (a system call) is not read.
  int64_t startMicros = core::util::StopWatch::getTimestamp();
  int64_t taken = 0;
  eventQueueLock.lock();
  while (!eventQueue.empty() && taken < processingBatchSize) {
    utils::BufferGC* handle = eventQueue.front();
    eventQueue.pop_front();
    ++taken;
    eventQueueSize -= eventBytes(handle);
    processEvent(handle);
    release(handle);
  }
  bool moreWork = !eventQueue.empty();
  eventQueueLock.unlock();
  countProcessingPass(core::util::StopWatch::getTimestamp() - startMicros, taken);
  flowController->onProcessComplete(getPriority(), moreWork);
  return moreWork;
}

void OperatorSliceContainer::checkCheckpointPoint(int64_t timestamp) {
  if (timestamp > nextCheckpointBoundary) {
    layer->checkpointNotifierSlice(sliceUId, true);
    // The last boundary before the int64 limit moves to the limit itself.
    if (nextCheckpointBoundary > std::numeric_limits<int64_t>::max() - checkpointEpochLength) {
      nextCheckpointBoundary = std::numeric_limits<int64_t>::max();
    } else {
      nextCheckpointBoundary += checkpointEpochLength;
    }
  }
}

int OperatorSliceContainer::accessState(Event* event, AccessType* accessType) {
  interface::StateAccessImpl stateAccess;
  op->stateAccess(event->getKey(), event->getPayload(), event->getPayloadSize(), &stateAccess);
  int k = stateAccess.getKey();
  *accessType = stateAccess.getAccessType();
  if (k < -1 || k > bucketCount - 1) {
    CORV_LOG_WARN(logger, "(sliceUId: " << sliceUId << ") - State access key is not within allowed key range: " << k
                                        << " - please check your operator implementation!");
    k = -1;
  }
  return k;
}

void OperatorSliceContainer::processEvent(utils::BufferGC* bufferGC) {
  Event* event = bufferGC->castAs<Event>();
  checkCheckpointPoint(event->getTimestamp());

  AccessType accessType;
  int k = accessState(event, &accessType);
  void* state = nullptr;
  if (k != -1) {
    lockBucket(k, accessType);
    bucketTimestamps[k]->setTimestamp(event->getOperatorId(), event->getSliceId(), event->getSliceUId(),
                                      event->getBucketId(), event->getTimestamp());
    state = buckets[k];
  }
  CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - PROC IN  TS: " << event->getTimestamp() << " from U-OP "
                                       << origin(event));
  Collector collector(layer, this, op, bufferGC, renumberOutputEvents, k);
  runOperator(&collector, event, k, state);
}

void OperatorSliceContainer::sendEvent(utils::BufferGC* bufferGC) {
  Event* event = bufferGC->castAs<Event>();
  countEventOut(eventBytes(bufferGC));
  if (renumberOutputEvents) {
    // The collectors only make buckets 0 .. bucketCount - 1 (0 without
    // state); anything else counts under bucket 0 rather than index out.
    int b = event->getBucketId();
    if (b < 0 || b >= outputTimestampCount) b = 0;
    outputTimestampLock[b].lock();
    event->setTimestamp(outputTimestamp[b]++);
    outputTimestampLock[b].unlock();
  }
  CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - SEND OUT TS: " << event->getTimestamp() << " from U-OP "
                                       << origin(event));
  layer->disseminateEvent(bufferGC);
}

bool OperatorSliceContainer::generate() {
  if (!startedGeneration.load()) {
    flowController->onGenerateComplete(getGeneratorInterval(), false);
    return false;
  }
  bool moreWork;
  {
    // The outputs are committed when the collector goes, before the next
    // generator call is requested, so that call never overtakes them.
    CollectorGenerator collector(layer, this, op);
    moreWork = op->generate(&collector);
  }
  flowController->onGenerateComplete(getGeneratorInterval(), moreWork);
  return moreWork;
}

void OperatorSliceContainer::onConnectAdapter(int portId, int sourceId) {
  CollectorGenerator collector(layer, this, op);
  op->onConnectAdapter(portId, sourceId, &collector);
}

void OperatorSliceContainer::onDisconnectAdapter(int sourceId) {
  CollectorGenerator collector(layer, this, op);
  op->onDisconnectAdapter(sourceId, &collector);
}

void OperatorSliceContainer::onReadDataAdapter(void* buf, int size, int sourceId) {
  CollectorGenerator collector(layer, this, op);
  op->onReadAdapter(buf, size, sourceId, &collector);
}

void OperatorSliceContainer::onReplayAdapter(int64_t timestamp) {
  CollectorGenerator collector(layer, this, op);
  op->onReplayAdapter(timestamp, &collector);
}

void OperatorSliceContainer::onPruneAdapter(int64_t timestamp) {
  CollectorGenerator collector(layer, this, op);
  op->onPruneAdapter(timestamp, &collector);
}

int OperatorSliceContainer::getQueueItemCount() {
  return readQueued([this] { return static_cast<int>(eventQueue.size()); });
}

int64_t OperatorSliceContainer::getQueueSize() {
  return readQueued([this] { return eventQueueSize; });
}

int64_t OperatorSliceContainer::getQueueTimestamp() {
  return readQueued([this] { return eventQueueTimestamp; });
}

int64_t OperatorSliceContainer::getNextCheckpointBoundary() {
  return readQueued([this] { return nextCheckpointBoundary; });
}

}  // namespace noorder
}  // namespace layers
}  // namespace corvalinthus
