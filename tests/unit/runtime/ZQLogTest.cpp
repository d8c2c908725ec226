/*
 * Tests the dated log writer. setZQLog or initZQLog set the file name, level and maximum size, and
 * writeZQLog appends a line only while the writer is enabled and the line's level is at or below
 * the configured one. Lines go to a name with the clock's day inserted and roll over to numbered
 * files once the size passes the maximum. The fixture's fixed clock makes every time stamp and
 * file name predictable.
 */
#include <filesystem>
#include <thread>

#include "LogTestSupport.h"

namespace rt = brix::rt;
namespace fs = std::filesystem;
using namespace logtest;

namespace {

class ZQLog : public LogFixture {};

// A null maxSize or level leaves that key out, and without Log Level initialisation keeps the
// writer off.
std::string iniText(const std::string& logFile, const char* maxSize, const char* level) {
  std::string s = "[BrixLumacrest]\r\nLog File=" + logFile + "\r\n";
  if (maxSize != nullptr) s += std::string("Log MaxSize=") + maxSize + "\r\n";
  if (level != nullptr) s += std::string("Log Level=") + level + "\r\n";
  return s;
}

}  // namespace

// Each line starts with the UTC time in milliseconds, then the level tag, then the ids. Level 0
// has an empty tag, leaving two spaces, and levels outside 0 to 5 give an empty tag. The 77
// argument never appears in the line.
TEST_F(ZQLog, LineHeadCarriesUtcTimeLevelTagAndIds) {
  const std::string file = runDir() + "/temp/app.log";
  rt::setZQLog(file.c_str(), 5);
  for (int level = 0; level <= 5; ++level) EXPECT_EQ(rt::writeZQLog(level, 77, "line %d", level), 0);
  const auto lines = logLines(runDir() + "/temp/app_20220829.log");
  ASSERT_EQ(lines.size(), 6u);
  const char* const tags[] = {"", "[FATAL]", "[ERROR]", "[WARN ]", "[INFO ]", "[DEBUG]"};
  for (int level = 0; level <= 5; ++level) {
    EXPECT_EQ(lines[level], std::string("2022-08-29 05:23:14.052 ") + tags[level] + " " + pidTid() + " line " +
                                std::to_string(level));
  }
  EXPECT_STREQ(rt::logLevelTag(6), "");
  EXPECT_STREQ(rt::logLevelTag(-1), "");
}

// A return of -2 means nothing was written: before set-up, above the level, or after
// setZQLog(nullptr, 0) switches off. A null name with a nonzero level keeps the old level 3, so
// info is still refused. Only the warn line reaches the file.
TEST_F(ZQLog, LevelAboveTheConfiguredOneAndSwitchedOffWriteNothing) {
  const std::string file = runDir() + "/temp/app.log";
  EXPECT_EQ(rt::writeZQLog(0, 0, "before any set-up"), -2);
  rt::setZQLog(file.c_str(), 3);
  EXPECT_EQ(rt::writeZQLog(4, 0, "info"), -2);
  EXPECT_EQ(rt::writeZQLog(3, 0, "warn"), 0);
  rt::setZQLog(nullptr, 7);  // a level without a name changes nothing
  EXPECT_EQ(rt::writeZQLog(4, 0, "info"), -2);
  rt::setZQLog(nullptr, 0);
  EXPECT_EQ(rt::writeZQLog(1, 0, "fatal"), -2);
  EXPECT_FALSE(rt::zqLogSetting().enabled);
  EXPECT_EQ(logLines(runDir() + "/temp/app_20220829.log").size(), 1u);
}

