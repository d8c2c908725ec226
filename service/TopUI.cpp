// The top-most watcher: new windows that appear during an adapter call are
// kept above all others.
#include "service/TopUI.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/WindowSystem.h"
#include "runtime/Tool.h"

namespace brix::service {
namespace {

// Time between enumeration rounds; the thread reads it again before each wait.
std::atomic<int> g_intervalMs{300};
constexpr std::size_t kInitialCapacity = 256;

std::atomic<window::WindowSystem*> g_system{nullptr};

// The single watcher, g_watcher: startTopUI fills it and starts the thread, and stopTopUI joins
// the thread and resets it.
struct Watcher {
  std::int32_t pid = 0;
  std::atomic<bool> allProcesses{false};
  // Windows seen so far; the capacity grows by doubling and keeps its size
  // for later watches.
  std::vector<window::WindowId> seen;
  std::size_t capacity = kInitialCapacity;
  std::atomic<int> phase{0};
  std::mutex stopLock;
  std::condition_variable stopSignal;
  bool stop = false;
  std::thread thread;
  // Set before the thread starts, cleared once it is joined; readable from
  // any thread.
  std::atomic<bool> running{false};
};
Watcher g_watcher;

// One enumeration round. In the first phase it only records what exists.
void setUITopProc(window::WindowSystem& ws) {
  Watcher& w = g_watcher;
  const bool all = w.allProcesses.load();
  // With all processes, toplevels is passed -1 and no pid check follows; otherwise every window is
  // checked against the pid again.
  for (window::WindowId id : ws.toplevels(all ? -1 : w.pid)) {
    if (!all && ws.pid(id) != w.pid) continue;
    // Windows already seen are skipped, so each window is raised at most once per watch.
    if (std::find(w.seen.begin(), w.seen.end(), id) != w.seen.end()) continue;
    // On allocation failure the round ends early and this window stays unrecorded, so a later
    // round sees it as new again.
    if (w.seen.size() == w.capacity) {
      w.capacity *= 2;
      rt::logNormalNumber("Resize WNDListSize to ", static_cast<int>(w.capacity));
      try {
        w.seen.reserve(w.capacity);
      } catch (const std::bad_alloc&) {
        rt::logError("Resizing WNDListSize failed", "");
        return;
      }
    }
    // Phase 1, the round run inside startTopUI, only records. The thread sets phase 2, so only
    // windows that appear afterwards are raised, skipping the two IME titles.
    if (w.phase.load() == 2) {
      const std::string title = ws.title(id);
      if (title != "MSCTFIME UI" && title != "Default IME") {
        rt::logNormal("Set UI top: ", title.c_str());
        ws.setTopmost(id);
        rt::logNormal("Set UI top: ", "Complete");
      }
    }
    w.seen.push_back(id);
  }
}

void topUIThread(window::WindowSystem* ws) {
  Watcher& w = g_watcher;
  // Set before the first wait, so windows that appeared since the initial round are raised.
  w.phase.store(2);
  std::unique_lock lock(w.stopLock);
  // The predicate returns true once stop is set, which ends the loop; a timeout runs a round. The
  // lock is released during the round, so stopTopUI is not held up by it.
  while (!w.stopSignal.wait_for(lock, std::chrono::milliseconds(g_intervalMs.load()), [&] { return w.stop; })) {
    lock.unlock();
    setUITopProc(*ws);
    lock.lock();
  }
}

}  // namespace

void setWindowSystem(window::WindowSystem* system) { g_system.store(system); }

void startTopUI(std::int32_t pid, bool allProcesses) {
  // Ends any earlier watch first, so at most one thread uses g_watcher.
  stopTopUI();
  window::WindowSystem* ws = g_system.load();
  if (ws == nullptr) return;
  Watcher& w = g_watcher;
  w.pid = pid;
  w.allProcesses.store(allProcesses);
  w.seen.clear();
  try {
    w.seen.reserve(w.capacity);
  } catch (const std::bad_alloc&) {
    rt::logError("Resizing WNDListSize failed", "");
    return;
  }
  w.phase.store(1);
  // Runs on the caller's thread before the thread starts, so the windows present at start are only
  // recorded.
  setUITopProc(*ws);
  {
    std::lock_guard lock(w.stopLock);
    // Cleared before the thread starts; otherwise a stop left from an earlier watch would end the
    // new thread at once.
    w.stop = false;
  }
  w.running.store(true);
  try {
    w.thread = std::thread(topUIThread, ws);
  } catch (const std::system_error&) {
    w.running.store(false);
    rt::logError("Set top UI thread: ", "Fail");
  }
}

void stopTopUI() {
  Watcher& w = g_watcher;
  if (w.thread.joinable()) {
    {
      std::lock_guard lock(w.stopLock);
      w.stop = true;
    }
    w.stopSignal.notify_all();
    w.thread.join();
  }
  w.running.store(false);
  w.allProcesses.store(false);
  w.phase.store(0);
  // Swapping with an empty vector frees the memory, while the capacity field keeps its grown
  // value.
  std::vector<window::WindowId>().swap(w.seen);
}

bool isTopUIRunning() { return g_watcher.running.load(); }

namespace test {
// Zero or negative values fall back to 300.
void setTopUIInterval(int milliseconds) { g_intervalMs.store(milliseconds > 0 ? milliseconds : 300); }
}  // namespace test

}  // namespace brix::service
