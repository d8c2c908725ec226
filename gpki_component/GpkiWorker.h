#pragma once
// The content worker: the work that a page's content or a page-named file
// drives inside libxml2 and OpenSSL (the XML flows, the PFX signature) runs
// in a process of ours under limits the kernel keeps: kWorkerCpuSeconds of
// CPU per call (times the factor a sanitizer build sets) and
// kWorkerMemoryBytes of address space (not in sanitizer builds, whose
// runtime reserves terabytes of it).
// Workers are forked by BrixContentWorker, a parent that has set up the
// libraries and confined itself (started again after kWorkersPerParent
// workers, or after one ended by a fault), so a worker starts at the cost
// of a fork. A worker serves one session (one page) only: its first call
// takes the worker started ahead, and the session keeps it for its next
// calls while it answers and stays small, stopped between them (it gets no
// CPU while no call runs); a worker that passed a limit, died, answered an
// error or grew is ended and the session's next call takes a fresh one, so
// one page's content never meets another's and a large document's memory
// does not stay. Each call gets its own CPU allowance, which counts this
// process's own part of the call too, and what the worker used since its
// last call, and which the component enforces itself as well (a worker may
// ignore SIGXCPU). How many workers are at work at once, and for which
// sites, is WorkerPool.h's. Waiting for the worker holds no lock of this
// module.
//
// The worker is treated as the hostile process a memory-safety fault in
// those libraries could make of it: it runs without privileges to gain and
// under a system call filter that lets it open nothing and signal nothing
// but itself (GpkiWorkerSandbox.h; the reference files it needs are opened
// here and passed to it), every wait on it ends once it makes no progress
// for kWorkerStallSeconds or passes its CPU allowance, every field it sends
// is bounded by what the call can produce, and it gets one signature per
// signing call, of a canonical SignedInfo under the algorithm the call asked
// for. Anything else ends the call with its refusal and the worker.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "gpki_component/GpkiWorkerWire.h"
#include "platform/core/SecretBuffer.h"

namespace brix::gpki {

inline constexpr unsigned kWorkerCpuSeconds = 10;
// A call's wait on its worker ends, and the worker with it, once the worker
// has made no progress for this long (times the sanitizer factor): time in
// which it neither ran nor waited for a CPU, while the turn was its own. A
// worker slowed by a busy machine is waited for up to its CPU allowance.
inline constexpr unsigned kWorkerStallSeconds = 10;
inline constexpr std::uint64_t kWorkerMemoryBytes = std::uint64_t{512} << 20;
// The worker's exit code when an allocation failed (the memory limit).
inline constexpr int kWorkerExitNoMemory = 70;
// The status a worker answers for an allocation that failed.
inline constexpr int kWorkerNoMemory = 5002;

// A worker parent forks at most this many workers, and none after one of
// them ended by the signal of a fault; then a new parent is started (a new
// program start: a new address layout, stack canary and pointer guard).
// Workers of one parent share these, so a page that tries a fault again
// and again, each time in a fresh worker, tries it against the same secrets
// at most this often (a canary is guessed a byte at a time, up to 256 tries
// a byte, and its seven random bytes are all lost with the parent), while a
// new parent's start (its libraries set up and warmed up, on the thread
// that starts workers ahead) is paid once per this many workers.
inline constexpr unsigned kWorkersPerParent = 64;

// A call rated cheap (a small document, GpkiXmlCost.h) may use this much
// CPU, times the sanitizer factor (a small order costs some 10 ms), and
// makes no progress for at most as long; past it the call was mis-rated
// and ends with its refusal, so a cheap call's place (WorkerPool.h) is
// never held long.
inline constexpr unsigned kCheapCallCpuMs = 1000;

// A kept worker grows by at most this much resident memory over what it
// held when its first request went out.
inline constexpr std::uint64_t kKeptWorkerGrowthBytes = std::uint64_t{64} << 20;
// A kept worker that grew by more than kIdleTrimAboveBytes in its calls
// gives back what they freed (malloc_trim) once it has been idle for
// kIdleTrimMs, so idle sessions hold no large document's memory while calls
// that follow each other closely keep their heap.
inline constexpr std::uint64_t kIdleTrimAboveBytes = std::uint64_t{4} << 20;
inline constexpr unsigned kIdleTrimMs = 3000;
// A kept worker's whole life may use this many calls' CPU allowances beyond
// its first call's; a call that would pass it gets a fresh worker.
inline constexpr unsigned kKeptWorkerCalls = 4;

}  // namespace brix::gpki

namespace brix::process {
class BoundedChild;
}

