#pragma once
// Helpers of the tests that run beside a private pcscd with vpcd.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "tests/testkit/WaitFor.h"
#include "token/ZQDetectMonitor.h"

namespace pcscrun {

inline constexpr char kReader0[] = "Virtual PCD 00 00";
inline constexpr char kReader1[] = "Virtual PCD 00 01";
// Only a hang takes this long (times the machine's load factor, as
// brix::testkit::waitFor takes it); vpcd polls its card every few hundred ms.
inline constexpr auto kBound = std::chrono::seconds(30);

// Waits in the service until `reader` holds a card (or holds none).
bool waitForCard(const char* reader, bool present);

// Starts the component log at level 5 in the run folder.
void startLog();
std::string logText();

// Counts the monitor's wake-ups.
class CountingSink : public brix::token::DeviceChangeSink {
 public:
  void postDeviceChange() override {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool waitFor(int count) {
    return brix::testkit::waitFor([&] { return this->count() >= count; }, kBound);
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

}  // namespace pcscrun
