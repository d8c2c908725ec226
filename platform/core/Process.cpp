/*
 * Starts child programs without a shell, and finds, inspects and signals running processes through
 * /proc. A command line goes through splitCommandLine, findProgram resolves argv[0], and start
 * spawns the child with fixed descriptors and signal state. spawnArgvAndWait reaps the child
 * itself, while spawnArgvDetached hands the pid to the Reaper singleton, whose one detached thread
 * collects every such child. findByName and the kill functions act only on processes whose /proc
 * folder belongs to the effective uid.
 */
#include "platform/core/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/core/AsciiCase.h"
#include "platform/core/Folders.h"

extern char** environ;

namespace brix::process {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  // Only regular files count, because a folder with its search bit set also passes access(X_OK).
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Tries the name as given, then without ".exe".
std::string firstExecutable(const std::string& dir, std::string_view name) {
  for (const std::string& n : {std::string(name), programFile(name)}) {
    // An empty dir means the name is already an absolute path and is used unchanged.
    const std::string path = dir.empty() ? n : dir + "/" + n;
    if (isExecutableFile(path)) return path;
  }
  return {};
}

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, SIGKILL (9) gives 128 + 9 = 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reaps children started without waiting: one thread polls their pidfds.
class Reaper {
 public:
  static Reaper& instance() {
    // The object is never destroyed, so the detached thread, which keeps `this`, cannot outlive it
    // at exit.
    static Reaper* r = new Reaper;  // lives as long as the process
    return *r;
  }

  void adopt(pid_t pid) {
    // This runs before the lock is taken. A failure stores -1, and run then finds that child
    // through its 100 ms timeout.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    std::lock_guard<std::mutex> guard(lock_);
    children_.push_back({pid, fd});
    if (!started_) {
      started_ = true;
      // The thread starts with the first child and is never joined.
      std::thread([this] { run(); }).detach();
    }
    const std::uint64_t one = 1;
    // This wakes a poll that is blocked without a timeout, so run rebuilds its descriptor list
    // with the new child.
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

 private:
  struct Child {
    pid_t pid;
    int fd;  // -1 without pidfd support: polled with WNOHANG
  };

  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void run() {
    for (;;) {
      // The set is rebuilt under the lock on every pass, so children adopted or reaped meanwhile
      // are picked up; slot 0 is always the eventfd.
      std::vector<pollfd> fds;
      bool anyWithoutFd = false;
      {
        std::lock_guard<std::mutex> guard(lock_);
        fds.push_back({wake_, POLLIN, 0});
        for (const Child& c : children_) {
          if (c.fd >= 0) {
            fds.push_back({c.fd, POLLIN, 0});
          } else {
            anyWithoutFd = true;
          }
        }
      }
      // A child without a pidfd gives no event when it ends, so any such child turns the wait into
      // a 100 ms poll; otherwise the thread sleeps until an event.
      const int rc = ::poll(fds.data(), fds.size(), anyWithoutFd ? 100 : -1);
      if (rc < 0 && errno != EINTR) continue;
      // Reading the counter resets it, so the next poll blocks again.
      if (fds[0].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] ssize_t n = ::read(wake_, &v, sizeof v);
      }
      // This runs after every wake, whichever descriptor fired, because waitpid with WNOHANG tells
      // which children have ended.
      reapFinished();
    }
  }

  void reapFinished() {
    std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t i = 0; i < children_.size();) {
      int status = 0;
      const pid_t r = ::waitpid(children_[i].pid, &status, WNOHANG);
      // ECHILD means no such child is left to wait for, so that entry is dropped too.
      if (r == children_[i].pid || (r < 0 && errno == ECHILD)) {
        if (children_[i].fd >= 0) ::close(children_[i].fd);
        // The entry is swapped with the last one and popped; i stays, so the moved entry is
        // checked next.
        children_[i] = children_.back();
        children_.pop_back();
      } else {
        ++i;
      }
    }
  }

  std::mutex lock_;
  std::vector<Child> children_;
  bool started_ = false;
  int wake_;
};

