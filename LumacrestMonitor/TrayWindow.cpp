/*
 * Drives the tray icon's user interface from the shared MonitorState and the current TextSet.
 * monitorWndProc is the entry point. Copy data goes to handleCopyData, which parses and verifies a
 * message before starting, stopping or restarting the main program or ending the monitor. Tray
 * notifications open the about box or the popup menu, and menu commands reach handleCommand. The
 * about box is built by aboutText from templates and the installer's version files, and it is
 * shown on a detached thread, one at a time, guarded by the aboutAllowed flag.
 */
#include "LumacrestMonitor/TrayWindow.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "LumacrestMonitor/Control.h"
#include "LumacrestMonitor/Desktop.h"
#include "LumacrestMonitor/MonitorState.h"
#include "LumacrestMonitor/Screenshot.h"
#include "LumacrestMonitor/Texts.h"
#include "platform/codepage/CodePage.h"
#include "platform/core/Utf16.h"
#include "runtime/Message.h"
#include "runtime/Tool.h"

namespace brix::monitor {
namespace {

// The current text set; swapped whole, so a reader on another thread never
// sees a mix of two languages.
std::atomic<const TextSet*> g_texts{textSet(kLanguageEnglish)};

const TextSet& texts() { return currentTexts(); }

constexpr std::size_t kTextMax = 511;
constexpr std::size_t kBalloonMax = 255;

// Truncates by bytes, not characters: with max 255, a 300-byte text keeps its first 255 bytes.
std::string cut(std::string text, std::size_t max) {
  if (text.size() > max) text.resize(max);
  return text;
}

// When rt::replaceString gives back a result that tests false, the original text is returned
// unchanged, placeholder included.
std::string replaceAll(const std::string& text, const char* pattern, const std::string& value) {
  rt::Text r = rt::replaceString(text.c_str(), pattern, value.c_str());
  return r ? std::string(r.get()) : text;
}

// Reads an installer file, keeps at most 511 bytes of it and converts it to UTF-8; a missing file
// or a failed conversion gives an empty string.
std::string readPart(const std::string& path) {
  rt::Text text = rt::readTextFile(utf8ToUtf16(path).c_str());
  if (!text) return {};
  std::string bytes(text.get());
  if (bytes.size() > kTextMax) bytes.resize(kTextMax);
  // The installer writes these files in code page 950.
  return utf16ToUtf8(codepage::toUtf16(950, bytes).value_or(u""));
}

}  // namespace

// The sets are static, so the returned reference stays valid after another thread swaps the
// pointer.
const TextSet& currentTexts() { return *g_texts.load(); }

// A language code without a set leaves the previous set in place.
void loadLanguageStrings() {
  if (const TextSet* set = textSet(state().language.load())) g_texts.store(set);
}

namespace {

MenuItem menuEntry(int id, std::string text, bool checked = false, bool separator = false) {
  MenuItem item;
  item.id = id;
  item.text = std::move(text);
  item.checked = checked;
  item.separator = separator;
  return item;
}

}  // namespace

// Item order: Stop and Restart while the main program runs, otherwise Start; then the language
// submenu with the current language checked; System hint, checked when not silent; About; in debug
// mode a separator, Screenshots checked by its setting, and the debug-off item; last a separator
// and Quit.
std::vector<MenuItem> buildTrayMenu() {
  const TextSet& t = texts();
  MonitorState& s = state();
  std::vector<MenuItem> menu;
  if (s.mainRunning) {
    menu.push_back(menuEntry(kCmdStop, t.menuStop));
    menu.push_back(menuEntry(kCmdRestart, t.menuRestart));
  } else {
    menu.push_back(menuEntry(kCmdStart, t.menuStart));
  }
  // Id 0: this item only carries the submenu and issues no command of its own.
  MenuItem language = menuEntry(0, t.menuLanguage);
  const int current = s.language;
  const std::pair<int, int> kLanguages[] = {
      {1, kCmdLanguage1}, {2, kCmdLanguage2}, {4, kCmdLanguage4}, {8, kCmdLanguage8}};
  for (const auto& [lang, id] : kLanguages) {
    language.submenu.push_back(menuEntry(id, languageName(t, lang), lang == current));
  }
  menu.push_back(language);
  menu.push_back(menuEntry(kCmdSystemHint, t.systemHint, !s.silentMode));
  menu.push_back(menuEntry(kCmdAbout, t.about));
  if (s.debugMode) {
    menu.push_back(menuEntry(0, "", false, true));
    menu.push_back(menuEntry(kCmdScreenshots, t.screenshots, s.screenShot.load()));
    menu.push_back(menuEntry(kCmdDebugOff, t.debugOff));
  }
  menu.push_back(menuEntry(0, "", false, true));
  menu.push_back(menuEntry(kCmdQuit, t.quit));
  return menu;
}

// The state is set before the texts are reloaded, so the balloon already speaks the new language;
// switching to 4 shows the Japanese switch text followed by the Japanese name.
void switchLanguage(int language) {
  state().language = language;
  loadLanguageStrings();
  const TextSet& t = texts();
  showTrayBalloon(std::string(t.switchedTo) + languageName(t, language));
}

void showTrayBalloon(const std::string& text) { desktop().balloon(cut(text, kBalloonMax)); }

// The restart flag is cleared as it is read, so the restarted text is shown only once.
void showRunningIcon() {
  MonitorState& s = state();
  s.mainRunning = true;
  desktop().setIcon(kIconRunning);
  const bool restarted = s.restartBalloon.exchange(false);
  if (!s.silentMode) {
    showTrayBalloon(std::string(kProductName) + " " +
                    (restarted ? texts().restarted : texts().running));
  }
}

// While the restart flag is set, the stopped balloon is skipped; the flag stays set for
// showRunningIcon to report the restart.
void showStoppedIcon() {
  MonitorState& s = state();
  s.mainRunning = false;
  desktop().setIcon(kIconStopped);
  if (!s.silentMode && !s.restartBalloon) {
    showTrayBalloon(std::string(kProductName) + " " + texts().stopped);
  }
}

// A suffix test: "a/DisplayName.txt" and the bare 15-character name match, while
// "DisplayName.txt.bak" does not.
bool isDisplayNameFile(std::string_view path) {
  constexpr std::string_view kName = "DisplayName.txt";
  return path.size() > kName.size() - 1 && path.substr(path.size() - kName.size()) == kName;
}

namespace {

// A depth-first walk that stops as soon as list holds a line. Listing errors end the walk quietly,
// and folder symlinks are not entered, so link loops cannot recurse.
void searchInto(const std::filesystem::path& folder, std::string& list) {
  if (!list.empty()) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!list.empty()) return;
    const std::string path = it->path().string();
    if (isDisplayNameFile(path)) {
      // The version file is the same path with "DisplayName.txt" replaced by "Version.txt".
      const std::string version = readPart(replaceAll(path, "DisplayName.txt", "Version.txt"));
      // Each line reads "<name> <version label><version> \n", cut to 511 bytes.
      list += cut(readPart(path) + " " + texts().versionLabel + version + " \n", kTextMax);
    }
    std::error_code tec;
    if (it->is_directory(tec) && !it->is_symlink(tec)) searchInto(it->path(), list);
  }
}

}  // namespace

