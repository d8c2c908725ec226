#include "service/DispatchWorkers.h"

#include <system_error>
#include <thread>
#include <utility>

namespace brix::service {

bool DispatchWorkers::run(std::function<void()> job) {
  std::unique_lock hold(lock_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size() || threads_ >= kMostDispatchWorkers) {
    wake_.notify_one();
    return true;
  }
  try {
    std::thread(&DispatchWorkers::work, this).detach();
    ++threads_;
  } catch (const std::system_error&) {
    // No thread to be had now: the job waits for one that is done.
    if (threads_ == 0) {
      jobs_.pop_back();
      return false;
    }
  }
  return true;
}

void DispatchWorkers::work() {
  std::unique_lock hold(lock_);
  for (;;) {
    ++idle_;
    wake_.wait(hold, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) break;  // stopping, nothing left to do
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    hold.unlock();
    job();
    job = nullptr;
    hold.lock();
  }
  --threads_;
  ended_.notify_all();
}

bool DispatchWorkers::stop(std::chrono::milliseconds bound) {
  std::unique_lock hold(lock_);
  stopping_ = true;
  wake_.notify_all();
  return ended_.wait_for(hold, bound, [&] { return threads_ == 0; });
}

DispatchWorkers& dispatchWorkers() {
  // Never destroyed: a thread still inside a job at the program's end keeps
  // using it.
  static DispatchWorkers* const workers = new DispatchWorkers;
  return *workers;
}

}  // namespace brix::service
