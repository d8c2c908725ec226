/*
 * Compares a DeviceEnum snapshot, taken on a worker thread, against the last one seen and calls
 * onChange when the text differs; start, poke and stop reach that thread through mutex_, wake_ and
 * the two flags.
 */
#include "platform/device/DeviceWatcher.h"

namespace brix::device {
namespace {
std::atomic<bool> failRegistration{false};
}

DeviceWatcher::DeviceWatcher(std::function<void()> onChange, std::string root)
    : onChange_(std::move(onChange)), devices_(std::move(root)) {}

// Every scan covers all devices whatever the class, so the result depends only on the test switch.
bool DeviceWatcher::registerClass(const ole::GUID&) { return !failRegistration.load(); }

void DeviceWatcher::failRegistrationForTest(bool fail) { failRegistration.store(fail); }

void DeviceWatcher::start() {
  stop();
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
    poked_ = false;
  }
  // Changes are counted from now, not from when the thread first runs.
  thread_ = std::thread([this, first = devices_.snapshot()]() mutable { run(std::move(first)); });
}

void DeviceWatcher::poke() {
  std::lock_guard lock(mutex_);
  poked_ = true;
  wake_.notify_all();
}

void DeviceWatcher::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void DeviceWatcher::run(std::string last) {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, kPeriod, [&] { return stopping_ || poked_; });
    if (stopping_) break;
    poked_ = false;
    // The lock is dropped during the scan and callback so poke and stop never wait on sysfs reads.
    lock.unlock();
    std::string now = devices_.snapshot();
    if (now != last) {
      last = std::move(now);
      onChange_();
    }
    lock.lock();
  }
}

}  // namespace brix::device
