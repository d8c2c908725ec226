#pragma once
// The window system as the service's top-most watcher sees it: top-level
// windows with their title, owning process and class, and the switch that
// keeps one above all others. Back-ends: the fake (tests) and X11.
#include <cstdint>
#include <string>
#include <vector>

namespace brix::window {

using WindowId = std::uint64_t;

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // Top-level windows, of process `pid` only or of all processes (pid < 0).
  virtual std::vector<WindowId> toplevels(std::int32_t pid) = 0;
  virtual std::string title(WindowId window) = 0;
  virtual std::int32_t pid(WindowId window) = 0;
  virtual std::string className(WindowId window) = 0;
  // Keeps the window above all others; false when the window is gone.
  virtual bool setTopmost(WindowId window) = 0;
};

}  // namespace brix::window
