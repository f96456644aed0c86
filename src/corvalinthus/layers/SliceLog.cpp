#include "corvalinthus/layers/SliceLog.h"

#include "core/util/Logging.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/layers/Event.h"
#include "corvalinthus/utils/BufferGC.h"

namespace corvalinthus {
namespace layers {

LayerLogging::SliceLog::SliceLog(int downstreamOperatorId, int downstreamSliceId, int localSliceUId)
    : logger(core::util::getLogger("corvalinthus.layers.LayerLogging.SliceLog")),
      downstreamOperatorId(downstreamOperatorId),
      downstreamSliceId(downstreamSliceId),
      localSliceUId(localSliceUId),
      maxTimestamp(0) {}

LayerLogging::SliceLog::~SliceLog() {
  for (utils::BufferGC* copy : eventQueue) {
    if (copy->decReferenceCounterAndTryToGarbageCollect()) delete copy;
  }
}

void LayerLogging::SliceLog::setMaxTimestamp(int64_t timestamp) {
  eventQueueLock.lock();
  if (timestamp > maxTimestamp) {
    maxTimestamp = timestamp;
    while (!eventQueue.empty()) {
      utils::BufferGC* copy = eventQueue.front();
      int64_t logged = copy->castAs<Event>()->getTimestamp();
      if (logged >= timestamp) break;
      CORV_LOG_TRACE(logger, "PRUNNING  TS: " << logged << " for operator "
                                              << Directory::getInstance()->getOperatorName(downstreamOperatorId)
                                              << " sliceId: " << downstreamSliceId);
      eventQueue.pop_front();
      if (copy->decReferenceCounterAndTryToGarbageCollect()) delete copy;
    }
  }
  eventQueueLock.unlock();
}

}  // namespace layers
}  // namespace corvalinthus
