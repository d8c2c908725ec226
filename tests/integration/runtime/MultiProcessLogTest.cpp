// Four processes log into one file at once: every line stays whole and the
// files roll over at "Log MaxSize".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

#include "ChildProcess.h"

namespace fs = std::filesystem;

TEST(MultiProcessLog, WholeLinesAndRollOverAcrossProcesses) {
  const std::string run = std::getenv("BRIX_TEST_RUN_DIR");
  const std::string logDir = run + "/temp/multi";
  fs::create_directories(logDir);
  constexpr int kMaxSize = 20000;
  constexpr int kProcesses = 4;
  constexpr int kLines = 400;
  std::ofstream(run + "/windows/BrixLumacrest.ini")
      << "[BrixLumacrest]\r\nLog File=" << logDir << "/multi.log\r\nLog MaxSize=" << kMaxSize
      << "\r\nLog Level=5\r\n";

  std::vector<itest::Child> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(itest::Child::start({itest::probePath(), "log", std::to_string(kLines)}));
  }
  for (auto& c : children) ASSERT_EQ(c.wait(), 0);

  const std::regex head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (\[DEBUG\]|) \[\d{5}-\d{5}\] (.*)$)");
  const std::regex probeLine(R"(^\[rt_probe\]\[Normal\] probe line (\d+) (\d+)$)");
  std::map<std::string, int> nextIndex;  // per process: lines arrive in order
  int files = 0;
  std::size_t longest = 0;
  std::vector<std::pair<std::string, std::uintmax_t>> sizes;
  // Files in the order they were filled: by day, then roll-over number.
  const std::regex fileName(R"(^multi_(\d{8})(?:_(\d+))?\.log$)");
  std::vector<std::pair<std::pair<std::string, int>, fs::path>> ordered;
  for (const auto& e : fs::directory_iterator(logDir)) {
    std::smatch m;
    const std::string name = e.path().filename();
    ASSERT_TRUE(std::regex_match(name, m, fileName)) << name;
    ordered.push_back({{m[1], m[2].matched ? std::stoi(m[2]) : 0}, e.path()});
  }
  std::sort(ordered.begin(), ordered.end());
  for (const auto& [key, path] : ordered) {
    ++files;
    sizes.emplace_back(path.filename(), fs::file_size(path));
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string content = ss.str();
    ASSERT_FALSE(content.empty());
    ASSERT_EQ(content.substr(content.size() - 2), "\r\n") << path;
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
      ASSERT_EQ(line.back(), '\r');
      line.pop_back();
      longest = std::max(longest, line.size() + 2);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, head)) << line;
      const std::string body = m[2];
      std::smatch p;
      if (std::regex_match(body, p, probeLine)) {
        int& next = nextIndex[p[1]];
        EXPECT_EQ(std::stoi(p[2]), next) << body;
        next = std::stoi(p[2]) + 1;
      }
    }
  }
  ASSERT_EQ(nextIndex.size(), static_cast<std::size_t>(kProcesses));
  // Lines of one process may be spread over the files, but each file ends
  // no more than one line above the limit.
  int total = 0;
  for (const auto& [pid, n] : nextIndex) total += n;
  EXPECT_EQ(total, kProcesses * kLines);
  EXPECT_GE(files, 4);
  for (const auto& [name, size] : sizes) EXPECT_LE(size, kMaxSize + longest) << name;
}
