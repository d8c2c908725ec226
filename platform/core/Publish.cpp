#include "platform/core/Publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/core/ErrnoText.h"
#include "platform/core/Random.h"

namespace brix::publish {
namespace {

constexpr char kTempPrefix[] = ".pub-";
constexpr char kTempSuffix[] = ".tmp";
constexpr std::size_t kTempHexDigits = 16;

bool isTemporaryName(std::string_view name) {
  const std::size_t prefix = sizeof kTempPrefix - 1;
  const std::size_t suffix = sizeof kTempSuffix - 1;
  if (name.size() != prefix + kTempHexDigits + suffix) return false;
  if (name.substr(0, prefix) != kTempPrefix || name.substr(name.size() - suffix) != kTempSuffix) return false;
  for (char c : name.substr(prefix, kTempHexDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool newTemporaryName(std::string& out) {
  unsigned char tag[kTempHexDigits / 2];
  if (!randomBytes(tag, sizeof tag)) return false;
  static constexpr char kDigits[] = "0123456789abcdef";
  out = kTempPrefix;
  for (unsigned char b : tag) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  out += kTempSuffix;
  return true;
}

int errnoOr(int fallback) { return errno != 0 ? errno : fallback; }

// The test hook's word `word` in BRIX_PUBLISH_TEST.
bool hooked(std::string_view word) {
  const char* value = std::getenv("BRIX_PUBLISH_TEST");
  if (value == nullptr) return false;
  std::string_view rest(value);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    if (rest.substr(0, comma) == word) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

int openUnnamed(int dirFd, mode_t mode) {
  if (hooked("no-tmpfile")) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

int linkName(int fromDir, const char* from, int toDir, const char* to, int flags) {
  if (hooked("no-links")) {
    errno = EPERM;
    return -1;
  }
  return ::linkat(fromDir, from, toDir, to, flags);
}

int renameNoReplace(int dirFd, const char* from, const char* to) {
  if (hooked("no-rename-flags")) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE);
}

int flockRetry(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int fsyncRetry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

thread_local int t_folderSyncError = 0;

// Syncs the folder once the file has its name. The file is in place then
// and every reader uses it, so a failure is no failure of the write: it is
// kept for lastFolderSyncError() and 0 answered.
int syncNamedFolder(int dirFd) {
  t_folderSyncError = hooked("folder-sync-fails") ? EIO : fsyncRetry(dirFd);
  return 0;
}

// The folder and the last component of a path ("." for a bare name).
void splitPath(const std::string& path, std::string& folder, std::string& name) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder.assign(1, '.');  // not = ".": GCC 12's -Wrestrict misreads that copy
    name = path;
  } else {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
}

}  // namespace

std::string failureText(int error) {
  if (error == kCannotPublishNew) return "this folder's file system cannot publish a new file without replacing one";
  return errnoText(error);
}

PendingFile::~PendingFile() { dropTemporary(); }

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    dropTemporary();
    dir_ = std::move(other.dir_);
    file_ = std::move(other.file_);
    tempName_ = std::move(other.tempName_);
    other.tempName_.clear();
  }
  return *this;
}

void PendingFile::dropTemporary() noexcept {
  if (!tempName_.empty() && dir_.ok()) ::unlinkat(dir_.get(), tempName_.c_str(), 0);
  tempName_.clear();
  file_.reset();
}

int PendingFile::begin(const std::string& folder, mode_t mode) {
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return errnoOr(EIO);
  return begin(dir.get(), mode);
}

int PendingFile::begin(int dirFd, mode_t mode) {
  dropTemporary();
  // A readable descriptor of the folder: the folder is synced and locked
  // through it.
  dir_.reset(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_.ok()) return errnoOr(EIO);
  removeStaleTemporaries(dir_.get());
  file_.reset(openUnnamed(dir_.get(), mode & 07777));
  if (file_.ok()) {
    // Held while the file lives, so a clean-up never takes it for a
    // left-over once it has a name.
    if (::flock(file_.get(), LOCK_EX | LOCK_NB) != 0) {
      const int err = errnoOr(EIO);
      dropTemporary();
      return err;
    }
  } else {
    const int err = errno;
    // A file system without unnamed files: a temporary name of our own.
    if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) return err;
    if (const int named = nameTemporary(mode); named != 0) {
      dropTemporary();
      return named;
    }
  }
  if (::fchmod(file_.get(), mode & 07777) != 0) {
    const int err = errnoOr(EIO);
    dropTemporary();
    return err;
  }
  return 0;
}

// Makes the file under a temporary name and locks it, all under the
// folder's shared lock: a clean-up (which takes the exclusive one) never
// sees the name before its lock. Where the folder cannot be locked (some
// network file systems) the file is still locked at once.
int PendingFile::nameTemporary(mode_t mode) {
  std::string name;
  if (!newTemporaryName(name)) return EIO;
  const bool folderLocked = flockRetry(dir_.get(), LOCK_SH) == 0;
  file_.reset(::openat(dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       mode & 07777));
  int err = file_.ok() ? 0 : errnoOr(EIO);
  if (err == 0) {
    tempName_ = std::move(name);
    if (::flock(file_.get(), LOCK_EX | LOCK_NB) != 0) err = errnoOr(EIO);
  }
  if (folderLocked) ::flock(dir_.get(), LOCK_UN);
  return err;
}

int PendingFile::write(const void* bytes, std::size_t length) {
  if (!file_.ok()) return EBADF;
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(file_.get(), p + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoOr(EIO);
    }
    if (n == 0) return ENOSPC;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int PendingFile::syncFile() {
  if (!file_.ok()) return EBADF;
  return fsyncRetry(file_.get());
}

// Gives the file `name`: from its temporary name, or from no name at all.
int PendingFile::linkTo(const std::string& name) {
  if (!tempName_.empty()) {
    if (linkName(dir_.get(), tempName_.c_str(), dir_.get(), name.c_str(), 0) != 0) return errnoOr(EIO);
    return 0;
  }
  if (linkName(file_.get(), "", dir_.get(), name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return errnoOr(EIO);
  // Without CAP_DAC_READ_SEARCH an unnamed file is linked through /proc.
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", file_.get());
  if (linkName(AT_FDCWD, self, dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0) return errnoOr(EIO);
  return 0;
}

int lastFolderSyncError() noexcept { return t_folderSyncError; }

int PendingFile::publishNew(const std::string& name) {
  t_folderSyncError = 0;
  if (name.empty() || name.find('/') != std::string::npos) return EINVAL;
  if (const int err = syncFile(); err != 0) return err;
  const int linked = linkTo(name);
  if (linked == EPERM && !tempName_.empty()) {
    // No hard links here (vfat, exfat): the temporary itself takes the
    // name, which is never put over an existing one.
    if (renameNoReplace(dir_.get(), tempName_.c_str(), name.c_str()) != 0) {
      // Neither way here (a file system without rename flags): nothing
      // publishes a new file whole without putting it over another's.
      if (errno == EINVAL || errno == ENOSYS) return kCannotPublishNew;
      return errnoOr(EIO);
    }
    tempName_.clear();
    file_.reset();
    return syncNamedFolder(dir_.get());
  }
  if (linked != 0) return linked;
  dropTemporary();  // the file keeps `name`
  return syncNamedFolder(dir_.get());
}

int PendingFile::publishReplace(const std::string& name) {
  t_folderSyncError = 0;
  if (name.empty() || name.find('/') != std::string::npos) return EINVAL;
  if (const int err = syncFile(); err != 0) return err;
  if (tempName_.empty()) {
    std::string temp;
    if (!newTemporaryName(temp)) return EIO;
    if (const int err = linkTo(temp); err != 0) return err;
    tempName_ = std::move(temp);
  }
  if (::renameat(dir_.get(), tempName_.c_str(), dir_.get(), name.c_str()) != 0) return errnoOr(EIO);
  tempName_.clear();
  file_.reset();
  return syncNamedFolder(dir_.get());
}

int replaceFile(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string folder;
  std::string name;
  splitPath(path, folder, name);
  if (name.empty() || name == "." || name == "..") return EINVAL;
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return errnoOr(EIO);
  PendingFile file;
  if (const int err = file.begin(dir.get(), mode); err != 0) return err;
  if (const int err = file.write(bytes); err != 0) return err;
  return file.publishReplace(name);
}

void removeStaleTemporaries(int dirFd) {
  UniqueFd listing(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.ok()) return;
  DIR* d = ::fdopendir(listing.get());
  if (d == nullptr) return;
  listing.release();  // closedir closes it (and gives the lock back)
  // No writer is between naming its temporary and locking it while this is
  // held; when one is, the clean-up is left to a later writer.
  if (::flock(::dirfd(d), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::closedir(d);
    return;
  }
  bool removed = false;
  while (const dirent* e = ::readdir(d)) {
    if (!isTemporaryName(e->d_name)) continue;
    UniqueFd f(::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f.ok()) continue;
    struct stat st{};
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A writer that is alive holds its file's lock.
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) removed = true;
  }
  if (removed) fsyncRetry(::dirfd(d));
  ::closedir(d);
}

int syncFolderOf(const std::string& path) {
  std::string folder;
  std::string name;
  splitPath(path, folder, name);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return errnoOr(EIO);
  return fsyncRetry(dir.get());
}

}  // namespace brix::publish
