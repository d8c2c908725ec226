#include "service/SessionCalls.h"

namespace brix::service {
namespace {

bool validIndex(int index) { return index >= 0 && index < kCallSlotCount; }

}  // namespace

SessionCalls::SessionCalls() {
  for (std::uint64_t& stamp : busy_) stamp = kNoStamp;
}

void SessionCalls::queue(int index, std::uint64_t stamp) {
  if (validIndex(index)) busy_[index] = stamp;
}

void SessionCalls::begin(int index) {
  if (validIndex(index)) calls_[index] = true;
}

void SessionCalls::end(int index, std::uint64_t stamp, bool begun) {
  if (!validIndex(index)) return;
  if (begun) calls_[index] = false;
  if (busy_[index] == stamp) busy_[index] = kNoStamp;
  {
    std::lock_guard hold(mutex_);
    ++ends_;
  }
  ended_.notify_all();
}

bool SessionCalls::busy(int index, std::uint64_t stamp) const {
  return validIndex(index) && (calls_[index] || (busy_[index] != kNoStamp && busy_[index] == stamp));
}

bool SessionCalls::inCall(int index) const { return validIndex(index) && calls_[index]; }

bool SessionCalls::any() const {
  for (bool c : calls_) {
    if (c) return true;
  }
  return false;
}

void SessionCalls::waitForAnEnd(DispatchLock& lock) {
  // Read under the dispatcher's lock: an end, which takes that lock, counts
  // after this, so it wakes the wait below.
  std::unique_lock hold(mutex_);
  const std::uint64_t seen = ends_;
  hold.unlock();
  const DispatchLock::Outside outside(lock);
  hold.lock();
  ended_.wait(hold, [&] { return ends_ != seen; });
  hold.unlock();  // before the dispatcher's lock is taken back: ends take them the other way
}

bool SessionCalls::waitForNone(DispatchLock& lock, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (any()) {
    std::unique_lock hold(mutex_);
    const std::uint64_t seen = ends_;
    hold.unlock();
    const DispatchLock::Outside outside(lock);
    hold.lock();
    const bool ended = ended_.wait_until(hold, until, [&] { return ends_ != seen; });
    hold.unlock();  // as in waitForAnEnd
    if (!ended) break;
  }
  return !any();
}

SessionCalls& sessionCalls() {
  static SessionCalls calls;
  return calls;
}

}  // namespace brix::service
