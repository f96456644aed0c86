#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvalinthus/utils/BufferPool.h"

#include "support/Sanitizers.h"

namespace corvalinthus {
namespace utils {
namespace {

// Every block of a size keeps all its bytes to itself: blocks handed out
// together never overlap, whichever size class (or the global allocator
// beyond the largest) serves them, and each is aligned for its objects.
TEST(BufferPoolTest, BlocksOfEverySizeHoldTheirBytesApart) {
  const std::size_t sizes[] = {0, 1, 8, 16, 17, 40, 48, 63, 64, 65, 96, 127, 128, 129, 224, 255, 256, 257, 1000};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const int kBlocks = 3 * BufferPool::kBatch + 5;  // more than one batch per class
    std::vector<unsigned char*> blocks;
    for (int i = 0; i < kBlocks; ++i) {
      unsigned char* block = static_cast<unsigned char*>(BufferPool::allocate(size));
      ASSERT_NE(nullptr, block);
      EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(block) % (size >= 16 ? 16 : 8)) << i;
      std::memset(block, i & 0xff, size);
      blocks.push_back(block);
    }
    for (int i = 0; i < kBlocks; ++i) {
      for (std::size_t b = 0; b < size; ++b) {
        if (blocks[i][b] != (i & 0xff)) {
          ADD_FAILURE() << "block " << i << " byte " << b << " was overwritten";
          break;
        }
      }
    }
    for (unsigned char* block : blocks) BufferPool::release(block, size);
  }
}

// Blocks made on one thread and released on another, the way events travel,
// many batches over: a block is never handed out twice while it is in use.
TEST(BufferPoolTest, BlocksFlowingBetweenThreadsAreNeverSharedWhileInUse) {
  const int kThreads = 4;
  const int kBlocksPerThread = 40 * BufferPool::kBatch;
  const std::size_t kSize = 48;
  // Each producer fills blocks with its own tag and hands them to the next
  // thread, which checks the tag before it releases them.
  std::vector<std::vector<unsigned char*>> handedOver(kThreads);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kBlocksPerThread; ++i) {
        unsigned char* block = static_cast<unsigned char*>(BufferPool::allocate(kSize));
        std::memset(block, t + 1, kSize);
        handedOver[t].push_back(block);
        // Some released at once on the making thread, too.
        if (i % 3 == 0) {
          BufferPool::release(handedOver[t].back(), kSize);
          handedOver[t].pop_back();
        }
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  std::vector<std::thread> consumers;
  std::vector<int> damaged(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    consumers.emplace_back([&, t] {
      const std::vector<unsigned char*>& mine = handedOver[(t + 1) % kThreads];
      unsigned char tag = static_cast<unsigned char>((t + 1) % kThreads + 1);
      for (unsigned char* block : mine) {
        for (std::size_t b = 0; b < kSize; ++b) {
          if (block[b] != tag) {
            ++damaged[t];
            break;
          }
        }
      }
      for (unsigned char* block : mine) BufferPool::release(block, kSize);
    });
  }
  for (std::thread& consumer : consumers) consumer.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, damaged[t]) << "consumer " << t;
}

// Blocks made on one thread and released on another in a steady flow, a
// bounded number in flight, as events travel from a source to the slices
// that consume them: the releasing thread's blocks come back to the making
// thread, so the pool stops taking memory once it holds what is in flight.
TEST(BufferPoolTest, ASteadyFlowBetweenThreadsReusesItsBlocks) {
#ifdef CORVTEST_POOL_PASSES_THROUGH
  GTEST_SKIP() << "blocks are plain allocations under AddressSanitizer";
#endif
  const std::size_t kSize = 400;
  const int kInFlight = 8 * BufferPool::kBatch;
  const long kBlocks = 2000L * BufferPool::kBatch;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<void*> queue;
  bool finished = false;
  long before = 0;
  std::thread releasing([&] {
    for (;;) {
      std::unique_lock<std::mutex> guard(mutex);
      changed.wait(guard, [&] { return !queue.empty() || finished; });
      if (queue.empty()) return;
      void* block = queue.front();
      queue.pop_front();
      guard.unlock();
      changed.notify_all();
      BufferPool::release(block, kSize);
    }
  });
  for (long i = 0; i < kBlocks; ++i) {
    if (i == kBlocks / 2) before = BufferPool::chunksCarved();
    void* block = BufferPool::allocate(kSize);
    std::unique_lock<std::mutex> guard(mutex);
    changed.wait(guard, [&] { return static_cast<int>(queue.size()) < kInFlight; });
    queue.push_back(block);
    guard.unlock();
    changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> guard(mutex);
    finished = true;
  }
  changed.notify_all();
  releasing.join();
  // A chunk or two more when the releasing thread still holds its cached
  // blocks as the depot runs dry; a leak would take one per kBatch blocks.
  EXPECT_LE(BufferPool::chunksCarved() - before, 2) << "the second half of the flow took new memory";
}

// A thread that ends hands its free blocks back: the next thread that needs
// a block of that size gets one of them rather than new memory.
TEST(BufferPoolTest, EndingThreadHandsItsBlocksToTheNextThread) {
#ifdef CORVTEST_POOL_PASSES_THROUGH
  GTEST_SKIP() << "blocks are plain allocations under AddressSanitizer";
#endif
  const std::size_t kSize = 240;  // a class no other code in this program uses
  void* lastReleased = nullptr;
  std::thread ending([&] {
    std::vector<void*> blocks;
    for (int i = 0; i < 10; ++i) blocks.push_back(BufferPool::allocate(kSize));
    for (void* block : blocks) BufferPool::release(block, kSize);
    lastReleased = blocks.back();
  });
  ending.join();
  void* reused = nullptr;
  std::thread next([&] {
    reused = BufferPool::allocate(kSize);
    BufferPool::release(reused, kSize);
  });
  next.join();
  EXPECT_EQ(lastReleased, reused);
}

}  // namespace
}  // namespace utils
}  // namespace corvalinthus
