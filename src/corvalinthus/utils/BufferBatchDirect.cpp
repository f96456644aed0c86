#include "corvalinthus/utils/BufferBatchDirect.h"

#include "core/util/Logging.h"

namespace corvalinthus {
namespace utils {

BufferBatchDirect::BufferBatchDirect(int nodeId, int operatorId, int sliceId, int threshold, DataPacketSender* node)
    : BufferBatch(nodeId, operatorId, sliceId, threshold, node), bufferList(new BufferList()) {
  logger = core::util::getLogger("corvalinthus.utils.BufferBatchDirect");
}

BufferBatchDirect::~BufferBatchDirect() { delete bufferList; }

void BufferBatchDirect::addEvent(BufferGC* bufferGC) {
  bufferListLock.lock();
  if (bufferList->addEvent(bufferGC) > getThreshold()) {
    // The new open list is in place before the send, so an exception from
    // it leaves the batch usable.
    BufferList* full = bufferList;
    bufferList = new BufferList();
    try {
      sendBufferList(full);
    } catch (...) {
      bufferListLock.unlock();
      throw;
    }
  }
  bufferListLock.unlock();
}

}  // namespace utils
}  // namespace corvalinthus
