// The outgoing batch to slices on the own node. It keeps the event handles
// themselves (one reference each) rather than their header and payload
// views, and hands them to the local layer as they are, so a local hop
// neither copies views into a list nor rebuilds events from them on the
// other side. The threshold works as for the other variants: the open part
// goes out once its events' bytes (header and payload each) exceed it.
//
// No lock is held while events are delivered: an adding thread that closes
// the open part appends it to the pending events and, unless another thread
// is delivering already, becomes the deliverer and hands on everything
// pending, in order, until nothing is left. A thread that finds a deliverer
// at work leaves its events to it and goes on at once. So the events of one
// sending slice arrive in the order they were added, and no sender waits for
// another one's delivery. An event that exceeds the threshold on its own
// while the batch holds nothing (every event, with the default threshold)
// is delivered at once by its adder, touching nothing shared: no event it
// could overtake is held, and other senders' events are in no order to it.
//
// Ownership as for BufferBatch; the batch holds one reference on every
// handle it keeps. Handles never delivered are released at destruction.
// Threads: any number of adders; `lock` (a spin lock, held only to move
// pointers) guards both parts and the deliverer flag. The deliverer holds
// whatever its caller held (the read side of the node's slice lock), so the
// destination cannot go while it delivers.
#ifndef CORVALINTHUS_UTILS_BUFFERBATCHLOCAL_H_
#define CORVALINTHUS_UTILS_BUFFERBATCHLOCAL_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/lang/SpinLock.h"
#include "corvalinthus/utils/BufferBatch.h"

namespace corvalinthus {
namespace utils {

class BufferBatchLocal : public BufferBatch {
 public:
  BufferBatchLocal(int nodeId, int operatorId, int sliceId, int threshold, DataPacketSender* node);
  // Releases the events still held without delivering them.
  ~BufferBatchLocal() override;

  void addEvent(BufferGC* bufferGC) override;
  // Everything added before the call has been delivered when it returns:
  // by this thread, or by the deliverer this thread waited for.
  void flush() override;

 private:
  // The open events become pending.
  void closeOpen() REQUIRES(lock);
  // Entered with the deliverer role taken; delivers every pending event,
  // letting go of `lock` while it hands them on, and returns (also when a
  // delivery raises) with the role given up and `lock` held again.
  void deliverPending() REQUIRES(lock);

  // Events held in the open and pending parts and under delivery: while it
  // is 0 an adder may deliver its event itself. Changed under `lock`.
  std::atomic<int64_t> held;
  core::lang::SpinLock lock;
  std::vector<BufferGC*> open GUARDED_BY(lock);     // not yet over the threshold
  int64_t openBytes GUARDED_BY(lock);
  std::vector<BufferGC*> pending GUARDED_BY(lock);  // closed, waiting for the deliverer
  int64_t pendingBytes GUARDED_BY(lock);
  bool delivering GUARDED_BY(lock);                 // a thread is in deliverPending
  std::vector<BufferGC*> out;  // the deliverer's, swapped with pending
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_BUFFERBATCHLOCAL_H_
