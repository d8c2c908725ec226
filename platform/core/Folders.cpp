/*
 * Resolves the folders and file names the program uses. Each location comes first from its own
 * environment override, then from the XDG base-folder variables or the passwd entry, then from a
 * fixed default. Folders meant for private data pass through ensurePrivateDir. It creates missing
 * parts, syncs each new name into its parent, and refuses a folder that is not the caller's own or
 * that others may write. Trailing slashes are stripped throughout, except that the root stays "/".
 */
#include "platform/core/Folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/core/AsciiCase.h"
#include "platform/core/Publish.h"

namespace brix {
namespace {

// An unset variable and an empty one both fall back, so an empty setting never selects an empty
// path.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

std::string stripTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// An XDG base folder: the variable when it holds an absolute path (the base
// folder rules ignore relative ones), else the default under the home.
std::string xdgDir(const char* name, const char* homeDefault);

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         asciiCaseEqual(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

namespace {
std::string xdgDir(const char* name, const char* homeDefault) {
  const char* v = std::getenv(name);
  if (v != nullptr && v[0] == '/') return stripTrailingSlash(v);
  return folders::homeDir() + homeDefault;
}
}  // namespace

namespace folders {

bool ensurePrivateDir(const std::string& path) {
  if (path.empty()) return false;
  // Create missing parents first (their modes are not ours to decide). A
  // folder made here is synced in its parent once, so its name is on disk
  // before anything written in it.
  std::string p = stripTrailingSlash(path);
  // Visits every '/' after the first character, so "/a/b/c" tries "/a" and then "/a/b" before the
  // full path below. The search resumes one past each slash it finds.
  for (std::size_t pos = 1; (pos = p.find('/', pos)) != std::string::npos; ++pos) {
    const std::string parent = p.substr(0, pos);
    if (::mkdir(parent.c_str(), 0700) == 0) {
      publish::syncFolderOf(parent);
    } else if (errno != EEXIST) {
      return false;
    }
  }
  if (::mkdir(p.c_str(), 0700) == 0) {
    publish::syncFolderOf(p);
  } else if (errno != EEXIST) {
    return false;
  }
  struct stat st{};
  // lstat does not follow a symbolic link, so a link at the path fails the directory test below
  // with ENOTDIR.
  if (::lstat(p.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  // Another's, or writable by others: what lies in it may already be
  // someone else's.
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    errno = EACCES;
    return false;
  }
  // Reached only when no group or other write bit is set, so only read or search bits remain to
  // clear.
  if ((st.st_mode & 077) != 0) {
    // A folder we created earlier with another umask: tighten it.
    if (::chmod(p.c_str(), 0700) != 0) return false;
  }
  return true;
}

std::string homeDir() {
  // The override is taken even when relative; HOME is taken only when absolute.
  if (const char* v = std::getenv("BRIX_HOME_DIR"); v != nullptr && *v != '\0') {
    return stripTrailingSlash(v);
  }
  if (const char* v = std::getenv("HOME"); v != nullptr && v[0] == '/') return stripTrailingSlash(v);
  // A passwd entry whose strings exceed this buffer makes getpwuid_r fail with ERANGE, and the
  // next fallback is used.
  std::vector<char> buf(16384);
  struct passwd pw{};
  struct passwd* res = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
      res->pw_dir != nullptr && *res->pw_dir != '\0') {
    return stripTrailingSlash(res->pw_dir);
  }
  // Reached when HOME is unset or relative and passwd gives no home. A relative HOME is then
  // returned as it stands, and a missing HOME gives "/".
  return stripTrailingSlash(envOr("HOME", "/"));
}

std::string userName() {
  std::vector<char> buf(16384);
  struct passwd pw{};
  struct passwd* res = nullptr;
  const uid_t uid = ::geteuid();
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
      res->pw_name != nullptr && *res->pw_name != '\0') {
    return res->pw_name;
  }
  // An account with no passwd name, uid 1001 for example, is named "uid1001".
  return "uid" + std::to_string(uid);
}

std::string programDir() {
  std::vector<char> buf(4096);
  // readlink writes no terminator, so the string is built from its byte count n.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return ".";
  std::string exe(buf.data(), static_cast<std::size_t>(n));
  const std::size_t slash = exe.rfind('/');
  // "/usr/bin/prog" gives "/usr/bin"; "/prog" gives "/", not an empty string.
  return slash == 0 ? "/" : exe.substr(0, slash);
}

std::string windowsDir() { return stripTrailingSlash(envOr("BRIX_WINDOWS_DIR", "/etc/BrixLumacrest")); }

std::string moduleDir() {
  return stripTrailingSlash(envOr("BRIX_MODULE_DIR", "/usr/lib/BrixLumacrest/modules"));
}

std::string userTempDir() {
  std::string dir =
      stripTrailingSlash(envOr("BRIX_USER_TEMP", xdgDir("XDG_CACHE_HOME", "/.cache") + "/BrixLumacrest/Temp"));
  // The result is not checked here: the path is returned even when the folder could not be made
  // private. childerrors::path checks it again with isPrivateDir.
  ensurePrivateDir(dir);
  // The trailing slash lets callers append a bare file name.
  return dir + "/";
}

bool isPrivateDir(const std::string& path) {
  struct stat st{};
  const std::string p = stripTrailingSlash(path);
  // Changes nothing; any group or other bit fails the test, whereas ensurePrivateDir tightens such
  // read bits.
  return !p.empty() && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

std::string commonAppDataDir() {
  return stripTrailingSlash(envOr("BRIX_COMMON_APPDATA", xdgDir("XDG_DATA_HOME", "/.local/share")));
}

std::string sharedDataDir() {
  std::string dir = commonAppDataDir() + "/BrixLumacrest";
  // Empty when the folder cannot be made private, so callers must check before building paths on
  // it.
  if (!ensurePrivateDir(dir)) return {};
  return dir;
}

namespace {
// A folder of the user's user-dirs.dirs ("XDG_<name>_DIR"), else
// <home>/<fallback>.
std::string userDir(std::string_view name, const char* fallback) {
  const std::string home = homeDir();
  // A missing file leaves the stream failed, so the loop never runs and the fallback under the
  // home is used.
  std::ifstream in(xdgDir("XDG_CONFIG_HOME", "/.config") + "/user-dirs.dirs");
  const std::string key = "XDG_" + std::string(name) + "_DIR=\"";
  std::string line;
  while (std::getline(in, line)) {
    // Only a line that starts with the key counts, so commented or indented lines are skipped. The
    // first matching line with a nonempty value wins.
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (!v.empty() && v.back() == '"') v.pop_back();
    // "$HOME/Music" becomes "<home>/Music"; any other variable in the value is kept as written.
    if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
    if (!v.empty()) return stripTrailingSlash(v);
  }
  return home + "/" + fallback;
}
}  // namespace

std::string desktopDir() {
  if (const char* v = std::getenv("BRIX_DESKTOP_DIR"); v != nullptr && *v != '\0') {
    return stripTrailingSlash(v);
  }
  return userDir("DESKTOP", "Desktop");
}

std::string documentsDir() { return userDir("DOCUMENTS", "Documents"); }
std::string downloadDir() { return userDir("DOWNLOAD", "Downloads"); }

std::string ipcDir() {
  if (const char* v = std::getenv("BRIX_IPC_DIR"); v != nullptr && *v != '\0') {
    // The override is returned even when ensurePrivateDir refuses it.
    std::string dir = stripTrailingSlash(v);
    ensurePrivateDir(dir);
    return dir;
  }
  const uid_t uid = ::geteuid();
  const char* xdgRuntime = std::getenv("XDG_RUNTIME_DIR");
  const std::string runUser = xdgRuntime != nullptr && xdgRuntime[0] == '/'
                                  ? stripTrailingSlash(xdgRuntime)
                                  : "/run/user/" + std::to_string(uid);
  struct stat st{};
  // The runtime folder is used only when it is the user's own with no group or other bits.
  // Otherwise, or when its subfolder cannot be made private, the per-uid folder under /tmp is
  // used.
  if (::lstat(runUser.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
      (st.st_mode & 077) == 0) {
    const std::string dir = runUser + "/BrixLumacrest";
    if (ensurePrivateDir(dir)) return dir;
  }
  const std::string dir = "/tmp/brix-" + std::to_string(uid);
  ensurePrivateDir(dir);
  return dir;
}

std::string instanceLockPath() { return ipcDir() + "/BrixLumacrest.instance"; }

std::string registryDir(bool machine) {
  if (const char* v = std::getenv("BRIX_REGISTRY_DIR"); v != nullptr && *v != '\0') {
    // One override serves both scopes, split into a machine subfolder and a user subfolder.
    return stripTrailingSlash(v) + (machine ? "/machine" : "/user");
  }
  return machine ? std::string("/var/lib/BrixLumacrest/registry")
                 : xdgDir("XDG_CONFIG_HOME", "/.config") + "/BrixLumacrest/registry";
}

std::string capiDir(bool machine) {
  if (const char* v = std::getenv("BRIX_CAPI_DIR"); v != nullptr && *v != '\0') {
    return stripTrailingSlash(v) + (machine ? "/LocalMachine" : "/CurrentUser");
  }
  return machine ? std::string("/var/lib/BrixLumacrest/capi")
                 : xdgDir("XDG_CONFIG_HOME", "/.config") + "/BrixLumacrest/capi";
}

std::string lockDirSettings() {
  // Each variable adds its value and a newline, so unset and empty read the same, and the text
  // changes whenever either value does.
  std::string settings;
  for (const char* name : {"BRIX_IPC_DIR", "XDG_RUNTIME_DIR"}) {
    const char* v = std::getenv(name);
    settings += v != nullptr ? v : "";
    settings += '\n';
  }
  return settings;
}

}  // namespace folders

std::string programFile(std::string_view name) {
  // The match ignores case: "Setup.EXE" becomes "Setup". Any other name is returned unchanged.
  if (endsWithNoCase(name, ".exe")) name.remove_suffix(4);
  return std::string(name);
}

std::string libraryFile(std::string_view name) {
  // The suffix is swapped for kLibExt, so "net.dll" becomes "net" followed by kLibExt.
  if (endsWithNoCase(name, ".dll")) {
    name.remove_suffix(4);
    return std::string(name) + std::string(kLibExt);
  }
  return std::string(name);
}

}  // namespace brix
