#pragma once
// A window system in memory for tests: windows are added and closed by the
// test (or by a component stand-in on another thread); the watcher's
// setTopmost calls are recorded. Thread-safe.
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/window/WindowSystem.h"

namespace brix::window {

class FakeWindowSystem final : public WindowSystem {
 public:
  // Opens a window; its id.
  WindowId open(std::int32_t pid, std::string title, std::string className = {});
  void close(WindowId window);
  bool isTopmost(WindowId window);
  // How often setTopmost was asked for the window.
  int topmostCalls(WindowId window);
  // Number of toplevels() calls so far (one per enumeration round).
  int enumerations();
  // Waits until the window is top-most or the deadline passes.
  bool waitTopmost(WindowId window, int timeoutMs);
  // Waits until at least `count` enumerations happened.
  bool waitEnumerations(int count, int timeoutMs);

  std::vector<WindowId> toplevels(std::int32_t pid) override;
  std::string title(WindowId window) override;
  std::int32_t pid(WindowId window) override;
  std::string className(WindowId window) override;
  bool setTopmost(WindowId window) override;

 private:
  struct Window {
    std::int32_t pid;
    std::string title;
    std::string className;
    bool topmost = false;
    int topmostCalls = 0;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<WindowId, Window> windows_;
  WindowId next_ = 0x1000;
  int enumerations_ = 0;
};

}  // namespace brix::window
