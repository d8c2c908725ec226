#include "platform/core/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace brix {

int FileLock::take(const std::string& path, int operation) {
  fd_.reset();
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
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
