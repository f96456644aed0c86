#include "corvalinthus/layers/QueueBounds.h"

namespace corvalinthus {
namespace layers {

QueueBounds::QueueBounds(int64_t sliceQueueBytes) : sliceQueueBytes(sliceQueueBytes), slicesOverBound(0) {}

void QueueBounds::sliceOverBound() {
  waitersLock.lock();
  slicesOverBound.fetch_add(1, std::memory_order_acq_rel);
  waitersLock.unlock();
}

void QueueBounds::sliceBackInBound() {
  std::list<Waiter*> resumed;
  waitersLock.lock();
  // Under the lock, so that a hold either sees a slice over or is resumed.
  if (slicesOverBound.fetch_sub(1, std::memory_order_acq_rel) == 1) resumed.swap(waiters);
  waitersLock.unlock();
  for (Waiter* waiter : resumed) waiter->onQueuesBelowBound();
}

bool QueueBounds::hold(Waiter* waiter) {
  waitersLock.lock();
  bool held = slicesOverBound.load(std::memory_order_acquire) > 0;
  if (held) waiters.push_back(waiter);
  waitersLock.unlock();
  return held;
}

void QueueBounds::forget(Waiter* waiter) {
  waitersLock.lock();
  waiters.remove(waiter);
  waitersLock.unlock();
}

int QueueBounds::getHeld() {
  waitersLock.lock();
  int n = static_cast<int>(waiters.size());
  waitersLock.unlock();
  return n;
}

}  // namespace layers
}  // namespace corvalinthus
