#pragma once
// What the monitor shows on the desktop: the tray icon with its balloons and
// the about box. Back ends: the recording one (tests, and desktops without
// a tray) and a desktop one.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brix::monitor {

// Icons: the program, main program running, main program stopped.
inline constexpr int kIconProgram = 101;
inline constexpr int kIconRunning = 104;
inline constexpr int kIconStopped = 105;

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Adds the tray icon; false when there is no tray.
  virtual bool addIcon(int icon, const std::string& tip) = 0;
  virtual void setIcon(int icon) = 0;
  virtual void balloon(const std::string& text) = 0;
  virtual void removeIcon() = 0;
  // Shows the about box and returns when it is closed. closeAbout may be
  // called from any thread.
  virtual void showAbout(const std::string& caption, const std::string& text) = 0;
  virtual void closeAbout() = 0;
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
