#include "LumacrestMonitor/Screenshot.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "LumacrestMonitor/CheatCode.h"
#include "LumacrestMonitor/MonitorState.h"
#include "LumacrestMonitor/StateWait.h"
#include "LumacrestMonitor/Texts.h"
#include "LumacrestMonitor/TrayWindow.h"
#include "runtime/Tool.h"

namespace brix::monitor {
namespace {

constexpr int kVkPrint = 0x2A;
constexpr int kVkSnapshot = 0x2C;
constexpr std::size_t kPathMax = 511;
constexpr int kBalloonDelayMs = 1214;

std::mutex g_lock;
std::shared_ptr<ScreenCapture> g_capture;  // guarded by g_lock

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string twoDigits(int value) {
  rt::Text t = rt::rightAlignText(std::to_string(value).c_str(), 2, '0');
  return t ? std::string(t.get()) : std::to_string(value);
}

bool printDown(KeyScanner& keys) { return keys.keyDown(kVkPrint) || keys.keyDown(kVkSnapshot); }

// The screen cutter sleeps here while it has nothing to watch: screenshots
// off, or no key state to read.
StateWait& cutterWait() {
  static StateWait& w = StateWait::make();
  return w;
}

void screenCutterThread() {
  for (;;) {
    cutterWait().until([] { return state().screenShot.load() && keyScanner() != nullptr; });
    sleepMs(10);
    if (!state().screenShot) continue;
    std::shared_ptr<KeyScanner> keys = keyScanner();
    if (keys == nullptr) continue;
    // One picture per press, however long the key is held.
    for (bool first = true; printDown(*keys); first = false) {
      if (first) {
        captureScreen();
      } else {
        sleepMs(10);
      }
    }
  }
}

}  // namespace

void setScreenCapture(std::unique_ptr<ScreenCapture> capture) {
  std::lock_guard<std::mutex> g(g_lock);
  g_capture = std::move(capture);
}

std::string localTimeString() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) return "Unknow time";
  return std::to_string(local.tm_year + 1900) + "-" + twoDigits(local.tm_mon + 1) + "-" +
         twoDigits(local.tm_mday) + " " + twoDigits(local.tm_hour) + "-" + twoDigits(local.tm_min) +
         "-" + twoDigits(local.tm_sec);
}

std::string screenshotPath(const std::string& desktopFolder, const std::string& label) {
  if (desktopFolder.empty()) return {};
  std::string path = desktopFolder + "/" + kProductName + " " + label + " " + localTimeString() + ".png";
  return path.size() > kPathMax ? std::string() : path;
}

void captureScreen() {
  std::shared_ptr<ScreenCapture> capture;
  {
    std::lock_guard<std::mutex> g(g_lock);
    capture = g_capture;
  }
  if (capture == nullptr) return;
  const TextSet& t = currentTexts();
  const std::string path = screenshotPath(state().desktopFolder, t.screenshots);
  if (path.empty() || !capture->savePng(path)) {
    // No balloon: its only text says the file was written to the desktop,
    // and a balloon that claims a file that isn't there misleads the user
    // who then sends it to support. The log says what failed.
    rt::logWarning("Screenshot: ", "not saved");
    return;
  }
  rt::Text balloon = rt::replaceString(t.screenshotBalloon, "==FileName==", path.c_str());
  sleepMs(kBalloonDelayMs);
  showTrayBalloon(balloon ? balloon.get() : path);
}

void screenCutterMayRun() { cutterWait().changed(); }

void startScreenCutter() {
  static std::once_flag once;
  std::call_once(once, [] { std::thread(screenCutterThread).detach(); });
}

}  // namespace brix::monitor
