// The bound on the bytes each slice of a node may hold in its event queue,
// and what waits while a slice is above it. A slice goes "over" when its
// queue passes the bound and is "back" once a processing pass has drained
// it to half the bound. While any slice of the node is over, the node's
// generators wait: a generator request that would go on is held instead of
// being handed to the pool again, and goes on once no slice is over. A peer
// connection whose data packet has just filled a slice over its bound reads
// no further frame until that slice is back, so the peer is held back by
// TCP; since only the slices the peer fills hold it, a slice that drains
// by sending to a peer is never held by a queue that waits for it. Nothing
// blocks a thread: a held producer is a waiter on the lists below, resumed
// by the pass that brings its slice (or the last slice) back.
//
// Ownership: the node owns one (a layer built without a node owns its
// own); slices and waiters are not owned, and a waiter must forget itself
// before it goes. Threads: any thread. The lists have a spin lock that is
// never held while a waiter runs. Waiters are resumed on the thread of the
// pass that brought a slice back, which holds the read side of the node's
// slice lock, so a waiter removed under its write side is never resumed
// after it forgot itself.
#ifndef CORVALINTHUS_LAYERS_QUEUEBOUNDS_H_
#define CORVALINTHUS_LAYERS_QUEUEBOUNDS_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <set>
#include <utility>
#include <vector>

#include "core/lang/SpinLock.h"
#include "core/lang/ThreadSafety.h"

namespace corvalinthus {
namespace layers {

class QueueBounds {
 public:
  // Bytes a slice may queue when the node's record sets no "sliceQueueBound".
  static const int64_t kDefaultSliceQueueBytes = 4 << 20;

  // Something held back until its slice, or every slice, is back.
  class Waiter {
   public:
    virtual void onQueuesBelowBound() = 0;

   protected:
    virtual ~Waiter() {}
  };

  explicit QueueBounds(int64_t sliceQueueBytes = kDefaultSliceQueueBytes);

  int64_t getSliceQueueBytes() const { return sliceQueueBytes; }
  // `slice` has passed the bound / has come back to half of it; each slice
  // reports each crossing once. Coming back resumes the waiters held for
  // the slice, and the last slice back resumes every generator.
  void sliceOverBound(const void* slice);
  void sliceBackInBound(const void* slice);
  // Brings the record of `slice` to what `over` says at the time of the
  // call, for a slice whose crossings may be reported from several threads
  // at once: a report that lost a race with a later crossing then neither
  // leaves the slice recorded over after it came back, nor the other way
  // round, as long as every change of `over` is followed by a call.
  void sliceBoundChanged(const void* slice, const std::atomic<bool>& over);
  // Whether some slice is over its bound now.
  bool anyOverBound() const { return slicesOverBound.load(std::memory_order_acquire) > 0; }
  // Holds a generator (once for each call) until no slice is over; false,
  // and nothing held, when none is over by now.
  bool hold(Waiter* waiter);
  // Holds `waiter` until `slice` is back; false, and nothing held, when it
  // is not over (any more).
  bool holdFor(const void* slice, Waiter* waiter);
  // Drops every hold of `waiter`.
  void forget(Waiter* waiter);

  // The slice over its bound that the calling thread's last delivery went
  // into, if any, and clears it: a slice notes itself while it queues an
  // event over its bound, the node reads it after a peer's data packet.
  static void noteDeliveredOverBound(const void* slice);
  static const void* takeDeliveredOverBound();

 private:
  QueueBounds(const QueueBounds&) = delete;
  QueueBounds& operator=(const QueueBounds&) = delete;

  // Under waitersLock: records `slice` over / takes it off the record and
  // collects in `resumed` the waiters its coming back resumes.
  void recordOver(const void* slice) REQUIRES(waitersLock);
  void recordBack(const void* slice, std::vector<Waiter*>* resumed) REQUIRES(waitersLock);

  const int64_t sliceQueueBytes;
  std::atomic<int> slicesOverBound;  // changed under waitersLock
  // Under waitersLock: the slices over now, the held generators, and the
  // waiters held for one slice.
  std::set<const void*> overSlices GUARDED_BY(waitersLock);
  std::list<Waiter*> generators GUARDED_BY(waitersLock);
  std::list<std::pair<const void*, Waiter*>> sliceWaiters GUARDED_BY(waitersLock);
  core::lang::SpinLock waitersLock;
};

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_QUEUEBOUNDS_H_