// The date goes before the last dot of the whole path, even one in a folder name, or at the end
// when there is no dot. A nonzero n adds _n after the date.
TEST(ZQLogNames, DatedFileNames) {
  struct Case {
    const char* configured;
    int n;
    const char* expected;
  } const cases[] = {
      {"/logs/app.txt", 0, "/logs/app_20220829.txt"},
      {"/logs/app.txt", 1, "/logs/app_20220829_1.txt"},
      {"/logs/applog", 0, "/logs/applog_20220829"},
      {"/logs/applog", 12, "/logs/applog_20220829_12"},
      {"/my.logs/app", 0, "/my_20220829.logs/app"},
      {"a.b.c", 0, "a.b_20220829.c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rt::datedLogFileName(c.configured, 2022, 8, 29, c.n), c.expected) << c.configured;
  }
  // A dated name that would not fit is refused, never cut into another path.
  const std::string fits(127 - 9, 'a');  // 9 = "_yyyymmdd"
  // 118 characters plus _yyyymmdd make exactly 127, the longest name accepted. The extra _1 goes
  // past it, and the empty result means no file.
  EXPECT_EQ(rt::datedLogFileName(fits, 2022, 8, 29, 0).size(), 127u);
  EXPECT_EQ(rt::datedLogFileName(fits, 2022, 8, 29, 1), "");
}

// A line goes to the current file while its size is not above the maximum. The first line that
// finds it larger switches to _1. The rollover number survives a day change, so the next day
// starts at _1 rather than the plain name.
TEST_F(ZQLog, RollsOverAboveMaxSizeAndKeepsTheNumberAcrossDays) {
  const std::string dir = runDir() + "/temp/logs";
  fs::create_directories(dir);
  const std::string ini = runDir() + "/windows/roll.ini";
  writeText(ini, iniText(dir + "/app.txt", "1000", "5"));
  ASSERT_EQ(rt::initZQLog("BrixLumacrest", ini.c_str()), 0);
  EXPECT_EQ(rt::zqLogSetting().maxSize, 1000);

  const std::string first = dir + "/app_20220829.txt";
  const std::string second = dir + "/app_20220829_1.txt";
  // The size now equals the maximum, which isn't over it, so the next line still goes to the first
  // file and pushes it past 1000.
  fs::resize_file(first, 1000);  // the "Log Enable" line made it; now exactly the limit
  rt::writeZQLog(5, 0, "still first");
  EXPECT_FALSE(fs::exists(second));
  EXPECT_GT(fs::file_size(first), 1000u);
  rt::writeZQLog(5, 0, "goes to second");
  ASSERT_TRUE(fs::exists(second));
  EXPECT_NE(readFile(second).find("goes to second"), std::string::npos);
  EXPECT_EQ(rt::zqLogSetting().rollOver, 1);

  g_nowMs = utcMs(2022, 8, 30, 0, 0, 0, 0);
  rt::writeZQLog(5, 0, "next day");
  EXPECT_FALSE(fs::exists(dir + "/app_20220830.txt"));
  EXPECT_NE(readFile(dir + "/app_20220830_1.txt").find("next day"), std::string::npos);
}

TEST_F(ZQLog, DatedNameTooLongDropsTheLine) {
  const std::string dir = runDir() + "/temp/long";
  fs::create_directories(dir);
  std::string name = dir + "/";
  // The configured name is 127 characters and accepted alone, but its dated form is too long. The
  // line is dropped while writeZQLog still returns 0, and no file is created.
  name += std::string(127 - name.size() - 4, 'x') + ".log";  // fits alone, not with the date
  rt::setZQLog(name.c_str(), 5);
  EXPECT_EQ(rt::writeZQLog(5, 0, "dropped"), 0);
  EXPECT_TRUE(fs::is_empty(dir));
}

// New files get owner read and write only. A symlink already at the dated name is not followed, so
// its target stays empty.
TEST_F(ZQLog, LogFilesAreCreatedOwnerOnlyAndSymlinksAreNotFollowed) {
  const std::string dir = runDir() + "/temp";
  rt::setZQLog((dir + "/own.log").c_str(), 5);
  rt::writeZQLog(5, 0, "x");
  EXPECT_EQ(fs::status(dir + "/own_20220829.log").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  const std::string victim = dir + "/victim";
  writeText(victim, "");
  fs::create_symlink(victim, dir + "/sym_20220829.log");
  rt::setZQLog((dir + "/sym.log").c_str(), 5);
  rt::writeZQLog(5, 0, "must not reach the victim");
  EXPECT_EQ(fs::file_size(victim), 0u);
}

// A bare ini name is looked up in windows, home, then temp, and the first that exists wins. Each
// row resets the writer so the lookup runs again.
TEST_F(ZQLog, BareIniNameIsLookedUpInWindowsHomeThenTemp) {
  const std::string places[] = {runDir() + "/windows/", runDir() + "/home/", runDir() + "/temp/"};
  // Each row: which folders hold an ini with "Log File"; the expected winner.
  struct Case {
    bool in[3];
    int winner;
  } const cases[] = {
      {{true, true, true}, 0}, {{false, true, true}, 1}, {{false, false, true}, 2}, {{true, false, true}, 0},
  };
  for (const Case& c : cases) {
    rt::test::resetZQLog();
    for (int i = 0; i < 3; ++i) {
      const std::string ini = places[i] + "BrixLumacrest.ini";
      fs::remove(ini);
      if (c.in[i]) writeText(ini, iniText(places[i] + "from" + std::to_string(i) + ".log", nullptr, "4"));
    }
    EXPECT_EQ(rt::initZQLog("BrixLumacrest", "BrixLumacrest.ini"), 0);
    EXPECT_EQ(rt::zqLogSetting().fileName, places[c.winner] + "from" + std::to_string(c.winner) + ".log");
    EXPECT_EQ(rt::zqLogSetting().level, 4);
  }
  // Already enabled: a second initialisation is refused.
  EXPECT_EQ(rt::initZQLog("BrixLumacrest", "BrixLumacrest.ini"), -1);
}

// The ini is found but lacks Log Level, so the call returns 103. The file name falls back to
// ZQLog.log in temp, and the non-numeric MaxSize becomes 0.
TEST_F(ZQLog, IniWithoutLevelKeepsLoggingOffAndDefaultsTheFile) {
  const std::string ini = runDir() + "/windows/nolevel.ini";
  writeText(ini, "[BrixLumacrest]\nLog MaxSize=abc\n");
  EXPECT_EQ(rt::initZQLog("BrixLumacrest", ini.c_str()), 103);
  const rt::ZQLogSetting s = rt::zqLogSetting();
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.fileName, runDir() + "/temp/ZQLog.log");
  EXPECT_EQ(s.maxSize, 0);
  EXPECT_EQ(rt::writeZQLog(0, 0, "x"), -2);
}

// Four threads each write 100 lines ending in a 300-character payload. Every line must end in one
// space plus the whole payload, so no two writes interleave within a line.
TEST_F(ZQLog, ThreadsWriteWholeLines) {
  const std::string file = runDir() + "/temp/threads.log";
  rt::setZQLog(file.c_str(), 5);
  const std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < 100; ++i) rt::writeZQLog(5, 0, "T%d-%d %s", t, i, payload.c_str());
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = logLines(runDir() + "/temp/threads_20220829.log");
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) EXPECT_EQ(l.substr(l.size() - 301), " " + payload);
}

