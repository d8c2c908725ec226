// The component's side of the content worker: a worker per session, kept
// between its calls, one started ahead by a thread of its own, limits set
// before each request goes out.
#include "gpki_component/GpkiWorker.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "gpki_component/WorkerPool.h"
#include "platform/core/BoundedChild.h"
#include "platform/core/CallingPage.h"
#include "platform/core/Folders.h"
#include "platform/core/GateAnswerLimit.h"
#include "support/ZQLog.h"

#ifndef BRIX_WORKER_CPU_FACTOR
#define BRIX_WORKER_CPU_FACTOR 1
#endif
#ifndef BRIX_WORKER_SANITIZED
#define BRIX_WORKER_SANITIZED 0
#endif

namespace brix::gpki {
namespace {

constexpr int kCannotStart = 5001;
constexpr char kWorkerName[] = "BrixContentWorker";

// The CPU a call may use; BRIX_GPKI_WORKER_CPU_S lowers it (tests of the
// limit), never raises it.
unsigned cpuSeconds() {
  const unsigned built = kWorkerCpuSeconds * BRIX_WORKER_CPU_FACTOR;
  const char* v = std::getenv("BRIX_GPKI_WORKER_CPU_S");
  if (v == nullptr || *v < '1' || *v > '9') return built;
  char* end = nullptr;
  const unsigned long s = std::strtoul(v, &end, 10);
  return *end == '\0' && s < built ? static_cast<unsigned>(s) : built;
}

// The worker beside the program that loaded us; a test program, which
// lives in another folder, finds it in the build's program folder.
std::string workerPath() {
  std::string path = folders::programDir() + "/" + kWorkerName;
  if (::access(path.c_str(), X_OK) == 0) return path;
  if (const char* dir = std::getenv("BRIX_PROGRAM_DIR"); dir != nullptr && *dir == '/')
    path = std::string(dir) + "/" + kWorkerName;
  return path;
}

std::unique_ptr<process::BoundedChild> startWorker() {
  const std::string path = workerPath();
  auto child = process::BoundedChild::start(path, {path});
  if (child == nullptr) ZQLOG(ZQLOG_ERROR, "content worker not started: %s", path.c_str());
  return child;
}

// The worker started ahead; taken by one call, made again by a thread of
// its own, so that no call waits for a worker's start (the first call
// excepted). The thread ends with the module.
class SpareWorker {
 public:
  SpareWorker() : thread_([this] { keepStarted(); }) {}
  ~SpareWorker() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  SpareWorker(const SpareWorker&) = delete;
  SpareWorker& operator=(const SpareWorker&) = delete;

  std::unique_ptr<process::BoundedChild> take() {
    std::unique_ptr<process::BoundedChild> child;
    {
      // A spare being started comes sooner than one started now; a forked
      // copy of this process has no thread to start it.
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return spare_ != nullptr || !starting_ || stop_ || ::getpid() != pid_; });
      child = std::move(spare_);
    }
    wake_.notify_all();
    // A forked copy of this process leaves the spare to its parent.
    if (child != nullptr && !child->ours()) (void)child.release();
    return child != nullptr ? std::move(child) : startWorker();
  }

 private:
  void keepStarted() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (spare_ != nullptr) {
        wake_.wait(lock);
        continue;
      }
      starting_ = true;
      lock.unlock();
      auto child = startReady();
      lock.lock();
      starting_ = false;
      wake_.notify_all();
      if (child == nullptr) {
        wake_.wait(lock);  // tried again at the next call
        continue;
      }
      if (spare_ == nullptr) spare_ = std::move(child);
    }
  }

  // A worker that has loaded its libraries and answered: the CPU of its
  // start is nobody's call.
  static std::unique_ptr<process::BoundedChild> startReady() {
    constexpr int kReadyWithinMs = 10000;
    auto child = startWorker();
    if (child == nullptr) return nullptr;
    wire::Message ready;
    ready.kind = wire::Kind::Ready;
    wire::Message answer;
    pollfd in{child->fd(), POLLIN, 0};
    if (!wire::send(child->fd(), ready) || ::poll(&in, 1, kReadyWithinMs) != 1 ||
        !wire::receive(child->fd(), answer) || answer.kind != wire::Kind::Result || answer.number(0) != 0) {
      ZQLOG(ZQLOG_ERROR, "content worker %d not ready", static_cast<int>(child->pid()));
      child->finish(true);
      return nullptr;
    }
    (void)child->cpuMsSinceLast();
    return child;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool starting_ = true;  // until the thread's first start ends
  const pid_t pid_ = ::getpid();  // the process whose thread starts spares
  std::unique_ptr<process::BoundedChild> spare_;
  std::thread thread_;  // last: it starts once the rest is made
};

