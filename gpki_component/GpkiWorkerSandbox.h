#pragma once
// The content worker's confinement, in two steps, each a seccomp filter (a
// classic BPF program, seccomp(2) and linux/filter.h) under
// PR_SET_NO_NEW_PRIVS; filters stack, so a worker is held by both.
//
// - The worker parent, which has set up the libraries and forks each
//   worker, enters its own once that is done and before it forks: no new
//   privileges, no network of its own where the kernel lets an
//   unprivileged process have a user and network namespace, and a filter
//   that allows what a worker needs plus what making one needs (fork,
//   placing the descriptor, reaping, the worker's own filter).
// - Each worker adds its own right after the fork, before it reads
//   anything: what parsing, hashing and answering need (reading and
//   writing the descriptors it holds, memory, signals, clocks, randomness,
//   waiting, ending), and signals to itself only (its pid is known then).
//
// Whatever else (opening a file or a socket, starting a process or
// thread, reaching another process) kills the caller
// (SECCOMP_RET_KILL_PROCESS, SIGSYS), which the component answers with the
// call's refusal.
namespace brix::gpki {

struct SandboxState {
  bool noNetwork = false;  // it has a network namespace of its own
  bool filtered = false;   // no_new_privs and the filter are in place
};

// The parent's; applies to every thread of the process. `filtered` false
// means the kernel refused the filter: the parent must not fork then.
SandboxState enterWorkerParentSandbox();

// A worker's, in the process just forked; false when the kernel refused
// it: the worker must not serve then.
bool confineWorker();

}  // namespace brix::gpki
