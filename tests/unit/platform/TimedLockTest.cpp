// Timed mutexes as the programs use them: try_lock_for waits on the
// monotonic clock (pthread_mutex_clocklock), which the ThreadSanitizer tree
// takes through its own pthread_mutex_clocklock (tests/tools/tsan): a lock
// so taken keeps other threads out and is known held at its unlock, and a
// wait for a lock held elsewhere waits its whole time, then gives up.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

template <typename Mutex>
void excludesAndWaits() {
  Mutex m;
  int shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        while (!m.try_lock_for(std::chrono::seconds(30))) {
        }
        ++shared;
        m.unlock();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(shared, 800);

  m.lock();
  std::thread other([&] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m.try_lock_for(std::chrono::milliseconds(50)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50)) << "gave up early";
  });
  other.join();
  m.unlock();
  EXPECT_TRUE(m.try_lock_for(std::chrono::milliseconds(50)));
  m.unlock();
}

TEST(TimedLock, TryLockForKeepsOthersOutAndWaitsItsTime) {
  excludesAndWaits<std::timed_mutex>();
  excludesAndWaits<std::recursive_timed_mutex>();
}

}  // namespace
