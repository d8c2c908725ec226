/*
 * Tests ComponentLogger and the process-wide ZQLog functions. Each test writes an INI settings
 * file into the run folder, initialises a logger from it, then reads back the dated log file the
 * logger produces. A FakeClock supplies the local time, which picks the day's file name and each
 * line's timestamp. It also supplies a tick, and the tick's distance from the tick at a successful
 * init appears in parentheses on each line. The two va_list wrappers let tests call the logger's
 * write with an ordinary variadic argument list, with or without the time-cost suffix. Init must
 * run before write: a logger that is not configured drops every line.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/ComponentLogger.h"
#include "support/ZQLog.h"

using brix::support::ComponentLogger;
using brix::support::LogClock;

namespace {

// Every path below is built on this folder. The test runner must set the variable, since the
// string is built straight from getenv's result.
std::string runDir() { return std::getenv("BRIX_TEST_RUN_DIR"); }

void writeFile(const std::string& path, const std::string& text) {
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the logger reads it. Any earlier content is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // Reading the whole buffer keeps the CRLF line endings byte for byte. A missing file gives an
  // empty string.
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st{};
  // lstat reports a symlink itself rather than what it points at, so a link counts as present even
  // when its target does not exist.
  return ::lstat(path.c_str(), &st) == 0;
}

// Fills a broken-down local time using the tm offsets: years from 1900, months from 0. For
// example, day(2026, 12, 11) gives tm_year 126, tm_mon 11 and the default time 09:05:03, which the
// expected lines print as 2026-12-11 09:05:03.
std::tm day(int y, int m, int d, int hh = 9, int mm = 5, int ss = 3) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  return tm;
}

// A clock the test moves by hand.
struct FakeClock {
  // With these defaults the day file ends in _20261211, and init records a start tick of 1000.
  std::tm now = day(2026, 12, 11);
  std::uint32_t tick = 1000;
  LogClock clock() {
    // The lambdas capture this, so later changes to now and tick are seen by the logger. The
    // FakeClock must therefore outlive every logger built from it.
    return LogClock{[this] { return now; }, [this] { return tick; }};
  }
};

std::string ids() {
  // Every line carries the process id and the kernel thread id in this form. The tests write from
  // their own thread, so this prefix matches their lines.
  return "[" + std::to_string(::getpid()) + "-" + std::to_string(::syscall(SYS_gettid)) + "] ";
}

int write(ComponentLogger& log, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // false asks for no time-cost suffix. The va_list is handed on as it is and must be ended here,
  // after the call.
  const int rc = log.write(level, false, format, args);
  va_end(args);
  return rc;
}

int writeTimeCost(ComponentLogger& log, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // true appends the time since startTimer, which the hex test checks as TimeCost:250.
  const int rc = log.write(level, true, format, args);
  va_end(args);
  return rc;
}

}  // namespace

TEST(ComponentLogger, DailyFileNames) {
  const std::tm d = day(2026, 3, 7);
  struct {
    const char* configured;
    const char* expected;
  } cases[] = {
      {"/var/logs/comp", "/var/logs/comp_20260307"},
      {"/var/logs/comp.txt", "/var/logs/comp_20260307.txt"},
      {"/var/my.logs/comp", "/var/my_20260307.logs/comp"},  // cut at the last '.' of the path
      {"ZQLog.log", "ZQLog_20260307.log"},
      {"a.b.c", "a.b_20260307.c"},
  };
  // Each case inserts _YYYYMMDD before the last '.' in the whole path, or appends it when there is
  // no dot. The '/var/my.logs/comp' case shows that the dot may lie in a folder name.
  for (const auto& c : cases) EXPECT_EQ(brix::support::dailyLogName(c.configured, d), c.expected);
}

TEST(ComponentLogger, LevelWords) {
  const char* words[] = {"NONE  ", "FATAL ", "ERROR ", "WARN  ", "INFO  ", "DEBUG ", "NONE  "};
  // Levels 0 and 6, and any level below 0, print as NONE. Every word is padded to six characters.
  for (int level = 0; level <= 6; ++level) EXPECT_EQ(brix::support::levelWord(level), words[level]);
  EXPECT_EQ(brix::support::levelWord(-1), "NONE  ");
}

TEST(ComponentLogger, OffUnlessLogLevelIsSet) {
  FakeClock clock;
  const std::string ini = runDir() + "/nolevel.ini";
  writeFile(ini, "[Comp]\nLog File=" + runDir() + "/off.log\n");
  ComponentLogger log(clock.clock());
  // 103 is returned when the section exists but has no Log Level; 101 (missing file) and 102
  // (missing section) follow below. In all three cases the logger stays off: write gives -2, hex
  // gives 0, and no day file is created.
  EXPECT_EQ(log.init("Comp", ini.c_str()), 103);
  for (int level : {-1, 0, 1, 5}) EXPECT_EQ(write(log, level, "x"), -2);
  EXPECT_EQ(log.hex(1, "t", nullptr, 0), 0);
  EXPECT_FALSE(exists(runDir() + "/off_20261211.log"));

  ComponentLogger none(clock.clock());
  EXPECT_EQ(none.init("Comp", (runDir() + "/missing.ini").c_str()), 101);
  EXPECT_EQ(none.init("Other", ini.c_str()), 102);
  EXPECT_EQ(write(none, 1, "x"), -2);
}

TEST(ComponentLogger, LineFormatAndLevels) {
  FakeClock clock;
  const std::string ini = runDir() + "/lvl.ini";
  const std::string base = runDir() + "/comp.log";
  writeFile(ini, "[Comp]\nLog File=" + base + "\nLog Level=3 (warnings)\n");
  ComponentLogger log(clock.clock());
  // Only the leading digits of '3 (warnings)' count toward the level.
  ASSERT_EQ(log.init("Comp", ini.c_str()), 0);
  EXPECT_EQ(log.level(), 3);

  // Init took tick 1000 as its start, so every line below shows (15).
  clock.tick = 1015;
  EXPECT_EQ(write(log, 1, "%s %d", "fatal", 1), 0);
  EXPECT_EQ(write(log, 3, "warn"), 0);
  // With level 3 set, levels 4 and 5 are dropped with -2. Level 0 and the negative -4 below still
  // pass and print as NONE.
  EXPECT_EQ(write(log, 4, "info"), -2);
  EXPECT_EQ(write(log, 5, "debug"), -2);
  EXPECT_EQ(write(log, 0, "zero"), 0);
  // An embedded '\n' is written as '\r\n', the same ending every line gets.
  EXPECT_EQ(write(log, -4, "two\nlines"), 0);

  const std::string p = "2026-12-11 09:05:03 (15) ";
  EXPECT_EQ(readFile(runDir() + "/comp_20261211.log"),
            p + "FATAL " + ids() + "fatal 1\r\n" +  //
                p + "WARN  " + ids() + "warn\r\n" +  //
                p + "NONE  " + ids() + "zero\r\n" +  //
                p + "NONE  " + ids() + "two\r\nlines\r\n");
  struct stat st{};
  ASSERT_EQ(::stat((runDir() + "/comp_20261211.log").c_str(), &st), 0);
  // The day file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new local day begins a new file.
  clock.now = day(2026, 12, 12, 0, 0, 1);
  // Only the date changed and the start tick is still 1000, so this line in the new day's file
  // also shows (15).
  EXPECT_EQ(write(log, 2, "next day"), 0);
  EXPECT_NE(readFile(runDir() + "/comp_20261212.log").find("00:00:01 (15) ERROR "), std::string::npos);
}

TEST(ComponentLogger, LevelText) {
  FakeClock clock;
  const std::string ini = runDir() + "/level.ini";
  struct {
    const char* text;
    int level;
  } cases[] = {
      {"3 (warnings)", 3}, {" 5", 5}, {"\"4\"", 4}, {"x", 0}, {"-1", -1}, {"99999999999", 0x7FFFFFFF},
  };
  // Leading blanks and a double quote are skipped before the number. Text with no digits gives 0,
  // and a value too large for int saturates at 0x7FFFFFFF.
  for (const auto& c : cases) {
    writeFile(ini, std::string("[Comp]\nLog Level=") + c.text + "\n");
    ComponentLogger log(clock.clock());
    EXPECT_EQ(log.init("Comp", ini.c_str()), 0) << c.text;
    EXPECT_EQ(log.level(), c.level) << c.text;
  }
}

TEST(ComponentLogger, ConfiguredOnceStartTickKept) {
  FakeClock clock;
  const std::string ini = runDir() + "/once.ini";
  writeFile(ini, "[Comp]\nLog File=" + runDir() + "/once.log\nLog Level=5\n");
  ComponentLogger log(clock.clock());
  ASSERT_EQ(log.init("Comp", ini.c_str()), 0);
  clock.tick = 1500;
  writeFile(ini, "[Comp]\nLog File=" + runDir() + "/other.log\nLog Level=1\n");
  // A second init after a successful one returns -1 and changes nothing. The level stays 5, lines
  // keep going to the first file, and the start tick stays 1000, so tick 1700 prints (700).
  EXPECT_EQ(log.init("Comp", ini.c_str()), -1);
  EXPECT_EQ(log.level(), 5);
  clock.tick = 1700;
  EXPECT_EQ(write(log, 5, "m"), 0);
  EXPECT_NE(readFile(runDir() + "/once_20261211.log").find("(700) DEBUG"), std::string::npos);
  EXPECT_FALSE(exists(runDir() + "/other_20261211.log"));
}

TEST(ComponentLogger, UnconfiguredInitRetriesAndResetsStartTick) {
  FakeClock clock;
  const std::string ini = runDir() + "/retry.ini";
  writeFile(ini, "[Comp]\n");
  ComponentLogger log(clock.clock());
  // A failed init leaves the logger free to try again. The later successful init takes its start
  // tick at that moment, 4000, so tick 4002 prints (2).
  EXPECT_EQ(log.init("Comp", ini.c_str()), 103);
  clock.tick = 4000;
  writeFile(ini, "[Comp]\nLog File=" + runDir() + "/retry.log\nLog Level=\"4\"\n");
  EXPECT_EQ(log.init("Comp", ini.c_str()), 0);
  clock.tick = 4002;
  EXPECT_EQ(write(log, 4, "m"), 0);
  EXPECT_NE(readFile(runDir() + "/retry_20261211.log").find("(2) INFO  "), std::string::npos);
}

TEST(ComponentLogger, SettingsFileLookupOrder) {
  FakeClock clock;
  // Both folders come from the runner's environment. A bare file name is looked up in them, while
  // a name with folders is used as given.
  const std::string windows = std::getenv("BRIX_WINDOWS_DIR");
  const std::string home = std::getenv("BRIX_HOME_DIR");
  const std::string winLog = runDir() + "/win.log";
  const std::string homeLog = runDir() + "/home.log";

  // Only the home folder has the file: both keys come from there.
  writeFile(home + "/Comp.ini", "[Comp]\nLog File=" + homeLog + "\nLog Level=2\n");
  {
    ComponentLogger log(clock.clock());
    EXPECT_EQ(log.init("Comp", "Comp.ini"), 0);
    EXPECT_EQ(log.fileName(), homeLog);
    EXPECT_EQ(log.level(), 2);
  }
  // The Windows folder comes first once it has "Log File".
  writeFile(windows + "/Comp.ini", "[Comp]\nLog File=" + winLog + "\nLog Level=4\n");
  {
    ComponentLogger log(clock.clock());
    EXPECT_EQ(log.init("Comp", "Comp.ini"), 0);
    EXPECT_EQ(log.fileName(), winLog);
    EXPECT_EQ(log.level(), 4);
  }
  // A Windows-folder file with a level alone is used too: its level, the
  // default log file (the home folder's file is not read).
  writeFile(windows + "/Comp.ini", "[Comp]\nLog Level=4\n");
  {
    ComponentLogger log(clock.clock());
    EXPECT_EQ(log.init("Comp", "Comp.ini"), 0);
    // The fallback name is joined straight onto BRIX_USER_TEMP, so that value is expected to end
    // with a separator.
    EXPECT_EQ(log.fileName(), std::string(std::getenv("BRIX_USER_TEMP")) + "ZQLog.log");
    EXPECT_EQ(log.level(), 4);
  }
  // One whose section sets neither key (only another section does) sends
  // the lookup home.
  writeFile(windows + "/Comp.ini", "[Other]\nLog Level=4\n[Comp]\nLog MaxSize=10\n");
  {
    ComponentLogger log(clock.clock());
    EXPECT_EQ(log.init("Comp", "Comp.ini"), 0);
    EXPECT_EQ(log.fileName(), homeLog);
    EXPECT_EQ(log.level(), 2);
  }
  // A path is used as it is; without "Log File" the log goes to the
  // private user temp folder.
  const std::string full = runDir() + "/full.ini";
  writeFile(full, "[Comp]\nLog Level=1\n");
  {
    ComponentLogger log(clock.clock());
    EXPECT_EQ(log.init("Comp", full.c_str()), 0);
    EXPECT_EQ(log.fileName(), std::string(std::getenv("BRIX_USER_TEMP")) + "ZQLog.log");
    // dayFile is the dated form of fileName for the clock's current day.
    EXPECT_EQ(log.dayFile(), std::string(std::getenv("BRIX_USER_TEMP")) + "ZQLog_20261211.log");
  }
}

TEST(ComponentLogger, HexTimeCostAndUnwritableFile) {
  FakeClock clock;
  const std::string ini = runDir() + "/hex.ini";
  writeFile(ini, "[Comp]\nLog File=" + runDir() + "/hex.log\nLog Level=5\n");
  ComponentLogger log(clock.clock());
  ASSERT_EQ(log.init("Comp", ini.c_str()), 0);
  const unsigned char bytes[] = {0x01, 0xAB, 0xFF};
  // A hex line prints the label, the byte count, then uppercase hex with no separators, e.g. data
  // 3 01ABFF. A null buffer prints (null).
  EXPECT_EQ(log.hex(5, "data", bytes, 3), 0);
  EXPECT_EQ(log.hex(5, "empty", nullptr, 0), 0);
  // startTimer marks the current tick. After 250 more ticks, the time-cost line ends with
  // TimeCost:250.
  EXPECT_EQ(log.startTimer(), 0);
  clock.tick += 250;
  EXPECT_EQ(writeTimeCost(log, 5, "step %d", 1), 0);
  const std::string text = readFile(runDir() + "/hex_20261211.log");
  EXPECT_NE(text.find(ids() + "data 3 01ABFF\r\n"), std::string::npos);
  EXPECT_NE(text.find(ids() + "empty 0 (null)\r\n"), std::string::npos);
  EXPECT_NE(text.find(ids() + "step 1 TimeCost:250\r\n"), std::string::npos);

  // A symlink in place of the day's file is not followed.
  const std::string target = runDir() + "/target";
  ASSERT_EQ(::symlink(target.c_str(), (runDir() + "/hex_20261212.log").c_str()), 0);
  clock.now = day(2026, 12, 12);
  // -3 marks a day file that cannot be opened, both here and for the missing folder below, while
  // -2 stays for dropped lines.
  EXPECT_EQ(write(log, 1, "x"), -3);
  EXPECT_FALSE(exists(target));

  ComponentLogger missing(clock.clock());
  writeFile(ini, "[Comp]\nLog File=" + runDir() + "/no/such/dir/x.log\nLog Level=5\n");
  ASSERT_EQ(missing.init("Comp", ini.c_str()), 0);
  EXPECT_EQ(write(missing, 1, "x"), -3);
}

TEST(ComponentLogger, ProcessWideFunctions) {
  const std::string windows = std::getenv("BRIX_WINDOWS_DIR");
  const std::string base = runDir() + "/proc.log";
  writeFile(windows + "/ZQLog.ini", "[CBrixZQGPKICryptLMQ]\nLog File=" + base + "\nLog Level=5\n");
  // The first init of the process-wide logger succeeds. The next returns -1 even though the bare
  // name resolves to the same file in the Windows folder.
  EXPECT_EQ(ZQLogInit("CBrixZQGPKICryptLMQ", (windows + "/ZQLog.ini").c_str()), 0);
  EXPECT_EQ(ZQLogInit("CBrixZQGPKICryptLMQ", "ZQLog.ini"), -1);
  // ZQLOG puts the source file's base name, the line and the function name before the message. The
  // expected text therefore needs the macro's line, which is the next one.
  const int line = __LINE__ + 1;
  EXPECT_EQ(ZQLOG(ZQLOG_INFO, "C_Login %X", 0xA0u), 0);
  // A level one past ZQLOG_DEBUG is dropped with -2.
  EXPECT_EQ(ZQLogWrite(ZQLOG_DEBUG + 1, "dropped"), -2);
  // processLogger is the instance behind ZQLogInit and ZQLogWrite, so its dayFile names the file
  // to read.
  const std::string day = brix::support::processLogger().dayFile();
  const std::string text = readFile(day);
  EXPECT_NE(text.find("INFO  " + ids() + "ComponentLoggerTest.cpp " + std::to_string(line) +
                      " TestBody C_Login A0\r\n"),
            std::string::npos)
      << text;
}
