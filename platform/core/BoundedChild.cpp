#include "platform/core/BoundedChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/codepage/CodePage.h"
#include "platform/core/PassedDescriptor.h"

namespace brix::process {
namespace {

constexpr int kChildSocketFd = 3;

thread_local std::uint64_t tChildCpuMs = 0;
std::atomic<std::uint64_t> gChildrenCpuUs{0};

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

// CPU seconds a process has used by its CPU clock, rounded up: a limit set
// from it leaves the work at least its whole allowance, however much a kept
// child used before. The kernel's limit counts whole seconds; the exact
// allowance is its owner's to keep (cpuMsNow).
bool usedCpuSeconds(clockid_t clock, unsigned& seconds) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return false;
  seconds = static_cast<unsigned>(t.tv_sec) + (t.tv_nsec != 0 ? 1u : 0u);
  return true;
}

// The CPU a process has used so far by its CPU clock, in ms and in µs.
bool usedCpuUs(clockid_t clock, std::uint64_t& us) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return false;
  us = static_cast<std::uint64_t>(t.tv_sec) * 1000000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000;
  return true;
}
bool usedCpuMs(clockid_t clock, std::uint64_t& ms) {
  if (!usedCpuUs(clock, ms)) return false;
  ms /= 1000;
  return true;
}

bool setLimit(pid_t pid, int resource, rlim_t soft, rlim_t hard) {
  const rlimit value{soft, hard};
  return ::prlimit(pid, static_cast<__rlimit_resource>(resource), &value, nullptr) == 0;
}

// A /proc file of `pid`, close-on-exec: a child started meanwhile by
// another thread must not get it.
UniqueFd openProc(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// The whole text of a small /proc file open as `fd`, read from its start;
// "" when it cannot be read.
std::string procText(int fd) {
  char text[256] = {};
  const ssize_t n = fd >= 0 ? ::pread(fd, text, sizeof text - 1, 0) : -1;
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

// The control messages between a ForkingParent and serveForks: a request,
// a socket passed beside a fork request (SCM_RIGHTS), and one answer.
enum : std::uint32_t { kFork = 1, kReap = 2 };
struct ForkRequest {
  std::uint32_t op = 0;
  std::int32_t pid = 0;  // the child to reap
};
struct ForkAnswer {
  std::int32_t pid = -1;  // the child forked or reaped; -1: none
  std::int32_t signal = 0;
  std::int32_t exitCode = -1;
  std::int32_t unused = 0;
  std::uint64_t cpuMs = 0;
};
// How long the owner waits for its forking parent's answer: a fork or the
// reaping of a killed child takes milliseconds; one that does not come
// means the parent is broken.
constexpr int kParentAnswersWithinMs = 30000;

std::uint64_t rusageMs(const rusage& use) {
  return static_cast<std::uint64_t>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000 +
         static_cast<std::uint64_t>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1000;
}

// One control message of exactly `length` bytes, with `passed` beside it
// when it is a descriptor.
bool sendWith(int fd, const void* data, std::size_t length, int passed) {
  return sendWithDescriptor(fd, data, length, passed, 0) == static_cast<ssize_t>(length);
}
bool receiveWith(int fd, void* data, std::size_t length, int& passed) {
  if (receiveWithDescriptor(fd, data, length, passed) == static_cast<ssize_t>(length)) return true;
  if (passed >= 0) ::close(passed);
  passed = -1;
  return false;
}

// A forking parent's whole environment, fixed and made once as this
// library loads, before any thread of the process starts (getenv walks
// `environ`, which a thread's setenv may move meanwhile). It holds nothing
// of this process's own environment (the user's folders, the desktop
// session, the service's settings), only what the parent needs:
// - the ANSI code page text is converted by, this process's (BRIX_ACP);
// - its loader binds every symbol of its libraries as it loads them
//   (LD_BIND_NOW): a symbol bound lazily, at its first call, is written
//   into the relocation table of each child that calls it, a page copied
//   per library and child;
// - its allocator asks for transparent huge pages for its heaps (glibc's
//   tunable glibc.malloc.hugetlb=1): where mapping a page is dear (a
//   virtual machine's page faults), a child that builds a large document's
//   tree maps it 2 MiB at a time;
// - in a sanitizer build (tests only), the sanitizer runtime's options, so
//   that a fault in the parent or a child ends it as it ends this process.
class ParentEnvironment {
 public:
  ParentEnvironment(const ParentEnvironment&) = delete;
  ParentEnvironment& operator=(const ParentEnvironment&) = delete;
  ParentEnvironment() {
    text_.push_back("BRIX_ACP=" + std::to_string(codepage::ansiCodePage()));
    text_.push_back("LD_BIND_NOW=1");
    text_.push_back("GLIBC_TUNABLES=glibc.malloc.hugetlb=1");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* value = std::getenv(name); value != nullptr) text_.push_back(std::string(name) + "=" + value);
#endif
    for (std::string& t : text_) pointers_.push_back(t.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char*> pointers_;
};
const ParentEnvironment kParentEnvironment;

// The signals a fault ends a process with: a bad address, a bad
// instruction, the C library's own abort (a smashed stack's canary, a
// corrupted heap), a system call its filter forbids.
bool faultSignal(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGABRT || sig == SIGSYS || sig == SIGILL;
}

// Starts `program` with its descriptor 3 one end of a new socket pair that
// keeps messages whole; the other end in `ours`.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, UniqueFd& ours) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  ours.reset(pair[0]);
  UniqueFd theirs(pair[1]);
  SpawnSetup s;
  if (!s.ok) return -1;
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
    return -1;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), kParentEnvironment.get()) != 0) return -1;
  return pid;
}

}  // namespace