SpareWorker& spare() {
  static SpareWorker s;
  return s;
}

thread_local SessionWorker* tSession = nullptr;

// The calling page's site, and whether the user's bank is kept there: the
// service names the page around each call, and the gate answers it kept
// are the process's.
WorkerClaim callingClaim() {
  WorkerClaim claim;
  claim.site = callingPageSite();
  claim.kept = !claim.site.empty() && gateAnswerLimit().answeredRightAnywhere(claim.site);
  return claim;
}

// A worker with the call's limits set that has taken the request: `child`
// (the session's kept worker or the spare), or a fresh one when it ended
// while it waited. Null when none can be started; `fresh` tells whether the
// one given came from the spare or a start.
std::unique_ptr<process::BoundedChild> startCall(std::unique_ptr<process::BoundedChild> child,
                                                 const process::ChildLimits& limits, const wire::Message& request,
                                                 const char* what, bool& fresh) {
  // The kept worker, then the spare, then one started now.
  for (int attempt = 0; attempt < 3 && child != nullptr; ++attempt) {
    if (!child->limit(limits)) {
      if (fresh) {
        ZQLOG(ZQLOG_ERROR, "%s: the content worker's limits cannot be set", what);
        return nullptr;
      }
      // A kept worker whose whole-life CPU cannot give this call its
      // allowance (or that ended) is replaced.
      ZQLOG(ZQLOG_DEBUG, "%s: content worker %d replaced, its CPU limit spent", what,
            static_cast<int>(child->pid()));
    } else if (wire::send(child->fd(), request)) {
      return child;
    }
    child->finish(true);
    (void)child->cpuMsSinceLast();  // a worker that never took the request charges no call
    child = fresh ? startWorker() : spare().take();
    fresh = true;
  }
  return nullptr;
}

// Talks with the worker that took the request until its result: its sign
// requests are answered here. False when the worker ended without a result.
bool converse(int fd, const WorkerSigner& signer, wire::Message& answer) {
  for (;;) {
    if (!wire::receive(fd, answer)) return false;
    if (answer.kind == wire::Kind::Result) return true;
    if (answer.kind != wire::Kind::Sign) return false;
    wire::Message reply;
    reply.kind = wire::Kind::SignAnswer;
    SecretBuffer signature;
    const int rc = signer ? signer(static_cast<int>(answer.number(0)),
                                   answer.fields.size() > 1 ? answer.fields[1] : SecretBuffer(), signature)
                          : 5005;
    reply.addNumber(rc);
    reply.add(signature.data(), signature.size());
    if (!wire::send(fd, reply)) return false;
  }
}

}  // namespace

SessionWorker::SessionWorker() = default;

SessionWorker::~SessionWorker() {
  // A forked copy of this process leaves the worker to its parent.
  if (child_ != nullptr && !child_->ours()) (void)child_.release();
}

std::unique_ptr<process::BoundedChild> SessionWorker::take(std::uint64_t& baseResident) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (child_ != nullptr && !child_->ours()) (void)child_.release();
  baseResident = baseResident_;
  return std::move(child_);
}

void SessionWorker::keep(std::unique_ptr<process::BoundedChild> child, std::uint64_t baseResident) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (child_ == nullptr) {
      child_ = std::move(child);
      baseResident_ = baseResident;
      return;
    }
  }
  child->finish(true);  // another call of the session kept its own
}