std::string searchInstallerVersions(const std::string& folder) {
  std::string list;
  searchInto(folder, list);
  return list;
}

// Debug mode uses the long template with versions; otherwise only the installer list is used, and
// both end with the rights line. The cut happens before substitution, so the result can exceed 511
// bytes. The installer list is substituted last, so text read from its files is never scanned for
// the other placeholders.
std::string aboutText() {
  const TextSet& t = texts();
  std::string text = state().debugMode ? std::string(t.aboutLong) + kRightsLine
                                       : std::string("=InstallerVersion=") + kRightsLine;
  text = cut(text, kTextMax);
  text = replaceAll(text, "=LumacrestName=", kProductName);
  text = replaceAll(text, "=ServerVersion=", kServerVersion);
  text = replaceAll(text, "=MonitorVersion=", kMonitorVersion);
  text = replaceAll(text, "=Publisher=", kPublisher);
  text = replaceAll(text, "=InstallerVersion=", searchInstallerVersions(state().dataFolder));
  return text;
}

void registerCheatCodes();
void aboutShownChanged();

// The exchange lets only one caller through while a box is open. The flag is restored only after
// showAbout returns, and aboutShownChanged is called on both edges.
void ShowMonitorAbout() {
  MonitorState& s = state();
  if (!s.aboutAllowed.exchange(false)) return;
  aboutShownChanged();
  loadLanguageStrings();
  const std::string text = aboutText();
  registerCheatCodes();
  desktop().showAbout(kAboutCaption, text);
  s.aboutAllowed = true;
  aboutShownChanged();
}

namespace {

// The about box is modal; it runs on a thread of its own so the tray
// window keeps serving while it is open.
void showAboutAsync() {
  // The early test only saves starting a thread; the exchange in ShowMonitorAbout decides whether
  // a box actually opens.
  if (!state().aboutAllowed) return;
  std::thread(ShowMonitorAbout).detach();
}

// Flips the flag, then saveSettings stores the settings.
void toggleSetting(std::atomic<bool>& flag) {
  flag = !flag;
  saveSettings();
}

}  // namespace

