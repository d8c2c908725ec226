#include "service/DispatchLock.h"

#include <chrono>

namespace brix::service {
namespace {

// How long a thread watches a taken lock before it sleeps on it: longer
// than a dispatch of a kept session holds it, shorter than a sleep and a
// wake-up cost.
constexpr auto kWatchFor = std::chrono::microseconds(10);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void DispatchLock::take(std::thread::id self) {
  owner_.store(self, std::memory_order_relaxed);
  depth_ = 1;
}

bool DispatchLock::try_lock() {
  const std::thread::id self = std::this_thread::get_id();
  if (owner_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return true;
  }
  if (!mutex_.try_lock()) return false;
  take(self);
  return true;
}

void DispatchLock::lock() {
  if (try_lock()) return;
  const std::thread::id self = std::this_thread::get_id();
  const auto until = std::chrono::steady_clock::now() + kWatchFor;
  do {
    for (int i = 0; i < 32 && owner_.load(std::memory_order_relaxed) != std::thread::id(); ++i) relax();
    if (mutex_.try_lock()) {
      take(self);
      return;
    }
  } while (std::chrono::steady_clock::now() < until);
  mutex_.lock();
  take(self);
}

void DispatchLock::unlock() {
  if (--depth_ != 0) return;
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mutex_.unlock();
}

DispatchLock::Outside::Outside(DispatchLock& lock) : lock_(lock), depth_(lock.depth_) {
  lock_.depth_ = 1;
  lock_.unlock();
}

DispatchLock::Outside::~Outside() {
  lock_.lock();
  lock_.depth_ = depth_;
}

}  // namespace brix::service
