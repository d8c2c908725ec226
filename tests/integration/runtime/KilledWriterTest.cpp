// Writers killed at each step (strace's fault injection): a page's output
// file is never left under its name unless whole, a replaced file is the old
// one or the whole new one, and the next run completes and leaves no
// temporary behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

TEST_F(KilledWriter, APageOutputIsWholeUnderItsNameOrAbsent) {
  brix::testkit::usePageFolder(dir_.string());
  constexpr std::size_t kSize = 3 << 20;
  const fs::path out = dir_ / "signed.xml";
  const std::vector<std::string> argv{probe(), "page-output", out.string(), std::to_string(kSize)};
  const auto whole = [&] { return fs::file_size(out) == kSize && readAll(out).substr(0, 3) == "abc"; };
  const int killed = killAtEveryCall(
      {"write", "fsync", "linkat"}, argv,
      [&](const std::string& sc, int n) {
        SCOPED_TRACE(sc + " #" + std::to_string(n));
        if (fs::exists(out)) {
          EXPECT_TRUE(whole()) << fs::file_size(out) << " bytes under the name";
          fs::remove(out);
        }
        EXPECT_TRUE(names(dir_).empty()) << names(dir_).front();
        // The next run completes.
        EXPECT_EQ(runCapture(argv).status, 0);
        EXPECT_TRUE(whole());
        fs::remove(out);
      },
      [&](const std::string& sc, int status) {
        EXPECT_EQ(status, 0) << sc;
        EXPECT_TRUE(whole()) << sc;
        fs::remove(out);
      });
  EXPECT_GE(killed, 3);
}

TEST_F(KilledWriter, AReplacedFileIsTheOldOneOrTheWholeNewOne) {
  const fs::path file = dir_ / "values";
  const std::string before = "old values\n";
  const std::string after(64 << 10, 'n');
  ASSERT_EQ(runCapture({probe(), "replace", file.string(), before}).status, 0);
  const std::vector<std::string> argv{probe(), "replace", file.string(), after};
  const int killed = killAtEveryCall(
      {"write", "fsync", "linkat", "renameat", "renameat2", "rename"}, argv,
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
  EXPECT_GE(killed, 3);
}

}  // namespace
