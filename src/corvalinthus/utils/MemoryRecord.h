// The reference count of one memory block (the whole allocation, never a
// view into it). Every BufferGC view of the block adds its references here,
// so the count is the sum of the views' counts; the block is released when
// the record is deleted, which the last view's decrement-and-collect does.
// This base releases nothing: MemoryRecordSystem frees system blocks and
// MemoryRecordUser hands operator blocks back to their operator.
//
// Ownership: a record is shared by all views of its block and owned by none
// of them; it deletes itself through the view that drops the last reference.
// Threads: the counter is atomic, any thread may change it.
// canBeGarbageCollected is meaningful only where no other thread can hold a
// reference.
#ifndef CORVALINTHUS_UTILS_MEMORYRECORD_H_
#define CORVALINTHUS_UTILS_MEMORYRECORD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "corvalinthus/utils/BufferPool.h"

namespace corvalinthus {
namespace utils {

class MemoryRecord {
 public:
  explicit MemoryRecord(void* buf) : MemoryRecord(buf, 0) {}
  MemoryRecord(void* buf, int type) : buf(buf), type(type), referenceCounter(0) {}
  virtual ~MemoryRecord() {}

  // Every event makes and drops records (its header's, its handle's): their
  // memory, of every record class, comes from the per-thread block pool.
  static void* operator new(std::size_t size) { return BufferPool::allocate(size); }
  static void operator delete(void* block, std::size_t size) { BufferPool::release(block, size); }

  // Taking a reference needs no ordering: the caller already holds one (or
  // owns the fresh block), so the block cannot go away meanwhile. Inline:
  // every view operation of every event calls one of these.
  void incReferenceCounter() { referenceCounter.fetch_add(1, std::memory_order_relaxed); }
  void decReferenceCounter() { referenceCounter.fetch_sub(1, std::memory_order_acq_rel); }
  // True for exactly one caller: the one whose decrement brought the count
  // from 1 to 0. That caller deletes the record. Release so that our writes
  // to the block happen before its release on another thread; acquire so
  // that the releasing thread sees all of them.
  // The last reference (most events have one holder when they go) costs a
  // load, not a locked operation: a caller that sees 1 holds the only
  // reference, so nobody can take another meanwhile, and the acquire load
  // sees every write of the holders that dropped theirs before.
  bool decReferenceCounterAndCanBeGarbageCollected() {
    if (referenceCounter.load(std::memory_order_acquire) == 1) {
      referenceCounter.store(0, std::memory_order_relaxed);
      return true;
    }
    return referenceCounter.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }
  bool canBeGarbageCollected() { return referenceCounter.load(std::memory_order_acquire) == 0; }
  // The first reference of a record that no other thread can reach yet (its
  // maker's): a plain store instead of a locked increment.
  void takeFirstReference() { takeFirstReferences(1); }
  // The same for the first n references at once (a received frame's
  // record, once for all the events built over it before any is shared).
  void takeFirstReferences(int32_t n) { referenceCounter.store(n, std::memory_order_relaxed); }

  void* getBuffer() { return buf; }
  int getType() { return type; }

 protected:
  void* buf;
  // How the subclass releases buf; 0 when not given.
  int type;

 private:
  MemoryRecord(const MemoryRecord&) = delete;
  MemoryRecord& operator=(const MemoryRecord&) = delete;

  std::atomic<int32_t> referenceCounter;
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_MEMORYRECORD_H_
