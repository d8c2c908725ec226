#pragma once
// The content worker: the work that a page's content or a page-named file
// drives inside libxml2 and OpenSSL (the XML flows, the PFX signature) runs
// in a process of ours, BrixContentWorker, under limits the kernel keeps:
// kWorkerCpuSeconds of CPU per call (times the factor a sanitizer build
// sets) and kWorkerMemoryBytes of address space (sanitizer builds, whose
// runtime reserves terabytes of it, bound the worker's resident memory
// instead). Each call gets a fresh worker, started ahead of time so that
// its start is off the call's path: one page's content never meets
// another's, and a worker that passed a limit or died takes nothing with
// it. Waiting for the worker holds no lock of this module.
#include <cstdint>
#include <functional>

#include "gpki_component/GpkiWorkerWire.h"
#include "platform/core/SecretBuffer.h"

namespace brix::gpki {

inline constexpr unsigned kWorkerCpuSeconds = 10;
inline constexpr std::uint64_t kWorkerMemoryBytes = std::uint64_t{512} << 20;
// The worker's exit code when an allocation failed (the memory limit).
inline constexpr int kWorkerExitNoMemory = 70;
// The status a worker answers for an allocation that failed.
inline constexpr int kWorkerNoMemory = 5002;

// Answers the worker's sign requests (algorithm id, bytes to sign) with a
// status and the signature; the key stays in this process.
using WorkerSigner = std::function<int(int algorithm, const SecretBuffer& data, SecretBuffer& signature)>;

// Runs `request` in a fresh worker and gives its status and result text.
// `refusal` is what a call over a limit, or whose worker ended without an
// answer, answers (logged with the limit or the way it ended); `what` names
// the work in that line. The worker's CPU is added to this thread's count
// of child CPU (the call's CPU log line).
int runInWorker(const wire::Message& request, int refusal, const char* what, const WorkerSigner& signer,
                SecretBuffer& result);

// The worker's own side: serves one request read from `fd` and exits.
int serveWorkerRequest(int fd);

}  // namespace brix::gpki
