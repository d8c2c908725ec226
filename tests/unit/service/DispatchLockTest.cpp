// The dispatcher's lock: recursive for its holder, exclusive between
// threads, and a thread that had to sleep on it still gets it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "service/DispatchLock.h"

namespace brix::service {
namespace {

bool takenElsewhere(DispatchLock& lock) {
  bool taken = false;
  std::thread other([&] {
    taken = lock.try_lock();
    if (taken) lock.unlock();
  });
  other.join();
  return taken;
}

TEST(DispatchLock, HolderTakesItAgainAndOthersWaitForTheLastRelease) {
  DispatchLock lock;
  lock.lock();
  ASSERT_TRUE(lock.try_lock());
  lock.lock();
  EXPECT_FALSE(takenElsewhere(lock));
  lock.unlock();
  lock.unlock();
  EXPECT_FALSE(takenElsewhere(lock));  // still held once
  lock.unlock();
  EXPECT_TRUE(takenElsewhere(lock));
}

TEST(DispatchLock, ThreadsNeverHoldItTogether) {
  DispatchLock lock;
  long counter = 0;  // a plain value: only the lock keeps the additions whole
  int inside = 0;
  bool overlapped = false;
  std::vector<std::thread> threads;
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<DispatchLock> outer(lock);
        std::lock_guard<DispatchLock> inner(lock);
        if (++inside != 1) overlapped = true;
        ++counter;
        --inside;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

TEST(DispatchLock, WaiterHeldLongerThanItWatchesGetsItOnRelease) {
  DispatchLock lock;
  std::atomic<bool> got{false};
  lock.lock();
  std::thread waiter([&] {
    lock.lock();
    got = true;
    lock.unlock();
  });
  // Long past the short watch: the waiter is asleep on the lock by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  lock.unlock();
  waiter.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace brix::service
