// An outgoing batch: the events that local slices send to one destination
// (a slice of an operator on a node, or with slice id -1 the operator's
// slices on that node as a whole) collected into BufferLists and sent as
// data packets through the node. A list is sent once its total size exceeds
// the threshold, so with threshold T a packet carries just over T bytes of
// event records. Events do not wait below the threshold for longer than the
// hold limit (the node's "sendingBatchTimeout"): every kHoldChecks-th event
// added looks at the age of the oldest one held and sends once it has
// waited that long, and the node's flush timer (flushIfHeldSince) sends what
// waits once no more events come. flush() sends what is open on demand (a
// replay that must be on its way before it is reported complete). The
// variants decide which thread sends: BufferBatchDirect sends on the thread
// whose event crossed the threshold, BufferBatchDelegated lets one thread
// send for all; BufferBatchLocal serves destinations on the own node with
// the events' handles instead of packets.
//
// Ownership: the layer owns the batch. The batch owns its lists (and through
// them one reference on every view it holds) and the slice-uid map, but not
// the sets the map points to (the layer creates and frees those) and not the
// node. Lists that are never sent (the open list, and the delegated
// variant's pending lists) are released without sending when the batch is
// deleted.
//
// Threads: addEvent and setThreshold may be called by any number of
// processing threads at once; each variant serialises them with its own
// locks. The getters and the map are used by the layer under the write side
// of the node's slice lock (and read under its read side).
#ifndef CORVALINTHUS_UTILS_BUFFERBATCH_H_
#define CORVALINTHUS_UTILS_BUFFERBATCH_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <log4cxx/logger.h>

#include "corvalinthus/DataPacketSender.h"
#include "corvalinthus/utils/BufferGC.h"
#include "corvalinthus/utils/BufferList.h"

namespace corvalinthus {
namespace utils {

class BufferBatch {
 public:
  // node: the node the packets go through (not owned); threshold in bytes.
  BufferBatch(int nodeId, int operatorId, int sliceId, int threshold, DataPacketSender* node);
  virtual ~BufferBatch();

  // bufferGC is an event handle (its data is the event object). Adds the
  // event's header and payload views, one new reference each, and sends
  // whatever the variant sends; the caller keeps its own reference.
  virtual void addEvent(BufferGC* bufferGC) = 0;
  // Sends, on this thread, every list the batch holds (the open one
  // included, when it holds anything), oldest first.
  virtual void flush() = 0;

  int getNodeId() { return nodeId; }
  int getOperatorId() { return operatorId; }
  int getSliceId() { return sliceId; }
  // Downstream slice uid -> the local slice uids that send to it.
  std::map<int, std::set<int>*>* getSliceUIdLocalSliceUIdSetMap() { return sliceUIdLocalSliceUIdSetMap; }

  // Takes effect at the next added event (a lower threshold sends the open
  // list then).
  void setThreshold(int threshold) { this->threshold.store(threshold, std::memory_order_relaxed); }

  // Added events between two looks at the age of the oldest one held.
  static constexpr int kHoldChecks = 16;
  // Longest (µs) an event waits below the threshold while events keep
  // coming; 0 or less for no limit. Takes effect at the next added event.
  void setHoldLimit(int micros) { holdLimit.store(micros, std::memory_order_relaxed); }

  // flush() when the batch has held unsent events since `before` or
  // earlier (steady-clock microseconds, nowMicros); nothing otherwise. The
  // node's flush timer calls it on an I/O thread.
  void flushIfHeldSince(int64_t before) {
    int64_t since = heldSince.load(std::memory_order_acquire);
    if (since != 0 && since <= before) flush();
  }
  // The steady clock in microseconds, never 0.
  static int64_t nowMicros();

 protected:
  // Sends the list as one data packet on this thread and deletes it, which
  // gives its references back. A broken connection drops the list with one
  // INFO line; any other exception is passed on after the list is deleted.
  void sendBufferList(BufferList* bufferList);
  // The same send, but the list is cleared instead of deleted (its
  // references given back in every case) and stays the caller's.
  void sendAndClearBufferList(BufferList* bufferList);

  // The local form: event handles to the own node (deliverLocalEvents);
  // the caller keeps its references. A broken connection (a sender that
  // sends them as a packet after all) drops them as send() does.
  void deliverLocal(BufferGC* const* handles, int count, int64_t totalSize);

  int getThreshold() { return threshold.load(std::memory_order_relaxed); }
  // Under the variant's lock: the batch holds unsent events (the time of the
  // first of them is kept) / holds none any more.
  void noteHeld() {
    if (heldSince.load(std::memory_order_relaxed) == 0) heldSince.store(nowMicros(), std::memory_order_release);
  }
  void noteNothingHeld() { heldSince.store(0, std::memory_order_release); }
  // Under the variant's lock, for an event added below the threshold: notes
  // it held and tells whether the oldest held event has reached the hold
  // limit (looked at every kHoldChecks-th call, so the clock is read rarely).
  bool heldTooLong() {
    noteHeld();
    int limit = holdLimit.load(std::memory_order_relaxed);
    if (limit <= 0 || ++addsSinceHoldCheck < kHoldChecks) return false;
    addsSinceHoldCheck = 0;
    return nowMicros() - heldSince.load(std::memory_order_relaxed) >= limit;
  }
  // The destination's names for log lines: through the directory, or the
  // plain numbers in a program that has none.
  std::string formatNodeId();
  std::string formatDestination();

  log4cxx::LoggerPtr logger;  // the variant's, set by its constructor

 private:
  BufferBatch(const BufferBatch&) = delete;
  BufferBatch& operator=(const BufferBatch&) = delete;

  // dataPacketRPC with a broken connection logged and swallowed.
  void send(BufferList* bufferList);

  int32_t nodeId;
  int32_t operatorId;
  int32_t sliceId;
  // Atomic because a parameter update changes it while processing threads
  // add events.
  std::atomic<int32_t> threshold;
  DataPacketSender* node;
  std::map<int, std::set<int>*>* sliceUIdLocalSliceUIdSetMap;
  // Since when the batch holds unsent events; 0 while it holds none.
  std::atomic<int64_t> heldSince;
  std::atomic<int32_t> holdLimit;
  int addsSinceHoldCheck;  // under the variant's lock
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_BUFFERBATCH_H_
