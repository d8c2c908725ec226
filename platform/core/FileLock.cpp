#include "platform/core/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/RegularFile.h"

namespace brix {

namespace {

// The lock file as it stands on a read-only file system (flock needs no
// write access): only our own regular file will do, as a file made here
// would be.
UniqueFd openExistingReadOnly(const std::string& path) {
  UniqueFd fd = openRegularFile(path, O_RDONLY);
  struct stat st{};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return {};
  return fd;
}

}  // namespace

int FileLock::take(const std::string& path, int operation) {
  fd_.reset();
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok() && errno == EROFS) {
    fd = openExistingReadOnly(path);
    if (!fd.ok()) return EROFS;
  }
  if (!fd.ok()) return errno;
  while (::flock(fd.get(), operation) != 0) {
    if (errno != EINTR) return errno;
  }
  fd_ = std::move(fd);
  return 0;
}

int FileLock::acquire(const std::string& path) { return take(path, LOCK_EX); }

int FileLock::tryAcquire(const std::string& path) { return take(path, LOCK_EX | LOCK_NB); }

}  // namespace brix