BoundedChild::BoundedChild(pid_t pid, UniqueFd socket, UniqueFd pidfd, std::shared_ptr<ForkingParent> parent)
    : pid_(pid), owner_(::getpid()), socket_(std::move(socket)), pidfd_(std::move(pidfd)), parent_(std::move(parent)) {
  hasCpuClock_ = clock_getcpuclockid(pid, &cpuClock_) == 0;
}

BoundedChild::~BoundedChild() {
  if (ours()) finish(true);
}

bool BoundedChild::ours() const noexcept { return owner_ == ::getpid(); }

bool BoundedChild::held() const {
  if (reaped_) return false;
  if (parent_ == nullptr) return true;  // this process reaps it
  // Not reaped while its descriptor can still be signalled (signal 0 sends
  // nothing): a process that has ended but is not reaped keeps its pid.
  return pidfd_.ok() && ::syscall(SYS_pidfd_send_signal, pidfd_.get(), 0, nullptr, 0) == 0;
}

bool BoundedChild::parentFaulted() const { return parent_ != nullptr && parent_->faulted(); }

bool BoundedChild::limit(const ChildLimits& limits) {
  // Its clock read, then its pid checked: the reading was the child's, and
  // the limits land on it, not on a process that took its pid.
  if (limits.cpuSeconds != 0) {
    unsigned used = 0;
    if (reaped_ || !hasCpuClock_ || !usedCpuSeconds(cpuClock_, used) || !held()) return false;
    const unsigned soft = used + limits.cpuSeconds;
    if (cpuHard_ == 0) {
      if (!setLimit(pid_, RLIMIT_CPU, soft, soft + 1 + limits.cpuLaterSeconds)) return false;
      cpuHard_ = soft + 1 + limits.cpuLaterSeconds;
    } else if (soft + 1 > cpuHard_ || !setLimit(pid_, RLIMIT_CPU, soft, cpuHard_)) {
      return false;
    }
  }
  const std::uint64_t memory = limits.addressSpaceBytes;
  return memory == 0 || (held() && setLimit(pid_, RLIMIT_AS, memory, memory));
}

bool BoundedChild::signal(int sig) {
  if (reaped_) return false;
  if (pidfd_.ok()) return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0;
  // A forked child's pid may be another process's once its parent ended.
  return parent_ == nullptr && ::kill(pid_, sig) == 0;
}

bool BoundedChild::stop() { return signal(SIGSTOP); }
bool BoundedChild::resume() { return signal(SIGCONT); }

