#pragma once
// The threads that make the component calls of the HTTPS servers' requests.
// A server has one thread for all its connections and dispatches every
// request there; a component call, which may wait for the user or work for
// seconds, runs here instead, while its connection waits suspended and the
// server's thread goes on serving the others.
//
// A thread is made when a job finds none idle, up to kMostDispatchWorkers;
// beyond that, jobs wait in order for the next thread that is done. Idle
// threads stay for the next jobs. A session has one call at a time (a
// request naming a busy session is parked without a thread), so the
// sessions of all sites together take at most one thread each: one site
// can never take them all.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "service/SessionSlotCount.h"

namespace brix::service {

inline constexpr std::size_t kMostDispatchWorkers = 64;
static_assert(kMostDispatchWorkers > static_cast<std::size_t>(kSessionSlotCount), "a call of every session finds a thread");

class DispatchWorkers {
 public:
  // False once stop() began: the job was not taken.
  bool run(std::function<void()> job);
  // Takes no more jobs and lets the idle threads end; waits up to `bound`
  // for the busy ones. True when every thread has ended: false leaves a
  // thread inside a job, which the program then ends without waiting for.
  bool stop(std::chrono::milliseconds bound);

 private:
  void work();

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

DispatchWorkers& dispatchWorkers();

}  // namespace brix::service
