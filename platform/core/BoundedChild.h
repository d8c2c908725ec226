#pragma once
// A child program of ours that works under limits the kernel keeps: its CPU
// time (RLIMIT_CPU: SIGXCPU at the soft limit, SIGKILL one second later)
// and, where the build allows, its address space (RLIMIT_AS). It is started
// with posix_spawn, not fork, so nothing of this multithreaded process but
// the one end of a stream socket pair (its descriptor 3) reaches it (every
// descriptor above 3 is closed in it), and it
// is ended and reaped by its owner (SIGKILL while it still runs).
#include <sys/types.h>

#include <cstdint>
#include <memory>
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

class BRIX_API BoundedChild {
 public:
  // Starts `program` with `args` (argv[0] is the program); null when it
  // cannot be started. Its standard streams are /dev/null, its signal
  // mask and dispositions the defaults, its process group its own, and it
  // leaves no core file.
  static std::unique_ptr<BoundedChild> start(const std::string& program, const std::vector<std::string>& args);
  ~BoundedChild();
  BoundedChild(const BoundedChild&) = delete;
  BoundedChild& operator=(const BoundedChild&) = delete;

  int fd() const noexcept { return socket_.get(); }
  pid_t pid() const noexcept { return pid_; }
  // False in a forked copy of the process that started it: the child is
  // not that copy's to use, end or reap.
  bool ours() const noexcept;
  // Sets the limits, the CPU one counted from what the child has used so
  // far in whole seconds, rounded up (the soft limit, SIGXCPU, at most a
  // second below the hard one set the first time): the kernel's bound, up
  // to a second above cpuSeconds, behind the owner's exact one; false when the kernel refused them or the child's
  // whole-life CPU cannot give cpuSeconds more (the child must not work
  // then).
  bool limit(const ChildLimits& limits);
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
  // Its resident memory in bytes; 0 when it cannot be read.
  std::uint64_t residentBytes() const;

 private:
  BoundedChild(pid_t pid, UniqueFd socket);
  pid_t pid_;
  pid_t parent_;
  UniqueFd socket_;
  bool reaped_ = false;
  ChildEnd end_;
  unsigned cpuHard_ = 0;  // the hard CPU limit once set
  std::uint64_t countedMs_ = 0;       // what cpuMsSinceLast gave so far
  std::uint64_t countedAliveMs_ = 0;  // the part of it read while it ran
};

// The CPU of bounded children that this thread waited for, in ms: the
// component adds it, the adapter reads it around a call (the part of the
// call's cost that ran outside this process).
BRIX_API void addChildCpuMs(std::uint64_t ms);
BRIX_API std::uint64_t childCpuMs();
// The CPU of bounded children counted while they ran and not yet reaped, in
// ms, over the whole process: what getrusage(RUSAGE_CHILDREN) does not hold
// yet (a benchmark adds it to charge a side with a kept child's work).
BRIX_API std::uint64_t unreapedChildCpuMs();

}  // namespace brix::process
