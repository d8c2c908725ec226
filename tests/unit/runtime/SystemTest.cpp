#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "platform/core/Folders.h"
#include "platform/core/NamedMutex.h"
#include "LogTestSupport.h"
#include "runtime/Tool.h"
#include "runtime/ZQLog.h"

namespace rt = brix::rt;

namespace {
std::int64_t utc(int y, int mo, int d, int h, int mi, int s) { return logtest::utcMs(y, mo, d, h, mi, s, 0) / 1000; }
std::string str(const rt::Text& t) { return t ? std::string(t.get()) : std::string("<null>"); }
}  // namespace

TEST(TimeValue, CountsFromTheCalendarFieldsWithoutTheMonth) {
  struct Case {
    std::int64_t at;
    std::uint64_t value;  // worked out by hand from the rule
  } const cases[] = {
      // 7 common years + ((31 x 1440 + 23 x 60 + 59) x 60 + 59)
      {utc(2022, 8, 31, 23, 59, 59), 7ull * 31536000 + 2764799},
      // one second later the day of the month falls back to 1
      {utc(2022, 9, 1, 0, 0, 0), 7ull * 31536000 + 86400},
      // 2024 counts with the length of a leap year
      {utc(2024, 1, 1, 0, 0, 0), 9ull * 31622400 + 86400},
      {utc(2015, 1, 1, 0, 0, 1), 86401},
  };
  for (const Case& c : cases) EXPECT_EQ(rt::timeValueAt(c.at), c.value) << c.at;
  // getTimeValue reads the clock first: the value taken after it is the
  // same or (past a second boundary) one more, never less.
  const std::uint64_t now = rt::getTimeValue();
  const std::uint64_t later = rt::timeValueAt(::time(nullptr));
  EXPECT_LE(later - now, 1u);
}

TEST(OsFlag, LinuxReportsOnlyTheProcessorBitUnlessOverridden) {
  ::unsetenv("BRIX_OS_FLAG");
  EXPECT_EQ(rt::getOSFlag(), sizeof(void*) == 8 ? rt::kOs64Bit : rt::kOs32Bit);
  EXPECT_EQ(str(rt::getOSName(rt::getOSFlag())), "UnknowOS");
  ::setenv("BRIX_OS_FLAG", "0x100001", 1);
  EXPECT_EQ(rt::getOSFlag(), 0x100001u);
  ::setenv("BRIX_OS_FLAG", "16384", 1);
  EXPECT_EQ(rt::getOSFlag(), 0x4000u);
  ::unsetenv("BRIX_OS_FLAG");

  struct Case {
    std::uint32_t flag;
    const char* name;
  } const cases[] = {
      {0x4000 | 0x200000, "Windows10"}, {0, "UnknowOS"},          {0x3, "WindowsXP"},
      {0x8000, "Windows11"},            {0x1000, "Windows8.1"},    {0x200000, "UnknowOS"},
      {0x2000 | 0x100000, "WindowsServer2016"},
  };
  for (const Case& c : cases) EXPECT_EQ(str(rt::getOSName(c.flag)), c.name) << std::hex << c.flag;

  std::uint32_t major = 0, minor = 0, build = 0;
  EXPECT_TRUE(rt::getKernelVersion(&major, &minor, &build));
  EXPECT_GT(major, 0u);
}

TEST(MutexLock, PerUserNameRecursiveForTheThreadBusyForOthers) {
  auto first = rt::getMutexLock(u"LumacrestWorker", 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(brix::NamedMutex::probe(brix::folders::userName() + "_LumacrestWorker"), brix::NamedMutex::Probe::Held);
  auto again = rt::getMutexLock(u"LumacrestWorker", 0);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(std::async(std::launch::async, [] { return rt::getMutexLock(u"LumacrestWorker", 50) == nullptr; }).get(),
            true);
  again->release();
  again.reset();
  first->release();
  first.reset();
  EXPECT_EQ(brix::NamedMutex::probe(brix::folders::userName() + "_LumacrestWorker"), brix::NamedMutex::Probe::Free);
  EXPECT_EQ(rt::getMutexLock(nullptr, 0), nullptr);
}

TEST(Commands, HideWaitCommandReturnsTheExitCodeAndReportsWhatItRefuses) {
  const std::string log = logtest::runDir() + "/commands.log";
  // The writer puts the date into the name: read every file it made.
  const auto logged = [] {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(logtest::runDir())) {
      if (e.path().filename().string().rfind("commands", 0) == 0) all += logtest::readFile(e.path().string());
    }
    return all;
  };
  rt::setZQLog(log.c_str(), rt::kLogDebug);
  rt::setLogOn(true);
  struct Case {
    const char16_t* command;
    bool throughShell;
    int code;
    const char* logged;  // a line the call must log, or nullptr
  } const cases[] = {
      {u"sh -c \"exit 3\"", false, 3, nullptr},
      // The shell flag starts no shell: the command runs by itself, and the
      // refusal is logged.
      {u"sh -c \"exit 4\"", true, 4, "no shell is started, the command runs by itself: sh -c \"exit 4\""},
      {u"sh -c \"kill -9 $$\"", false, 128 + 9, nullptr},
      {nullptr, false, 1, nullptr},
      // A program that can't start is a failure, never a 0 that reads as success.
      {u"no-such-program-here", false, rt::kCommandNotStarted, "hideWaitCommand: start fail: no-such-program-here"},
      {u"", false, rt::kCommandNotStarted, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged ? c.logged : "");
    EXPECT_EQ(rt::hideWaitCommand(c.command, c.throughShell), c.code);
    if (c.logged) {
      EXPECT_NE(logged().find(c.logged), std::string::npos);
    }
  }
  EXPECT_EQ(logged().find("exit 3"), std::string::npos);
  rt::hideNOWaitCommand(nullptr);  // logged, nothing started
  rt::setLogOn(false);
  rt::setZQLog(nullptr, 0);
}
