// The scope guards of the lock kinds: the lock is free after the scope
// however it is left, an early release is not repeated at the scope's end
// (a second unlock would free a lock that another thread took meanwhile),
// and an adopted lock is given back once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/lang/Guard.h"
#include "core/lang/Lock.h"
#include "core/lang/SpinLock.h"

namespace {

using core::lang::Guard;
using core::lang::Lock;
using core::lang::ReadGuard;
using core::lang::ReadWriteLock;
using core::lang::SpinLock;
using core::lang::WriteGuard;

// Whether another thread can take the lock exclusively now.
template <typename L>
bool freeForOthers(L* lock) {
  bool taken = false;
  std::thread t([&] {
    taken = lock->tryLock();
    if (taken) lock->unlock();
  });
  t.join();
  return taken;
}

bool writerFreeForOthers(ReadWriteLock* lock) {
  bool taken = false;
  std::thread t([&] {
    taken = lock->tryLockWriter();
    if (taken) lock->unlock();
  });
  t.join();
  return taken;
}

template <typename L>
class GuardTest : public ::testing::Test {};
using ExclusiveLocks = ::testing::Types<Lock, SpinLock>;
TYPED_TEST_SUITE(GuardTest, ExclusiveLocks);

TYPED_TEST(GuardTest, HeldInScopeFreeAfterAnyExit) {
  TypeParam lock;
  {
    Guard<TypeParam> guard(lock);
    EXPECT_FALSE(freeForOthers(&lock));
  }
  EXPECT_TRUE(freeForOthers(&lock));
  EXPECT_THROW(
      {
        Guard<TypeParam> guard(&lock);
        throw std::runtime_error("left by an exception");
      },
      std::runtime_error);
  EXPECT_TRUE(freeForOthers(&lock));
}

TYPED_TEST(GuardTest, EarlyReleaseIsNotRepeated) {
  TypeParam lock;
  std::atomic<bool> otherHolds(false);
  std::atomic<bool> letGo(false);
  std::thread other;
  {
    Guard<TypeParam> guard(lock);
    guard.release();
    other = std::thread([&] {
      lock.lock();
      otherHolds = true;
      while (!letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.unlock();
    });
    while (!otherHolds) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The guard's end must not have freed the other thread's hold.
  EXPECT_FALSE(lock.tryLock());
  letGo = true;
  other.join();
  EXPECT_TRUE(freeForOthers(&lock));
}

TYPED_TEST(GuardTest, AdoptsALockTakenByTryLock) {
  TypeParam lock;
  ASSERT_TRUE(lock.tryLock());
  {
    Guard<TypeParam> guard(lock, std::adopt_lock);
    EXPECT_FALSE(freeForOthers(&lock));
  }
  EXPECT_TRUE(freeForOthers(&lock));
}

TEST(ReadWriteGuardTest, ReadersShareWritersExclude) {
  ReadWriteLock lock(true);
  {
    ReadGuard reader(lock);
    EXPECT_FALSE(writerFreeForOthers(&lock));
    bool shared = false;
    std::thread t([&] {
      shared = lock.tryLockReader();
      if (shared) lock.unlock();
    });
    t.join();
    EXPECT_TRUE(shared);
  }
  EXPECT_TRUE(writerFreeForOthers(&lock));
  {
    WriteGuard writer(&lock);
    EXPECT_FALSE(writerFreeForOthers(&lock));
    writer.release();
    EXPECT_TRUE(writerFreeForOthers(&lock));
  }
  EXPECT_TRUE(writerFreeForOthers(&lock));
}

}  // namespace
