#include "platform/core/BoundedChild.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

extern char** environ;

namespace brix::process {
namespace {

constexpr int kChildSocketFd = 3;

thread_local std::uint64_t tChildCpuMs = 0;
std::atomic<std::uint64_t> gUnreapedCpuMs{0};

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool ok = false;
  SpawnSetup() {
    if (posix_spawnattr_init(&attr) != 0) return;
    if (posix_spawn_file_actions_init(&actions) != 0) {
      posix_spawnattr_destroy(&attr);
      return;
    }
    ok = true;
  }
  ~SpawnSetup() {
    if (!ok) return;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// CPU seconds the process has used, rounded up: a limit set from it leaves
// the work at least its whole allowance, however much a kept child used
// before. The kernel's limit counts whole seconds; the exact allowance is
// its owner's to keep (cpuMsNow).
bool usedCpuSeconds(pid_t pid, unsigned& seconds) {
  clockid_t clock{};
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return false;
  seconds = static_cast<unsigned>(t.tv_sec) + (t.tv_nsec != 0 ? 1u : 0u);
  return true;
}

// The CPU the process has used so far, in ms.
bool usedCpuMs(pid_t pid, std::uint64_t& ms) {
  clockid_t clock{};
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return false;
  ms = static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
  return true;
}

bool setLimit(pid_t pid, int resource, rlim_t soft, rlim_t hard) {
  const rlimit value{soft, hard};
  return ::prlimit(pid, static_cast<__rlimit_resource>(resource), &value, nullptr) == 0;
}

}  // namespace

std::unique_ptr<BoundedChild> BoundedChild::start(const std::string& program, const std::vector<std::string>& args) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  SpawnSetup s;
  if (!s.ok) return nullptr;
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  // Nothing but 0 to 3 reaches the child, close-on-exec or not (what this
  // process inherited and never closed among them).
  if (posix_spawn_file_actions_adddup2(&s.actions, theirs.get(), kChildSocketFd) != 0 ||
      posix_spawn_file_actions_addclosefrom_np(&s.actions, kChildSocketFd + 1) != 0 ||
      posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0) != 0 ||
      posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0) != 0 ||
      posix_spawnattr_setsigmask(&s.attr, &none) != 0 || posix_spawnattr_setsigdefault(&s.attr, &defaults) != 0 ||
      posix_spawnattr_setpgroup(&s.attr, 0) != 0 ||
      posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP) != 0)
    return nullptr;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ) != 0) return nullptr;
  std::unique_ptr<BoundedChild> child(new BoundedChild(pid, std::move(ours)));
  // No core file: a limit's SIGXCPU would otherwise write the page's
  // content to disk.
  if (!setLimit(pid, RLIMIT_CORE, 0, 0)) return nullptr;  // the destructor kills and reaps it
  return child;
}

BoundedChild::BoundedChild(pid_t pid, UniqueFd socket) : pid_(pid), parent_(::getpid()), socket_(std::move(socket)) {}

BoundedChild::~BoundedChild() {
  if (ours()) finish(true);
}

bool BoundedChild::ours() const noexcept { return parent_ == ::getpid(); }

bool BoundedChild::limit(const ChildLimits& limits) {
  if (limits.cpuSeconds != 0) {
    unsigned used = 0;
    if (!usedCpuSeconds(pid_, used)) return false;
    const unsigned soft = used + limits.cpuSeconds;
    if (cpuHard_ == 0) {
      if (!setLimit(pid_, RLIMIT_CPU, soft, soft + 1 + limits.cpuLaterSeconds)) return false;
      cpuHard_ = soft + 1 + limits.cpuLaterSeconds;
    } else if (soft + 1 > cpuHard_ || !setLimit(pid_, RLIMIT_CPU, soft, cpuHard_)) {
      return false;
    }
  }
  if (limits.addressSpaceBytes != 0 && !setLimit(pid_, RLIMIT_AS, limits.addressSpaceBytes, limits.addressSpaceBytes))
    return false;
  return true;
}

ChildEnd BoundedChild::finish(bool kill) {
  if (reaped_) return end_;
  reaped_ = true;
  socket_.reset();
  if (kill) ::kill(pid_, SIGKILL);
  int status = 0;
  rusage use{};
  pid_t r;
  do {
    r = ::wait4(pid_, &status, 0, &use);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return end_;
  if (WIFSIGNALED(status)) end_.signal = WTERMSIG(status);
  if (WIFEXITED(status)) end_.exitCode = WEXITSTATUS(status);
  end_.cpuMs = static_cast<std::uint64_t>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000 +
               static_cast<std::uint64_t>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1000;
  // Its whole life is in RUSAGE_CHILDREN from now on.
  gUnreapedCpuMs -= countedAliveMs_;
  countedAliveMs_ = 0;
  return end_;
}

std::uint64_t BoundedChild::cpuMsSinceLast() {
  std::uint64_t total = end_.cpuMs;
  if (!reaped_ && !usedCpuMs(pid_, total)) return 0;
  if (total <= countedMs_) return 0;
  const std::uint64_t delta = total - countedMs_;
  countedMs_ = total;
  if (!reaped_) {
    countedAliveMs_ += delta;
    gUnreapedCpuMs += delta;
  }
  return delta;
}

std::uint64_t BoundedChild::cpuMsNow() const {
  std::uint64_t total = end_.cpuMs;
  if (!reaped_ && !usedCpuMs(pid_, total)) return 0;
  return total;
}

std::uint64_t BoundedChild::residentBytes() const {
  if (reaped_) return 0;
  // Open for a moment only, and close-on-exec: a child started meanwhile
  // by another thread must not get it.
  const std::string path = "/proc/" + std::to_string(pid_) + "/statm";
  const UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char text[128] = {};
  if (!in.ok()) return 0;
  const ssize_t n = ::read(in.get(), text, sizeof text - 1);
  if (n <= 0) return 0;
  char* end = nullptr;
  (void)std::strtoull(text, &end, 10);  // its size
  const char* residentAt = end;
  const std::uint64_t resident = std::strtoull(residentAt, &end, 10);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (end == residentAt || page <= 0) return 0;
  return resident * static_cast<std::uint64_t>(page);
}

void addChildCpuMs(std::uint64_t ms) { tChildCpuMs += ms; }
std::uint64_t childCpuMs() { return tChildCpuMs; }
std::uint64_t unreapedChildCpuMs() { return gUnreapedCpuMs.load(); }

}  // namespace brix::process
