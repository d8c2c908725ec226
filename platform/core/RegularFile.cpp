#include "platform/core/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/core/ErrnoText.h"

namespace brix {

UniqueFd openRegularFile(const std::string& path, int flags, mode_t mode) {
  // Without O_NONBLOCK, opening a FIFO for reading waits for a writer.
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd.ok()) return fd;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    fd.reset();
    errno = err;
    return fd;
  }
  if (!S_ISREG(st.st_mode)) {
    fd.reset();
    errno = S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
    return fd;
  }
  // Reads and writes of a regular file never block; the flag stays off so
  // that nothing downstream sees EAGAIN.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

std::string regularFileErrorText(int error) {
  if (error == kNotRegularFile) return "not a regular file (a FIFO, a device or a socket)";
  return errnoText(error);
}

}  // namespace brix
