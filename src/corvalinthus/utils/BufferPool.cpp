#include "corvalinthus/utils/BufferPool.h"

#include <atomic>
#include <utility>
#include <vector>

#include "core/lang/Guard.h"
#include "core/lang/Lock.h"

namespace corvalinthus {
namespace utils {

#ifndef CORV_POOL_PASS_THROUGH

namespace {

// The full batches threads have handed back, per class.
struct Depot {
  core::lang::Lock mutex;
  std::vector<std::pair<void*, int>> batches GUARDED_BY(mutex);  // head and length of each run
};

// Never destroyed: blocks are released during static destruction too.
Depot* depots() {
  static Depot* all = new Depot[BufferPool::kClasses];
  return all;
}

inline std::size_t blockSize(int sizeClass) { return (sizeClass + 1) * BufferPool::kGranule; }

void depotPush(int sizeClass, void* head, int count) {
  Depot& depot = depots()[sizeClass];
  core::lang::Guard<core::lang::Lock> guard(depot.mutex);
  depot.batches.emplace_back(head, count);
}

// A run from the depot (its length in *count), or null when it has none.
void* depotPop(int sizeClass, int* count) {
  Depot& depot = depots()[sizeClass];
  core::lang::Guard<core::lang::Lock> guard(depot.mutex);
  if (depot.batches.empty()) return nullptr;
  std::pair<void*, int> run = depot.batches.back();
  depot.batches.pop_back();
  *count = run.second;
  return run.first;
}

std::atomic<long> carved{0};

// A new chunk of kBatch blocks, linked.
void* carve(int sizeClass) {
  carved.fetch_add(1, std::memory_order_relaxed);
  std::size_t size = blockSize(sizeClass);
  char* chunk = static_cast<char*>(::operator new(size * BufferPool::kBatch));
  void* head = nullptr;
  for (int i = BufferPool::kBatch - 1; i >= 0; --i) {
    void* block = chunk + i * size;
    *static_cast<void**>(block) = head;
    head = block;
  }
  return head;
}

}  // namespace

// Hands the ending thread's blocks to the depots, part-filled lists as well
// (such a run is shorter than kBatch, which only means that its taker
// refills a little sooner).
struct BufferPoolRetirer {
  ~BufferPoolRetirer() { BufferPool::retire(); }
};

namespace {
thread_local BufferPoolRetirer retirer;
}  // namespace

long BufferPool::chunksCarved() { return carved.load(std::memory_order_relaxed); }

void BufferPool::retire() {
  cache.active = false;
  cache.retired = true;
  for (int c = 0; c < kClasses; ++c) {
    List& list = cache.lists[c];
    if (list.head != nullptr) depotPush(c, list.head, list.count);
    list = List{nullptr, nullptr, 0};
  }
}

void* BufferPool::allocateSlow(int sizeClass) {
  if (!cache.active) {
    if (cache.retired) {
      // The thread is ending: a block of its own from a fresh run, the rest
      // of the run to the depot.
      int count = kBatch;
      void* run = depotPop(sizeClass, &count);
      if (run == nullptr) run = carve(sizeClass);
      void* block = run;
      void* rest = nextOf(block);
      if (rest != nullptr) depotPush(sizeClass, rest, count - 1);
      return block;
    }
    (void)&retirer;  // constructs it, so that retire() runs at thread exit
    cache.active = true;
    if (cache.lists[sizeClass].head != nullptr) return allocate(blockSize(sizeClass));
  }
  List& list = cache.lists[sizeClass];
  int count = 0;
  void* run = depotPop(sizeClass, &count);
  if (run == nullptr) {
    run = carve(sizeClass);
    count = kBatch;
  }
  // Runs a retiring thread left may be longer than a batch: their mark is
  // found when they spill.
  list = List{run, nullptr, count};
  void* block = list.head;
  list.head = nextOf(block);
  --list.count;
  return block;
}

void BufferPool::releaseSlow(void* block, int sizeClass) {
  if (!cache.active) {
    if (cache.retired) {
      nextOf(block) = nullptr;
      depotPush(sizeClass, block, 1);
      return;
    }
    (void)&retirer;
    cache.active = true;
  }
  List& list = cache.lists[sizeClass];
  nextOf(block) = list.head;
  list.head = block;
  ++list.count;
  if (list.count == kBatch + 1) list.mark = block;
  if (list.count < 2 * kBatch) return;
  // Two batches: the older one goes to the depot for the threads that
  // allocate. The mark is the kBatch-th block from the top.
  void* mark = list.mark;
  if (mark == nullptr) {
    mark = list.head;
    for (int i = 1; i < list.count - kBatch; ++i) mark = nextOf(mark);
  }
  void* older = nextOf(mark);
  nextOf(mark) = nullptr;
  depotPush(sizeClass, older, list.count - kBatch);
  list.count = kBatch;
  list.mark = nullptr;
}

#else

long BufferPool::chunksCarved() { return 0; }

#endif

}  // namespace utils
}  // namespace corvalinthus
