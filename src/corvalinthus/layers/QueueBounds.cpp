/*
 * Keeps the record of which slices are over their queue bound and of the waiters held on them, all
 * changed under one spin lock. recordOver and recordBack do the bookkeeping; the report methods
 * wrap them, collecting the waiters to resume under the lock and calling them only after it is
 * released. hold and holdFor check and enqueue in the same locked step.
 */
#include "corvalinthus/layers/QueueBounds.h"

#include <vector>

#include "core/lang/Guard.h"

namespace corvalinthus {
namespace layers {

namespace {

// Per thread, so one delivering thread's note never reaches another; a later note overwrites an
// earlier one.
thread_local const void* deliveredOverBound = nullptr;

}  // namespace

QueueBounds::QueueBounds(int64_t sliceQueueBytes) : sliceQueueBytes(sliceQueueBytes), slicesOverBound(0) {}

void QueueBounds::recordOver(const void* slice) {
  // insert reports false for a slice already recorded, so a repeated over report keeps the count:
  // two reports for one slice leave it at 1.
  if (overSlices.insert(slice).second) slicesOverBound.fetch_add(1, std::memory_order_acq_rel);
}

void QueueBounds::recordBack(const void* slice, std::vector<Waiter*>* resumed) {
  // Under the lock, so that a hold either sees its slice over or is resumed.
  if (overSlices.erase(slice) != 0 && slicesOverBound.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // fetch_sub returns the old count, so 1 means this was the last slice over and every held
    // generator is released.
    resumed->insert(resumed->end(), generators.begin(), generators.end());
    generators.clear();
  }
  // Runs even when the slice was not recorded over, so its slice waiters are still released.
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
  core::lang::Guard guard(waitersLock);
  recordOver(slice);
}

void QueueBounds::sliceBackInBound(const void* slice) {
  std::vector<Waiter*> resumed;
  {
    core::lang::Guard guard(waitersLock);
    recordBack(slice, &resumed);
  }
  // The spin lock is released by now, so a waiter may call hold or holdFor again from here.
  for (Waiter* waiter : resumed) waiter->onQueuesBelowBound();
}

void QueueBounds::sliceBoundChanged(const void* slice, const std::atomic<bool>& over) {
  std::vector<Waiter*> resumed;
  {
    core::lang::Guard guard(waitersLock);
    // Read under the lock: of two racing reports the one that takes the
    // lock last records the newer state.
    if (over.load(std::memory_order_acquire)) {
      recordOver(slice);
    } else {
      recordBack(slice, &resumed);
    }
  }
  for (Waiter* waiter : resumed) waiter->onQueuesBelowBound();
}

bool QueueBounds::hold(Waiter* waiter) {
  core::lang::Guard guard(waitersLock);
  // Checked and filed under the same lock, so a recordBack cannot fall between the check and the
  // push.
  bool held = slicesOverBound.load(std::memory_order_acquire) > 0;
  if (held) generators.push_back(waiter);
  return held;
}

bool QueueBounds::holdFor(const void* slice, Waiter* waiter) {
  core::lang::Guard guard(waitersLock);
  bool held = overSlices.count(slice) != 0;
  if (held) sliceWaiters.emplace_back(slice, waiter);
  return held;
}

void QueueBounds::forget(Waiter* waiter) {
  core::lang::Guard guard(waitersLock);
  generators.remove(waiter);
  // Drops this waiter's entries for every slice.
  sliceWaiters.remove_if([waiter](const std::pair<const void*, Waiter*>& held) { return held.second == waiter; });
}

void QueueBounds::noteDeliveredOverBound(const void* slice) { deliveredOverBound = slice; }

// Clears as it reads, so a second take returns null until a slice notes itself again.
const void* QueueBounds::takeDeliveredOverBound() {
  const void* slice = deliveredOverBound;
  deliveredOverBound = nullptr;
  return slice;
}

}  // namespace layers
}  // namespace corvalinthus
