#pragma once
// Screenshots: while the option is on, one press of Print Screen (however
// long) saves the screen as a PNG file on the desktop and shows its name in
// a balloon.
#include <memory>
#include <string>

namespace brix::monitor {

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // Saves the whole screen as a PNG file; false when nothing was written.
  virtual bool savePng(const std::string& path) = 0;
};
// The process's capture; null when the desktop has none.
void setScreenCapture(std::unique_ptr<ScreenCapture> capture);

// The local time as "2026-12-12 08-05-09"; "Unknow time" when it cannot be had.
std::string localTimeString();

// The file a screenshot taken now goes to: the desktop folder, then
// "BrixLumacrest <label> <time>.png"; empty when it would be longer than
// the longest path kept.
std::string screenshotPath(const std::string& desktopFolder, const std::string& label);

// Takes one screenshot now and shows the balloon (after its wait).
void captureScreen();

// Starts the thread that watches Print Screen, once. It watches only while
// screenshots are on and the key state can be read.
void startScreenCutter();
// The screenshot setting or the key scanner changed: wakes the thread.
void screenCutterMayRun();

}  // namespace brix::monitor
