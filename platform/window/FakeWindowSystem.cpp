/*
 * Holds windows in an ordered map under a single mutex. One condition variable is notified on
 * open, on setTopmost and on each toplevels call. The waitTopmost and waitEnumerations helpers
 * block on it, so a test can wait for the watcher's calls instead of sleeping.
 */
#include "platform/window/FakeWindowSystem.h"

#include <chrono>

namespace brix::window {

WindowId FakeWindowSystem::open(std::int32_t pid, std::string title, std::string className) {
  std::lock_guard lock(mutex_);
  // Ids start at 0x1000 and only count up, so a closed window's id is never handed out again.
  WindowId id = next_++;
  windows_[id] = Window{pid, std::move(title), std::move(className)};
  changed_.notify_all();
  return id;
}

void FakeWindowSystem::close(WindowId window) {
  std::lock_guard lock(mutex_);
  // No waiter is woken here. A waitTopmost on this window can then only end by timeout, because
  // its predicate stays false.
  windows_.erase(window);
}

bool FakeWindowSystem::isTopmost(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  return it != windows_.end() && it->second.topmost;
}

int FakeWindowSystem::topmostCalls(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  return it == windows_.end() ? 0 : it->second.topmostCalls;
}

int FakeWindowSystem::enumerations() {
  std::lock_guard lock(mutex_);
  return enumerations_;
}

bool FakeWindowSystem::waitTopmost(WindowId window, int timeoutMs) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before any waiting, so a window that is already top-most returns true
  // at once. After a timeout the result is the predicate's last value.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    auto it = windows_.find(window);
    return it != windows_.end() && it->second.topmost;
  });
}

bool FakeWindowSystem::waitEnumerations(int count, int timeoutMs) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return enumerations_ >= count; });
}

std::vector<WindowId> FakeWindowSystem::toplevels(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  // Each call counts as one enumeration and wakes waiters, even when no window matches.
  ++enumerations_;
  changed_.notify_all();
  std::vector<WindowId> out;
  for (const auto& [id, w] : windows_) {
    // A negative pid matches every window. Map order returns ids in ascending order, which is the
    // order the windows were opened.
    if (pid < 0 || w.pid == pid) out.push_back(id);
  }
  return out;
}

std::string FakeWindowSystem::title(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  return it == windows_.end() ? std::string() : it->second.title;
}

std::int32_t FakeWindowSystem::pid(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  return it == windows_.end() ? -1 : it->second.pid;
}

std::string FakeWindowSystem::className(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  return it == windows_.end() ? std::string() : it->second.className;
}

bool FakeWindowSystem::setTopmost(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return false;
  it->second.topmost = true;
  // Every call is counted, including repeats on a window that is already top-most.
  ++it->second.topmostCalls;
  changed_.notify_all();
  return true;
}

}  // namespace brix::window