void prepareContentWorkers() { (void)spare(); }

SessionWorkerScope::SessionWorkerScope(SessionWorker& session) : outer_(tSession) { tSession = &session; }
SessionWorkerScope::~SessionWorkerScope() { tSession = outer_; }

int runInWorker(const wire::Message& request, int refusal, const char* what, const WorkerSigner& signer,
                SecretBuffer& result) {
  const unsigned cpu = cpuSeconds();
  process::ChildLimits limits;
  limits.cpuSeconds = cpu;
  limits.cpuLaterSeconds = cpu * kKeptWorkerCalls;
  limits.addressSpaceBytes = BRIX_WORKER_SANITIZED ? 0 : kWorkerMemoryBytes;
  // A place among the workers at work first; then the session's worker.
  const WorkerClaim claim = callingClaim();
  const WorkerPlaces::Place place = workerPlaces().enter(claim);
  SessionWorker* const session = tSession;
  std::uint64_t baseResident = 0;
  std::unique_ptr<process::BoundedChild> kept = session != nullptr ? session->take(baseResident) : nullptr;
  bool fresh = kept == nullptr;
  auto child = startCall(fresh ? spare().take() : std::move(kept), limits, request, what, fresh);
  if (child == nullptr) return kCannotStart;
  if (fresh) baseResident = child->residentBytes();
  ZQLOG(ZQLOG_DEBUG, "%s in content worker %d (%s, %s place)", what, static_cast<int>(child->pid()),
        fresh ? "fresh" : "kept by the session", place.kind() == WorkerPlaceKind::Kept ? "a kept site's" : "a shared");
  wire::Message answer;
  const bool answered = converse(child->fd(), signer, answer);

  if (answered) {
    const int rc = static_cast<int>(answer.number(0, kCannotStart));
    const std::uint64_t resident = child->residentBytes();
    const bool keep = session != nullptr && rc == 0 && resident != 0 && resident <= baseResident + kKeptWorkerGrowthBytes;
    if (!keep) {
      child->finish(true);
      ZQLOG(ZQLOG_DEBUG, "%s: content worker %d ended (status %d, %llu KiB resident)", what,
            static_cast<int>(child->pid()), rc, static_cast<unsigned long long>(resident >> 10));
    }
    process::addChildCpuMs(child->cpuMsSinceLast());
    if (keep) session->keep(std::move(child), baseResident);
    if (rc == kWorkerNoMemory) {
      ZQLOG(ZQLOG_ERROR, "%s over the content worker's memory limit (%llu MiB): %d", what,
            static_cast<unsigned long long>(kWorkerMemoryBytes >> 20), refusal);
      return refusal;
    }
    if (rc == 0 && answer.fields.size() > 1) result = std::move(answer.fields[1]);
    return rc;
  }
  // Ended without an answer: what it says of itself counts for nothing;
  // the kernel's figure (its whole life) less what earlier calls were
  // charged is this call's.
  const process::ChildEnd end = child->finish(true);
  const std::uint64_t callMs = child->cpuMsSinceLast();
  process::addChildCpuMs(callMs);
  child.reset();
  if (end.signal == SIGXCPU || (end.signal == SIGKILL && callMs >= cpu * 1000ull)) {
    ZQLOG(ZQLOG_ERROR, "%s over the content worker's CPU limit (%u s, used %llu ms): %d", what, cpu,
          static_cast<unsigned long long>(callMs), refusal);
  } else if (end.exitCode == kWorkerExitNoMemory) {
    ZQLOG(ZQLOG_ERROR, "%s over the content worker's memory limit (%llu MiB): %d", what,
          static_cast<unsigned long long>(kWorkerMemoryBytes >> 20), refusal);
  } else {
    ZQLOG(ZQLOG_ERROR, "%s: the content worker ended without an answer (signal %d, exit %d): %d", what, end.signal,
          end.exitCode, refusal);
  }
  return refusal;
}

}  // namespace brix::gpki
