#pragma once
// What the monitor shows on the desktop: the tray icon with its balloons and
// the about box. Back ends: the recording one (tests, and desktops without
// a tray) and a desktop one.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brix::monitor {

// Icons: the program, main program running, main program stopped.
inline constexpr int kIconProgram = 101;
inline constexpr int kIconRunning = 104;
inline constexpr int kIconStopped = 105;

// One entry of the tray's popup menu.
struct MenuItem {
  int id = 0;  // 0 for a separator or the submenu
  std::string text;
  bool checked = false;
  bool separator = false;
  std::vector<MenuItem> submenu;
};

// What the user does with the tray, reported by the back end on its own
// thread: the mouse message of a click on the icon (the tray callback's
// lParam) and the command id of a chosen menu entry.
struct DesktopEvents {
  std::function<void(std::uint64_t mouse)> mouse;
  std::function<void(int command)> command;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Set before addIcon.
  void setEvents(DesktopEvents events) { events_ = std::move(events); }
  // Adds the tray icon; false when there is no tray.
  virtual bool addIcon(int icon, const std::string& tip) = 0;
  virtual void setIcon(int icon) = 0;
  virtual void balloon(const std::string& text) = 0;
  virtual void removeIcon() = 0;
  // Shows the about box and returns when it is closed. closeAbout may be
  // called from any thread.
  virtual void showAbout(const std::string& caption, const std::string& text) = 0;
  virtual void closeAbout() = 0;
  // Opens the popup menu at the pointer; a chosen entry comes back as a
  // command event.
  virtual void popupMenu(const std::vector<MenuItem>& menu) = 0;

 protected:
  DesktopEvents events_;
};

// Records every call as one line ("icon 104", "balloon <text>", "about
// <caption>", ...); also appended to a file when one is given. The about box
// stays open until closeAbout.
class RecordingDesktop final : public Desktop {
 public:
  explicit RecordingDesktop(std::string file = {}) : file_(std::move(file)) {}
  bool addIcon(int icon, const std::string& tip) override;
  void setIcon(int icon) override;
  void balloon(const std::string& text) override;
  void removeIcon() override;
  void showAbout(const std::string& caption, const std::string& text) override;
  void closeAbout() override;
  void popupMenu(const std::vector<MenuItem>& menu) override;

  std::vector<std::string> lines() const;
  std::string lastAboutText() const;
  bool aboutOpen() const;

 private:
  void record(const std::string& line);
  std::string file_;
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
  std::string aboutText_;
  bool aboutOpen_ = false;
  bool closeRequested_ = false;
  std::condition_variable changed_;
};

// The process's desktop (set once at start-up).
Desktop& desktop();
void setDesktop(std::unique_ptr<Desktop> d);

}  // namespace brix::monitor