pid_t start(const std::vector<std::string>& args, int errorFd) {
  if (args.empty()) return -1;
  const std::string program = findProgram(args[0]);
  if (program.empty()) return -1;

  std::vector<char*> argv;
  // posix_spawn takes non-const pointers but does not write through them, and args outlives the
  // call.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (errorFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, errorFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // No descriptor of ours reaches the child, with or without O_CLOEXEC:
  // an inherited lock would outlive its holder inside the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The empty mask and default dispositions mean signals the parent blocks or ignores are not
  // passed down. SETSID puts the child in a session of its own.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // posix_spawn returns the error number rather than setting errno; any nonzero result gives -1.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

std::string baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The program file name of a process: its executable, else argv[0].
std::string programNameOf(const std::string& procDir) {
  char buf[4096];
  // readlink adds no terminating NUL, so only the first n bytes are used.
  const ssize_t n = ::readlink((procDir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string exe(buf, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    // The kernel appends " (deleted)" to the link of a removed executable; cutting it keeps the
    // name matchable.
    if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      exe.resize(exe.size() - kDeleted.size());
    }
    return baseName(exe);
  }
  // Without a readable exe link, argv[0] is taken from cmdline. A kernel thread has an empty
  // cmdline and so gets an empty name.
  const int fd = ::open((procDir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t m = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (m <= 0) return {};
  buf[m] = '\0';
  // cmdline holds NUL-separated arguments, so the string ends at the first NUL, which is argv[0].
  return baseName(buf);
}

bool ownedByUs(pid_t pid) {
  struct stat st{};
  // A process that is gone fails stat and gives false.
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view cmd) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < cmd.size() && isBlank(cmd[i])) ++i;
  if (i >= cmd.size()) return args;

  // The program name: quotes delimit it, backslashes are literal.
  std::string first;
  // For "my dir\p" x the first argument is my dir\p, with the backslash kept.
  if (cmd[i] == '"') {
    ++i;
    while (i < cmd.size() && cmd[i] != '"') first.push_back(cmd[i++]);
    // An unclosed quote runs to the end of the line.
    if (i < cmd.size()) ++i;
  } else {
    while (i < cmd.size() && !isBlank(cmd[i])) first.push_back(cmd[i++]);
  }
  args.push_back(first);

  for (;;) {
    while (i < cmd.size() && isBlank(cmd[i])) ++i;
    if (i >= cmd.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < cmd.size() && (quoted || !isBlank(cmd[i]))) {
      // Three backslashes and a quote give one backslash and a literal quote. Two backslashes give
      // one backslash, and the quote then toggles quoting.
      if (cmd[i] == '\\') {
        std::size_t n = 0;
        while (i < cmd.size() && cmd[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < cmd.size() && cmd[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          // Backslashes that are not followed by a quote are all kept.
          arg.append(n, '\\');
        }
      } else if (cmd[i] == '"') {
        // For "a""b" the pair inside quotes adds one quote, which gives a"b.
        if (quoted && i + 1 < cmd.size() && cmd[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.push_back(cmd[i++]);
      }
    }
    // A bare "" still yields an empty argument, because reaching this point means the loop ran.
    args.push_back(arg);
  }
  return args;
}

std::string findProgram(std::string_view argv0) {
  if (argv0.empty()) return {};
  if (argv0.front() == '/') return firstExecutable({}, argv0);
  const std::string programDir = folders::programDir();
  // A relative path with a slash is looked up in the program folder only, never in PATH.
  if (argv0.find('/') != std::string_view::npos) return firstExecutable(programDir, argv0);
  if (std::string found = firstExecutable(programDir, argv0); !found.empty()) return found;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // For example, PATH "/usr/bin::bin" tries only /usr/bin; the empty entry and the relative one
    // are skipped.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;  // never the current folder
    if (std::string found = firstExecutable(std::string(dir), argv0); !found.empty()) return found;
  }
  return {};
}

pid_t spawnDetached(std::string_view cmdline, int errorFd) {
  return spawnArgvDetached(splitCommandLine(cmdline), errorFd);
}

int spawnAndWait(std::string_view cmdline, int errorFd) {
  return spawnArgvAndWait(splitCommandLine(cmdline), errorFd);
}

pid_t spawnArgvDetached(const std::vector<std::string>& argv, int errorFd) {
  const pid_t pid = start(argv, errorFd);
  // Only a started child is adopted. The Reaper then waits for it, so the caller cannot collect
  // its status.
  if (pid > 0) Reaper::instance().adopt(pid);
  return pid;
}

int spawnArgvAndWait(const std::vector<std::string>& argv, int errorFd) {
  const pid_t pid = start(argv, errorFd);
  if (pid <= 0) return -1;
  int status = 0;
  pid_t r;
  // Waiting is retried on EINTR. The child is waited for here and not by the Reaper, so its status
  // reaches the caller.
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid ? exitCodeOf(status) : -1;
}

std::vector<pid_t> findByName(std::string_view name, bool ignoreCase) {
  std::vector<pid_t> found;
  const std::string want = programFile(name);
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only entries that are wholly a positive decimal number are processes.
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    const std::string procDir = std::string("/proc/") + e->d_name;
    struct stat st{};
    // This is the same owner check as ownedByUs, done on the folder path already built.
    if (::stat(procDir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    const std::string have = programFile(programNameOf(procDir));
    if (have.empty()) continue;
    if (ignoreCase ? asciiCaseEqual(have, want) : have == want) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return found;
}

bool holdsOtherFileNamed(pid_t pid, const std::string& file) {
  // With no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole string is the name.
  const std::string name = file.substr(file.rfind('/') + 1);
  struct stat mine{};
  const bool exists = ::stat(file.c_str(), &mine) == 0;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  // closedir runs on every return.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fds.c_str()), ::closedir);
  if (!dir) return false;
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    const std::string link = fds + "/" + e->d_name;
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view path(target, static_cast<std::size_t>(n));
    // A file removed while held (its folder gone, say) reads so; it is
    // still a file of that name, and another than `file` unless a link of
    // it is left there.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    if (path.substr(path.rfind('/') + 1) != name) continue;
    struct stat held{};
    // stat through the fd link reaches the open file itself, even a removed one, so its device and
    // inode can be compared with those of `file`.
    if (::stat(link.c_str(), &held) != 0) continue;
    // When `file` does not exist, any held file of that name is another one.
    if (!exists || held.st_dev != mine.st_dev || held.st_ino != mine.st_ino) return true;
  }
  return false;
}

bool killProcess(pid_t pid) {
  if (pid <= 0 || !ownedByUs(pid)) return false;
  return ::kill(pid, SIGKILL) == 0;
}

bool terminateProcess(pid_t pid) {
  if (pid <= 0 || !ownedByUs(pid)) return false;
  return ::kill(pid, SIGTERM) == 0;
}

int killByName(std::string_view name, bool ignoreCase) {
  int killed = 0;
  bool self = false;
  for (const pid_t pid : findByName(name, ignoreCase)) {
    // The caller's own pid is put off so that every other match is signalled before the caller
    // kills itself.
    if (pid == ::getpid()) {
      self = true;
    } else if (killProcess(pid)) {
      ++killed;
    }
  }
  if (self && killProcess(::getpid())) ++killed;
  return killed;
}

}  // namespace brix::process
