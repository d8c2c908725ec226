// Folders and files of the runtime.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/core/Folders.h"
#include "platform/core/TextFile.h"
#include "platform/core/Utf16.h"
#include "runtime/Tool.h"
#include "runtime/ToolText.h"

namespace brix::rt {
namespace {

using detail::narrowOf;
using detail::wideOf;

// The remembered path keeps at most 259 characters plus the terminating zero.
constexpr std::size_t kCopyPathChars = 260;

// Plain storage: a library copy that holds this file's code registers no
// exit handler, so loading and unloading it leaves nothing behind.
std::mutex g_copyPathLock;
// Holds the latest result of getCopyPath, cut to fit, for rememberedCopyPath to return.
char16_t g_copyPath[kCopyPathChars] = {};
std::size_t g_copyPathLength = 0;

}  // namespace

WideText getExecutePath() { return wideOf(folders::programDir()); }

WideText getUserTempPath() { return wideOf(folders::userTempDir()); }

WideText getWindowsPath() { return wideOf(folders::windowsDir()); }

WideText getCopyPath(const char* name) {
  const std::string base = folders::commonAppDataDir();
  // An empty base gives an empty wide text, not a null one, and nothing is remembered.
  if (base.empty()) {
    logError("Get copy path: ", "Fail");
    return wideOf("");
  }
  std::string path = base;
  if (name != nullptr) {
    // Adds a slash only if the base doesn't already end in one, so the name is never joined with
    // two.
    if (path.back() != '/') path.push_back('/');
    path += name;
  }
  WideText out = wideOf(path);
  if (out != nullptr) {
    std::lock_guard<std::mutex> guard(g_copyPathLock);
    // A path longer than the buffer is remembered cut short, while the full path is still
    // returned.
    g_copyPathLength = std::min(u16len(out.get()), kCopyPathChars - 1);
    std::copy_n(out.get(), g_copyPathLength, g_copyPath);
  }
  return out;
}

std::u16string rememberedCopyPath() {
  std::lock_guard<std::mutex> guard(g_copyPathLock);
  return std::u16string(g_copyPath, g_copyPathLength);
}

WideText getWindowsUserName() { return wideOf(folders::userName()); }

bool isFileExist(const char16_t* inputFileName) {
  if (inputFileName == nullptr) {
    logNullParameter("inputFileName", kToolSource, __LINE__);
    return false;
  }
  const std::string path = narrowOf(inputFileName);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only "no such entry" and "not a directory" count as absent. Other stat errors, such as a
  // denied permission, answer true.
  return errno != ENOENT && errno != ENOTDIR;
}

Text readTextFile(const char16_t* inputPath) {
  if (inputPath == nullptr) {
    logWarning("inputPath is null", "");
    return nullptr;
  }
  std::string content;
  if (!textfile::readAll(narrowOf(inputPath), content)) {
    logWarning("Read file pointer is null", "");
    return nullptr;
  }
  // An empty file gives null, the same answer as a file that could not be read.
  if (content.empty()) return nullptr;
  return duplicateString(content.c_str());
}

}  // namespace brix::rt
