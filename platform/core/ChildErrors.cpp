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
  // Never waits: a FIFO at the name would hold the open until a reader
  // came (O_NONBLOCK fails it at once, or opens it to be refused below), and
  // a terminal there does not become ours. On a regular file the flag does
  // nothing.
  fd_.reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd_.ok()) return;
  struct stat st{};
  if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    fd_.reset();
    return;
  }
  // A file that cannot be cut is still appended to.
  if (st.st_size > kMaxBytes) (void)::ftruncate(fd_.get(), 0);
}

}  // namespace brix::childerrors
