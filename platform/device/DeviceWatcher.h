#pragma once
// Reports changes of the USB devices: a thread re-scans sysfs every 300 ms
// (or at once after poke()) and calls `onChange` when anything differs.
// `onChange` runs on the watcher's thread and must only post.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/device/DeviceEnum.h"

namespace brix::device {

class DeviceWatcher {
 public:
  static constexpr std::chrono::milliseconds kPeriod{300};

  explicit DeviceWatcher(std::function<void()> onChange, std::string root = sysfsRoot());
  ~DeviceWatcher() { stop(); }
  DeviceWatcher(const DeviceWatcher&) = delete;
  DeviceWatcher& operator=(const DeviceWatcher&) = delete;

  // Asks for changes of one device class; false when that cannot be
  // arranged (only ever under failRegistrationForTest).
  bool registerClass(const ole::GUID& cls);

  void start();
  // Re-scan now instead of at the next period.
  void poke();
  void stop();

  static void failRegistrationForTest(bool fail);

 private:
  void run(std::string last);

  std::function<void()> onChange_;
  DeviceEnum devices_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool poked_ = false;
  std::thread thread_;
};

}  // namespace brix::device
