#pragma once
// Runs a program killed (SIGKILL) at the n-th call of one system call, by
// strace's fault injection, for n = 1, 2, ... until a run gets through:
// what a crash or a power cut at each step of a writer leaves behind. Or
// with one call failing, or slowed down at each call of one, to widen a
// race.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/testkit/RunCapture.h"

namespace brix::testkit {

inline constexpr int kKilledStatus = 128 + 9;

// One run of `argv` with strace's fault `fault` ("error=ENOSPC",
// "signal=KILL", "delay_enter=<micros>") at the n-th call of `syscall` (of
// its children too).
inline Captured runFaultAt(const std::string& syscall, int n, const std::string& fault,
                           const std::vector<std::string>& argv, const std::string& errPath = "/dev/null") {
  // The leak checker needs ptrace of its own, which strace holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> args{"strace", "-f", "-qq", "-o", "/dev/null",
                                "-E", std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0",
                                "-e", "trace=" + syscall,
                                "-e", "inject=" + syscall + ":" + fault + ":when=" + std::to_string(n)};
  args.insert(args.end(), argv.begin(), argv.end());
  return runCapture(args, errPath);
}

// One run of `argv` killed at the n-th call of `syscall` (its children too).
inline Captured runKilledAt(const std::string& syscall, int n, const std::vector<std::string>& argv,
                            const std::string& errPath = "/dev/null") {
  return runFaultAt(syscall, n, "signal=KILL", argv, errPath);
}

// One run of `argv` with every call of `syscall` held back `micros`
// microseconds before it runs: a window between two steps made wide.
inline Captured runDelayedAt(const std::string& syscall, long micros, const std::vector<std::string>& argv,
                             const std::string& errPath = "/dev/null") {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> args{"strace", "-f", "-qq", "-o", "/dev/null",
                                "-E", std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0",
                                "-e", "trace=" + syscall,
                                "-e", "inject=" + syscall + ":delay_enter=" + std::to_string(micros)};
  args.insert(args.end(), argv.begin(), argv.end());
  return runCapture(args, errPath);
}

// True when strace can trace and inject here (ptrace allowed).
inline bool canInjectKills() {
  return runKilledAt("uname", 1, {"uname"}).status == kKilledStatus;
}

// For each system call: runs `argv` killed at its 1st, 2nd, ... call and
// calls `afterKill` after each killed run, until a run is not killed (then
// `afterRun` gets its status) or `limit` runs were made. The number of
// killed runs in all.
inline int killAtEveryCall(const std::vector<std::string>& syscalls, const std::vector<std::string>& argv,
                           const std::function<void(const std::string& syscall, int n)>& afterKill,
                           const std::function<void(const std::string& syscall, int status)>& afterRun,
                           int limit = 64) {
  int killed = 0;
  for (const std::string& sc : syscalls) {
    for (int n = 1; n <= limit; ++n) {
      const Captured r = runKilledAt(sc, n, argv);
      if (r.status != kKilledStatus) {
        afterRun(sc, r.status);
        break;
      }
      ++killed;
      afterKill(sc, n);
    }
  }
  return killed;
}

}  // namespace brix::testkit
