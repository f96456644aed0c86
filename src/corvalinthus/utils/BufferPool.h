// Small fixed-size blocks for the objects every event makes and drops on its
// way through a node: event objects, their handles and views, memory records
// and the 64-byte header blocks. Those classes take their memory from here
// (class operator new / delete), so that an event costs no call into the
// general allocator and no lock on the common path.
//
// Blocks come in size classes of 16 bytes up to kLargest; a larger request
// goes to the global operator new. Every thread keeps its own free list per
// class, of up to two batches (kBatch blocks each). Events are often made on
// one thread and released on another: a thread whose list reaches two
// batches hands the older batch to the class's shared depot, and a thread
// whose list is empty takes a batch from there before it carves a new chunk.
// The list remembers where its older batch begins, so a batch leaves
// without a walk, and a thread that allocates and releases by turns never
// crosses a batch boundary back and forth.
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
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define CORV_POOL_PASS_THROUGH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORV_POOL_PASS_THROUGH 1
#endif
#endif

namespace corvalinthus {
namespace utils {

class BufferPool {
 public:
  static constexpr std::size_t kGranule = 16;
  static constexpr std::size_t kLargest = 512;
  static constexpr int kBatch = 64;
  static constexpr int kClasses = static_cast<int>(kLargest / kGranule);

  // A block of at least `size` bytes, aligned for any object of that size;
  // throws std::bad_alloc when no memory is left.
  static void* allocate(std::size_t size);
  // Takes back a block from allocate(size) with the same size.
  static void release(void* block, std::size_t size);
  // Chunks of kBatch blocks taken from the global allocator so far, all
  // classes (0 under AddressSanitizer); the pool's memory is that many
  // chunks, so a steady flow of blocks must leave it unchanged.
  static long chunksCarved();

 private:
  BufferPool() = delete;

  // A thread's free blocks of one class, linked through their first word,
  // newest first. While count > kBatch, `mark` is the block under which the
  // oldest kBatch blocks lie; otherwise it is null.
  struct List {
    void* head;
    void* mark;
    int count;
  };
  // Zero-initialised and trivially destructible, so the common path reaches
  // it without a construction check. `active` is set once the thread's
  // retirer is armed and cleared when the thread ends.
  struct ThreadCache {
    List lists[kClasses];
    bool active;
    bool retired;
  };
  static inline thread_local ThreadCache cache{};

  static int classOf(std::size_t size) { return size == 0 ? 0 : static_cast<int>((size - 1) / kGranule); }
  static void*& nextOf(void* block) { return *static_cast<void**>(block); }
  // The paths that leave the thread's own lists.
  static void* allocateSlow(int sizeClass);
  static void releaseSlow(void* block, int sizeClass);
  // At the thread's end: its lists go to the depots.
  static void retire();
  friend struct BufferPoolRetirer;
};

#ifdef CORV_POOL_PASS_THROUGH

inline void* BufferPool::allocate(std::size_t size) { return ::operator new(size); }

inline void BufferPool::release(void* block, std::size_t) { ::operator delete(block); }

#else

inline void* BufferPool::allocate(std::size_t size) {
  if (size > kLargest) return ::operator new(size);
  int sizeClass = classOf(size);
  List& list = cache.lists[sizeClass];
  void* block = list.head;
  if (block == nullptr || !cache.active) return allocateSlow(sizeClass);
  list.head = nextOf(block);
  if (--list.count == kBatch) list.mark = nullptr;
  return block;
}

inline void BufferPool::release(void* block, std::size_t size) {
  if (block == nullptr) return;
  if (size > kLargest) {
    ::operator delete(block);
    return;
  }
  int sizeClass = classOf(size);
  List& list = cache.lists[sizeClass];
  if (list.count + 1 >= 2 * kBatch || !cache.active) {
    releaseSlow(block, sizeClass);
    return;
  }
  nextOf(block) = list.head;
  list.head = block;
  if (++list.count == kBatch + 1) list.mark = block;
}

#endif

}  // namespace utils
}  // namespace corvalinthus

#endif  // CORVALINTHUS_UTILS_BUFFERPOOL_H_