// Secret words match anywhere in a key regardless of case ("userPIN", "CARDNO"), and a key holding
// one is Secret even if it also has the exempt prefix. maskLogValue turns each character into '*'
// and keeps the length.
TEST(ZQLogMask, KeysWithSecretsAreMaskedBeforeTheExemption) {
  struct Case {
    const char* key;
    rt::LogKeyKind kind;
  } const cases[] = {
      {"Password", rt::LogKeyKind::Secret},
      {"userPIN", rt::LogKeyKind::Secret},
      {"newpw", rt::LogKeyKind::Secret},
      {"sPassPhrase", rt::LogKeyKind::Secret},
      {"Lumacrest_share_secret", rt::LogKeyKind::Secret},
      {"LumacrestPin", rt::LogKeyKind::Secret},
      {"privateKey", rt::LogKeyKind::Secret},
      {"KEY", rt::LogKeyKind::Secret},
      {"otp", rt::LogKeyKind::Secret},
      {"bOTPCode", rt::LogKeyKind::Secret},
      {"strPlainText", rt::LogKeyKind::Secret},
      {"LumacrestKeyCheck", rt::LogKeyKind::Secret},
      {"TAC", rt::LogKeyKind::Secret},
      {"GenTAC", rt::LogKeyKind::Secret},
      {"cardNo", rt::LogKeyKind::Secret},
      {"CARDNO", rt::LogKeyKind::Secret},
      {"userToken", rt::LogKeyKind::Secret},
      {"token", rt::LogKeyKind::Secret},
      {"LumacrestMode", rt::LogKeyKind::Exempt},
      {"lumacrestfunctionindex", rt::LogKeyKind::Exempt},
      {"FunctionName", rt::LogKeyKind::Plain},
      {"SessionId", rt::LogKeyKind::Plain},
  };
  for (const Case& c : cases) EXPECT_EQ(rt::classifyLogKey(c.key), c.kind) << c.key;
  EXPECT_EQ(rt::maskLogValue("123456"), "******");
  EXPECT_EQ(rt::maskLogValue(""), "");
}
