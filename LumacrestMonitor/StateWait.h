#pragma once
// Where a thread of the monitor sleeps until the process-wide state it reads
// lets it go on: its writers call changed() after each change. Made once and
// never destroyed (make()): the monitor's threads are detached and may still
// wait here while the program ends.
#include <condition_variable>
#include <mutex>

namespace brix::monitor {

class StateWait {
 public:
  static StateWait& make() { return *new StateWait; }

  template <typename Ready>
  void until(Ready ready) {
    std::unique_lock<std::mutex> g(lock_);
    wake_.wait(g, ready);
  }

  void changed() {
    // Taken once, so that a thread between its test and its wait sees the change.
    { std::lock_guard<std::mutex> g(lock_); }
    wake_.notify_all();
  }

 private:
  StateWait() = default;
  std::mutex lock_;
  std::condition_variable wake_;
};

}  // namespace brix::monitor
