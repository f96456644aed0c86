// The outgoing batch that keeps processing threads off the network: a
// thread whose event fills the open list only queues the full list, and one
// thread at a time (the holder of senderLock) sends the queued lists, oldest
// first, for everybody. The thread that queues a list while nobody sends
// becomes the sender and sends up to processingSize lists; a thread that
// finds more than queueSize lists queued while another sends waits for the
// sender role and sends everything queued (back-pressure). Lists therefore
// leave in the order they were filled, each sent at most once and released
// exactly once; lists beyond a sender's processingSize wait for the next
// thread that fills a list.
//
// Ownership as for BufferBatch; the pending lists are the batch's until they
// are sent, and deleting the batch releases them unsent.
//
// Sent lists are kept (a few, emptied) and reused as open lists, so a packet
// costs no list or node allocation once the batch has run for a while.
//
// Threads: any number of adders. bufferListLock (a spin lock) guards the
// open list, the queue, the kept empty lists and the counters, and is never
// held across a send or while waiting for senderLock: the sender takes the
// lists out under it and sends holding only senderLock.
#ifndef CORVALINTHUS_UTILS_BUFFERBATCHDELEGATED_H_
#define CORVALINTHUS_UTILS_BUFFERBATCHDELEGATED_H_

#include <cstdint>
#include <cstddef>
#include <deque>
#include <vector>

#include "core/lang/Lock.h"
#include "core/lang/SpinLock.h"
#include "corvalinthus/utils/BufferBatch.h"

namespace corvalinthus {
namespace utils {

class BufferBatchDelegated : public BufferBatch {
 public:
  // processingSize below 1 counts as 1: a sender that sends nothing would
  // leave every list queued for ever.
  BufferBatchDelegated(int nodeId, int operatorId, int sliceId, int threshold, DataPacketSender* node, int queueSize,
                       int processingSize);
  // Logs the counters at DEBUG and releases the open and pending lists
  // without sending them.
  ~BufferBatchDelegated() override;

  void addEvent(BufferGC* bufferGC) override;
  // Waits for the sender role, then sends the queued lists and the open one.
  void flush() override;

 private:
  // Most sent lists kept for reuse.
  static const size_t kSpareLists = 4;

  // Sends one list while this thread holds the sender role and leaves it
  // empty for reuse; an exception other than a broken connection deletes
  // the list before it is passed on.
  void sendHoldingRole(BufferList* bufferList) REQUIRES(senderLock);
  // An empty list, a kept one when there is one; and keeping a sent (empty)
  // list, or deleting it when enough are kept.
  BufferList* takeEmptyList() REQUIRES(bufferListLock);
  void keepEmptyList(BufferList* list) REQUIRES(bufferListLock);
  // With the role that the caller's tryLock took: sends `next`, taken out
  // of the queue, then more queued lists up to processingSize in all, and
  // gives the role up under the spin lock.
  void sendQueued(BufferList* next) RELEASE(senderLock) EXCLUDES(bufferListLock);
  // Waits for senderLock without the spin lock, then sends every list
  // queued at that moment (and the open one when asked); adders meanwhile
  // only queue.
  void sendEverything(bool withOpenList) EXCLUDES(senderLock, bufferListLock);

  // The open list, never null.
  BufferList* bufferList GUARDED_BY(bufferListLock) PT_GUARDED_BY(bufferListLock);
  core::lang::SpinLock bufferListLock;
  std::deque<BufferList*> bufferListsPending GUARDED_BY(bufferListLock);  // full lists, oldest first
  std::vector<BufferList*> spareLists GUARDED_BY(bufferListLock);  // sent lists, empty, nodes kept for reuse
  core::lang::Lock senderLock;  // held by the one sending thread
  int32_t queueSize;
  int32_t processingSize;
  // How the full lists left the adding threads; for the DEBUG line only.
  int64_t sentDirect GUARDED_BY(bufferListLock);
  int64_t sentDelegated GUARDED_BY(bufferListLock);
  int64_t sentWithBackPressure GUARDED_BY(bufferListLock);
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_BUFFERBATCHDELEGATED_H_
