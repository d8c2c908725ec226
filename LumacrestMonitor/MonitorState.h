#pragma once
// The monitor's process-wide state, shared by its threads.
#include <atomic>
#include <string>

namespace brix::monitor {

enum KeeperState : int { kKeeperRun = 1, kKeeperStopped = 2, kKeeperRestart = 3 };

enum Language : int {
  kLanguageTradChinese = 1,
  kLanguageEnglish = 2,
  kLanguageJapan = 4,
  kLanguageSimpChinese = 8,
};

struct MonitorState {
  std::atomic<int> keeperState{kKeeperRun};
  std::atomic<bool> restartDone{true};
  std::atomic<bool> keeperSleep{false};
  std::atomic<int> language{kLanguageEnglish};
  std::atomic<bool> screenShot{false};
  std::atomic<bool> silentMode{false};
  std::atomic<bool> autoCheckUpdate{true};
  std::atomic<bool> debugMode{false};
  std::atomic<bool> mainRunning{false};
  std::atomic<bool> restartBalloon{false};
  std::atomic<bool> aboutAllowed{true};
  // Set when the monitor is to end its message loop.
  std::atomic<bool> quitting{false};

  // Fixed after start-up.
  std::string dataFolder;   // shared data folder
  std::string configPath;   // <data>/BrixLumacrestConfig
  std::string logIniPath;   // <user temp>BrixLumacrest.ini
  std::string logIniText;
  std::string desktopFolder;
};

MonitorState& state();

}  // namespace brix::monitor
