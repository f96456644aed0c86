// The order-keeping retry queue of a layer's control messages of type 1
// (Notify and Commit among agreement stage slices). A message whose slice is
// not deployed here yet cannot wait where it arrives: its caller holds the
// read side of the node's slice lock, and the deploy it waits for needs the
// write side. It is copied into this queue instead, and the queue's thread
// tries it again, up to kTries times kRetryMicros apart, taking the read
// side of the slice lock for each try. While any message for a slice waits
// here or is being delivered from here, later ones for that slice join it,
// so a slice gets its messages in arrival order.
//
// Ownership: owned by its layer (LayerBase), which destroys it before its
// slices. The queue owns its copies of the waiting messages and its thread
// (started with the first waiting message, stopped and joined by the
// destructor). The slice lock and the delivery are the layer's.
//
// Threads: deliverInOrder runs on the delivering thread, with the read side
// of the slice lock held; the retries run on the queue's thread. Lock order:
// the slice lock, then `mutex`. The queue's thread only tries the slice lock
// while it holds `mutex`, and delivers with the slice lock held and `mutex`
// let go. A delivery that throws is logged and dropped; the queue goes on.
#ifndef CORVALINTHUS_LAYERS_SLICECONTROLQUEUE_H_
#define CORVALINTHUS_LAYERS_SLICECONTROLQUEUE_H_

#include <log4cxx/logger.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "ControlMessage.pb.h"
#include "core/lang/Guard.h"
#include "core/lang/ReadWriteLock.h"
#include "core/lang/ThreadSafety.h"

namespace corvalinthus {
namespace layers {

class SliceControlQueue {
 public:
  // How often, and how far apart, a message waiting for its slice is tried.
  static constexpr int kTries = 3;
  static constexpr int kRetryMicros = 1000000;

  // Hands a message to its slice: false when the slice is not deployed (yet).
  // Called with the read side of the slice lock held; the message stays the
  // caller's.
  typedef std::function<bool(int sliceUId, LayerSliceControlMessage* message)> Delivery;

  // sliceLock: the node's slice lock, whose read side each retry takes; null
  // when the layer's caller serialises reconfiguration otherwise. Logs as
  // `logger`.
  SliceControlQueue(core::lang::ReadWriteLock* sliceLock, Delivery deliver, log4cxx::LoggerPtr logger);
  // Stops the thread (a retry waiting for the slice lock gives up) and drops
  // the messages still waiting.
  ~SliceControlQueue();

  // Delivers the message at once, unless messages for the slice wait here
  // already or the slice is not deployed: then a copy waits here (and is
  // tried after the ones before it). Called with the read side of the
  // slice lock held.
  void deliverInOrder(int sliceUId, LayerSliceControlMessage* message);

 private:
  // A copy of a message waiting for its slice.
  struct Pending {
    int sliceUId;
    LayerSliceControlMessage message;  // the queue's own copy
    int tries;                         // tries made so far
    std::chrono::steady_clock::time_point due;
  };

  // std::mutex as a capability of the analysis: the queue waits with
  // deadlines, which core::lang::Lock does not offer.
  class CAPABILITY("mutex") Mutex {
   public:
    void lock() ACQUIRE() { native.lock(); }
    void unlock() RELEASE() { native.unlock(); }

   private:
    std::mutex native;
  };
  typedef core::lang::Guard<Mutex> MutexGuard;

  // Whether messages for the slice wait here or are being delivered.
  bool behind(int sliceUId) EXCLUDES(mutex);
  // Files a copy (tried `tries` times already, due at `due`) and starts the
  // thread when it has not run yet; dropped once the queue stops.
  void queue(int sliceUId, LayerSliceControlMessage* message, int tries,
             std::chrono::steady_clock::time_point due) EXCLUDES(mutex);
  // The thread's loop.
  void run() EXCLUDES(mutex);
  // Waits for the next message that is due and takes it off the queue,
  // with the read side of the slice lock taken for it; null once the queue
  // stops.
  std::unique_ptr<Pending> takeDue() EXCLUDES(mutex);
  // One try (the slice lock's read side held): true when the message is
  // done with, delivered or failed. A failure is logged.
  bool tryDelivery(Pending* pending) EXCLUDES(mutex);
  // After a try: drops a message that is done with or out of tries, or
  // files it again, due one retry later, with the slice's later messages
  // behind it.
  void afterTry(std::unique_ptr<Pending> pending, bool done) EXCLUDES(mutex);
  // One message of the slice has left the queue.
  void doneWaiting(int sliceUId) REQUIRES(mutex);

  // The read side of the slice lock for a try, taken by trying while
  // `mutex` is held, so that the destructor's stop is seen meanwhile (the
  // layer may be deleted under the write side): false when the queue stops
  // first. unlockSlices gives it back. The slice lock is optional (null)
  // and taken in one call, given back in another, which the analysis
  // cannot follow.
  bool lockSlices() REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS;
  void unlockSlices() NO_THREAD_SAFETY_ANALYSIS;

  log4cxx::LoggerPtr logger;
  core::lang::ReadWriteLock* sliceLock;  // may be null; not owned
  Delivery deliver;

  Mutex mutex;
  std::condition_variable_any wake;
  // The waiting messages, each slice's in arrival order.
  std::list<std::unique_ptr<Pending>> waiting GUARDED_BY(mutex);
  // Slice uid -> its messages in `waiting` or being delivered from it.
  std::map<int, int> waitingPerSlice GUARDED_BY(mutex);
  bool stopping GUARDED_BY(mutex);
  std::thread thread GUARDED_BY(mutex);  // joined by the destructor
};

}  // namespace layers
}  // namespace corvalinthus

#endif  // CORVALINTHUS_LAYERS_SLICECONTROLQUEUE_H_
