#include "gpki_component/GpkiWorkerSandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brix::gpki {
namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "the content worker's filter knows no system call table for this architecture"
#endif

// The system calls a worker may make with any arguments. The sanitizer
// runtime of a test build needs the memory, signal and sleeping ones too.
constexpr int kWorkerCalls[] = {
    __NR_read,         __NR_write,          __NR_readv,          __NR_writev,     __NR_pread64,
    __NR_close,        __NR_fstat,          __NR_lseek,          __NR_recvfrom,   __NR_sendto,
    __NR_recvmsg,      __NR_mmap,           __NR_munmap,         __NR_mremap,     __NR_mprotect,
    __NR_madvise,      __NR_brk,            __NR_futex,          __NR_rt_sigaction,
    __NR_rt_sigprocmask, __NR_rt_sigreturn, __NR_sigaltstack,    __NR_exit,       __NR_exit_group,
    __NR_getpid,       __NR_gettid,         __NR_clock_gettime,
    __NR_clock_getres, __NR_gettimeofday,   __NR_clock_nanosleep, __NR_nanosleep, __NR_getrandom,
    __NR_ppoll,        __NR_getrusage,
    // A pipe opens nothing outside the process: the sanitizer runtime
    // makes one to test whether memory can be read.
    __NR_pipe2,
#ifdef __NR_poll
    __NR_poll,
#endif
#ifdef __NR_pipe
    __NR_pipe,
#endif
#ifdef __NR_time
    __NR_time,
#endif
};

// What the parent needs beyond a worker's calls to make a worker: take the
// request and answer it, reap it, place its socket as its descriptor 3 and
// close the rest, and, in the child, what the C library's fork does there.
// A sanitizer runtime's threads yield to each other (a worker has one
// thread, and is not let yield: a worker that yields waits for a CPU
// without using one, which the component counts as progress).
constexpr int kParentCalls[] = {
    __NR_sendmsg, __NR_wait4, __NR_dup3, __NR_close_range, __NR_set_robust_list, __NR_getppid, __NR_sched_yield,
#ifdef __NR_dup2
    __NR_dup2,
#endif
};

// The calls that send a signal to a process or thread named by its first
// argument (a process id, or the id of a thread of it). pidfd_send_signal
// is not among them: a worker holds no process descriptor, and the call
// kills it as any other.
constexpr int kSignalCalls[] = {__NR_kill, __NR_tkill, __NR_tgkill, __NR_rt_sigqueueinfo, __NR_rt_tgsigqueueinfo};

// fork as the C library makes it (clone with these flags and no new stack).
constexpr std::uint64_t kForkFlags = CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD;

constexpr unsigned kKill = SECCOMP_RET_KILL_PROCESS;
constexpr unsigned kAllow = SECCOMP_RET_ALLOW;

using Program = std::vector<sock_filter>;

void add(Program& p, unsigned short code, unsigned k, unsigned char jt = 0, unsigned char jf = 0) {
  p.push_back(sock_filter{code, jt, jf, k});
}

// Offsets of the halves of argument `i` (seccomp_data holds 64-bit
// arguments in the machine's order).
unsigned argLow(unsigned i) {
  return static_cast<unsigned>(offsetof(seccomp_data, args) + i * sizeof(__u64)) +
         (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4);
}
unsigned argHigh(unsigned i) { return argLow(i) ^ 4u; }

// With the call's number loaded: `nr` is allowed with any arguments.
void allow(Program& p, int nr) {
  add(p, BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1);
  add(p, BPF_RET | BPF_K, kAllow);
}

// With the call's number loaded: `nr` is allowed when its argument `arg`
// is exactly `value` (all 64 bits), and meets `otherwise` when it is not.
// Other calls go on to what follows, the number still loaded.
void allowWhenElse(Program& p, int nr, unsigned arg, std::uint64_t value, sock_filter otherwise) {
  add(p, BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 6);
  add(p, BPF_LD | BPF_W | BPF_ABS, argLow(arg));
  add(p, BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(value & 0xffffffffu), 0, 3);
  add(p, BPF_LD | BPF_W | BPF_ABS, argHigh(arg));
  add(p, BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(value >> 32), 0, 1);
  add(p, BPF_RET | BPF_K, kAllow);
  p.push_back(otherwise);
}

// The same, killing the call with other arguments.
void allowWhen(Program& p, int nr, unsigned arg, std::uint64_t value) {
  allowWhenElse(p, nr, arg, value, sock_filter{BPF_RET | BPF_K, 0, 0, kKill});
}

