// A counted view of a byte range inside a block whose MemoryRecord releases
// the block. Events travel through a node as such views (a header view and a
// payload view per event, and a handle view over the event object), so the
// bytes are never copied; every holder (a queue, a batch, a log, a list)
// takes one reference per view it keeps and gives it back with
// decReferenceCounterAndTryToGarbageCollect.
//
// Ownership: the view does not own its record (all views of the block share
// it) and never deletes itself: a collect operation that returns true tells
// the caller to delete the view object. The record is deleted, and with it
// the block released, by the collect that brings the record's count to 0.
// No view of a block may be incremented after that.
//
// Threads: the counters are atomic; any thread holding a reference may call
// any operation. tryToGarbageCollect is for a view nobody ever referenced
// (an event dropped before it was queued) and only where no other thread can
// hold a reference to the block; collect at most one fresh view per record
// that way.
#ifndef CORVALINTHUS_UTILS_BUFFERGC_H_
#define CORVALINTHUS_UTILS_BUFFERGC_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "corvalinthus/Buffer.h"
#include "corvalinthus/utils/BufferPool.h"
#include "corvalinthus/utils/MemoryRecord.h"

namespace corvalinthus {
namespace utils {

class BufferGC : public corvalinthus::Buffer {
 public:
  BufferGC(void* buf, int size, MemoryRecord* memoryRecord)
      : corvalinthus::Buffer(buf, size), memoryRecord(memoryRecord), referenceCounter(0) {}
  ~BufferGC() override {}

  // Views are made and dropped for every event: their memory comes from
  // the per-thread block pool.
  static void* operator new(std::size_t size) { return BufferPool::allocate(size); }
  static void operator delete(void* block, std::size_t size) { BufferPool::release(block, size); }

  // One more reference on this view and on its block.
  virtual void incReferenceCounter();
  // One reference less on both; never releases anything.
  virtual void decReferenceCounter();
  // One reference less on both; releases the block when the record's count
  // reaches 0. True when this view's count is now 0: delete the view.
  virtual bool decReferenceCounterAndTryToGarbageCollect();
  // Gives the caller's reference on `handle` back and deletes the handle
  // with the last one.
  static void unref(BufferGC* handle) {
    if (handle->decReferenceCounterAndTryToGarbageCollect()) delete handle;
  }
  // Releases the block when its record's count is 0. True when this view's
  // count is 0: delete the view.
  virtual bool tryToGarbageCollect();
  // The viewed bytes in hex on standard output, for debugging.
  virtual void debugHEXDump();

  // The viewed data as a T (an event handle's data is the event object).
  template <class T>
  T* castAs() {
    return static_cast<T*>(buf);
  }

  // Null once this view released the block.
  MemoryRecord* getMemoryRecord() { return memoryRecord; }

 protected:
  // For a view whose record has no other view: after it deleted the record.
  void forgetMemoryRecord() { memoryRecord = nullptr; }

 private:
  BufferGC(const BufferGC&) = delete;
  BufferGC& operator=(const BufferGC&) = delete;

  MemoryRecord* memoryRecord;  // shared by all views of the block, not owned
  std::atomic<int32_t> referenceCounter;
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_BUFFERGC_H_
