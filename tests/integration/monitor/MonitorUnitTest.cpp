// The monitor's pieces without processes: settings repair, language
// choice, the tray menu in its four languages, balloons, the about text and
// the key-sequence matcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "LumacrestMonitor/CheatCode.h"
#include "LumacrestMonitor/Control.h"
#include "platform/ipc/NamedEvent.h"
#include "LumacrestMonitor/Desktop.h"
#include "LumacrestMonitor/MonitorState.h"
#include "LumacrestMonitor/Screenshot.h"
#include "LumacrestMonitor/Settings.h"
#include "LumacrestMonitor/Texts.h"
#include "LumacrestMonitor/TrayWindow.h"
#include "tests/unit/runtime/LogTestSupport.h"

namespace m = brix::monitor;
namespace fs = std::filesystem;

namespace {

// Each case runs applySettingsText on fresh flags, and the callback turns the flags it is handed
// into file text. So rewrites gets one entry per rewrite the reader asks for, and stays empty when
// the text needs no repair. The expected triple is screenShot, silentMode, autoCheckUpdate. The
// empty-text case shows the start values are false, false, true. A value that is neither true nor
// false, such as "maybe", reads as false and causes a rewrite.
TEST(MonitorSettings, ReadsAndRepairsLikeTheStoredFilesExpect) {
  struct Case {
    const char* text;
    m::SettingsFlags expect;
    std::vector<std::string> rewrites;
  } cases[] = {
      // A missing key keeps its start value; the file is rewritten once,
      // after all keys are read, so it keeps what it said of the others.
      {"silentmode=true\nautocheckupdate=false\n", {false, true, false},
       {"isScreenShot=false\nsilentmode=true\nautocheckupdate=false\n"}},
      {"isScreenShot=maybe\nsilentmode=true\nautocheckupdate=true\n", {false, true, true},
       {"isScreenShot=false\nsilentmode=true\nautocheckupdate=true\n"}},
      {"isScreenShot=true\n", {true, false, true}, {"isScreenShot=true\nsilentmode=false\nautocheckupdate=true\n"}},
      {"isScreenShot=true\nsilentmode=false\nautocheckupdate=true\n", {true, false, true}, {}},
      // "=false" wins wherever it stands.
      {"isScreenShot=true isScreenShot=false\nsilentmode=true\nautocheckupdate=true\n",
       {false, true, true}, {}},
      {"", {false, false, true}, {"isScreenShot=false\nsilentmode=false\nautocheckupdate=true\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Default construction gives the start values that a missing or unreadable key keeps.
    m::SettingsFlags flags;
    std::vector<std::string> rewrites;
    // Capturing makeConfigText inside the callback records the flags as they stood when the
    // rewrite was asked for, not their final values.
    m::applySettingsText(c.text, flags,
                         [&](const m::SettingsFlags& now) { rewrites.push_back(m::makeConfigText(now)); });
    EXPECT_EQ(c.expect.screenShot, flags.screenShot);
    EXPECT_EQ(c.expect.silentMode, flags.silentMode);
    EXPECT_EQ(c.expect.autoCheckUpdate, flags.autoCheckUpdate);
    EXPECT_EQ(c.rewrites, rewrites);
  }
}

// loadSettings must leave a file at the path holding the start values, and each line must end in
// CRLF. writeTextFile must refuse an empty path, empty contents and a path whose folder is
// missing, and it must not create that folder.
TEST(MonitorSettings, FileIsWrittenWholeInTextMode) {
  const fs::path dir = fs::path(std::getenv("BRIX_TEST_RUN_DIR")) / "settings";
  fs::create_directories(dir);
  const std::string path = (dir / "BrixLumacrestConfig").string();
  m::SettingsFlags flags = m::loadSettings(path);
  EXPECT_TRUE(flags.autoCheckUpdate);
  // Binary mode keeps the carriage returns visible, so the comparison checks the line ends the
  // writer chose.
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ("isScreenShot=false\r\nsilentmode=false\r\nautocheckupdate=true\r\n", bytes);
  EXPECT_FALSE(m::writeTextFile("", "x"));
  EXPECT_FALSE(m::writeTextFile(path, ""));
  EXPECT_FALSE(m::writeTextFile((dir / "missing" / "f").string(), "x"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// A file missing its first key, read at two starts: the second start still
// has the other two settings the user chose.
TEST(MonitorSettings, AFileMissingItsFirstKeyKeepsTheOthersAtTheNextStart) {
  const fs::path dir = fs::path(std::getenv("BRIX_TEST_RUN_DIR")) / "settings-repair";
  fs::create_directories(dir);
  const std::string path = (dir / "BrixLumacrestConfig").string();
  // The file has CRLF line ends and no isScreenShot line. Each pass loads it again, so the second
  // pass reads whatever the first pass wrote back, and it must still find silentMode true and
  // autoCheckUpdate false.
  std::ofstream(path, std::ios::binary) << "silentmode=true\r\nautocheckupdate=false\r\n";
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const m::SettingsFlags flags = m::loadSettings(path);
    EXPECT_FALSE(flags.screenShot);
    EXPECT_TRUE(flags.silentMode);
    EXPECT_FALSE(flags.autoCheckUpdate);
  }
}

// A settings file that cannot be written (a folder at its name) is logged
// with its path and the cause in words.
class MonitorSettingsLog : public logtest::LogFixture {};

// The ini in the run's temp folder points the Monitor log at that folder, at level 5, before
// setLog reads it. A folder made at the settings file's own path forces the write to fail. The log
// must then hold the prefix, the full path and the error text with its errno name. The log is read
// under the dated name the logger gives the file.
TEST_F(MonitorSettingsLog, AFailedWriteNamesTheFileAndTheCause) {
  logtest::writeText(logtest::runDir() + "/temp/BrixLumacrest.ini",
                     "[BrixLumacrest]\nLog File=" + logtest::runDir() + "/temp/monitor.log\nLog Level=5\n");
  ASSERT_TRUE(brix::rt::setLog("Monitor"));
  const fs::path path = fs::path(logtest::runDir()) / "settings-log" / "BrixLumacrestConfig";
  fs::create_directories(path);
  EXPECT_FALSE(m::writeTextFile(path.string(), "x"));
  const std::string log = logtest::readFile(logtest::runDir() + "/temp/monitor_20220829.log");
  EXPECT_NE(log.find("Write settings file: " + path.string() + ": Is a directory (EISDIR)"), std::string::npos)
      << log;
}

// Settings come only from a data folder that passes the private-folder
// check; otherwise the start values apply and the file is left alone.
TEST(MonitorSettings, OnlyAPrivateDataFolderIsRead) {
  // In each case the config text sits in the real folder: either appdata/BrixLumacrest itself, or
  // a sibling ".real" folder that appdata/BrixLumacrest links to. A read case must give the file's
  // values true, true, false and a config path. A refused case must give the start values false,
  // false, true and an empty path, even right after a case that read the file, so
  // loadSharedSettings sets the flags on both outcomes. saveSettings rewrites the file in CRLF
  // form only in a folder that was read; a refused folder keeps the LF text.
  const fs::path root = fs::path(std::getenv("BRIX_TEST_RUN_DIR")) / "shared";
  // keep holds the variable's value, or "" when it was unset, for the reset after the loop.
  const char* const saved = std::getenv("BRIX_COMMON_APPDATA");
  const std::string keep = saved != nullptr ? saved : "";
  const std::string kText = "isScreenShot=true\nsilentmode=true\nautocheckupdate=false\n";
  struct Case {
    const char* name;
    fs::perms mode;
    bool symlink;
    bool read;
  } const cases[] = {
      {"private", fs::perms(0700), false, true},
      {"group may read (tightened)", fs::perms(0750), false, true},
      {"group may write", fs::perms(0770), false, false},
      {"anyone may write", fs::perms(0777), false, false},
      {"a link to a private folder", fs::perms(0700), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path appdata = root / c.name;
    const fs::path real = c.symlink ? root / (std::string(c.name) + ".real") : appdata / "BrixLumacrest";
    fs::create_directories(real);
    fs::permissions(real, c.mode);
    if (c.symlink) {
      fs::create_directories(appdata);
      fs::create_directory_symlink(real, appdata / "BrixLumacrest");
    }
    std::ofstream(real / "BrixLumacrestConfig") << kText;
    ::setenv("BRIX_COMMON_APPDATA", appdata.c_str(), 1);
    m::loadSharedSettings();
    const m::MonitorState& s = m::state();
    EXPECT_EQ(c.read, s.screenShot.load());
    EXPECT_EQ(c.read, s.silentMode.load());
    EXPECT_EQ(!c.read, s.autoCheckUpdate.load());
    EXPECT_EQ(c.read, !s.configPath.empty());
    // Nothing written into a folder that isn't ours.
    m::saveSettings();
    std::ifstream in(real / "BrixLumacrestConfig", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(c.read ? "isScreenShot=true\r\nsilentmode=true\r\nautocheckupdate=false\r\n" : kText, bytes);
  }
  ::setenv("BRIX_COMMON_APPDATA", keep.c_str(), 1);
  // MonitorState is shared by the whole test program, so the last case's data folder and config
  // path are cleared to keep them out of later tests.
  m::state().dataFolder.clear();
  m::state().configPath.clear();
}

// Both spellings of Simplified Chinese give 8, whatever their letter case. Other Chinese names
// give 1, and Japanese names and "ja" give 4. English, German and the empty name all fall to 2.
// textSet returns null for 3, which is not one of these language numbers.
TEST(MonitorLanguage, LocaleNamesChooseTheTextSet) {
  const std::pair<const char*, int> cases[] = {
      {"Chinese (Simplified)_China.936", 8}, {"CHINESE (SIMPLIFIED)_Singapore", 8},
      {"Chinese (Traditional)_Taiwan.950", 1}, {"chinese", 1},
      {"English_United States.1252", 2}, {"Japanese_Japan.932", 4}, {"ja", 4},
      {"German_Germany.1252", 2}, {"", 2},
  };
  for (const auto& [name, language] : cases) {
    EXPECT_EQ(language, m::languageFromLocaleName(name)) << name;
  }
  EXPECT_EQ(nullptr, m::textSet(3));
}

// Each test gets a fresh RecordingDesktop and reset flags, because MonitorState outlives each test
// in this program. Reloading the strings after setting the language makes the texts English.
class MonitorTray : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = std::make_unique<m::RecordingDesktop>();
    // The raw pointer is taken before the move empties d; it stays usable while that desktop is
    // installed.
    recording = d.get();
    m::setDesktop(std::move(d));
    m::MonitorState& s = m::state();
    s.mainRunning = false;
    s.debugMode = false;
    s.silentMode = false;
    s.screenShot = false;
    s.restartBalloon = false;
    s.language = m::kLanguageEnglish;
    m::loadLanguageStrings();
  }
  m::RecordingDesktop* recording = nullptr;
};

// Flattens a menu into one line. Each entry gets "|" before it, a separator shows as "-", a
// checked entry gets "*" after it, and a submenu goes in brackets, as in
// "|Language[|TradChinese|English*]".
std::string describe(const std::vector<m::MenuItem>& menu) {
  std::string out;
  for (const auto& item : menu) {
    if (item.separator) {
      out += "|-";
      continue;
    }
    out += "|" + item.text + (item.checked ? "*" : "");
    if (!item.submenu.empty()) out += "[" + describe(item.submenu) + "]";
  }
  return out;
}

// The English rows show the rules. A running main shows Stop and Restart; a stopped one shows only
// Start. "System hint" is checked while silent mode is off. Debug mode adds a separator,
// Screenshots (checked when screenshots are on), the debug switch and another separator before
// Quit. In every row the language submenu lists the sets in the order 1, 2, 4, 8 and checks the
// current one.
TEST_F(MonitorTray, MenuInEachLanguageAndState) {
  struct Case {
    int language;
    bool running, debug, silent, screenshots;
    const char* menu;
  } cases[] = {
      {2, true, false, false, false,
       "|Stop|Restart|Language[|TradChinese|English*|Japanese|SimpChinese]|System hint*|About|-|Quit"},
      {2, false, true, true, true,
       "|Start|Language[|TradChinese|English*|Japanese|SimpChinese]|System hint|About|-|Screenshots*|Turn off debug mode|-|Quit"},
      {1, true, false, false, false,
       "|停止|重新啟動|語言[|繁體中文*|英文|日文|簡體中文]|系統提示*|關於|-|離開"},
      {4, false, false, false, false,
       "|起動する|語言[|繁体字中国語|英語|日本語*|簡体字中国語]|システムメッセージ*|バージョン情報|-|中止"},
      {8, false, true, false, false,
       "|启动|語言[|繁体中文|英文|日文|简体中文*]|系统提示*|关于|-|萤幕截图|关闭除错模式|-|退出"},
  };
  for (const Case& c : cases) {
    m::MonitorState& s = m::state();
    s.language = c.language;
    // Strings are reloaded first because buildTrayMenu reads texts and flags from the shared state
    // at the moment it is called.
    m::loadLanguageStrings();
    s.mainRunning = c.running;
    s.debugMode = c.debug;
    s.silentMode = c.silent;
    s.screenShot = c.screenshots;
    EXPECT_EQ(c.menu, describe(m::buildTrayMenu())) << c.language;
  }
}

// Starting in set 1, each switch shows its balloon in the set just chosen, so the new strings must
// be loaded before the balloon is built. The language ends at the last choice.
TEST_F(MonitorTray, LanguageSwitchConfirmsInTheNewLanguage) {
  m::state().language = 1;
  m::loadLanguageStrings();
  m::handleCommand(m::kCmdLanguage2);
  m::handleCommand(m::kCmdLanguage4);
  EXPECT_EQ((std::vector<std::string>{"balloon Switch toEnglish", "balloon に切り替え日本語"}),
            recording->lines());
  EXPECT_EQ(4, m::state().language);
}

// The recorded order shows that each call sets its icon (104 running, 105 stopped) and adds a
// balloon only when silent mode is off. With restartBalloon set, the next stopped icon has no
// balloon, and the next running icon says "already restarted" instead of "turned on". The stopped
// icon after that says "turned off" again, so the flag no longer applies after that running call.
TEST_F(MonitorTray, IconsAndBalloonsFollowSilentModeAndRestart) {
  m::showRunningIcon();
  m::showStoppedIcon();
  m::state().silentMode = true;
  m::showRunningIcon();
  m::showStoppedIcon();
  m::state().silentMode = false;
  m::state().restartBalloon = true;
  m::showStoppedIcon();
  m::showRunningIcon();
  m::showStoppedIcon();
  EXPECT_EQ((std::vector<std::string>{
                "icon 104", "balloon BrixLumacrest turned on", "icon 105",
                "balloon BrixLumacrest turned off", "icon 104", "icon 105", "icon 105", "icon 104",
                "balloon BrixLumacrest already restarted", "icon 105",
                "balloon BrixLumacrest turned off"}),
            recording->lines());
}

TEST_F(MonitorTray, AboutTextListsTheFirstInstalledComponent) {
  const fs::path data = fs::path(std::getenv("BRIX_TEST_RUN_DIR")) / "about";
  fs::create_directories(data / "a" / "b");
  std::ofstream(data / "a" / "b" / "DisplayName.txt") << "Deep";
  std::ofstream(data / "a" / "b" / "Version.txt") << "2.0";
  m::state().dataFolder = data.string();
  EXPECT_EQ("Deep Version:2.0 \nCopyright (C) Brix Lumacrest Team. All rights reserved.",
            m::aboutText());
  m::state().debugMode = true;
  EXPECT_EQ("Deep Version:2.0 \nBrixLumacrest program version: 1.0.22.0804 \n"
            "Monitor version: 1.0.20.0309 \nCopyright (C) Brix Lumacrest Team. All rights reserved.",
            m::aboutText());
  EXPECT_TRUE(m::isDisplayNameFile("/x/DisplayName.txt"));
  EXPECT_FALSE(m::isDisplayNameFile("/x/displayname.txt"));
  EXPECT_FALSE(m::isDisplayNameFile("isplayName.txt"));
}

// press returns the matched sequence when the keys typed so far end with it, and null otherwise.
// In "LUMDBLUMDBG" the first run breaks off at the second L, yet the last six keys still spell the
// sequence, so it counts one match.
TEST(MonitorCheatCode, OnlyTheLastKeysTypedCount) {
  const std::int32_t codes[] = {'L', 'U', 'M', 'D', 'B', 'G'};
  auto seq = m::initCheatCode(codes, 6);
  ASSERT_NE(nullptr, seq);
  const std::vector<const m::CheatCode*> sequences{seq.get()};
  struct Case {
    const char* typed;
    int matches;
  } cases[] = {
      {"LUMDBG", 1},
      {"XXXXXXXXXXXXXXXXXXXXLUMDBG", 1},  // keys before it don't matter
      {"LUMXDBG", 0},                    // a wrong key inside does
      {"LUMDBGLUMDBG", 2},               // the history empties after a match
      {"LUMDBLUMDBG", 1},
  };
  for (const Case& c : cases) {
    // A new history for each case keeps keys from one case out of the next.
    m::KeyHistory history;
    int matches = 0;
    for (const char* k = c.typed; *k != '\0'; ++k) {
      if (history.press(*k, sequences) != nullptr) ++matches;
    }
    EXPECT_EQ(c.matches, matches) << c.typed;
  }
}

// A zero code ends the sequence early, so A, B, 0, C keeps two codes. Sixty-three codes are
// accepted and sixty-four refused, and a null array is refused whatever its count.
TEST(MonitorCheatCode, RecordStopsAtZeroAndRefusesLongOnes) {
  const std::int32_t codes[] = {'A', 'B', 0, 'C'};
  auto seq = m::initCheatCode(codes, 4);
  ASSERT_NE(nullptr, seq);
  EXPECT_EQ(2, seq->count);
  std::int32_t tooLong[64];
  for (auto& c : tooLong) c = 'A';
  EXPECT_EQ(nullptr, m::initCheatCode(tooLong, 64));
  EXPECT_NE(nullptr, m::initCheatCode(tooLong, 63));
  EXPECT_EQ(nullptr, m::initCheatCode(nullptr, 3));
}

}  // namespace

namespace {

// Types the queued keys one at a time: each key reads as down once, then up.
class ScriptedKeys final : public m::KeyScanner {
 public:
  // keyDown answers true only for the key at the queue's head, and only on the first poll for it.
  // The next poll for that key answers false and moves on, so "QQ" reads as two separate presses
  // of Q. Polls for any other key answer false. The mutex guards the position because the monitor
  // code polls while the test thread calls done.
  explicit ScriptedKeys(std::string keys) : keys_(std::move(keys)) {}
  bool keyDown(int vk) override {
    std::lock_guard<std::mutex> g(lock_);
    if (next_ >= keys_.size() || vk != keys_[next_]) return false;
    if (reported_) {
      reported_ = false;
      ++next_;
      return false;
    }
    reported_ = true;
    return true;
  }
  // True once every key has been reported down and then up.
  bool done() {
    std::lock_guard<std::mutex> g(lock_);
    return next_ >= keys_.size();
  }

 private:
  std::mutex lock_;
  std::string keys_;
  std::size_t next_ = 0;
  bool reported_ = false;
};

// Polls every 10 ms for up to 60 seconds, then checks once more after the deadline, so a condition
// that turns true during the last sleep still counts.
template <typename F>
bool waitUntil(F f) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// initDebugStatusUpdateEvent must create the named event that the watcher then opens as an
// existing one. Each switch runs through watcher.wait, which must report Signalled within 60000
// ms. After each switch, debugMode and the presence of the log ini file both follow it, so turning
// debug mode off removes the file. The LumacrestLog folder stays on the desktop even then.
TEST_F(MonitorTray, DebugModeWritesTheLogIniAndPulsesTheEvent) {
  const fs::path run = std::getenv("BRIX_TEST_RUN_DIR");
  m::MonitorState& s = m::state();
  s.desktopFolder = (run / "desk").string();
  fs::create_directories(s.desktopFolder);
  s.logIniPath = (run / "BrixLumacrest.ini").string();
  // The text names desktopFolder/LumacrestLog/BrixLumacrest.txt at level 5, as the last check
  // spells out.
  s.logIniText = m::makeLogIniText(s.desktopFolder);
  ASSERT_TRUE(m::initDebugStatusUpdateEvent());
  brix::ipc::NamedEvent watcher;
  ASSERT_EQ(brix::ipc::NamedEvent::OpenResult::Ok, watcher.openExisting("BrixLumacrest_DEBUG_MODE"));

  for (bool on : {true, false}) {
    const auto result = watcher.wait(60000, [on] { on ? m::startDebugMode() : m::stopDebugMode(); });
    EXPECT_EQ(brix::ipc::NamedEvent::WaitResult::Signalled, result);
    EXPECT_EQ(on, s.debugMode.load());
    EXPECT_EQ(on, fs::exists(s.logIniPath));
  }
  EXPECT_TRUE(fs::is_directory(fs::path(s.desktopFolder) / "LumacrestLog"));
  EXPECT_EQ((std::vector<std::string>{"balloon Turn on debug mode", "balloon Turn off debug mode"}),
            recording->lines());
  EXPECT_EQ("[BrixLumacrest]\nLog File=" + s.desktopFolder +
                "/LumacrestLog/BrixLumacrest.txt\nLog Level=5",
            s.logIniText);
}

// ShowMonitorAbout blocks while the box is open, so it runs on its own thread. The scripted keys
// type two stray Qs and then the sequence. The data folder does not exist, so the about text has
// no component to list. Matching the sequence turns debug mode on once and closes the box, which
// lets the thread end, and aboutAllowed must be true again afterwards. The scanner is removed and
// debug mode stopped at the end so later tests start without them.
TEST_F(MonitorTray, KeySequenceTypedWhileTheAboutBoxIsShownSwitchesDebugMode) {
  const fs::path run = std::getenv("BRIX_TEST_RUN_DIR");
  m::MonitorState& s = m::state();
  s.desktopFolder = (run / "desk2").string();
  fs::create_directories(s.desktopFolder);
  s.logIniPath = (run / "seq.ini").string();
  s.logIniText = m::makeLogIniText(s.desktopFolder);
  s.dataFolder = (run / "nodata").string();
  auto keys = std::make_unique<ScriptedKeys>("QQLUMDBG");
  ScriptedKeys* typed = keys.get();
  m::setKeyScanner(std::move(keys));

  std::thread about(m::ShowMonitorAbout);
  // A second request while the box is shown does nothing.
  ASSERT_TRUE(waitUntil([&] { return recording->aboutOpen(); }));
  m::ShowMonitorAbout();
  const auto switched = [&] {
    const auto l = recording->lines();
    return std::count(l.begin(), l.end(), "balloon Turn on debug mode") == 1;
  };
  ASSERT_TRUE(waitUntil(switched));
  EXPECT_TRUE(s.debugMode.load());
  about.join();  // the switch closed the box
  EXPECT_TRUE(typed->done());
  EXPECT_TRUE(s.aboutAllowed.load());
  const auto lines = recording->lines();
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "about BrixLumacrest Monitor"));
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "balloon Turn on debug mode"));
  // registeredCheatCodes holds three sequences once the box has been shown.
  EXPECT_EQ(3u, m::registeredCheatCodes().size());
  m::setKeyScanner(nullptr);
  m::stopDebugMode();
}

// Only Local messages act: a posted right click and a posted command both do nothing. Each menu
// line lists command numbers, with "*" for checked entries and brackets around the language
// submenu. The second line, taken after mainRunning and debugMode are set, adds the running and
// debug entries. The bit above the low word of 0x10000 | kCmdSystemHint is ignored, so that
// message still turns silent mode on, and the posted command must not turn it back off.
TEST_F(MonitorTray, ClicksOnTheIconAndChosenEntriesReachTheTrayWindow) {
  using Kind = brix::ipc::MsgEndpoint::Kind;
  // Builds a message with the given kind, message number and two parameters, all other fields
  // zeroed.
  const auto message = [](Kind kind, std::uint64_t msg, std::uint64_t w, std::uint64_t l) {
    brix::ipc::MsgEndpoint::Message m{};
    m.kind = kind;
    m.msg = msg;
    m.wParam = w;
    m.lParam = l;
    return m;
  };
  // A right click opens the menu for the current state; from a peer it
  // does nothing (peers may only post the double click).
  m::monitorWndProc(message(Kind::Post, m::kTrayMessage, 0, m::kMouseRightDown));
  m::monitorWndProc(message(Kind::Local, m::kTrayMessage, 0, m::kMouseRightDown));
  m::state().mainRunning = true;
  m::state().debugMode = true;
  m::monitorWndProc(message(Kind::Local, m::kTrayMessage, 0, m::kMouseRightDown));
  EXPECT_EQ((std::vector<std::string>{
                "menu 61002 [ 61007 61008* 61013 61010 ] 61011* 61004 - 40003",
                "menu 61001 61003 [ 61007 61008* 61013 61010 ] 61011* 61004 - 61012 61015 - 40003"}),
            recording->lines());
  // A chosen entry runs its command (the low word of wParam).
  m::monitorWndProc(message(Kind::Local, m::kCommandMessage, 0x10000 | m::kCmdSystemHint, 0));
  EXPECT_TRUE(m::state().silentMode.load());
  m::monitorWndProc(message(Kind::Post, m::kCommandMessage, m::kCmdSystemHint, 0));
  EXPECT_TRUE(m::state().silentMode.load());
}

// Records every path it is asked to save, under its lock, and reports the fixed outcome given at
// construction.
class FakeCapture final : public m::ScreenCapture {
 public:
  explicit FakeCapture(bool works) : works_(works) {}
  bool savePng(const std::string& path) override {
    std::lock_guard<std::mutex> g(lock);
    paths.push_back(path);
    return works_;
  }
  std::mutex lock;
  std::vector<std::string> paths;

