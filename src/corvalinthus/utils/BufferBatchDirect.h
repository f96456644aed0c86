// The outgoing batch that sends on the thread whose event made the open list
// exceed the threshold, while it holds the batch's mutex: every thread that
// sends to this destination waits for the network write of the packet
// another one started. Simple and in order; BufferBatchDelegated keeps the
// producers off the network instead.
//
// Ownership as for BufferBatch. Threads: any number of adders; the mutex
// serialises them, and dataPacketRPC (with the connection's send lock) is
// called with it held.
#ifndef CORVALINTHUS_UTILS_BUFFERBATCHDIRECT_H_
#define CORVALINTHUS_UTILS_BUFFERBATCHDIRECT_H_

#include "core/lang/Lock.h"
#include "corvalinthus/utils/BufferBatch.h"

namespace corvalinthus {
namespace utils {

class BufferBatchDirect : public BufferBatch {
 public:
  BufferBatchDirect(int nodeId, int operatorId, int sliceId, int threshold, DataPacketSender* node);
  // Releases the open list's events without sending them.
  ~BufferBatchDirect() override;

  void addEvent(BufferGC* bufferGC) override;
  void flush() override;

 private:
  // Sends the open list; the caller's guard gives the lock back when the
  // send raises.
  void sendOpenList() REQUIRES(bufferListLock);

  BufferList* bufferList PT_GUARDED_BY(bufferListLock);  // the open list, never null; reused after every send
  // A mutex, not a spin lock: it is held across the blocking send.
  core::lang::Lock bufferListLock;
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_BUFFERBATCHDIRECT_H_