namespace brix::gpki {

struct KeptWorker;

// One session's kept worker, ended with the session (the object that owns
// it). Calls of the session take it while they run; a call of the same
// session that finds it taken gets a worker of its own.
class SessionWorker {
 public:
  SessionWorker();
  ~SessionWorker();
  SessionWorker(const SessionWorker&) = delete;
  SessionWorker& operator=(const SessionWorker&) = delete;

  // The kept worker and its resident size when first used; null when none.
  std::unique_ptr<process::BoundedChild> take(std::uint64_t& baseResident);
  // Keeps `child` for the next call; ends it when one is kept already.
  void keep(std::unique_ptr<process::BoundedChild> child, std::uint64_t baseResident);

  // What the session's last call rated cheap answered, as a size and a
  // hash (a match only keeps a cheap rating, which the cheap bound checks).
  void answeredCheap(std::string_view result);
  bool isCheapAnswer(std::string_view input) const;

 private:
  std::shared_ptr<KeptWorker> kept_;  // shared with its idle trim
  mutable std::mutex answerMutex_;  // guards the two below
  std::size_t cheapAnswerSize_ = 0;
  std::size_t cheapAnswerHash_ = 0;
};

// While it lives, this thread's runInWorker calls use `session`'s worker.
class SessionWorkerScope {
 public:
  explicit SessionWorkerScope(SessionWorker& session);
  ~SessionWorkerScope();
  SessionWorkerScope(const SessionWorkerScope&) = delete;
  SessionWorkerScope& operator=(const SessionWorkerScope&) = delete;

 private:
  SessionWorker* outer_;
};

// Answers the worker's sign request of a signing call: `sign` (algorithm
// id, bytes to sign) gives a status and the signature, the key staying in
// this process; `algorithm` is the call's own (the SignatureMethod its
// template names), the only one the SignedInfo the worker sends may name
// and the one it is signed under. Null for the calls that sign nothing.
struct WorkerSigner {
  WorkerSigner() = default;
  WorkerSigner(std::nullptr_t) {}  // no signer, as a null function
  WorkerSigner(int callAlgorithm, std::function<int(int, const SecretBuffer&, SecretBuffer&)> signer)
      : algorithm(callAlgorithm), sign(std::move(signer)) {}
  explicit operator bool() const { return static_cast<bool>(sign); }

  int algorithm = 0;
  std::function<int(int algorithm, const SecretBuffer& data, SecretBuffer& signature)> sign;
};

enum class WorkerCallCost { Costly, Cheap };
// New work, or a step of a flow the person is in (WorkerClaim::inFlight),
// which goes before new work in the line for a place.
enum class WorkerCallStep { New, InFlight };

// Runs `request` in the session's worker (a fresh one outside a
// SessionWorkerScope, or when the session keeps none) and gives its status
// and result text. `signer` is set for the calls that sign (the XML
// signing flows) and null for the others.
// `refusal` is what a call over a limit, or whose worker ended without an
// answer, answers (logged with the limit or the way it ended); `what` names
// the work in that line. The worker's CPU is added to this thread's count
// of child CPU (the call's CPU log line). A call rated cheap (`cost`) waits
// for a cheap call's place and runs under kCheapCallCpuMs.
int runInWorker(const wire::Message& request, int refusal, const char* what, const WorkerSigner& signer,
                SecretBuffer& result, WorkerCallCost cost = WorkerCallCost::Costly,
                WorkerCallStep step = WorkerCallStep::New);

// True when `input` is the very text that the calling session's last call
// rated cheap answered: the next step of that call's flow.
bool continuesCheapCall(std::string_view input);

// Starts the worker kept ready for the next call that needs one (a
// component object calls it when it is made), so that not even the
// process's first call waits for a worker's start.
void prepareContentWorkers();
// Waits until the worker started ahead is ready (or its start failed): a
// benchmark charges that start to the call that took the last one.
void awaitSpareWorker();

// Does a small piece of the workers' work: once in the worker parent before
// it forks, so that what the libraries set up at their first use (the
// digests' implementations, the parser's tables) is set up there and shared
// by every worker rather than done again in each; and in each worker as it
// is started ahead (its Ready), so that the pages a call touches are its
// own before a page's first call comes rather than copied from the parent's
// during that call.
void warmUpWorkerWork();

// The worker's own side: serves the requests read from `fd` until the
// component closes it (or ends).
int serveWorkerRequest(int fd);
// The worker's own side: reference files are asked of the component on
// `fd` from now on, never opened here.
void useComponentFiles(int fd);

}  // namespace brix::gpki