 private:
  bool works_;
};

// For both outcomes the file must be asked for in the desktop folder, under a name holding the
// local time. The balloon naming the file appears only when savePng succeeds. screenshotPath
// returns "" for an empty folder and for a 500-character one. localTimeString must have the same
// date and time shape as the file name.
TEST_F(MonitorTray, ScreenshotGoesToTheDesktopAndNamesItsFileInTheBalloon) {
  const std::string desk = (fs::path(std::getenv("BRIX_TEST_RUN_DIR")) / "shots").string();
  m::state().desktopFolder = desk;
  for (const bool works : {true, false}) {
    SCOPED_TRACE(works);
    auto capture = std::make_unique<FakeCapture>(works);
    FakeCapture* fake = capture.get();
    m::setScreenCapture(std::move(capture));
    m::captureScreen();
    ASSERT_EQ(1u, fake->paths.size());
    const std::regex name(R"(BrixLumacrest Screenshots \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.png)");
    EXPECT_EQ(desk, fs::path(fake->paths[0]).parent_path().string());
    EXPECT_TRUE(std::regex_match(fs::path(fake->paths[0]).filename().string(), name)) << fake->paths[0];
    const auto lines = recording->lines();
    if (works) {
      EXPECT_EQ(std::vector<std::string>{"balloon Output " + fake->paths[0] + " to desktop success"}, lines);
    } else {
      EXPECT_TRUE(lines.empty());
    }
    m::setScreenCapture(nullptr);
    // A new desktop per case keeps the second case's lines free of the first case's balloon, and
    // recording is repointed at the desktop now installed.
    m::setDesktop(std::make_unique<m::RecordingDesktop>());
    recording = static_cast<m::RecordingDesktop*>(&m::desktop());
  }
  // A path past the longest kept is no path at all.
  EXPECT_EQ("", m::screenshotPath(std::string(500, 'd'), "Screenshots"));
  EXPECT_EQ("", m::screenshotPath("", "Screenshots"));
  EXPECT_TRUE(std::regex_match(m::localTimeString(), std::regex(R"(\d{4}-\d\d-\d\d \d\d-\d\d-\d\d)")));
}

}  // namespace
