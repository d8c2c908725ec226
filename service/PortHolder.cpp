/*
 * Builds a one-line message saying who listens on a loopback port the service could not take.
 * portHolderLine asks ports::loopbackListenerUid for the listener's uid and compares it with the
 * effective uid. For another user, it scans /proc with userRunsProgram to tell a second copy of
 * this program from any other program, and names that user through userName. Without a uid, the
 * port is reported as used by a connection.
 */
#include "service/PortHolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "platform/core/Ports.h"

namespace brix::service {
namespace {

constexpr const char* kProgramName = "BrixLumacrest";

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// True when a process of `uid` runs under the program's name. The owner of
// /proc/<pid> and its comm are readable for every process.
bool userRunsProgram(uid_t uid) {
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return false;
  while (const dirent* e = ::readdir(proc.get())) {
    // Only entries starting with a digit 1-9 are process directories; ".", ".." and the other
    // /proc files are skipped.
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    struct stat st{};
    if (::fstatat(::dirfd(proc.get()), e->d_name, &st, 0) != 0 || st.st_uid != uid) continue;
    const std::string comm = std::string("/proc/") + e->d_name + "/comm";
    const int fd = ::open(comm.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char name[32] = {};
    // Reads at most 31 bytes, so the buffer stays terminated; the kernel ends comm with a newline,
    // hence the "\n" added in the comparison below.
    const ssize_t n = ::read(fd, name, sizeof name - 1);
    ::close(fd);
    if (n > 0 && std::string(name, static_cast<std::size_t>(n)) == std::string(kProgramName) + "\n") return true;
  }
  return false;
}

std::string userName(uid_t uid) {
  char buf[4096];
  struct passwd pw{};
  struct passwd* found = nullptr;
  // A re-entrant lookup into a local buffer; a failed lookup or a uid with no entry falls back to
  // the text "uid N".
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return found->pw_name;
  return "uid " + std::to_string(uid);
}

}  // namespace

std::string portHolderLine(int port, bool ipv6) {
  const std::string where = "port " + std::to_string(port) + " on " + (ipv6 ? "[::1]" : "127.0.0.1");
  const std::optional<uid_t> holder = ports::loopbackListenerUid(port, ipv6);
  std::string who;
  if (!holder) {
    who = "a connection that uses it; not served here";
  } else if (*holder == ::geteuid()) {
    who = "another program of yours: pages that reach it there do not reach this service";
  } else if (userRunsProgram(*holder)) {
    who = "the " + std::string(kProgramName) + " of user " + userName(*holder) +
          ": one desktop user at a time can be served on these ports";
  } else {
    who = "a program of user " + userName(*holder) + ": pages that reach it there do not reach this service";
  }
  return where + " is held by " + who;
}

}  // namespace brix::service
