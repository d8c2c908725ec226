#include "platform/core/ChildErrors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/Folders.h"

namespace brix::childerrors {

std::string path() {
  const std::string temp = folders::userTempDir();
  if (!folders::isPrivateDir(temp)) return {};
  return temp + "BrixLumacrest-stderr.log";
}

Sink::Sink() {
  const std::string file = path();
  if (file.empty()) return;
  fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  struct stat st{};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // A file that cannot be cut is still appended to.
  if (st.st_size > kMaxBytes && ::ftruncate(fd_, 0) != 0) return;
}

Sink::~Sink() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace brix::childerrors
