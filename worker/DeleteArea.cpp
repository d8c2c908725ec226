/*
 * Removes a file or a folder named on a command line, then removes the empty folders above it up
 * to a stop folder. The path is the text after the first blank, with its quotes dropped. Before
 * deleting anything, it waits up to 30 seconds while an uninstaller process runs. Each removal is
 * retried kDeleteTries times. The result is false only when there is no path, or the named file or
 * named folder cannot be removed.
 */
#include "worker/DeleteArea.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "LumacrestMonitor/ProcessControl.h"
#include "runtime/Tool.h"
#include "worker/Names.h"
#include "worker/WorkerLog.h"

namespace brix::worker {
namespace {

// One check per second, so at most about 30 seconds.
constexpr int kUninstallerWaits = 30;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool uninstallerRunning() {
  for (const char* name : kUninstallerProcesses) {
    if (monitor::isProcessRunning(name)) return true;
  }
  return false;
}

// Runs `op` up to kDeleteTries times, kDeletePauseMs apart.
template <typename Op>
bool retry(Op op) {
  for (int i = 0; i < kDeleteTries; ++i) {
    if (op()) return true;
    // Pauses only between tries, never after the last one.
    if (i + 1 < kDeleteTries) sleepMs(kDeletePauseMs);
  }
  return false;
}

void logPath(const char* format, const std::string& path) {
  char line[4200];
  // A line longer than the buffer is cut short by snprintf.
  std::snprintf(line, sizeof line, format, path.c_str());
  rt::logNormal(line, "");
}

// The path cut at its last '/'; unchanged without one.
std::string parentOf(const std::string& path) {
  // Example: "/a/b" gives "/a", and "/a" gives "", which ends the walk in deleteArea; "a" has no
  // slash and comes back unchanged.
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(0, slash);
}

// Whether `path` lies strictly below `top` (both made absolute and free of
// links, so an alias of a folder compares equal to it).
bool isBelow(const std::string& path, const std::string& top) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  const std::filesystem::path t = std::filesystem::weakly_canonical(top, ec);
  if (ec) return false;
  const std::string ps = p.string(), ts = t.string();
  // The trailing slash keeps "/opt/appx" from counting as below "/opt/app". The size test makes
  // top itself not below.
  const std::string prefix = ts == "/" ? ts : ts + "/";
  return ps.size() > prefix.size() && ps.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string deletePathOf(std::string_view commandLine) {
  // Example: `x "/a/b c"` gives `/a/b c`; every quote character is dropped, not only the outer
  // ones.
  const std::size_t blank = commandLine.find(' ');
  if (blank == std::string_view::npos) return {};
  std::string path;
  for (char c : commandLine.substr(blank + 1)) {
    if (c != '"') path += c;
  }
  return path;
}

bool isFilePath(std::string_view path) {
  // Scans from the end: "/a/b.txt" is a file and "/a.d/b" is a folder. A path with neither a dot
  // nor a separator, including an empty one, counts as a file.
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '.') return true;
    if (c == '/' || c == '\\') return false;
  }
  return true;
}

bool deleteArea(std::string_view commandLine, const std::string& stopAt) {
  rt::logNormal("Delete area", "");
  rt::logNormal("Start", "");
  if (commandLine.find(' ') == std::string_view::npos) {
    reportFailure("Input is empty", "");
    return false;
  }
  std::string path = deletePathOf(commandLine);
  rt::logNormal("Input: ", path.c_str());
  // "/a/b/" names the folder b: without this the walk would stop at once.
  while (path.size() > 1 && path.back() == '/') path.pop_back();

  bool told = false;
  for (int i = 0; i < kUninstallerWaits && uninstallerRunning(); ++i) {
    if (!told) rt::logNormal("NSIS uninstaller is running, wait", "");
    told = true;
    sleepMs(1000);
  }
  sleepMs(200);

  bool first = true;  // the folder named on the command line
  // After the file is removed, the walk starts at its parent with first false, so even that folder
  // must lie below stopAt.
  if (isFilePath(path)) {
    rt::logNormal("File mode", "");
    if (!retry([&] { return ::unlink(path.c_str()) == 0; })) {
      logPath("Delete %s retry too many times", path);
      reportFailure("Try too many times: ", path.c_str());
      return false;
    }
    logPath("Delete %s success", path);
    path = parentOf(path);
    first = false;
  }
  rt::logNormal("Folder mode", "");
  while (!path.empty()) {
    // The named folder is removed whatever stopAt is; each later folder only when it lies strictly
    // below stopAt.
    if (!first && !isBelow(path, stopAt)) {
      logPath("Stop at %s", path);
      return true;
    }
    // rmdir removes only empty folders, so a parent that still holds entries fails its tries and
    // ends the walk.
    if (!retry([&] { return ::rmdir(path.c_str()) == 0; })) {
      logPath("Delete %s retry too many times", path);
      if (first) reportFailure("Try too many times: ", path.c_str());
      // A failure above the named folder still counts as success.
      return !first;
    }
    logPath("Delete %s success", path);
    const std::string up = parentOf(path);
    if (up == path) return true;  // no separator left: nothing above to walk to
    path = up;
    first = false;
  }
  return true;
}

}  // namespace brix::worker
