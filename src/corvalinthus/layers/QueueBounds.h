// The bound on the bytes each slice of a node may hold in its event queue,
// and what waits while a slice is above it. A slice goes "over" when its
// queue passes the bound and is "back" once a processing pass has drained
// it to half the bound. While any slice of the node is over, the node's
// producers wait: a generator that would go on is held instead of being
// handed to the pool again, and the node reads no further frame from a peer
// connection that has just delivered a data packet. Both go on as soon as
// no slice is over any more. Nothing blocks a thread: a held producer is a
// waiter on the list below, resumed by the pass that brings the last slice
// back. Frames of a connection that was not delivering data are never held,
// so the manager's requests and the replies of peers that only answer keep
// flowing.
//
// Ownership: the node owns one (a layer built without a node owns its
// own); waiters are not owned and must forget themselves before they go.
// Threads: any thread. The count is atomic; the waiter list has a spin lock
// that is never held while a waiter runs. Waiters are resumed on the thread
// of the pass that brought the last slice back, which holds the read side
// of the node's slice lock, so a waiter removed under its write side is
// never resumed after it forgot itself.
#ifndef CORVALINTHUS_LAYERS_QUEUEBOUNDS_H_
#define CORVALINTHUS_LAYERS_QUEUEBOUNDS_H_

#include <atomic>
#include <cstdint>
#include <list>

#include "core/lang/SpinLock.h"

namespace corvalinthus {
namespace layers {

class QueueBounds {
 public:
  // Bytes a slice may queue when the node's record sets no "sliceQueueBound".
  static const int64_t kDefaultSliceQueueBytes = 4 << 20;

  // Something held back until no slice is over its bound.
  class Waiter {
   public:
    virtual void onQueuesBelowBound() = 0;

   protected:
    virtual ~Waiter() {}
  };

  explicit QueueBounds(int64_t sliceQueueBytes = kDefaultSliceQueueBytes);

  int64_t getSliceQueueBytes() const { return sliceQueueBytes; }
  // A slice's queue has passed the bound / has come back to half of it;
  // each slice reports each crossing once. The last slice to come back
  // resumes every waiter.
  void sliceOverBound();
  void sliceBackInBound();
  // Whether some slice is over its bound now.
  bool anyOverBound() const { return slicesOverBound.load(std::memory_order_acquire) > 0; }
  // Holds `waiter` (once for each call) until no slice is over; false, and
  // nothing held, when none is over by now.
  bool hold(Waiter* waiter);
  // Drops every hold of `waiter`.
  void forget(Waiter* waiter);
  // Slices over their bound now, and waiters held.
  int getSlicesOverBound() const { return slicesOverBound.load(std::memory_order_acquire); }
  int getHeld();

 private:
  QueueBounds(const QueueBounds&) = delete;
  QueueBounds& operator=(const QueueBounds&) = delete;

  const int64_t sliceQueueBytes;
  std::atomic<int> slicesOverBound;
  std::list<Waiter*> waiters;  // under waitersLock
  core::lang::SpinLock waitersLock;
};

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_QUEUEBOUNDS_H_
