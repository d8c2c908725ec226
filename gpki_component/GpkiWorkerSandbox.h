#pragma once
// The content worker's confinement, entered once its libraries are set up
// and before it reads its first request: no new privileges
// (PR_SET_NO_NEW_PRIVS), no network of its own where the kernel lets an
// unprivileged process have a user and network namespace, and a seccomp
// filter (a classic BPF program, seccomp(2) and linux/filter.h) that
// allows what parsing, hashing and answering need: reading and writing
// the descriptors it holds, memory, signals, clocks, randomness, waiting,
// ending. Whatever opens a file or a socket, starts a process or thread,
// or reaches another process kills the worker (SECCOMP_RET_KILL_PROCESS,
// SIGSYS), which its component answers with the call's refusal.
namespace brix::gpki {

struct SandboxState {
  bool noNetwork = false;  // it has a network namespace of its own
  bool filtered = false;   // no_new_privs and the filter are in place
};

// Applies to every thread of the process. `filtered` false means the
// kernel refused the filter: the worker must not serve then.
SandboxState enterWorkerSandbox();

}  // namespace brix::gpki
