// Copies of adapter libraries are byte copies into a new inode, so each
// session's copy has its own globals (the loader tells objects apart by path
// and inode); a link would share the installed library's instance.
#include "service/AdapterLibrary.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/core/Folders.h"
#include "runtime/Tool.h"
#include "platform/core/UniqueFd.h"

namespace brix::service {
namespace {

thread_local std::string t_loadError;

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool copyAll(int in, int out, off_t size) {
  off_t done = 0;
  while (done < size) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(size - done), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
      // No in-kernel copy between these files: copy through a buffer.
      char buf[65536];
      while (true) {
        ssize_t r = ::read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) return true;
        for (ssize_t w = 0; w < r;) {
          ssize_t k = ::write(out, buf + w, static_cast<std::size_t>(r - w));
          if (k < 0 && errno == EINTR) continue;
          if (k <= 0) return false;
          w += k;
        }
      }
    }
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

}  // namespace

int copyAdapterFile(const std::string& from, const std::string& to) {
  // Without blocking on a FIFO; only a regular file is copied.
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.get() < 0) return -1;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return -1;
  bool ok = copyAll(in.get(), out.get(), st.st_size);
  // A read-only descriptor of the very inode written, reopened through the
  // writer's descriptor and not through the name.
  const std::string self = "/proc/self/fd/" + std::to_string(out.get());
  UniqueFd copy(ok ? ::open(self.c_str(), O_RDONLY | O_CLOEXEC) : -1);
  if (ok) {
    struct stat written {}, opened {};
    ok = copy.get() >= 0 && ::fstat(out.get(), &written) == 0 && ::fstat(copy.get(), &opened) == 0 &&
         written.st_dev == opened.st_dev && written.st_ino == opened.st_ino;
  }
  if (::close(out.release()) != 0) ok = false;
  if (!ok) {
    ::unlink(to.c_str());
    return -1;
  }
  return copy.release();
}

void* loadAdapterLibrary(const std::string& path) {
  if (!isRegularFile(path)) {
    t_loadError = "not a regular file: " + path;
    return nullptr;
  }
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* e = ::dlerror();
    t_loadError = e != nullptr ? e : "unknown";
  }
  return module;
}

void* loadAdapterDescriptor(int fd, std::string* loadName) {
  *loadName = "/proc/self/fd/" + std::to_string(fd);
  void* module = ::dlopen(loadName->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* e = ::dlerror();
    t_loadError = e != nullptr ? e : "unknown";
  }
  return module;
}

const std::string& lastLoadError() { return t_loadError; }

bool unloadAdapterLibrary(void* module, const std::string& path, bool isSessionCopy) {
  if (::dlclose(module) != 0) {
    const char* e = ::dlerror();
    rt::logWarning("Free library error code: ", e != nullptr ? e : "unknown");
    return false;
  }
  if (!isSessionCopy) return true;  // other sessions may share the installed one
  void* still = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (still != nullptr) {
    // Something keeps the copy loaded; give back the reference just taken.
    ::dlclose(still);
    rt::logWarning("Free library error code: ", "still loaded");
    return false;
  }
  return true;
}

std::string sessionFolder(const std::string& sharedDataDir, int index) {
  return sharedDataDir + kPathSep + "Tempfile" + kPathSep + "Session_" + std::to_string(index);
}

bool prepareSessionFolders(const std::string& sharedDataDir, int count) {
  namespace fs = std::filesystem;
  const std::string temp = sharedDataDir + kPathSep + "Tempfile";
  std::error_code ec;
  // Nothing a previous run left stays, and no link is followed (remove_all
  // removes links). A session folder that is already a private folder of
  // ours is kept and only emptied: removing the folders and making them
  // again on every start costs the file system a freed directory each,
  // milliseconds apiece on a busy disk, most of the start.
  struct stat st{};
  const bool keepTemp = ::lstat(temp.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                        (st.st_mode & 022) == 0;
  if (!keepTemp) {
    fs::remove_all(temp, ec);
  } else {
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& entry = it->path();
      bool sessionFolderOfOurs = false;
      for (int i = 0; i < count && !sessionFolderOfOurs; ++i) {
        sessionFolderOfOurs = entry.filename() == "Session_" + std::to_string(i);
      }
      if (sessionFolderOfOurs && folders::isPrivateDir(entry.string())) {
        for (fs::directory_iterator in(entry, ec), inEnd; !ec && in != inEnd; in.increment(ec)) {
          stale.push_back(in->path());
        }
        ec.clear();
      } else {
        stale.push_back(entry);
      }
    }
    for (const fs::path& p : stale) fs::remove_all(p, ec);
  }
  bool ok = folders::ensurePrivateDir(temp);
  for (int i = 0; i < count; ++i) {
    if (!folders::ensurePrivateDir(sessionFolder(sharedDataDir, i))) ok = false;
  }
  if (!ok) rt::logError("Session folder: ", "Not private");
  struct statvfs vfs {};
  if (::statvfs(temp.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOEXEC) != 0) {
    rt::logError("Session folder: ", "noexec file system, copies can't be loaded");
  }
  return ok;
}

void deleteLibraryFiles(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= kLibExt.size() || !name.ends_with(kLibExt)) continue;
    std::error_code typeError;
    if (it->is_directory(typeError) && !it->is_symlink(typeError)) continue;
    ::unlink(it->path().c_str());
  }
}

}  // namespace brix::service
