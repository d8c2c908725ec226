#include "gpki_component/GpkiWorkerSandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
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

// The system calls the worker may make with any arguments. The sanitizer
// runtime of a test build needs the memory, signal and sleeping ones too.
constexpr int kAllowed[] = {
    __NR_read,         __NR_write,          __NR_readv,          __NR_writev,     __NR_pread64,
    __NR_close,        __NR_fstat,          __NR_lseek,          __NR_recvfrom,   __NR_sendto,
    __NR_recvmsg,      __NR_mmap,           __NR_munmap,         __NR_mremap,     __NR_mprotect,
    __NR_madvise,      __NR_brk,            __NR_futex,          __NR_rt_sigaction,
    __NR_rt_sigprocmask, __NR_rt_sigreturn, __NR_sigaltstack,    __NR_exit,       __NR_exit_group,
    __NR_getpid,       __NR_gettid,         __NR_tgkill,         __NR_clock_gettime,
    __NR_clock_getres, __NR_gettimeofday,   __NR_clock_nanosleep, __NR_nanosleep, __NR_getrandom,
    __NR_sched_yield,  __NR_ppoll,          __NR_getrusage,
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

using Program = std::vector<sock_filter>;

void add(Program& p, unsigned short code, unsigned k, unsigned char jt = 0, unsigned char jf = 0) {
  p.push_back(sock_filter{code, jt, jf, k});
}

Program filterProgram() {
  constexpr unsigned kKill = SECCOMP_RET_KILL_PROCESS;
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
  for (const int nr : kAllowed) {
    add(p, BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1);
    add(p, BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  }
  // fstat as glibc makes it: newfstatat(fd, "", AT_EMPTY_PATH). The flag
  // is checked; the path it then names, if any, is only looked at, never
  // opened.
  add(p, BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(__NR_newfstatat), 0, 4);
  add(p, BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 3 * sizeof(__u64));
  add(p, BPF_JMP | BPF_JSET | BPF_K, AT_EMPTY_PATH, 0, 1);
  add(p, BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  add(p, BPF_RET | BPF_K, kKill);
  add(p, BPF_RET | BPF_K, kKill);
  return p;
}

}  // namespace

SandboxState enterWorkerSandbox() {
  SandboxState state;
  // A network of its own (nothing but a loopback that is down); refused
  // where unprivileged user namespaces are off or the process already
  // runs threads (a sanitizer's), and then the filter alone keeps it from
  // sockets.
  state.noNetwork = ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return state;
  Program program = filterProgram();
  const sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
  state.filtered = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0;
  return state;
}

}  // namespace brix::gpki