ChildEnd BoundedChild::finish(bool kill) {
  if (reaped_) return end_;
  socket_.reset();
  schedstat_.reset();
  statm_.reset();
  if (kill) signal(SIGKILL);
  reaped_ = true;
  if (parent_ != nullptr) {
    // Its parent reaps it; one that cannot (it ended, and its children
    // with it) leaves the figure counted last.
    end_ = parent_->reap(pid_);
    if (end_.cpuMs < countedUs_ / 1000) end_.cpuMs = countedUs_ / 1000;
    pidfd_.reset();
  } else {
    int status = 0;
    rusage use{};
    pid_t r;
    do {
      r = ::wait4(pid_, &status, 0, &use);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      if (WIFSIGNALED(status)) end_.signal = WTERMSIG(status);
      if (WIFEXITED(status)) end_.exitCode = WEXITSTATUS(status);
      end_.cpuMs = rusageMs(use);
    }
  }
  // What was not yet counted of its life.
  if (end_.cpuMs * 1000 > countedUs_) gChildrenCpuUs += end_.cpuMs * 1000 - countedUs_;
  return end_;
}

std::uint64_t BoundedChild::cpuMsSinceLast() {
  std::uint64_t totalUs = end_.cpuMs * 1000;
  if (!reaped_ && (!hasCpuClock_ || !usedCpuUs(cpuClock_, totalUs) || !held())) return 0;
  if (totalUs <= countedUs_) return 0;
  // finish counted the whole life of a reaped child already.
  if (!reaped_) gChildrenCpuUs += totalUs - countedUs_;
  const std::uint64_t delta = totalUs / 1000 - countedUs_ / 1000;
  countedUs_ = totalUs;
  return delta;
}

std::uint64_t BoundedChild::cpuMsNow() const {
  std::uint64_t total = end_.cpuMs;
  if (!reaped_ && (!hasCpuClock_ || !usedCpuMs(cpuClock_, total) || !held())) return 0;
  return total;
}

bool BoundedChild::schedule(ChildSchedule& out) const {
  if (reaped_) return false;
  // Kept open while the child lives: it is read several times a call.
  if (!openHeld(schedstat_, "schedstat")) return false;
  const std::string text = procText(schedstat_.get());
  char* end = nullptr;
  out.ranNs = std::strtoull(text.c_str(), &end, 10);
  const char* queuedAt = end;
  out.queuedNs = std::strtoull(queuedAt, &end, 10);
  return end != queuedAt;
}

bool BoundedChild::openHeld(UniqueFd& file, const char* name) const {
  if (file.ok()) return true;
  // Opened, then its pid checked: a file opened while the pid was the
  // child's stays the child's (it reads nothing once the child is reaped).
  file = openProc(pid_, name);
  if (file.ok() && held()) return true;
  file.reset();
  return false;
}

std::uint64_t BoundedChild::residentBytes() const {
  if (reaped_) return 0;
  if (!openHeld(statm_, "statm")) return 0;
  const std::string text = procText(statm_.get());
  char* end = nullptr;
  (void)std::strtoull(text.c_str(), &end, 10);  // its size
  const char* residentAt = end;
  const std::uint64_t resident = std::strtoull(residentAt, &end, 10);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (end == residentAt || page <= 0) return 0;
  return resident * static_cast<std::uint64_t>(page);
}

std::shared_ptr<ForkingParent> ForkingParent::start(const std::string& program, const std::vector<std::string>& args,
                                                    unsigned mostForks) {
  UniqueFd ours;
  const pid_t pid = spawn(program, args, ours);
  if (pid < 0) return nullptr;
  std::unique_ptr<BoundedChild> process(new BoundedChild(pid, std::move(ours), UniqueFd(), nullptr));
  // No core file, for it or the children it forks: a limit's SIGXCPU would
  // otherwise write a page's content to disk.
  if (!setLimit(pid, RLIMIT_CORE, 0, 0)) return nullptr;  // the destructor kills and reaps it
  return std::shared_ptr<ForkingParent>(new ForkingParent(std::move(process), mostForks));
}

