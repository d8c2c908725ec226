#pragma once
// The dispatcher's lock. Recursive: a thread may hold it around a dispatch
// that takes it again. A request holds it for a few microseconds, less than
// a thread needs to fall asleep and be woken again, so a thread that finds
// it taken first watches it for a short while and only then sleeps on it.
// It covers the session table only: a call into an adapter runs outside of
// it (Outside), so one page's long call never holds up another's request.
#include <atomic>
#include <mutex>
#include <thread>

namespace brix::service {

class DispatchLock {
 public:
  void lock();
  bool try_lock();
  void unlock();

  // Leaves the lock that the thread holds, at whatever depth, for the
  // scope's life, and takes it back at the same depth at its end.
  class Outside {
   public:
    explicit Outside(DispatchLock& lock);
    ~Outside();
    Outside(const Outside&) = delete;
    Outside& operator=(const Outside&) = delete;

   private:
    DispatchLock& lock_;
    unsigned depth_;
  };

 private:
  void take(std::thread::id self);

  std::mutex mutex_;
  // The holder; the empty id when nobody holds it. Only the holder writes
  // its own id, so a thread that reads its own id holds the lock.
  std::atomic<std::thread::id> owner_{};
  unsigned depth_ = 0;  // the holder's count; read and written by the holder only
};

}  // namespace brix::service
