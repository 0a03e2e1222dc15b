/*
 * Checks that JLock is re-entrant for its holder, exclusive between threads and released by
 * JLockGuard. Competing threads raise an atomic flag once they have the lock, and a sleep before
 * the flag is checked gives a wrong take time to show.
 */
#include "runtime/jlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_util.h"

using qern_test::WaitUntil;

TEST(JLock, CreatedAtConstructionAndInitReportsIt) {
  JLock lock;
  EXPECT_TRUE(lock.m_bCreated);
  // The lock already exists, so Init returns -1, and the lock still works afterwards.
  EXPECT_EQ(-1, lock.Init());
  EXPECT_EQ(0, lock.Lock());
  EXPECT_EQ(0, lock.Unlock());
}

// Taken twice, released once: still held. Another thread gets it only after
// the second release.
TEST(JLock, ReentrantForItsHolderExclusiveForOthers) {
  JLock lock;
  ASSERT_EQ(0, lock.Lock());
  ASSERT_EQ(0, lock.Lock());
  ASSERT_EQ(0, lock.Unlock());
  std::atomic<bool> bOtherHasIt{false};
  std::thread other([&] {
    lock.Lock();
    bOtherHasIt = true;
    lock.Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(bOtherHasIt);
  ASSERT_EQ(0, lock.Unlock());
  EXPECT_TRUE(WaitUntil([&] { return bOtherHasIt.load(); }, 2000));
  other.join();
}

TEST(JLock, UnlockByAThreadThatDoesNotHoldItChangesNothing) {
  JLock lock;
  ASSERT_EQ(0, lock.Lock());
  int lForeignResult = 0;
  // Joined at once, so the plain int can be read without a race.
  std::thread([&] { lForeignResult = lock.Unlock(); }).join();
  EXPECT_EQ(-2, lForeignResult);
  // Still held by this thread: another thread cannot take it.
  std::atomic<bool> bOtherHasIt{false};
  std::thread other([&] {
    lock.Lock();
    bOtherHasIt = true;
    lock.Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(bOtherHasIt);
  EXPECT_EQ(0, lock.Unlock());
  // Returns only after the other thread had its turn, so the flag needs no polling.
  other.join();
  EXPECT_TRUE(bOtherHasIt);
  EXPECT_EQ(-2, lock.Unlock());  // nobody holds it now
}

TEST(JLockGuard, ReleasesExactlyOnceAndAcceptsNull) {
  JLock lock;
  {
    JLockGuard outer(&lock);
    JLockGuard inner(&lock);
    JLockGuard none(nullptr);
  }
  std::atomic<bool> bOtherHasIt{false};
  // A take left over from the block above would make this thread block and the join hang.
  std::thread([&] {
    JLockGuard guard(&lock);
    bOtherHasIt = true;
  }).join();
  EXPECT_TRUE(bOtherHasIt);
}
