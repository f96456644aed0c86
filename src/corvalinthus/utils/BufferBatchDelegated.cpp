#include "corvalinthus/utils/BufferBatchDelegated.h"

#include <algorithm>

#include "core/util/Logging.h"

namespace corvalinthus {
namespace utils {

BufferBatchDelegated::BufferBatchDelegated(int nodeId, int operatorId, int sliceId, int threshold,
                                           DataPacketSender* node, int queueSize, int processingSize)
    : BufferBatch(nodeId, operatorId, sliceId, threshold, node),
      bufferList(new BufferList()),
      queueSize(queueSize),
      processingSize(std::max(processingSize, 1)),
      sentDirect(0),
      sentDelegated(0),
      sentWithBackPressure(0) {
  logger = core::util::getLogger("corvalinthus.utils.BufferBatchDelegated");
}

BufferBatchDelegated::~BufferBatchDelegated() {
  CORV_LOG_DEBUG(logger, "Directly sent batches: " << sentDirect << " / delegated batches: " << sentDelegated
                                                   << " sent w/ backpressure: " << sentWithBackPressure << " - "
                                                   << formatDestination());
  delete bufferList;
  for (BufferList* list : bufferListsPending) delete list;
  for (BufferList* list : spareLists) delete list;
}

BufferList* BufferBatchDelegated::takeEmptyList() {
  if (spareLists.empty()) return new BufferList();
  BufferList* list = spareLists.back();
  spareLists.pop_back();
  return list;
}

void BufferBatchDelegated::keepEmptyList(BufferList* list) {
  if (spareLists.size() < kSpareLists) {
    spareLists.push_back(list);
  } else {
    delete list;
  }
}

void BufferBatchDelegated::addEvent(BufferGC* bufferGC) {
  bufferListLock.lock();
  if (bufferList->addEvent(bufferGC) <= getThreshold() && !heldTooLong()) {
    bufferListLock.unlock();
    return;
  }
  noteHeld();
  bufferListsPending.push_back(bufferList);
  bufferList = takeEmptyList();

  if (senderLock.tryLock()) {
    // Nobody sends: this thread becomes the sender for a bounded number of
    // lists, taking each out of the queue under the spin lock.
    ++sentDirect;
    for (int round = 0; round < processingSize && !bufferListsPending.empty(); ++round) {
      BufferList* next = bufferListsPending.front();
      bufferListsPending.pop_front();
      bufferListLock.unlock();
      sendHoldingRole(next);
      bufferListLock.lock();
      keepEmptyList(next);
    }
    // Given up under the spin lock, so the loop saw every list queued while
    // this thread sent; only lists beyond processingSize stay queued, for
    // the next thread that fills a list (or the flush timer).
    if (bufferListsPending.empty() && bufferList->getSize() == 0) noteNothingHeld();
    senderLock.unlock();
    bufferListLock.unlock();
  } else if (static_cast<int64_t>(bufferListsPending.size()) > queueSize) {
    // Back-pressure: wait for the role without the spin lock, then send
    // everything queued at that moment. Adders meanwhile only queue.
    ++sentWithBackPressure;
    bufferListLock.unlock();
    sendEverything(false);
  } else {
    ++sentDelegated;  // the current sender or a later one sends it
    bufferListLock.unlock();
  }
}

void BufferBatchDelegated::flush() { sendEverything(true); }

void BufferBatchDelegated::sendEverything(bool withOpenList) {
  senderLock.lock();
  std::deque<BufferList*> lists;
  bufferListLock.lock();
  lists.swap(bufferListsPending);
  if (withOpenList && bufferList->getSize() > 0) {
    lists.push_back(bufferList);
    bufferList = takeEmptyList();
  }
  if (bufferList->getSize() == 0) noteNothingHeld();
  bufferListLock.unlock();
  std::deque<BufferList*> sent;
  while (!lists.empty()) {
    BufferList* next = lists.front();
    lists.pop_front();
    try {
      sendHoldingRole(next);
    } catch (...) {
      for (BufferList* unsent : lists) delete unsent;
      for (BufferList* empty : sent) delete empty;
      throw;
    }
    sent.push_back(next);
  }
  senderLock.unlock();
  bufferListLock.lock();
  for (BufferList* empty : sent) keepEmptyList(empty);
  bufferListLock.unlock();
}

void BufferBatchDelegated::sendHoldingRole(BufferList* bufferList) {
  try {
    sendAndClearBufferList(bufferList);
  } catch (...) {
    delete bufferList;
    senderLock.unlock();
    throw;
  }
}

}  // namespace utils
}  // namespace corvalinthus
