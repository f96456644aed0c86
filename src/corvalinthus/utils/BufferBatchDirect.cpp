#include "corvalinthus/utils/BufferBatchDirect.h"

#include "core/lang/Guard.h"
#include "core/util/Logging.h"

namespace corvalinthus {
namespace utils {

BufferBatchDirect::BufferBatchDirect(int nodeId, int operatorId, int sliceId, int threshold, DataPacketSender* node)
    : BufferBatch(nodeId, operatorId, sliceId, threshold, node), bufferList(new BufferList()) {
  logger = core::util::getLogger("corvalinthus.utils.BufferBatchDirect");
}

BufferBatchDirect::~BufferBatchDirect() { delete bufferList; }

void BufferBatchDirect::addEvent(BufferGC* bufferGC) {
  core::lang::Guard<core::lang::Lock> guard(bufferListLock);
  if (bufferList->addEvent(bufferGC) > getThreshold() || heldTooLong()) sendOpenList();
}

void BufferBatchDirect::sendOpenList() {
  // The open list is sent and emptied in place (in every case, so an
  // exception from the send leaves the batch usable), keeping its nodes for
  // the next packet.
  noteNothingHeld();
  sendAndClearBufferList(bufferList);
}

void BufferBatchDirect::flush() {
  core::lang::Guard<core::lang::Lock> guard(bufferListLock);
  if (bufferList->getSize() > 0) sendOpenList();
}

}  // namespace utils
}  // namespace corvalinthus
