#include "corvalinthus/utils/BufferPool.h"

#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define CORV_POOL_PASS_THROUGH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORV_POOL_PASS_THROUGH 1
#endif
#endif

namespace corvalinthus {
namespace utils {

#ifdef CORV_POOL_PASS_THROUGH

void* BufferPool::allocate(std::size_t size) { return ::operator new(size); }

void BufferPool::release(void* block, std::size_t) { ::operator delete(block); }

#else

namespace {

constexpr int kClasses = static_cast<int>(BufferPool::kLargest / BufferPool::kGranule);

// A free block's first word links it to the next free block of its list.
inline void*& nextOf(void* block) { return *static_cast<void**>(block); }

inline int classOf(std::size_t size) { return size == 0 ? 0 : static_cast<int>((size - 1) / BufferPool::kGranule); }

inline std::size_t blockSize(int sizeClass) { return (sizeClass + 1) * BufferPool::kGranule; }

// A linked run of free blocks of one class.
struct Batch {
  void* head;
  int count;
};

// The batches threads have handed back, per class.
struct Depot {
  std::mutex mutex;
  std::vector<Batch> batches;
};

// Never destroyed: blocks are released during static destruction too.
Depot* depots() {
  static Depot* all = new Depot[kClasses];
  return all;
}

// Zero-initialised and trivially destructible, so the common path reaches it
// without a construction check.
struct ThreadCache {
  Batch lists[kClasses];
  bool registered;  // the retirer below is armed for this thread
  bool retired;     // the thread is ending: blocks go straight to the depot
};
thread_local ThreadCache cache;

// Hands the ending thread's blocks to the depots.
struct CacheRetirer {
  ~CacheRetirer() {
    for (int c = 0; c < kClasses; ++c) {
      Batch& list = cache.lists[c];
      if (list.count > 0) {
        Depot& depot = depots()[c];
        std::lock_guard<std::mutex> guard(depot.mutex);
        depot.batches.push_back(list);
      }
      list = Batch{nullptr, 0};
    }
    cache.retired = true;
  }
};
thread_local CacheRetirer retirer;

void registerThread() {
  cache.registered = true;
  (void)&retirer;  // constructs it, so its destructor runs at thread exit
}

void depotPush(int sizeClass, Batch batch) {
  Depot& depot = depots()[sizeClass];
  std::lock_guard<std::mutex> guard(depot.mutex);
  depot.batches.push_back(batch);
}

// Fills the thread's empty list of `sizeClass`, from the depot or from a new
// chunk, and takes one block off it.
void* refill(int sizeClass) {
  if (!cache.registered) registerThread();
  Batch batch{nullptr, 0};
  {
    Depot& depot = depots()[sizeClass];
    std::lock_guard<std::mutex> guard(depot.mutex);
    if (!depot.batches.empty()) {
      batch = depot.batches.back();
      depot.batches.pop_back();
    }
  }
  if (batch.head == nullptr) {
    std::size_t size = blockSize(sizeClass);
    char* chunk = static_cast<char*>(::operator new(size * BufferPool::kBatch));
    for (int i = BufferPool::kBatch - 1; i >= 0; --i) {
      void* block = chunk + i * size;
      nextOf(block) = batch.head;
      batch.head = block;
    }
    batch.count = BufferPool::kBatch;
  }
  void* block = batch.head;
  batch.head = nextOf(block);
  --batch.count;
  if (cache.retired) {
    if (batch.count > 0) depotPush(sizeClass, batch);
  } else {
    cache.lists[sizeClass] = batch;
  }
  return block;
}

// Moves one batch from the front of the thread's list to the depot.
void spill(int sizeClass) {
  Batch& list = cache.lists[sizeClass];
  Batch batch{list.head, BufferPool::kBatch};
  void* last = list.head;
  for (int i = 1; i < BufferPool::kBatch; ++i) last = nextOf(last);
  list.head = nextOf(last);
  list.count -= BufferPool::kBatch;
  nextOf(last) = nullptr;
  depotPush(sizeClass, batch);
}

}  // namespace

void* BufferPool::allocate(std::size_t size) {
  if (size > kLargest) return ::operator new(size);
  int sizeClass = classOf(size);
  Batch& list = cache.lists[sizeClass];
  void* block = list.head;
  if (block == nullptr) return refill(sizeClass);
  list.head = nextOf(block);
  --list.count;
  return block;
}

void BufferPool::release(void* block, std::size_t size) {
  if (block == nullptr) return;
  if (size > kLargest) {
    ::operator delete(block);
    return;
  }
  int sizeClass = classOf(size);
  if (cache.retired) {
    nextOf(block) = nullptr;
    depotPush(sizeClass, Batch{block, 1});
    return;
  }
  if (!cache.registered) registerThread();
  Batch& list = cache.lists[sizeClass];
  nextOf(block) = list.head;
  list.head = block;
  if (++list.count >= 2 * kBatch) spill(sizeClass);
}

#endif

}  // namespace utils
}  // namespace corvalinthus
