#include "corvalinthus/utils/BufferBatchDelegated.h"

#include <algorithm>

#include "core/lang/Guard.h"
#include "core/lang/ScopeGuard.h"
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
  core::lang::Guard<core::lang::SpinLock> guard(bufferListLock);
  if (bufferList->addEvent(bufferGC) <= getThreshold() && !heldTooLong()) return;
  noteHeld();
  bufferListsPending.push_back(bufferList);
  bufferList = takeEmptyList();

  if (senderLock.tryLock()) {
    // Nobody sends: this thread becomes the sender for a bounded number of
    // lists, taking each out of the queue under the spin lock.
    ++sentDirect;
    BufferList* next = bufferListsPending.front();
    bufferListsPending.pop_front();
    guard.release();
    sendQueued(next);
  } else if (static_cast<int64_t>(bufferListsPending.size()) > queueSize) {
    // Back-pressure: wait for the role without the spin lock, then send
    // everything queued at that moment. Adders meanwhile only queue.
    ++sentWithBackPressure;
    guard.release();
    sendEverything(false);
  } else {
    ++sentDelegated;  // the current sender or a later one sends it
  }
}

void BufferBatchDelegated::sendQueued(BufferList* next) {
  core::lang::Guard<core::lang::Lock> role(senderLock, std::adopt_lock);
  for (int sent = 1;; ++sent) {
    sendHoldingRole(next);
    core::lang::Guard<core::lang::SpinLock> guard(bufferListLock);
    keepEmptyList(next);
    if (sent == processingSize || bufferListsPending.empty()) {
      // Given up under the spin lock, so the loop saw every list queued
      // while this thread sent; only lists beyond processingSize stay
      // queued, for the next thread that fills a list (or the flush timer).
      if (bufferListsPending.empty() && bufferList->getSize() == 0) noteNothingHeld();
      role.release();
      return;
    }
    next = bufferListsPending.front();
    bufferListsPending.pop_front();
  }
}

void BufferBatchDelegated::flush() { sendEverything(true); }

void BufferBatchDelegated::sendEverything(bool withOpenList) {
  core::lang::Guard<core::lang::Lock> role(senderLock);
  std::deque<BufferList*> lists;
  {
    core::lang::Guard<core::lang::SpinLock> guard(bufferListLock);
    lists.swap(bufferListsPending);
    if (withOpenList && bufferList->getSize() > 0) {
      lists.push_back(bufferList);
      bufferList = takeEmptyList();
    }
    if (bufferList->getSize() == 0) noteNothingHeld();
  }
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
  role.release();
  core::lang::Guard<core::lang::SpinLock> guard(bufferListLock);
  for (BufferList* empty : sent) keepEmptyList(empty);
}

void BufferBatchDelegated::sendHoldingRole(BufferList* bufferList) {
  // A list whose send raised is not kept: it goes before the failure is
  // passed on (and the caller's guard gives the role up).
  auto drop = core::lang::makeScopeGuard([bufferList] { delete bufferList; });
  sendAndClearBufferList(bufferList);
  drop.dismiss();
}

}  // namespace utils
}  // namespace corvalinthus
