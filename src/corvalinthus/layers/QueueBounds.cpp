#include "corvalinthus/layers/QueueBounds.h"

#include <vector>

namespace corvalinthus {
namespace layers {

namespace {

thread_local const void* deliveredOverBound = nullptr;

}  // namespace

QueueBounds::QueueBounds(int64_t sliceQueueBytes) : sliceQueueBytes(sliceQueueBytes), slicesOverBound(0) {}

void QueueBounds::recordOver(const void* slice) {
  if (overSlices.insert(slice).second) slicesOverBound.fetch_add(1, std::memory_order_acq_rel);
}

void QueueBounds::recordBack(const void* slice, std::vector<Waiter*>* resumed) {
  // Under the lock, so that a hold either sees its slice over or is resumed.
  if (overSlices.erase(slice) != 0 && slicesOverBound.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    resumed->insert(resumed->end(), generators.begin(), generators.end());
    generators.clear();
  }
  for (auto it = sliceWaiters.begin(); it != sliceWaiters.end();) {
    if (it->first == slice) {
      resumed->push_back(it->second);
      it = sliceWaiters.erase(it);
    } else {
      ++it;
    }
  }
}

void QueueBounds::sliceOverBound(const void* slice) {
  waitersLock.lock();
  recordOver(slice);
  waitersLock.unlock();
}

void QueueBounds::sliceBackInBound(const void* slice) {
  std::vector<Waiter*> resumed;
  waitersLock.lock();
  recordBack(slice, &resumed);
  waitersLock.unlock();
  for (Waiter* waiter : resumed) waiter->onQueuesBelowBound();
}

void QueueBounds::sliceBoundChanged(const void* slice, const std::atomic<bool>& over) {
  std::vector<Waiter*> resumed;
  waitersLock.lock();
  // Read under the lock: of two racing reports the one that takes the lock
  // last records the newer state.
  if (over.load(std::memory_order_acquire)) {
    recordOver(slice);
  } else {
    recordBack(slice, &resumed);
  }
  waitersLock.unlock();
  for (Waiter* waiter : resumed) waiter->onQueuesBelowBound();
}

bool QueueBounds::hold(Waiter* waiter) {
  waitersLock.lock();
  bool held = slicesOverBound.load(std::memory_order_acquire) > 0;
  if (held) generators.push_back(waiter);
  waitersLock.unlock();
  return held;
}

bool QueueBounds::holdFor(const void* slice, Waiter* waiter) {
  waitersLock.lock();
  bool held = overSlices.count(slice) != 0;
  if (held) sliceWaiters.emplace_back(slice, waiter);
  waitersLock.unlock();
  return held;
}

void QueueBounds::forget(Waiter* waiter) {
  waitersLock.lock();
  generators.remove(waiter);
  sliceWaiters.remove_if([waiter](const std::pair<const void*, Waiter*>& held) { return held.second == waiter; });
  waitersLock.unlock();
}

void QueueBounds::noteDeliveredOverBound(const void* slice) { deliveredOverBound = slice; }

const void* QueueBounds::takeDeliveredOverBound() {
  const void* slice = deliveredOverBound;
  deliveredOverBound = nullptr;
  return slice;
}

}  // namespace layers
}  // namespace corvalinthus
