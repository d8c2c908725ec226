/*
 * Decides, once the uninstaller has finished, whether the program is being removed.
 * uninstallDetect splits its arguments with splitUninstallPaths and waits for the uninstaller
 * processes to exit. It then lists the program folder twice with getFileListRecursive, once with
 * "*" and once with "*" plus kLibExt, and compares the library counts of the two lists. Equal
 * counts, or a failed second listing, mean uninstall: the named uninstaller is started with "/S"
 * and the matching files in the shared data copy folder are deleted. Otherwise the monitor is told
 * to start.
 */
#include "worker/UninstallDetect.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <thread>

#include "LumacrestMonitor/ProcessControl.h"
#include "platform/core/Folders.h"
#include "platform/core/Process.h"
#include "platform/core/Utf16.h"
#include "runtime/IPCSender.h"
#include "runtime/Message.h"
#include "runtime/Tool.h"
#include "worker/Names.h"
#include "worker/WorkerLog.h"

namespace brix::worker {
namespace {

constexpr std::size_t kMaxPieces = 16;
constexpr int kUninstallerChecks = 32;

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

bool uninstallerRunning() {
  for (const char* name : kUninstallerProcesses) {
    if (monitor::isProcessRunning(name)) return true;
  }
  return false;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Removes the files of `folder` whose names match `pattern`, hidden ones
// included; sub-folders are left alone.
void deleteMatching(const std::string& folder, const std::string& pattern) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return;
  while (const dirent* e = ::readdir(dir.get())) {
    if (::fnmatch(pattern.c_str(), e->d_name, FNM_CASEFOLD) != 0) continue;
    const std::string path = folder + "/" + e->d_name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlink(path.c_str()) != 0) rt::logWarning("Delete fail: ", path.c_str());
  }
}

}  // namespace

std::optional<std::vector<std::string>> splitUninstallPaths(std::string_view text) {
  std::vector<std::string_view> pieces;
  // Splits on every single blank: two blanks in a row yield an empty piece, and text with no blank
  // is one piece.
  for (;;) {
    const std::size_t blank = text.find(' ');
    pieces.push_back(text.substr(0, blank));
    if (blank == std::string_view::npos) break;
    text.remove_prefix(blank + 1);
  }
  // More than 16 pieces refuses the whole line, and uninstallDetect treats that as a parameter
  // error.
  if (pieces.size() > kMaxPieces) return std::nullopt;
  std::vector<std::string> paths;
  std::string current;
  bool open = false;
  for (std::string_view piece : pieces) {
    if (open) current += ' ';
    current += piece;
    open = true;
    if (piece.find(".exe") != std::string_view::npos) {
      paths.push_back(current);
      current.clear();
      open = false;
    }
  }
  if (open) paths.push_back(current);
  return paths;
}

bool getFileListRecursive(const std::string& folder, const std::string& pattern,
                          std::vector<std::string>& out) {
  out.clear();
  // Breadth-first: each folder is taken from the front of the queue, and its sub-folders are added
  // at the back.
  std::deque<std::string> queue{folder};
  while (!queue.empty()) {
    const std::string current = queue.front();
    queue.pop_front();
    std::unique_ptr<DIR, DirCloser> dir(::opendir(current.c_str()));
    bool any = false;
    if (dir) {
      for (;;) {
        // errno is reset so that a null from readdir can be told apart: it stays 0 at the end of
        // the folder, and a read error fails the whole listing.
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (e == nullptr) {
          if (errno == 0) break;
          rt::logError("ERROR_NO_MORE_FILES", "");
          return false;
        }
        const std::string_view name = e->d_name;
        // The pattern filters sub-folder names too, so with any pattern but "*" only matching
        // folders are descended into.
        if (::fnmatch(pattern.c_str(), e->d_name, FNM_CASEFOLD) != 0) continue;
        // "." and ".." set any before they are skipped, so with "*" every opened folder counts as
        // matched; with another pattern, a folder that has no matching name, or that can't be
        // opened, fails the whole listing.
        any = true;
        if (name == "." || name == "..") continue;
        const std::string path = current + "/" + e->d_name;
        struct stat st{};
        // A link to a folder is listed as an entry, never followed.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
          queue.push_back(path);
        } else {
          out.push_back(path);
        }
      }
    }
    if (!any) {
      char line[4200];
      std::snprintf(line, sizeof line, "INVALID_HANDLE_VALUE at %s/%s", current.c_str(), pattern.c_str());
      rt::logError(line, "");
      return false;
    }
  }
  return true;
}

