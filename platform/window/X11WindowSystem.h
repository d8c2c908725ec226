#pragma once
// The window system of an X11 desktop (or XWayland), over XCB. Top-level
// windows are the window manager's client list (_NET_CLIENT_LIST), or the
// root's children when no manager keeps one; a window's process is its
// _NET_WM_PID, its title _NET_WM_NAME or WM_NAME, its class the class part
// of WM_CLASS. Keeping a window on top asks the window manager for
// _NET_WM_STATE_ABOVE; without a manager the window is raised. Thread-safe.
#include <memory>
#include <mutex>
#include <string>

#include "platform/window/WindowSystem.h"

struct xcb_connection_t;

namespace brix::window {

class X11WindowSystem final : public WindowSystem {
 public:
  // Connects to `display` ($DISPLAY when NULL); NULL when no X server
  // answers there.
  static std::unique_ptr<X11WindowSystem> open(const char* display = nullptr);
  ~X11WindowSystem() override;
  X11WindowSystem(const X11WindowSystem&) = delete;
  X11WindowSystem& operator=(const X11WindowSystem&) = delete;

  std::vector<WindowId> toplevels(std::int32_t pid) override;
  std::string title(WindowId window) override;
  std::int32_t pid(WindowId window) override;
  std::string className(WindowId window) override;
  bool setTopmost(WindowId window) override;

  // Whether an EWMH window manager runs on the screen now.
  bool hasWindowManager();

 private:
  struct Atoms;
  X11WindowSystem(xcb_connection_t* connection, std::uint32_t root);
  bool managerRunning();
  std::string text(std::uint32_t window, std::uint32_t property, std::uint32_t type);

  std::mutex mutex_;
  xcb_connection_t* connection_;
  std::uint32_t root_;
  std::unique_ptr<Atoms> atoms_;
};

}  // namespace brix::window
