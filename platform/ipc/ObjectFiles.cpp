#include "platform/ipc/ObjectFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/core/Folders.h"

namespace brix::ipc::detail {
namespace {

// Room left in NAME_MAX (255) for suffixes such as ".owner".
constexpr std::size_t kMaxEscapedName = 240;

}  // namespace

std::string escapeObjectName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return {};
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '\\' || c == '%' || c < 0x20 || c == 0x7f) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  if (out.size() > kMaxEscapedName) return {};
  return out;
}

std::string privateSubdir(std::string_view sub) {
  const std::string base = folders::ipcDir();
  if (base.empty() || !folders::ensurePrivateDir(base)) return {};
  std::string dir = base + "/" + std::string(sub);
  if (!folders::ensurePrivateDir(dir)) return {};
  return dir;
}

int openLockFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace brix::ipc::detail
