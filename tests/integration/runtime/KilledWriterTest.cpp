// Writers killed at each step (strace's fault injection): a page's output
// file is never left under its name unless whole, a replaced file is the old
// one or the whole new one, and the next run completes and leaves no
// temporary behind; two writers without unnamed files never fail each
// other.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Publish.h"
#include "tests/testkit/KilledRun.h"
#include "tests/testkit/PageFolder.h"

namespace fs = std::filesystem;
using brix::testkit::canInjectKills;
using brix::testkit::killAtEveryCall;
using brix::testkit::runCapture;

namespace {

std::string probe() { return std::string(std::getenv("BRIX_TEST_TOOLS")) + "/rt_probe"; }

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

class KilledWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!canInjectKills()) GTEST_SKIP() << "strace cannot inject faults here (ptrace refused)";
    dir_ = fs::path(std::getenv("BRIX_TEST_RUN_DIR")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  fs::path dir_;
};

// With unnamed files, with temporary names (no O_TMPFILE) and with
// temporary names but no hard links (vfat, exfat), through the test hook.
TEST_F(KilledWriter, APageOutputIsWholeUnderItsNameOrAbsent) {
  brix::testkit::usePageFolder(dir_.string());
  constexpr std::size_t kSize = 3 << 20;
  const fs::path out = dir_ / "signed.xml";
  const std::vector<std::string> argv{probe(), "page-output", out.string(), std::to_string(kSize)};
  const auto whole = [&] { return fs::file_size(out) == kSize && readAll(out).substr(0, 3) == "abc"; };
  for (const char* hook : {"", "no-tmpfile", "no-tmpfile,no-links"}) {
    SCOPED_TRACE(std::string("hook: ") + hook);
    ::setenv("BRIX_PUBLISH_TEST", hook, 1);
    const int killed = killAtEveryCall(
        {"flock", "write", "fsync", "linkat", "renameat2"}, argv,
        [&](const std::string& sc, int n) {
          SCOPED_TRACE(sc + " #" + std::to_string(n));
          if (fs::exists(out)) {
            EXPECT_TRUE(whole()) << fs::file_size(out) << " bytes under the name";
            fs::remove(out);
          }
          for (const std::string& name : names(dir_)) EXPECT_EQ(name.rfind(".pub-", 0), 0u) << name;
          // The next run completes and removes the killed one's temporary.
          EXPECT_EQ(runCapture(argv).status, 0);
          EXPECT_TRUE(whole());
          EXPECT_EQ(names(dir_), std::vector<std::string>{"signed.xml"});
          fs::remove(out);
        },
        [&](const std::string& sc, int status) {
          EXPECT_EQ(status, 0) << sc;
          EXPECT_TRUE(whole()) << sc;
          fs::remove(out);
        });
    EXPECT_GE(killed, *hook == '\0' ? 4 : 6);
  }
  ::unsetenv("BRIX_PUBLISH_TEST");
}

// With unnamed files and with temporary names (no O_TMPFILE, the test hook).
TEST_F(KilledWriter, AReplacedFileIsTheOldOneOrTheWholeNewOne) {
  const fs::path file = dir_ / "values";
  const std::string before = "old values\n";
  const std::string after(64 << 10, 'n');
  for (const char* hook : {"", "no-tmpfile"}) {
    SCOPED_TRACE(std::string("hook: ") + hook);
    ::setenv("BRIX_PUBLISH_TEST", hook, 1);
    ASSERT_EQ(runCapture({probe(), "replace", file.string(), before}).status, 0);
    const std::vector<std::string> argv{probe(), "replace", file.string(), after};
    const int killed = killAtEveryCall(
        {"flock", "write", "fsync", "linkat", "renameat", "renameat2", "rename"}, argv,
        [&](const std::string& sc, int n) {
          SCOPED_TRACE(sc + " #" + std::to_string(n));
          const std::string now = readAll(file);
          EXPECT_TRUE(now == before || now == after) << now.size() << " bytes";
          // The next run completes and removes what the killed one left.
          EXPECT_EQ(runCapture(argv).status, 0);
          EXPECT_EQ(readAll(file), after);
          EXPECT_EQ(names(dir_), std::vector<std::string>{"values"});
          ASSERT_EQ(runCapture({probe(), "replace", file.string(), before}).status, 0);
        },
        [&](const std::string& sc, int status) {
          EXPECT_EQ(status, 0) << sc;
          EXPECT_EQ(readAll(file), after) << sc;
          ASSERT_EQ(runCapture({probe(), "replace", file.string(), before}).status, 0);
        });
    EXPECT_GE(killed, 4);
  }
  ::unsetenv("BRIX_PUBLISH_TEST");
}

// Two writers without unnamed files in one folder: a program held back at
// every flock (so between naming its temporary and locking it), and this
// process replacing a file beside it over and over, each time clearing the
// folder first. The clean-up never takes the other's temporary, and
// neither fails.
TEST_F(KilledWriter, TwoWritersWithoutUnnamedFilesNeverFailEachOther) {
  ::setenv("BRIX_PUBLISH_TEST", "no-tmpfile", 1);
  std::atomic<bool> slowDone{false};
  int fastRuns = 0;
  int fastFailures = 0;
  std::thread fast([&] {
    for (; fastRuns < 1000000 && !slowDone; ++fastRuns)
      fastFailures += brix::publish::replaceFile((dir_ / "fast").string(), std::to_string(fastRuns), 0600) != 0;
  });
  int slowFailures = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string err = (dir_.parent_path() / "slow.err").string();
    const auto r = brix::testkit::runDelayedAt("flock", 100000, {probe(), "replace", (dir_ / "slow").string(), "s"}, err);
    if (r.status != 0) {
      ++slowFailures;
      ADD_FAILURE() << "round " << i << ": " << readAll(err);
    }
  }
  slowDone = true;
  fast.join();
  ::unsetenv("BRIX_PUBLISH_TEST");
  EXPECT_EQ(slowFailures, 0);
  EXPECT_EQ(fastFailures, 0) << "of " << fastRuns;
  EXPECT_GT(fastRuns, 8);
  EXPECT_EQ(names(dir_).size(), 2u);
}

}  // namespace
