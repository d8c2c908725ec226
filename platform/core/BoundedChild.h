#pragma once
// A child program of ours that works under limits the kernel keeps: its CPU
// time (RLIMIT_CPU: SIGXCPU at the soft limit, SIGKILL one second later)
// and, where the build allows, its address space (RLIMIT_AS). Only the one
// end of a socket pair (its descriptor 3) reaches it besides /dev/null as 0
// to 2, and it is ended and reaped by its owner (SIGKILL while it still
// runs).
//
// A ForkingParent starts a program with posix_spawn (not fork, so nothing
// of this multithreaded process reaches it), which sets up its libraries
// once and then forks each child on request, so that a child starts at the
// cost of a fork. Both are BoundedChild objects. A forked child is its
// parent's to reap, on its owner's request; until then its pid stays its
// own, and its owner signals it through a process descriptor. When the
// parent ends first, its children end with it and whoever inherits them
// reaps them, so their pids may soon name other processes: every use of a
// forked child's pid (a limit, its CPU clock, its /proc files) is checked
// against its process descriptor (held()).
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/Export.h"
#include "platform/core/UniqueFd.h"

namespace brix::process {

struct ChildLimits {
  unsigned cpuSeconds = 0;            // CPU from now on; 0: none
  // The CPU the child may use over its whole life from the first limit on,
  // beyond cpuSeconds, for later requests: the hard limit (SIGKILL) is set
  // once, since no unprivileged process may raise it again.
  unsigned cpuLaterSeconds = 0;
  std::uint64_t addressSpaceBytes = 0;  // the whole address space; 0: none
};

// How the child ended and what it cost.
struct ChildEnd {
  int signal = 0;     // the signal that ended it, or 0
  int exitCode = -1;  // its exit code when it exited
  std::uint64_t cpuMs = 0;  // user + system CPU over its whole life
};

// What the scheduler counted for a child so far (/proc/<pid>/schedstat):
// the time it ran and the time it was ready to run but waited for a CPU,
// in ns. What neither holds of the time that passed, it slept, waited or
// was stopped.
struct ChildSchedule {
  std::uint64_t ranNs = 0;
  std::uint64_t queuedNs = 0;
};

class ForkingParent;

class BRIX_API BoundedChild {
 public:
  ~BoundedChild();
  BoundedChild(const BoundedChild&) = delete;
  BoundedChild& operator=(const BoundedChild&) = delete;

  int fd() const noexcept { return socket_.get(); }
  pid_t pid() const noexcept { return pid_; }
  // False in a forked copy of the process that started it: the child is
  // not that copy's to use, end or reap.
  bool ours() const noexcept;
  // Whether its pid is still its own: until it is reaped (a forked child
  // by its parent or, once the parent ended, by whoever inherited it). A
  // reading of the pid checked after it was made was the child's; a limit
  // is set only after such a check.
  bool held() const;
  // A forked child whose parent has faulted() (ForkingParent): it shares
  // its layout and secrets with a child that ended by a fault's signal.
  bool parentFaulted() const;
  // Sets the limits, the CPU one counted from what the child has used so
  // far in whole seconds, rounded up (the soft limit, SIGXCPU, at most a
  // second below the hard one set the first time): the kernel's bound, up
  // to a second above cpuSeconds, behind the owner's exact one; false when the kernel refused them or the child's
  // whole-life CPU cannot give cpuSeconds more (the child must not work
  // then).
  bool limit(const ChildLimits& limits);
  // SIGSTOP: the child gets no CPU until resume (SIGCONT); neither can be
  // caught or ignored. False when the signal could not be sent (it ended).
  bool stop();
  bool resume();
  // Ends the child (SIGKILL when `kill`, else waits for its own end) and
  // reaps it; once only.
  ChildEnd finish(bool kill);
  // The CPU the child used since the last call (at the first: since its
  // start), in ms, as the kernel counts it: its CPU clock while it runs,
  // wait4's figure once it is reaped. A child that serves many requests is
  // charged to each by this, never by what it says of itself.
  std::uint64_t cpuMsSinceLast();
  // The CPU the child used over its whole life so far, in ms; 0 when it
  // cannot be read.
  std::uint64_t cpuMsNow() const;
  // What cpuMsSinceLast gave so far: the part of cpuMsNow already charged.
  std::uint64_t cpuMsCounted() const noexcept { return countedUs_ / 1000; }
  // Its scheduler figures now; false when they cannot be read.
  bool schedule(ChildSchedule& out) const;
  // Its resident memory in bytes; 0 when it cannot be read.
  std::uint64_t residentBytes() const;

