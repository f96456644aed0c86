// Small fixed-size blocks for the objects every event makes and drops on its
// way through a node: event objects, their handles and views, memory records
// and the 64-byte header blocks. Those classes take their memory from here
// (class operator new / delete), so that an event costs no call into the
// general allocator and no lock on the common path.
//
// Blocks come in size classes of 16 bytes up to kLargest; a larger request
// goes to the global operator new. Every thread keeps its own free list per
// class. Events are often made on one thread and released on another, so a
// thread whose list grows beyond two batches hands one batch (kBatch blocks)
// to the class's shared depot, and a thread whose list is empty takes a
// batch from there before it carves a new chunk. Memory taken for chunks is
// kept for reuse for the life of the process, never given back.
//
// Under AddressSanitizer every block is a plain global allocation, so that a
// use after release is still reported.
//
// Ownership: the pool owns the chunks; a caller owns a block from allocate to
// release. Threads: any thread; the free lists are per thread, a depot is
// guarded by its own mutex, taken once per batch.
#ifndef CORVALINTHUS_UTILS_BUFFERPOOL_H_
#define CORVALINTHUS_UTILS_BUFFERPOOL_H_

#include <cstddef>

namespace corvalinthus {
namespace utils {

class BufferPool {
 public:
  static constexpr std::size_t kGranule = 16;
  static constexpr std::size_t kLargest = 256;
  static constexpr int kBatch = 64;

  // A block of at least `size` bytes, aligned for any object of that size;
  // throws std::bad_alloc when no memory is left.
  static void* allocate(std::size_t size);
  // Takes back a block from allocate(size) with the same size.
  static void release(void* block, std::size_t size);

 private:
  BufferPool() = delete;
};

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_BUFFERPOOL_H_
