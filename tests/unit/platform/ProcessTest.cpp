#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/Process.h"
#include "tests/testkit/WaitFor.h"

namespace p = brix::process;

TEST(Process, SplitsCommandLinesByWindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } const cases[] = {
      {"BrixLumacrestWorker.exe -start", {"BrixLumacrestWorker.exe", "-start"}},
      {"  prog   a\tb  ", {"prog", "a", "b"}},
      {R"("C:\Program Files\x.exe" "a b" c)", {R"(C:\Program Files\x.exe)", "a b", "c"}},
      {R"(C:\dir\p.exe a\\b)", {R"(C:\dir\p.exe)", R"(a\\b)"}},
      {R"(p a\"b)", {"p", R"(a"b)"}},
      {R"(p a\\"b c")", {"p", R"(a\b c)"}},
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},
      {R"(p "a""b")", {"p", R"(a"b)"}},
      {R"(p "" x)", {"p", "", "x"}},
      {R"(p "unterminated arg)", {"p", "unterminated arg"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(p::splitCommandLine(c.line), c.args) << c.line;
}

TEST(Process, ExitCodesAndSignals) {
  EXPECT_EQ(p::spawnAndWait("sh -c \"exit 3\""), 3);
  EXPECT_EQ(p::spawnAndWait("sh -c \"kill -9 $$\""), 128 + SIGKILL);
  EXPECT_EQ(p::spawnAndWait("no-such-program-here"), -1);
  EXPECT_EQ(p::spawnAndWait("   "), -1);
  // A shell never reads the line: the metacharacters are plain arguments.
  EXPECT_EQ(p::spawnAndWait("sh -c \"exit 4\"; exit 5"), 4);
}

TEST(Process, ProgramsAreNeverTakenFromTheCurrentFolder) {
  const std::string run = std::getenv("BRIX_TEST_RUN_DIR");
  ASSERT_EQ(::chdir(run.c_str()), 0);
  const std::string planted = run + "/brix-planted";
  std::ofstream(planted) << "#!/bin/sh\nexit 9\n";
  ASSERT_EQ(::chmod(planted.c_str(), 0755), 0);
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (std::string(".:") + oldPath + "::").c_str(), 1);
  EXPECT_EQ(p::findProgram("brix-planted"), "");
  EXPECT_EQ(p::spawnAndWait("brix-planted"), -1);
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(p::spawnAndWait(planted), 9);  // an absolute path is taken as it stands
  EXPECT_EQ(p::findProgram("sh.exe"), p::findProgram("sh"));
}

TEST(Process, FindsOwnProcessesByNameAndKillsThem) {
  const auto self = p::findByName("unit_platform_core.exe", false);
  EXPECT_NE(std::find(self.begin(), self.end(), ::getpid()), self.end());
  const auto upper = p::findByName("UNIT_PLATFORM_CORE", true);
  EXPECT_NE(std::find(upper.begin(), upper.end(), ::getpid()), upper.end());
  EXPECT_TRUE(p::findByName("UNIT_PLATFORM_CORE", false).empty());

  const std::string run = std::getenv("BRIX_TEST_RUN_DIR");
  const std::string copy = run + "/brix-sleeper";
  ASSERT_EQ(::symlink(p::findProgram("sleep").c_str(), copy.c_str()), 0);
  const pid_t pid = p::spawnDetached(copy + " 30");
  ASSERT_GT(pid, 0);
  // The name comes from the executable, which is sleep's own file; argv[0]
  // only counts when the executable can't be read.
  const auto found = p::findByName("sleep", false);
  EXPECT_NE(std::find(found.begin(), found.end(), pid), found.end());
  EXPECT_TRUE(p::killProcess(pid));
  // The reaper collects the child: no zombie stays behind.
  brix::testkit::waitFor([pid] { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; },
                         std::chrono::seconds(5));
  EXPECT_NE(::access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0);
  EXPECT_FALSE(p::killProcess(pid));
  // Another user's process is refused. As root every process counts as
  // ours, so nothing is tried there: the call would send SIGKILL to init.
  if (::geteuid() != 0) {
    EXPECT_FALSE(p::killProcess(1));
  }
}

TEST(Process, KillsEveryProcessOfAName) {
  const std::string run = std::getenv("BRIX_TEST_RUN_DIR");
  const std::string nap = run + "/brix-nap";
  std::filesystem::copy_file(p::findProgram("sleep"), nap);
  ASSERT_EQ(::chmod(nap.c_str(), 0755), 0);
  const pid_t a = p::spawnDetached(nap + " 30");
  const pid_t b = p::spawnDetached(nap + " 30");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // Wait until both run the copied program (they exec right after spawning).
  brix::testkit::waitFor([] { return p::findByName("brix-nap", false).size() >= 2; }, std::chrono::seconds(5));
  EXPECT_EQ(p::killByName("BRIX-NAP.exe", true), 2);
  brix::testkit::waitFor([] { return p::findByName("brix-nap", false).empty(); }, std::chrono::seconds(5));
  EXPECT_TRUE(p::findByName("brix-nap", false).empty());
}

// The lock file of another instance: a file of the same name, elsewhere, that
// the process holds open. The file's identity counts, not its path; a lock
// held after its folder was removed (an instance whose IPC folder went) is
// another's, also where a new file of its name was made since.
TEST(Process, TellsAFileOfTheSameNameHeldElsewhere) {
  namespace fs = std::filesystem;
  const fs::path run = std::getenv("BRIX_TEST_RUN_DIR");
  const fs::path mine = run / "held-a";
  const fs::path other = run / "held-b";
  const fs::path gone = run / "held-gone";
  fs::create_directories(mine);
  fs::create_directories(other);
  fs::create_directories(gone);
  const int fd = ::open((mine / "x.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::link((mine / "x.lock").c_str(), (run / "x.lock").c_str()), 0);
  std::ofstream(other / "x.lock") << "";
  const int goneFd = ::open((gone / "z.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(goneFd, 0);
  fs::remove_all(gone);
  std::ofstream(other / "z.lock") << "";
  struct Case {
    fs::path file;
    bool other;
  } const cases[] = {
      {mine / "x.lock", false},     // the file it holds
      {run / "x.lock", false},      // the same file by another name
      {other / "x.lock", true},     // another file of that name
      {run / "none" / "x.lock", true},  // a file that is missing
      {other / "y.lock", false},    // a name it holds no file of
      {gone / "z.lock", true},      // the file it holds, removed with its folder
      {other / "z.lock", true},     // a new file of the removed one's name
  };
  for (const Case& c : cases) EXPECT_EQ(p::holdsOtherFileNamed(::getpid(), c.file), c.other) << c.file;
  ::close(goneFd);
  ::close(fd);
  EXPECT_FALSE(p::holdsOtherFileNamed(::getpid(), other / "x.lock"));
  EXPECT_FALSE(p::holdsOtherFileNamed(-1, other / "x.lock"));
}
