// The three lock kinds across real threads: try operations answer at once
// (true only when the lock was taken), mutual exclusion, the condition
// variable's wait/notify, and the reader/writer preference: with writers
// preferred a waiting writer really keeps new readers out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/lang/Lock.h"
#include "core/lang/ReadWriteLock.h"
#include "core/lang/SpinLock.h"

namespace {

using core::lang::Lock;
using core::lang::ReadWriteLock;
using core::lang::SpinLock;

// Runs f on another thread and returns its answer.
template <typename F>
bool onOtherThread(F f) {
  bool answer = false;
  std::thread t([&] { answer = f(); });
  t.join();
  return answer;
}

// Whether another thread gets the lock through a try operation now; what it
// takes it gives back at once.
template <typename L, typename Take>
bool otherThreadTakes(L* lock, Take take) {
  return onOtherThread([&] {
    bool taken = take(lock);
    if (taken) lock->unlock();
    return taken;
  });
}

// Another thread that takes an exclusive lock and keeps it until the object
// goes away (a mutex is released by the thread that holds it).
template <typename L>
class Holder {
 public:
  explicit Holder(L* lock)
      : thread([this, lock] {
          lock->lock();
          held = true;
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          lock->unlock();
        }) {
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Holder() {
    release = true;
    thread.join();
  }

 private:
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread thread;
};

template <typename L>
class ExclusiveLockTest : public ::testing::Test {};
using ExclusiveLocks = ::testing::Types<Lock, SpinLock>;
TYPED_TEST_SUITE(ExclusiveLockTest, ExclusiveLocks);

TYPED_TEST(ExclusiveLockTest, TryLockTakesAFreeLockAndRefusesAHeldOne) {
  TypeParam lock;
  {
    Holder<TypeParam> other(&lock);
    EXPECT_FALSE(lock.tryLock());
  }
  ASSERT_TRUE(lock.tryLock());  // free again: taken and kept
  EXPECT_FALSE(otherThreadTakes(&lock, [](auto* l) { return l->tryLock(); }));
  lock.unlock();
  EXPECT_TRUE(otherThreadTakes(&lock, [](auto* l) { return l->tryLock(); }));
}

TYPED_TEST(ExclusiveLockTest, ExcludesOtherThreads) {
  TypeParam lock;
  long counter = 0;  // guarded by lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        lock.lock();
        ++counter;
        lock.unlock();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(80000, counter);
}

TEST(LockTest, NotifyWakesAWaiter) {
  Lock lock;
  bool ready = false;  // guarded by lock
  bool woke = false;
  std::thread waiter([&] {
    lock.lock();
    while (!ready) lock.wait();
    woke = true;  // the mutex is held again on return
    lock.unlock();
  });
  lock.lock();
  ready = true;
  lock.notify();
  lock.unlock();
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(LockTest, NotifyAllWakesEveryWaiter) {
  Lock lock;
  bool go = false;  // guarded by lock
  int waiting = 0;  // guarded by lock
  int done = 0;     // guarded by lock
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      lock.lock();
      ++waiting;
      while (!go) lock.wait();
      ++done;
      lock.unlock();
    });
  }
  // Wake only once all three are inside wait(): a single notify() would
  // then leave two of them asleep.
  for (;;) {
    lock.lock();
    bool all = waiting == 3;
    if (all) {
      go = true;
      lock.notifyAll();
    }
    lock.unlock();
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(3, done);
}

class ReadWriteLockTest : public ::testing::TestWithParam<bool> {};

TEST_P(ReadWriteLockTest, TrySidesAnswerAtOnce) {
  ReadWriteLock rw(GetParam());
  ASSERT_TRUE(rw.tryLockReader());
  EXPECT_TRUE(otherThreadTakes(&rw, [](auto* l) { return l->tryLockReader(); }));  // readers share
  EXPECT_FALSE(otherThreadTakes(&rw, [](auto* l) { return l->tryLockWriter(); }));
  rw.unlock();

  ASSERT_TRUE(rw.tryLockWriter());
  EXPECT_FALSE(otherThreadTakes(&rw, [](auto* l) { return l->tryLockReader(); }));
  EXPECT_FALSE(otherThreadTakes(&rw, [](auto* l) { return l->tryLockWriter(); }));
  rw.unlock();
  EXPECT_TRUE(otherThreadTakes(&rw, [](auto* l) { return l->tryLockWriter(); }));
}

TEST_P(ReadWriteLockTest, WriterExcludesReadersAndWriters) {
  ReadWriteLock rw(GetParam());
  long value = 0;  // written under the write side, read under the read side
  std::atomic<bool> torn(false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        rw.lockWriter();
        value += 2;
        rw.unlock();
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        rw.lockReader();
        if (value % 2 != 0) torn = true;
        rw.unlock();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(20000, value);
  EXPECT_FALSE(torn.load());
}

INSTANTIATE_TEST_SUITE_P(Preference, ReadWriteLockTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& p) {
  return p.param ? "WritersPreferred" : "ReadersPreferred";
});

// Starts a writer that blocks behind the read side held by the caller.
struct BlockedWriter {
  explicit BlockedWriter(ReadWriteLock* rw)
      : rw(rw), thread([this] {
          this->rw->lockWriter();
          holding = true;
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          this->rw->unlock();
        }) {}
  ~BlockedWriter() {
    release = true;
    thread.join();
  }
  ReadWriteLock* rw;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread thread;
};

TEST(ReadWriteLockPreferenceTest, WaitingWriterBlocksNewReaders) {
  ReadWriteLock rw(true);
  rw.lockReader();
  BlockedWriter writer(&rw);

  // Once the writer queues, a new reader is refused. Probed from other
  // threads: the caller itself must not take the read side twice.
  bool queued = false;
  for (int i = 0; i < 2000 && !queued; ++i) {
    queued = !otherThreadTakes(&rw, [](auto* l) { return l->tryLockReader(); });
    if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!queued) {
    rw.unlock();  // lets the writer through so it can be joined
    FAIL() << "a waiting writer never kept a new reader out";
  }

  std::atomic<bool> readerIn(false);
  std::thread reader([&] {
    rw.lockReader();
    readerIn = true;
    rw.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(readerIn.load()) << "a new reader overtook the waiting writer";
  EXPECT_FALSE(writer.holding.load());

  rw.unlock();  // the writer goes first, the reader after it
  while (!writer.holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(readerIn.load());
  writer.release = true;
  reader.join();
  EXPECT_TRUE(readerIn.load());
}

TEST(ReadWriteLockPreferenceTest, ReadersPreferredLetNewReadersPassAWaitingWriter) {
  ReadWriteLock rw(false);
  rw.lockReader();
  BlockedWriter writer(&rw);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(writer.holding.load());
  std::atomic<bool> readerIn(false);
  std::thread reader([&] {
    rw.lockReader();
    readerIn = true;
    rw.unlock();
  });
  reader.join();
  EXPECT_TRUE(readerIn.load());
  rw.unlock();
  while (!writer.holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace
