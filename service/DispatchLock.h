#pragma once
// The dispatcher's lock. Recursive: a thread may hold it around a dispatch
// that takes it again. A request holds it for a few microseconds, less than
// a thread needs to fall asleep and be woken again, so a thread that finds
// it taken first watches it for a short while and only then sleeps on it.
#include <atomic>
#include <mutex>
#include <thread>

namespace brix::service {

class DispatchLock {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  void take(std::thread::id self);

  std::mutex mutex_;
  // The holder; the empty id when nobody holds it. Only the holder writes
  // its own id, so a thread that reads its own id holds the lock.
  std::atomic<std::thread::id> owner_{};
  unsigned depth_ = 0;  // the holder's count; read and written by the holder only
};

}  // namespace brix::service