void showTrayMenu() { desktop().popupMenu(buildTrayMenu()); }

// The Alt ids run the same actions as their main ids; unknown ids do nothing.
void handleCommand(int id) {
  switch (id) {
    case kCmdQuitAlt:
    case kCmdQuit:
      rt::logNormal("Click MonitorFinal", "");
      MonitorFinal();
      break;
    case kCmdStop:
      rt::logNormal("Click Lumacrest Stop", "");
      stopLumacrest();
      break;
    case kCmdStart:
      rt::logNormal("Click Lumacrest Start", "");
      startLumacrest();
      break;
    case kCmdRestart:
      rt::logNormal("Click Lumacrest Restart", "");
      restartLumacrest();
      break;
    case kCmdAbout:
      rt::logNormal("Click ShowMonitorAbout", "");
      showAboutAsync();
      break;
    case kCmdDebugOnAlt:
    case kCmdDebugOn:
      rt::logNormal("Click startDebugMode", "");
      startDebugMode();
      break;
    case kCmdDebugOffAlt:
    case kCmdDebugOff:
      rt::logNormal("Click stopDebugMode", "");
      stopDebugMode();
      break;
    case kCmdLanguage1: switchLanguage(1); break;
    case kCmdLanguage2: switchLanguage(2); break;
    case kCmdLanguage4: switchLanguage(4); break;
    case kCmdLanguage8: switchLanguage(8); break;
    case kCmdSystemHint: toggleSetting(state().silentMode); break;
    case kCmdScreenshots:
      rt::logNormal("Click ScreenCutter", "");
      toggleSetting(state().screenShot);
      screenCutterMayRun();
      break;
    case kCmdCheckUpdate:
      // The updater is not part of this system: nothing is started.
      rt::logNormal("Check Lumacrest: ",
                    (utf16ToUtf8(rt::getExecutePath().get()) + "/LumacrestUpgrader.exe").c_str());
      rt::logNormal("Check for updates: ", "updates are not part of this system, nothing started");
      break;
    case kCmdAutoCheckUpdate: toggleSetting(state().autoCheckUpdate); break;
    default: break;
  }
}

// Drops at most one trailing NUL before parsing. An unparsable or unverified message is logged and
// ignored. A message without an instruction falls into the unknown branch with an empty name.
void handleCopyData(std::string_view json) {
  // The copy-data record carries the text with its terminator.
  if (!json.empty() && json.back() == '\0') json.remove_suffix(1);
  rt::LumacrestMessagePtr m = rt::parseLumacrestMessage(json);
  if (!m || !rt::verifyLumacrestMessage(*m)) {
    rt::logWarning("Verify LumacrestMessage fail", "");
    return;
  }
  const std::string instruction = m->Instruction.value_or("");
  rt::logNormal("Receive COPYDATA message: ", instruction.c_str());
  if (instruction == rt::kInstructionMonitorStart || instruction == rt::kInstructionStart) {
    startLumacrest();
  } else if (instruction == rt::kInstructionStop) {
    stopLumacrest();
  } else if (instruction == rt::kInstructionRestart) {
    restartLumacrest();
  } else if (instruction == rt::kInstructionSuicide) {
    MonitorFinal();
  } else {
    rt::logNormal("Receive unknow instruction: ", instruction.c_str());
    rt::logNormal("Receive unknow message: ", m->Message.value_or("").c_str());
  }
}

void monitorWndProc(const ipc::MsgEndpoint::Message& message) {
  using Kind = ipc::MsgEndpoint::Kind;
  // Posted tray messages react only to the double click; local ones also open the menu on a right
  // button press.
  if (message.kind == Kind::CopyData) {
    handleCopyData(message.data);
  } else if (message.kind == Kind::Post && message.msg == kTrayMessage) {
    // A second monitor posts the double click; the desktop back end posts
    // both mouse messages.
    if (message.lParam == kMouseDoubleClick) showAboutAsync();
  } else if (message.kind == Kind::Local && message.msg == kTrayMessage) {
    if (message.lParam == kMouseDoubleClick) showAboutAsync();
    if (message.lParam == kMouseRightDown) showTrayMenu();
  } else if (message.kind == Kind::Local && message.msg == kCommandMessage) {
    // Only the low 16 bits of wParam carry the command id: 0x1EE54 gives 0xEE54, which is 61012,
    // the Screenshots command.
    handleCommand(static_cast<int>(message.wParam & 0xFFFF));
  }
}

}  // namespace brix::monitor
