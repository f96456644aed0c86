#include "corvalinthus/layers/SliceControlQueue.h"

#include <utility>

#include "core/lang/CaughtException.h"
#include "core/util/Logging.h"

namespace corvalinthus {
namespace layers {

SliceControlQueue::SliceControlQueue(core::lang::ReadWriteLock* sliceLock, Delivery deliver, log4cxx::LoggerPtr logger)
    : logger(std::move(logger)), sliceLock(sliceLock), deliver(std::move(deliver)), stopping(false) {}

SliceControlQueue::~SliceControlQueue() {
  {
    MutexGuard guard(mutex);
    stopping = true;
  }
  wake.notify_all();
  if (thread.joinable()) thread.join();
}

void SliceControlQueue::deliverInOrder(int sliceUId, LayerSliceControlMessage* message) {
  // While earlier messages for the slice wait here (or are being delivered
  // from here), this one joins them: delivered at once it would overtake
  // them, and a Commit would arrive before an older one.
  const bool late = behind(sliceUId);
  if (!late) {
    if (deliver(sliceUId, message)) return;
    CORV_LOG_INFO(logger, "Could not deliver layerSliceControlMessage to slice w/ sliceUId "
                              << sliceUId << " - retrying in 1 second...");
  }
  // The caller holds the read side of the slice lock, which the deploy this
  // message waits for needs the write side of: wait on the queue's thread
  // instead, with the lock released. Behind others it is due with them.
  std::chrono::steady_clock::time_point due = std::chrono::steady_clock::now();
  if (!late) due += std::chrono::microseconds(kRetryMicros);
  queue(sliceUId, message, late ? 0 : 1, due);
}

bool SliceControlQueue::behind(int sliceUId) {
  MutexGuard guard(mutex);
  return waitingPerSlice.count(sliceUId) != 0;
}

void SliceControlQueue::queue(int sliceUId, LayerSliceControlMessage* message, int tries,
                              std::chrono::steady_clock::time_point due) {
  std::unique_ptr<Pending> pending(new Pending());
  pending->sliceUId = sliceUId;
  pending->message.CopyFrom(*message);
  pending->tries = tries;
  pending->due = due;
  {
    MutexGuard guard(mutex);
    if (stopping) return;
    waiting.push_back(std::move(pending));
    ++waitingPerSlice[sliceUId];
    if (!thread.joinable()) thread = std::thread(&SliceControlQueue::run, this);
  }
  wake.notify_all();
}

void SliceControlQueue::run() {
  for (;;) {
    std::unique_ptr<Pending> pending = takeDue();
    if (!pending) return;
    const bool done = tryDelivery(pending.get());
    unlockSlices();
    afterTry(std::move(pending), done);
  }
}

std::unique_ptr<SliceControlQueue::Pending> SliceControlQueue::takeDue() {
  MutexGuard guard(mutex);
  while (!stopping) {
    if (waiting.empty()) {
      wake.wait(mutex);
      continue;
    }
    // The queue keeps each slice's messages in arrival order; an entry
    // waits for those ahead of it even when it is due earlier.
    if (std::chrono::steady_clock::now() < waiting.front()->due) {
      wake.wait_until(mutex, waiting.front()->due);
      continue;
    }
    std::unique_ptr<Pending> pending = std::move(waiting.front());
    waiting.pop_front();
    if (!lockSlices()) return nullptr;
    return pending;
  }
  return nullptr;
}

bool SliceControlQueue::lockSlices() {
  if (sliceLock == nullptr) return true;
  bool locked = false;
  while (!stopping && !(locked = sliceLock->tryLockReader())) {
    wake.wait_for(mutex, std::chrono::milliseconds(1));
  }
  if (!stopping) return true;
  if (locked) sliceLock->unlock();
  return false;
}

void SliceControlQueue::unlockSlices() {
  if (sliceLock != nullptr) sliceLock->unlock();
}

bool SliceControlQueue::tryDelivery(Pending* pending) {
  // Nothing above this thread would catch: a message the slice fails on is
  // dropped, the layer goes on.
  try {
    return deliver(pending->sliceUId, &pending->message);
  } catch (...) {
    CORV_LOG_ERROR(logger, "Dropped layerSliceControlMessage for slice w/ sliceUId "
                               << pending->sliceUId << ": " << core::lang::CaughtException::message());
    return true;
  }
}

void SliceControlQueue::afterTry(std::unique_ptr<Pending> pending, bool done) {
  MutexGuard guard(mutex);
  const int sliceUId = pending->sliceUId;
  if (!done && pending->tries < kTries) {
    ++pending->tries;
    CORV_LOG_INFO(logger, "Could not deliver layerSliceControlMessage to slice w/ sliceUId "
                              << sliceUId << " - retrying in 1 second...");
    pending->due = std::chrono::steady_clock::now() + std::chrono::microseconds(kRetryMicros);
    // The slice's later messages stay behind it.
    std::list<std::unique_ptr<Pending>> followers;
    for (auto it = waiting.begin(); it != waiting.end();) {
      if ((*it)->sliceUId == sliceUId) {
        (*it)->due = pending->due;
        followers.push_back(std::move(*it));
        it = waiting.erase(it);
      } else {
        ++it;
      }
    }
    waiting.push_back(std::move(pending));
    waiting.splice(waiting.end(), followers);
    return;
  }
  if (!done) {
    CORV_LOG_ERROR(logger, "Could not deliver layerSliceControlMessage to slice w/ sliceUId " << sliceUId << "!");
  }
  doneWaiting(sliceUId);
}

void SliceControlQueue::doneWaiting(int sliceUId) {
  auto entry = waitingPerSlice.find(sliceUId);
  if (entry != waitingPerSlice.end() && --entry->second <= 0) waitingPerSlice.erase(entry);
}

}  // namespace layers
}  // namespace corvalinthus
