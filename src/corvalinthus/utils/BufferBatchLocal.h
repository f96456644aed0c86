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
// A pass that drains a run of events opens a RunGather on its thread: the
// events its run hands to such batches one at a time, each one that would
// be delivered at once, are gathered instead and delivered per batch in
// runs (up to RunGather::kMost at a time, and what is left when the run
// ends), so that a destination's queue lock, counters and trigger are met
// once per run rather than once per event. The gathered events leave before
// the pass looks at its queue again, in the order they were added. A batch
// gathers only when its layer lets it (setGathersRuns): an event-logging
// layer needs each live event in its batches when the add returns.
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
  // Whether events of a run may be gathered (see above); off until set.
  // Set before the batch is shared.
  void setGathersRuns(bool gathers) { gathersRuns = gathers; }

  // The events a run hands to local batches on one thread, gathered until
  // delivery. Opened on the stack of the thread that drains the run; an
  // inner one (another slice's run on the same thread) gives the thread
  // back to the outer one when it closes. Closing delivers what is left.
  //
  // References: a gathered event is kept alive by the reference that its
  // sender hands over (sending/handOver, the collector's fresh output) or,
  // for any other event, by one the gather takes; all go back after the
  // events are delivered.
  // Threads: only the opening thread touches it.
  class RunGather {
   public:
    static constexpr int kMost = 32;

    RunGather();
    // Delivers what is left; a delivery that fails here drops the rest
    // (logged), since an exception may be on its way already.
    ~RunGather();

    // The gather open on this thread, or null.
    static RunGather* current() { return open; }
    // `handle` is about to be disseminated by the holder of a reference
    // on it, who hands that reference over afterwards.
    void sending(BufferGC* handle) {
      sent = handle;
      sentKept = false;
    }
    // True when the gather keeps `handle` (the one announced by sending)
    // and takes over its sender's reference; false when the sender keeps
    // its reference (the event was not gathered).
    bool handOver(BufferGC* handle);
    // Delivers everything gathered, in order, and gives the references back.
    void deliver();

   private:
    friend class BufferBatchLocal;
    RunGather(const RunGather&) = delete;
    RunGather& operator=(const RunGather&) = delete;

    void add(BufferBatchLocal* batch, BufferGC* handle, int64_t bytes);
    void keep(BufferGC* handle);
    void dropGathered();

    static inline thread_local RunGather* open = nullptr;
    RunGather* outer;
    BufferGC* sent = nullptr;  // announced by sending()
    bool sentKept = false;     // it was gathered under its sender's reference
    int count = 0;
    BufferBatchLocal* batches[kMost];
    BufferGC* handles[kMost];  // no reference of their own: `kept` holds them
    int64_t bytes[kMost];
    int keptCount = 0;
    BufferGC* kept[kMost];  // one reference each
  };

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
  bool gathersRuns = false;
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_BUFFERBATCHLOCAL_H_