#if defined(__SANITIZE_THREAD__)
// With the call's number loaded: `nr` is allowed when its argument `arg`
// is exactly `value`; with other arguments it goes on to what follows too,
// the number loaded again.
void allowIf(Program& p, int nr, unsigned arg, std::uint64_t value) {
  allowWhenElse(p, nr, arg, value,
                sock_filter{BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<unsigned>(offsetof(seccomp_data, nr))});
}

// With the call's number loaded: `nr` fails with `error`, and does nothing.
void refuse(Program& p, int nr, unsigned error) {
  add(p, BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1);
  add(p, BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error);
}

// The ThreadSanitizer tree only: its runtime starts a thread of its own in
// each forked child (its background thread, by the C library's
// pthread_create), under the parent's filter, and its internal locks
// yield. A thread as pthread_create makes one: clone with these flags
// (clone3, whose flags a filter cannot read, fails with ENOSYS, so that the
// C library falls back to clone), and the new thread registers its
// restartable sequences (rseq; the C library stops a thread whose
// registration fails). The runtime also looks at a few files of the
// system (whether huge pages are on): a worker opens none, the call fails
// with EACCES and the runtime goes on.
constexpr std::uint64_t kThreadFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                                       CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
void allowThreadSanitizer(Program& p) {
  allowIf(p, __NR_clone, 0, kThreadFlags);
  refuse(p, __NR_clone3, ENOSYS);
  refuse(p, __NR_openat, EACCES);
#ifdef __NR_open
  refuse(p, __NR_open, EACCES);
#endif
  allow(p, __NR_rseq);
  allow(p, __NR_set_robust_list);
  allow(p, __NR_sched_yield);
  allowIf(p, __NR_prctl, 0, PR_SET_NAME);
}
#endif

enum class Role { Parent, Worker };

// `self` is the worker's own pid (Role::Worker): the only process its
// signals may reach. The parent lets signals go anywhere, so that each
// worker's own filter decides.
Program filterProgram(Role role, pid_t self) {
  Program p;
  // Another architecture's table, or the x32 one, is killed outright.
  add(p, BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  add(p, BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0);
  add(p, BPF_RET | BPF_K, kKill);
  add(p, BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  add(p, BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1);
  add(p, BPF_RET | BPF_K, kKill);
#endif
  for (const int nr : kWorkerCalls) allow(p, nr);
#if defined(__SANITIZE_THREAD__)
  allowThreadSanitizer(p);
#endif
  for (const int nr : kSignalCalls) {
    if (role == Role::Parent)
      allow(p, nr);
    else
      allowWhen(p, nr, 0, static_cast<std::uint64_t>(self));
  }
  if (role == Role::Parent) {
    for (const int nr : kParentCalls) allow(p, nr);
    allowWhen(p, __NR_clone, 0, kForkFlags);
    allowWhen(p, __NR_prctl, 0, PR_SET_PDEATHSIG);
    allowWhen(p, __NR_seccomp, 0, SECCOMP_SET_MODE_FILTER);
  }
  // fstat as glibc makes it: newfstatat(fd, "", AT_EMPTY_PATH). The flag
  // is checked; the path it then names, if any, is only looked at, never
  // opened.
  add(p, BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(__NR_newfstatat), 0, 4);
  add(p, BPF_LD | BPF_W | BPF_ABS, argLow(3));
  add(p, BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 0, 1);
  add(p, BPF_RET | BPF_K, kAllow);
  add(p, BPF_RET | BPF_K, kKill);
  add(p, BPF_RET | BPF_K, kKill);
  return p;
}

bool install(Program program, unsigned flags) {
  const sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &prog) == 0;
}

}  // namespace

SandboxState enterWorkerParentSandbox() {
  SandboxState state;
  // A network of its own (nothing but a loopback that is down), which its
  // workers share; refused where unprivileged user namespaces are off or
  // the process already runs threads (a sanitizer's), and then the filter
  // alone keeps it from sockets.
  state.noNetwork = ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return state;
  state.filtered = install(filterProgram(Role::Parent, 0), SECCOMP_FILTER_FLAG_TSYNC);
  return state;
}

bool confineWorker() {
  // no_new_privs is the parent's already, and the fork left one thread.
  return install(filterProgram(Role::Worker, ::getpid()), 0);
}

}  // namespace brix::gpki