ForkingParent::ForkingParent(std::unique_ptr<BoundedChild> process, unsigned mostForks)
    : mostForks_(mostForks), process_(std::move(process)) {}

ForkingParent::~ForkingParent() {
  // Its end (the socket closed, SIGKILL) ends the children it still has.
  if (process_->ours()) process_->finish(true);
}

bool ForkingParent::serving() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return !broken_ && !faulted_ && forks_ < mostForks_;
}

bool ForkingParent::faulted() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return faulted_;
}

bool ForkingParent::ask(const void* request, std::size_t requestLength, int passed, void* reply,
                        std::size_t replyLength) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (broken_ || !process_->ours()) return false;
  int received = -1;
  pollfd in{process_->fd(), POLLIN, 0};
  int ready;
  if (sendWith(process_->fd(), request, requestLength, passed)) {
    do {
      ready = ::poll(&in, 1, kParentAnswersWithinMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 1 && receiveWith(process_->fd(), reply, replyLength, received)) {
      if (received >= 0) ::close(received);  // it passes none
      (void)process_->cpuMsSinceLast();       // its part of the work, counted
      return true;
    }
  }
  // Ended or not answering: it forks nothing more, and ends with its owner.
  broken_ = true;
  ::kill(process_->pid(), SIGKILL);
  return false;
}

std::unique_ptr<BoundedChild> ForkingParent::fork() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  UniqueFd ours(pair[0]);
  const UniqueFd theirs(pair[1]);
  const ForkRequest request{kFork, 0};
  ForkAnswer answer;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (faulted_ || forks_ >= mostForks_) return nullptr;
    ++forks_;
  }
  if (!ask(&request, sizeof request, theirs.get(), &answer, sizeof answer) || answer.pid <= 0) return nullptr;
  // Not reaped until its owner asks, so the pid is still the child's.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, answer.pid, 0)));
  return std::unique_ptr<BoundedChild>(
      new BoundedChild(answer.pid, std::move(ours), std::move(pidfd), shared_from_this()));
}

ChildEnd ForkingParent::reap(pid_t pid) {
  const ForkRequest request{kReap, pid};
  ForkAnswer answer;
  ChildEnd end;
  if (!ask(&request, sizeof request, -1, &answer, sizeof answer) || answer.pid != pid) return end;
  end.signal = answer.signal;
  end.exitCode = answer.exitCode;
  end.cpuMs = answer.cpuMs;
  if (faultSignal(end.signal)) {
    const std::lock_guard<std::mutex> lock(mutex_);
    faulted_ = true;
  }
  return end;
}

int serveForks(int control, int (*childMain)(int fd)) {
  const pid_t self = ::getpid();
  for (;;) {
    ForkRequest request;
    int passed = -1;
    if (!receiveWith(control, &request, sizeof request, passed)) return 0;  // the owner is gone
    ForkAnswer answer;
    if (request.op == kFork && passed >= 0) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Killed with its parent, and holding its own socket only.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != self) ::_exit(1);
        if (::dup2(passed, kChildSocketFd) != kChildSocketFd ||
            ::close_range(kChildSocketFd + 1, ~0u, 0) != 0)
          ::_exit(1);
        ::_exit(childMain(kChildSocketFd));
      }
      answer.pid = pid;
    } else if (request.op == kReap && request.pid > 0) {
      int status = 0;
      rusage use{};
      pid_t r;
      do {
        r = ::wait4(request.pid, &status, 0, &use);
      } while (r < 0 && errno == EINTR);
      if (r == request.pid) {
        answer.pid = r;
        if (WIFSIGNALED(status)) answer.signal = WTERMSIG(status);
        if (WIFEXITED(status)) answer.exitCode = WEXITSTATUS(status);
        answer.cpuMs = rusageMs(use);
      }
    }
    if (passed >= 0) ::close(passed);
    if (!sendWith(control, &answer, sizeof answer, -1)) return 0;
  }
}

void addChildCpuMs(std::uint64_t ms) { tChildCpuMs += ms; }
std::uint64_t childCpuMs() { return tChildCpuMs; }
std::uint64_t boundedChildrenCpuUs() { return gChildrenCpuUs.load(); }

}  // namespace brix::process
