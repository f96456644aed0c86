#include "corvalinthus/layers/noorderrpc/OperatorSliceContainer.h"

#include <utility>

#include "core/util/Logging.h"
#include "core/util/StopWatch.h"
#include "corvalinthus/layers/FlowController.h"
#include "corvalinthus/layers/LayerType.h"
#include "corvalinthus/layers/SliceContainerFactory.h"

namespace corvalinthus {
namespace layers {
namespace noorderrpc {

namespace {

const bool kRegistered = [] {
  SliceContainerFactory::registerCreator(
      NOORDERRPC, [](Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                     interface::OperatorConfigImpl* config) -> base::OperatorSliceContainer* {
        return new OperatorSliceContainer(layer, sliceId, sliceUId, std::move(op), config);
      });
  return true;
}();

}  // namespace

OperatorSliceContainer::OperatorSliceContainer(Layer* layer, int sliceId, int sliceUId, std::shared_ptr<Operator> op,
                                               interface::OperatorConfigImpl* operatorConfigImpl)
    : noorder::OperatorSliceContainer(layer, sliceId, sliceUId, std::move(op), operatorConfigImpl) {
  logger = core::util::getLogger("corvalinthus.layers.noorderrpc.OperatorSliceContainer");
}

bool OperatorSliceContainer::process() {
  if (!startedProcessing.load()) {
    flowController->onProcessComplete(getPriority(), false);
    return false;
  }
  int64_t startMicros = core::util::StopWatch::getTimestamp();
  int64_t processed = 0;
  eventQueueLock.lock();
  while (!eventQueue.empty() && processed < processingBatchSize) {
    utils::BufferGC* handle = eventQueue.front();
    if (processEventRPC(handle)) {
      release(handle);
      ++processed;
    }
  }
  bool moreWork = !eventQueue.empty();
  eventQueueLock.unlock();
  countProcessingPass(core::util::StopWatch::getTimestamp() - startMicros, processed);
  flowController->onProcessComplete(getPriority(), moreWork);
  return moreWork;
}

bool OperatorSliceContainer::processEventRPC(utils::BufferGC* bufferGC) {
  Event* event = bufferGC->castAs<Event>();
  checkCheckpointPoint(event->getTimestamp());
  AccessType accessType;
  int k = stateAccessKey(event, &accessType);
  bool locked = k != -1 && lockType != NOLOCK;
  if (locked && !tryLockBucket(k, accessType)) return false;
  void* state = k != -1 ? enterBucket(k, event) : nullptr;
  // The head is this event: the pass releases the queue's reference.
  eventQueue.pop_front();
  eventQueueSize -= eventBytes(bufferGC);
  eventQueueLock.unlock();
  CORV_LOG_TRACE(logger, "(sliceUId: " << sliceUId << ") - PROC IN  TS: " << event->getTimestamp() << " from U-OP "
                                       << origin(event));
  runOperator(bufferGC, state, k);
  if (locked) unlockBucket(k);
  eventQueueLock.lock();
  return true;
}

}  // namespace noorderrpc
}  // namespace layers
}  // namespace corvalinthus
