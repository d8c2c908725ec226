#pragma once
// Shared set-up of the logger tests: a fixed clock, a clean writer, files in
// the run folder.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/Tool.h"
#include "runtime/ZQLog.h"

namespace logtest {

inline std::atomic<std::int64_t> g_nowMs{0};
inline std::int64_t fixedClock() { return g_nowMs.load(); }

// Milliseconds since the epoch of a UTC time (timegm is the oracle).
inline std::int64_t utcMs(int y, int mo, int d, int h, int mi, int s, int ms) {
  struct tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return static_cast<std::int64_t>(::timegm(&t)) * 1000 + ms;
}

inline std::string runDir() { return std::getenv("BRIX_TEST_RUN_DIR"); }

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lines of a log file without their CR LF; fails when a line lacks the CR.
inline std::vector<std::string> logLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(path));
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_FALSE(line.empty()) << path;
    if (line.empty()) continue;
    EXPECT_EQ(line.back(), '\r') << path;
    line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

inline void writeText(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string pidTid() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "[%05lu-%05lu]", static_cast<unsigned long>(::getpid()) % 100000,
                static_cast<unsigned long>(::syscall(SYS_gettid)) % 100000);
  return buf;
}

class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts with empty folders: no ini or log of an earlier test.
    for (const char* d : {"windows", "home", "temp"}) {
      for (const auto& e : std::filesystem::directory_iterator(runDir() + "/" + d)) {
        std::filesystem::remove_all(e.path());
      }
    }
    brix::rt::test::resetZQLog();
    brix::rt::setLogOn(false);
    g_nowMs = utcMs(2022, 8, 29, 5, 23, 14, 52);
    brix::rt::test::setLogClock(&fixedClock);
  }
  void TearDown() override {
    brix::rt::test::resetZQLog();
    brix::rt::setLogOn(false);
    brix::rt::test::setLogClock(nullptr);
  }
};

}  // namespace logtest
