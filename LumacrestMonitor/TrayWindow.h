#pragma once
// The tray window: its menu, commands, instructions, icons, balloons, the
// about box and the language switch.
#include <string>
#include <string_view>
#include <vector>

#include "LumacrestMonitor/Desktop.h"
#include "LumacrestMonitor/Texts.h"
#include "platform/ipc/MsgEndpoint.h"

namespace brix::monitor {

// Menu command ids.
enum Command : int {
  kCmdQuitAlt = 40002,
  kCmdQuit = 40003,
  kCmdStop = 61001,
  kCmdStart = 61002,
  kCmdRestart = 61003,
  kCmdAbout = 61004,
  kCmdDebugOnAlt = 61005,
  kCmdDebugOffAlt = 61006,
  kCmdLanguage1 = 61007,
  kCmdLanguage2 = 61008,
  kCmdLanguage8 = 61010,
  kCmdSystemHint = 61011,
  kCmdScreenshots = 61012,
  kCmdLanguage4 = 61013,
  kCmdDebugOn = 61014,
  kCmdDebugOff = 61015,
  kCmdCheckUpdate = 61017,
  kCmdAutoCheckUpdate = 61018,
};

// Tray notification message and the mouse messages it carries.
inline constexpr std::uint64_t kTrayMessage = 0x401;
inline constexpr std::uint64_t kMouseDoubleClick = 0x203;
inline constexpr std::uint64_t kMouseRightDown = 0x204;
// A menu command delivered to the tray window (wParam: the id).
inline constexpr std::uint64_t kCommandMessage = 0x111;

// The popup menu for the current state and language.
std::vector<MenuItem> buildTrayMenu();

// Builds and opens the popup menu.
void showTrayMenu();

// The handling of one menu command (ids without an item do what their row
// says; unknown ids nothing).
void handleCommand(int id);

// An instruction text delivered to the tray window as copy data.
void handleCopyData(std::string_view json);

// The tray window procedure: copy data from peers and the tray
// notification; everything else is dropped.
void monitorWndProc(const ipc::MsgEndpoint::Message& message);

void loadLanguageStrings();
// The texts of the current language.
const TextSet& currentTexts();
void switchLanguage(int language);
void showRunningIcon();
void showStoppedIcon();
void showTrayBalloon(const std::string& text);

// The about box (returns when it is closed; nothing when one is open).
void ShowMonitorAbout();
// The about text for the current mode and language.
std::string aboutText();
// The installed-component lines found below the folder (the first
// DisplayName.txt met in listing order).
std::string searchInstallerVersions(const std::string& folder);
bool isDisplayNameFile(std::string_view path);

}  // namespace brix::monitor