std::size_t countLibraryPaths(const std::vector<std::string>& paths) {
  std::size_t n = 0;
  for (const std::string& p : paths) {
    // A path counts when kLibExt occurs anywhere in it, not only at its end.
    if (p.find(kLibExt) != std::string::npos) ++n;
  }
  return n;
}

int uninstallDetect(std::string_view commandLine, bool& selfDelete) {
  rt::logNormal("Uninstall detect area", "");
  const std::size_t blank = commandLine.find(' ');
  std::optional<std::vector<std::string>> paths;
  if (blank != std::string_view::npos) {
    const std::string rest(commandLine.substr(blank + 1));
    rt::logNormal("CmdLine: ", rest.c_str());
    paths = splitUninstallPaths(rest);
  }
  if (paths) {
    rt::logNormalNumber("SplitLength: ", static_cast<int>(paths->size()));
    rt::logNormal("argv", "");
    for (std::size_t i = 0; i < paths->size(); ++i) {
      char line[64];
      std::snprintf(line, sizeof line, "[%zu] = ", i);
      rt::logNormal(line, (*paths)[i].c_str());
    }
  }
  // Exactly two paths are needed, the uninstaller first; a missing argument part or too many
  // pieces also ends here.
  if (!paths || paths->size() != 2) {
    rt::logNormal("Lumacrest uninstall detect: ", "Parameter error");
    tellFailure("Lumacrest uninstall detect: ", "Parameter error (-uninstalldetect UNINSTALLER.exe PATH)");
    return kParameterError;
  }
  // From here on selfDelete is true on every return, including the detection errors below; on a
  // parameter error it keeps the caller's value.
  selfDelete = true;
  const std::string uninstaller = (*paths)[0];

  // At most 32 checks one second apart, ending early once no uninstaller process runs, and then
  // one more second in every case.
  for (int i = 0; i < kUninstallerChecks && uninstallerRunning(); ++i) sleepMs(1000);
  sleepMs(1000);

  const std::string own = folders::programDir();
  std::vector<std::string> total, main;
  if (!getFileListRecursive(own, "*", total)) {
    rt::logNormal("TotolFileList: ", "Detect error");
    // If the full listing fails, the command returns 0 with nothing done: the monitor is not
    // started and nothing is uninstalled.
    return 0;
  }
  bool uninstall = false;
  if (!getFileListRecursive(own, std::string("*") + std::string(kLibExt), main)) {
    rt::logNormal("MainFileList: ", "Detect error");
    rt::logNormal("Uninstall mode", "");
    uninstall = true;
  } else {
    char line[128];
    std::snprintf(line, sizeof line, "TotolSize = %zu MainSize = %zu", countLibraryPaths(total),
                  countLibraryPaths(main));
    rt::logNormal("Uninstall detect result: ", line);
    // Example: the full list holds 5 library paths but only 3 lie in folders the second listing
    // entered, so this is not an uninstall and the monitor is started.
    uninstall = countLibraryPaths(total) == countLibraryPaths(main);
  }
  if (!uninstall) {
    rt::logNormal("MonitorStart", "");
    rt::sendIPCMsgWin(logPrefix().c_str(), kMonitorProgram, rt::kInstructionMonitorStart);
    return 0;
  }
  rt::logNormal("Unstall", "");
  // The uninstaller's path is one argument, whatever blanks it holds.
  if (process::spawnArgvDetached({uninstaller, "/S"}) < 0) {
    rt::logWarning("Start uninstaller fail: ", uninstaller.c_str());
  }
  rt::WideText copyPath = rt::getCopyPath(kSharedDataName);
  const std::string data = copyPath ? utf16ToUtf8(copyPath.get()) : std::string();
  // With no copy path, or empty text, nothing is deleted. deleteMatching removes only files of
  // that one folder, not sub-folders, and logs each failed unlink as a warning.
  if (!data.empty()) deleteMatching(data, std::string("*") + std::string(kLibExt));
  return 0;
}

}  // namespace brix::worker