 private:
  friend class ForkingParent;
  BoundedChild(pid_t pid, UniqueFd socket, UniqueFd pidfd, std::shared_ptr<ForkingParent> parent);
  bool signal(int sig);
  // Opens its /proc file `name` into `file` unless open: false when it
  // cannot be opened or the pid is no longer the child's.
  bool openHeld(UniqueFd& file, const char* name) const;
  pid_t pid_;
  pid_t owner_;  // the process that started it
  clockid_t cpuClock_{};  // its CPU clock
  bool hasCpuClock_ = false;
  mutable UniqueFd schedstat_;  // its /proc/<pid>/schedstat, opened at the first reading
  mutable UniqueFd statm_;      // its /proc/<pid>/statm, the same
  UniqueFd socket_;
  UniqueFd pidfd_;  // a forked child's process descriptor, where the kernel has them
  std::shared_ptr<ForkingParent> parent_;  // who reaps it, when not this process
  bool reaped_ = false;
  ChildEnd end_;
  unsigned cpuHard_ = 0;  // the hard CPU limit once set
  std::uint64_t countedUs_ = 0;  // what cpuMsSinceLast counted so far, in µs
};

// A program started as a BoundedChild that forks children on request and
// reaps them when asked (serveForks is its side). Shared by the children it
// forked, which keep it alive; it ends when the last owner lets it go, or
// when its own owner ends (it then ends too, and its children with it).
// Its children share what it holds as it forks them: the address layout of
// its program and libraries, and the secrets made once per program start
// (the stack canary and pointer guard from its AT_RANDOM, the libraries'
// seeds). So it forks a bounded number of children, and none after one of
// them ended by the signal of a fault (SIGSEGV, SIGBUS, SIGABRT, SIGSYS,
// SIGILL): a fault that a child's input caused, or a guess at those
// secrets that failed, is not tried again against the same ones. Its owner
// then starts a new one: a new program start, with a layout and secrets of
// its own.
class BRIX_API ForkingParent : public std::enable_shared_from_this<ForkingParent> {
 public:
  // Starts `program` with `args` (argv[0] is the program); null when it
  // cannot be started. Its standard streams are /dev/null, its signal mask
  // and dispositions the defaults, its process group its own, its libraries'
  // symbols bound as they load (LD_BIND_NOW), its heaps on transparent huge
  // pages where the kernel gives them, and neither it nor its children
  // leave a core file. Its environment is fixed, made once before any
  // thread of this process started, and holds nothing of this process's
  // own (BoundedChild.cpp says what it holds). It forks at most
  // `mostForks` children.
  static std::shared_ptr<ForkingParent> start(const std::string& program, const std::vector<std::string>& args,
                                              unsigned mostForks);
  ~ForkingParent();
  ForkingParent(const ForkingParent&) = delete;
  ForkingParent& operator=(const ForkingParent&) = delete;

  // A child forked now, its descriptor 3 a new socket to this process;
  // null when the parent could not make one (it then serves no more).
  std::unique_ptr<BoundedChild> fork();
  // False once the parent ended or failed to answer, forked its most
  // children, or one of its children ended by the signal of a fault.
  bool serving();
  // One of its children ended by the signal of a fault: those it forked
  // before share their layout and secrets with that one, and are not to be
  // given new work.
  bool faulted();
  bool ours() const noexcept { return process_->ours(); }
  pid_t pid() const noexcept { return process_->pid(); }

 private:
  friend class BoundedChild;
  ForkingParent(std::unique_ptr<BoundedChild> process, unsigned mostForks);
  // Reaps a child it forked (its owner has ended it, or it ended).
  ChildEnd reap(pid_t pid);
  // One request and its answer; false when the parent did not answer.
  bool ask(const void* request, std::size_t requestLength, int passed, void* reply, std::size_t replyLength);
  const unsigned mostForks_;
  std::mutex mutex_;
  std::unique_ptr<BoundedChild> process_;
  bool broken_ = false;
  unsigned forks_ = 0;     // children asked for so far
  bool faulted_ = false;   // a child ended by the signal of a fault
};

// The parent's own side, in the program a ForkingParent started: serves
// requests on `control` (its descriptor 3) until the owner closes it. Each
// child runs childMain(3) with its socket as descriptor 3 and nothing else
// open above 2, and ends with its value; it is killed when the parent
// ends. The value is the parent's exit code.
BRIX_API int serveForks(int control, int (*childMain)(int fd));

// The CPU of bounded children that this thread waited for, in ms: the
// component adds it, the adapter reads it around a call (the part of the
// call's cost that ran outside this process).
BRIX_API void addChildCpuMs(std::uint64_t ms);
BRIX_API std::uint64_t childCpuMs();
// The CPU of every bounded child and forking parent of the process counted
// so far, in µs: children counted as cpuMsSinceLast and finish count them,
// a parent as it forks and reaps (a benchmark charges a side with it, since
// RUSAGE_CHILDREN holds neither a child still running nor a forked one; a
// kept child's share of a short call is well under a millisecond).
BRIX_API std::uint64_t boundedChildrenCpuUs();

}  // namespace brix::process
