#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestRecords.h"
#include "corvalinthus/utils/BufferGC.h"

namespace corvalinthus {
namespace utils {
namespace {

// A block of 64 bytes with a record that counts its release.
class BufferGCTest : public ::testing::Test {
 protected:
  BufferGC* newView(int offset, int size) { return new BufferGC(block + offset, size, record); }

  char block[64] = {};
  std::atomic<int> released{0};
  corvtest::CountingRecord* record = new corvtest::CountingRecord(block, &released);
};

TEST_F(BufferGCTest, LastViewReleasesTheBlock) {
  BufferGC* first = newView(0, 32);
  BufferGC* second = newView(32, 32);
  first->incReferenceCounter();
  second->incReferenceCounter();

  EXPECT_TRUE(first->decReferenceCounterAndTryToGarbageCollect());
  delete first;
  EXPECT_EQ(0, released);

  EXPECT_TRUE(second->decReferenceCounterAndTryToGarbageCollect());
  delete second;
  EXPECT_EQ(1, released);
}

TEST_F(BufferGCTest, ViewIsFreeOnlyAfterItsLastReference) {
  BufferGC* view = newView(0, 64);
  view->incReferenceCounter();
  view->incReferenceCounter();
  EXPECT_FALSE(view->decReferenceCounterAndTryToGarbageCollect());
  EXPECT_EQ(0, released);
  EXPECT_TRUE(view->decReferenceCounterAndTryToGarbageCollect());
  EXPECT_EQ(1, released);
  delete view;
}

// A plain decrement gives a reference back but never releases, even the last.
TEST_F(BufferGCTest, PlainDecrementNeverReleases) {
  BufferGC* view = newView(0, 64);
  view->incReferenceCounter();
  view->incReferenceCounter();
  view->decReferenceCounter();
  view->decReferenceCounter();
  EXPECT_EQ(0, released);
  EXPECT_TRUE(view->tryToGarbageCollect());
  EXPECT_EQ(1, released);
  delete view;
}

TEST_F(BufferGCTest, CollectingAFreshViewReleasesTheBlock) {
  BufferGC* view = newView(0, 64);
  EXPECT_TRUE(view->tryToGarbageCollect());
  EXPECT_EQ(1, released);
  delete view;
}

TEST_F(BufferGCTest, CollectingAReferencedBlockKeepsIt) {
  BufferGC* held = newView(0, 32);
  BufferGC* fresh = newView(32, 32);
  held->incReferenceCounter();
  EXPECT_TRUE(fresh->tryToGarbageCollect());  // the view is free, the block is not
  delete fresh;
  EXPECT_EQ(0, released);
  EXPECT_FALSE(held->tryToGarbageCollect());
  EXPECT_EQ(0, released);
  EXPECT_TRUE(held->decReferenceCounterAndTryToGarbageCollect());
  delete held;
  EXPECT_EQ(1, released);
}

// Many threads take and drop references on the views of one block while
// each view keeps a base reference: nothing may be released meanwhile, and
// after the base references go the block is released exactly once.
TEST_F(BufferGCTest, ConcurrentReferencesKeepTheBlock) {
  const int kViews = 4, kThreads = 8, kRounds = 20000;
  std::vector<BufferGC*> views;
  for (int v = 0; v < kViews; ++v) {
    views.push_back(newView(v * 16, 16));
    views.back()->incReferenceCounter();
  }
  std::atomic<int> wronglyFreed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        BufferGC* view = views[(t + i) % kViews];
        view->incReferenceCounter();
        if (i % 3 == 0) {
          view->incReferenceCounter();
          view->decReferenceCounter();
        }
        if (view->decReferenceCounterAndTryToGarbageCollect()) wronglyFreed.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, wronglyFreed);
  EXPECT_EQ(0, released);

  for (int v = 0; v < kViews; ++v) {
    EXPECT_TRUE(views[v]->decReferenceCounterAndTryToGarbageCollect());
    EXPECT_EQ(v == kViews - 1 ? 1 : 0, released);
    delete views[v];
  }
}

// Threads drop the last references themselves: each view is freed by exactly
// one thread (which deletes it), and the block is released exactly once.
TEST_F(BufferGCTest, ConcurrentLastReleasesFreeExactlyOnce) {
  const int kViews = 4, kThreads = 8, kPerThread = 5000;
  std::vector<BufferGC*> views;
  for (int v = 0; v < kViews; ++v) {
    views.push_back(newView(v * 16, 16));
    for (int i = 0; i < kThreads * kPerThread / kViews; ++i) views.back()->incReferenceCounter();
  }
  std::vector<std::atomic<int>> freedBy(kViews);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        int v = (t * kPerThread + i) % kViews;
        BufferGC* view = views[v];
        if (view->decReferenceCounterAndTryToGarbageCollect()) {
          freedBy[v].fetch_add(1);
          delete view;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int v = 0; v < kViews; ++v) EXPECT_EQ(1, freedBy[v]) << "view " << v;
  EXPECT_EQ(1, released);
}

TEST_F(BufferGCTest, HexDumpPrintsUnsignedLowerCaseBytes) {
  const unsigned char bytes[] = {0x00, 0x80, 0xff, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  memcpy(block, bytes, sizeof(bytes));
  BufferGC* view = newView(0, sizeof(bytes));
  testing::internal::CaptureStdout();
  view->debugHEXDump();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(
      "\n -- -- -- -- -- -- -- -- -- --\n"
      " 00 80 ff 0a 1b 2c 3d 4e\n"
      " 5f\n"
      " -- -- -- -- -- -- -- -- -- --\n",
      out);
  EXPECT_TRUE(view->tryToGarbageCollect());
  delete view;
}

}  // namespace
}  // namespace utils
}  // namespace corvalinthus
