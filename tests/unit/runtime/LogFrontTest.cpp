/*
 * Tests the front logging calls. setLog looks for an ini in the windows folder, then the temp
 * folder, reads Log File and Log Level, and switches the dated writer on. The log* helpers then
 * write prefixed, tagged lines through that writer. The fixture points the log at temp/front.log,
 * and bodies() strips each line up to the process and thread ids so the rest can be compared
 * exactly.
 */
#include <filesystem>
#include <future>

#include "LogTestSupport.h"

namespace rt = brix::rt;
namespace fs = std::filesystem;
using namespace logtest;

namespace {

class LogFront : public LogFixture {
 protected:
  // The ini names this path, but lines land in the dated name derived from it.
  std::string logFile() const { return runDir() + "/temp/front.log"; }
  // This is the dated name for the fixed clock: the writer puts _yyyymmdd before the extension.
  std::string datedLog() const { return runDir() + "/temp/front_20220829.log"; }
  // A null level leaves the Log Level key out, which is the case where setLog must keep logging
  // off.
  void writeIni(const std::string& folder, const char* level) {
    std::string s = "[BrixLumacrest]\nLog File=" + logFile() + "\n";
    if (level != nullptr) s += std::string("Log Level=") + level + "\n";
    writeText(folder + "/BrixLumacrest.ini", s);
  }
  // The text of each line behind "[pid-tid] ".
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    const std::string ids = pidTid() + " ";
    // Each line is cut just after its "[pid-tid] " part, dropping the time stamp and the level
    // tag.
    for (const auto& l : logLines(datedLog())) out.push_back(l.substr(l.find(ids) + ids.size()));
    return out;
  }
};

}  // namespace

// With no ini in any searched folder, setLog returns false, a log call creates no default-named
// file, and a null name is refused as well.
TEST_F(LogFront, NoIniAnywhereLeavesLoggingOff) {
  EXPECT_FALSE(rt::setLog("BrixLumacrest"));
  EXPECT_FALSE(rt::isLogOn());
  rt::logNormal("a", "b");
  EXPECT_FALSE(fs::exists(runDir() + "/temp/ZQLog_20220829.log"));
  EXPECT_FALSE(rt::setLog(nullptr));
}

// The ini is found, but without Log Level logging stays off and no dated file appears.
TEST_F(LogFront, IniWithoutLevelLeavesLoggingOff) {
  writeIni(runDir() + "/windows", nullptr);
  EXPECT_FALSE(rt::setLog("BrixLumacrest"));
  rt::logNormal("a", "b");
  EXPECT_FALSE(fs::exists(datedLog()));
}

// Level 0 enables the writer but is below what front calls need. Only the enable line setLog
// writes itself reaches the file, with an empty tag that leaves two spaces after the time.
TEST_F(LogFront, LevelZeroWritesOnlyTheEnableLine) {
  writeIni(runDir() + "/windows", "0");
  EXPECT_TRUE(rt::setLog("BrixLumacrest"));
  rt::logNormal("dropped: ", "yes");
  const auto lines = logLines(datedLog());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "2022-08-29 05:23:14.052  " + pidTid() + " Log Enable '" + runDir() +
                          "/windows/BrixLumacrest.ini'");
}

TEST_F(LogFront, IniInTempFolderSwitchesOnAndFrontLinesHaveTheirShape) {
  writeIni(runDir() + "/temp", "5");
  ASSERT_TRUE(rt::setLog("Pfx"));
  // Logging is already on, so the ini isn't read again and the prefix stays "Pfx", as every
  // expected body shows.
  EXPECT_TRUE(rt::setLog("Other"));  // already on: nothing read again

  rt::logNormal("Message: ", "value");
  rt::logNormalNumber("Number: ", -42);
  rt::logNormalWide("Wide: ", u"\u4e2d\u6587");
  rt::logError("Err: ", nullptr);
  rt::logWarningNumber("Warn: ", 7);
  rt::logExist("File ", false);
  rt::logChoice("Mode ", true, "on", "off");
  rt::logNullParameter("inputKey", "Json.cpp", 12);
  rt::logText("raw ", "text");
  rt::logText(nullptr, nullptr);

  const auto b = bodies();
  // The 13 lines are the enable line, a compile-time line naming Tool.cpp, and the eleven expected
  // bodies.
  ASSERT_EQ(b.size(), 13u);
  EXPECT_EQ(b[0], "Log Enable '" + runDir() + "/temp/BrixLumacrest.ini'");
  EXPECT_NE(b[1].find("Tool.cpp"), std::string::npos);
  EXPECT_NE(b[1].find("setLog Compile Time : "), std::string::npos);
  // Bodies carry [prefix][kind]. A null value in logError is dropped. logExist with false becomes
  // an Error line ending "Not Exist". logChoice with true picks its first text. logText adds no
  // prefix, and with two nulls still writes an empty line.
  const std::vector<std::string> expected = {
      "[Pfx][Normal] Log state: Enable",
      "[Pfx][Normal] Message: value",
      "[Pfx][Normal] Number: -42",
      "[Pfx][Normal] Wide: \xe4\xb8\xad\xe6\x96\x87",
      "[Pfx][Error] Err: ",
      "[Pfx][Warning] Warn: 7",
      "[Pfx][Error] File Not Exist",
      "[Pfx][Normal] Mode on",
      "[Pfx][Warning] Parameter inputKey is null at Json.cpp 12",
      "raw text",
      "",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(b[i + 2], expected[i]) << i;
  // Every front line is written at the writer's DEBUG level; only the enable line is untagged.
  for (const auto& l : logLines(datedLog())) {
    if (l.find("Log Enable") == std::string::npos) {
      EXPECT_NE(l.find(" [DEBUG] "), std::string::npos) << l;
    }
  }
}

TEST_F(LogFront, WindowsFolderWinsOverTempFolder) {
  writeIni(runDir() + "/windows", "5");
  writeIni(runDir() + "/temp", "0");
  // The windows ini is taken, so level 5 applies and the temp one's level 0 does not.
  ASSERT_TRUE(rt::setLog("P"));
  EXPECT_EQ(rt::zqLogSetting().level, 5);
}

TEST_F(LogFront, SwitchingOffStopsFrontLinesUntilSetLogReadsTheIniAgain) {
  writeIni(runDir() + "/windows", "5");
  ASSERT_TRUE(rt::setLog("P"));
  rt::logNormal("Log state: ", "Disable");
  // Both the front switch and the writer are turned off, so writeZQLog returns -2 until setLog
  // reads the ini again.
  rt::setLogOn(false);
  rt::setZQLog(nullptr, 0);
  rt::logNormal("off: ", "dropped");
  EXPECT_EQ(rt::writeZQLog(1, 0, "dropped too"), -2);
  ASSERT_TRUE(rt::setLog("P"));
  rt::logNormal("on: ", "again");
  const auto b = bodies();
  ASSERT_GE(b.size(), 2u);
  EXPECT_EQ(b.back(), "[P][Normal] on: again");
  for (const auto& s : b) EXPECT_EQ(s.find("dropped"), std::string::npos) << s;
}

TEST_F(LogFront, ConcurrentSetLogCallsAllSeeLoggingOn) {
  writeIni(runDir() + "/windows", "5");
  std::vector<std::future<bool>> results;
  // Eight threads race into setLog, and each must get true, whether it read the ini or found
  // logging already on.
  for (int i = 0; i < 8; ++i) results.push_back(std::async(std::launch::async, [] { return rt::setLog("P"); }));
  for (auto& r : results) EXPECT_TRUE(r.get());
  EXPECT_TRUE(rt::isLogOn());
}
