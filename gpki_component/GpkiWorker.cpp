// The component's side of the content worker: a worker per session, kept
// between its calls, one started ahead by a thread of its own, limits set
// before each request goes out.
#include "gpki_component/GpkiWorker.h"

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gpki_component/GpkiSignedInfoCheck.h"
#include "gpki_component/WorkerPool.h"
#include "platform/core/BoundedChild.h"
#include "platform/core/CallingPage.h"
#include "platform/core/Folders.h"
#include "platform/core/GateAnswerLimit.h"
#include "platform/core/ThreadWait.h"
#include "support/ZQLog.h"
#include "xmldsig/XMLDSigResolve.h"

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

// `built`, or the smaller whole number the variable `name` gives (tests of
// a limit lower it, nothing raises it).
unsigned lowered(const char* name, unsigned built) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v < '1' || *v > '9') return built;
  char* end = nullptr;
  const unsigned long s = std::strtoul(v, &end, 10);
  return *end == '\0' && s < built ? static_cast<unsigned>(s) : built;
}

// The CPU a call may use; BRIX_GPKI_WORKER_CPU_S lowers it.
unsigned cpuSeconds() { return lowered("BRIX_GPKI_WORKER_CPU_S", kWorkerCpuSeconds * BRIX_WORKER_CPU_FACTOR); }

// How long a call waits on a worker that makes no progress (neither runs
// nor waits for a CPU); BRIX_GPKI_WORKER_STALL_S lowers it.
unsigned stallSeconds() {
  return lowered("BRIX_GPKI_WORKER_STALL_S", kWorkerStallSeconds * BRIX_WORKER_CPU_FACTOR);
}

// The CPU, in ms, a call rated cheap may use; BRIX_GPKI_CHEAP_CPU_MS lowers
// it.
unsigned cheapCpuMs() { return lowered("BRIX_GPKI_CHEAP_CPU_MS", kCheapCallCpuMs * BRIX_WORKER_CPU_FACTOR); }

// How long a call waits for a place among the workers at work: three CPU
// allowances, what the calls ahead of it in its line take on a quiet
// machine. Past it the call is refused at the door rather than queued
// without end; BRIX_GPKI_PLACE_WAIT_S lowers it.
unsigned placeWaitSeconds() {
  return lowered("BRIX_GPKI_PLACE_WAIT_S", kWorkerCpuSeconds * BRIX_WORKER_CPU_FACTOR * 3);
}

std::uint64_t clockNs(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000 + static_cast<std::uint64_t>(t.tv_nsec);
}
std::uint64_t clockMs(clockid_t clock) { return clockNs(clock) / 1000000; }

// The bounds of one call's waits on its worker: the CPU the call used (the
// worker's as the kernel counts it, from what earlier calls were charged,
// and this thread's own), and the time the worker made no progress while
// it had the turn: time that passed while it neither ran nor waited for a
// CPU (the scheduler's figures), so a worker slowed by a busy machine is
// waited for and one that sleeps, blocks or is stopped is not. The turn is
// the worker's from the request on, until its message arrives, and again
// from the component's answer on; the component's own work between (a
// signature, a file opened) is not the worker's.
class CallWatch : public wire::WaitBound {
 public:
  enum class Over { None, Stalled, Cpu };
  CallWatch(std::uint64_t stallMs, std::uint64_t cpuMs)
      : stallNs_(stallMs * 1000000), cpuMs_(cpuMs),
        ownStart_(clockMs(CLOCK_THREAD_CPUTIME_ID)) {}

  // The worker whose CPU and progress count from now on (the one given the
  // request; one that could not take it charges nothing); its turn.
  void follow(process::BoundedChild* child) {
    child_ = child;
    workerStart_ = child != nullptr ? child->cpuMsCounted() : 0;
    workerTurn_ = false;
    if (child != nullptr) workerTurn();
  }
  void workerTurn() {
    if (workerTurn_ || child_ == nullptr) return;
    workerTurn_ = true;
    turnStart_ = now();
    turnStalledNs_ = 0;
  }
  // The worker's message arrived: the turn is this process's.
  void componentTurn() {
    if (!workerTurn_) return;
    sample();
    stalledNs_ += turnStalledNs_;
    workerTurn_ = false;
  }
  int nextWaitMs() override {
    // A wait that follows soon after the last look goes on from there (the
    // figures cost system calls, and a large transfer waits often).
    const std::uint64_t nowNs = clockNs(CLOCK_MONOTONIC);
    const std::uint64_t sinceMs = (nowNs - lookedAtNs_) / 1000000;
    if (lookedAtNs_ != 0 && sinceMs < kLookAgainMs && sinceMs < allowedMs_)
      return static_cast<int>(allowedMs_ - sinceMs);
    lookedAtNs_ = nowNs;
    allowedMs_ = 0;
    if (workerTurn_) sample();
    const std::uint64_t stalled = stalledNs_ + (workerTurn_ ? turnStalledNs_ : 0);
    if (stalled >= stallNs_) {
      over_ = Over::Stalled;
      return -1;
    }
    const std::uint64_t used = cpuMs();
    if (used >= cpuMs_) {
      over_ = Over::Cpu;
      return -1;
    }
    // Looked at again within kSampleMs: the worker may stop meanwhile.
    const std::uint64_t left = std::min((stallNs_ - stalled) / 1000000 + 1, cpuMs_ - used);
    allowedMs_ = std::min<std::uint64_t>(left, kSampleMs);
    return static_cast<int>(allowedMs_);
  }
  // The call's CPU so far: its workers' and this thread's.
  std::uint64_t cpuMs() const { return workerMs() + clockMs(CLOCK_THREAD_CPUTIME_ID) - ownStart_; }
  Over over() const { return over_; }

 private:
  static constexpr std::uint64_t kSampleMs = 1000;
  static constexpr std::uint64_t kLookAgainMs = 5;
  // Wall time and the worker's scheduler figures (its CPU clock as its run
  // time, and no queue time, where the kernel keeps none).
  struct Point {
    std::uint64_t wallNs = 0;
    process::ChildSchedule schedule;
  };
  Point now() const {
    Point p;
    p.wallNs = clockNs(CLOCK_MONOTONIC);
    if (child_ != nullptr && !child_->schedule(p.schedule)) p.schedule.ranNs = child_->cpuMsNow() * 1000000;
    return p;
  }
  // The turn's time without progress so far, counted over the whole turn
  // (the queue time of a wait still going on is counted once it ends).
  void sample() {
    const Point p = now();
    const auto since = [](std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; };
    const std::uint64_t passed = since(p.wallNs, turnStart_.wallNs);
    const std::uint64_t progressed = since(p.schedule.ranNs, turnStart_.schedule.ranNs) +
                                     since(p.schedule.queuedNs, turnStart_.schedule.queuedNs);
    turnStalledNs_ = since(passed, progressed);
  }
  std::uint64_t workerMs() const {
    if (child_ == nullptr) return 0;
    const std::uint64_t now = child_->cpuMsNow();
    return now > workerStart_ ? now - workerStart_ : 0;
  }
  std::uint64_t stallNs_;
  std::uint64_t cpuMs_;
  std::uint64_t ownStart_;
  process::BoundedChild* child_ = nullptr;
  std::uint64_t workerStart_ = 0;
  bool workerTurn_ = false;
  Point turnStart_;
  std::uint64_t turnStalledNs_ = 0;
  std::uint64_t stalledNs_ = 0;  // over the call's earlier turns
  std::uint64_t lookedAtNs_ = 0;  // the last look at the bounds
  std::uint64_t allowedMs_ = 0;   // the wait it allowed
  Over over_ = Over::None;
};

// The worker beside the program that loaded us; a test program, which
// lives in another folder, finds it in the build's program folder.
std::string workerPath() {
  std::string path = folders::programDir() + "/" + kWorkerName;
  if (::access(path.c_str(), X_OK) == 0) return path;
  if (const char* dir = std::getenv("BRIX_PROGRAM_DIR"); dir != nullptr && *dir == '/')
    path = std::string(dir) + "/" + kWorkerName;
  return path;
}

// The workers' parent and the worker started ahead. The parent
// (BrixContentWorker), which has set up the libraries and confined itself,
// forks each worker; it is started at the first need, again when it ended,
// forked its most workers or had a worker end by a fault (a new program
// start, so the next worker shares no secret with the one that faulted),
// and a forked copy of this process starts its own. The worker started
// ahead is taken by one call and made again by a thread of its own, so that
// no call waits for a worker's start (the first call excepted). The thread
// ends with the module, before the parent is let go.

// How long a call waits for the spare being started before it starts one.
constexpr std::chrono::seconds kSpareStartWait{10};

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
      // A spare being started comes sooner than one started now, unless its
      // start takes longer than a start's bound; a forked copy of this
      // process has no thread to start it.
      const ThreadWait waiting(WaitKind::WorkerStart);
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_for(lock, kSpareStartWait,
                     [this] { return spare_ != nullptr || !starting_ || stop_ || ::getpid() != pid_; });
      child = std::move(spare_);
    }
    wake_.notify_all();
    // A forked copy of this process leaves the spare to its parent.
    if (child != nullptr && !child->ours()) (void)child.release();
    // One forked before a worker of its parent ended by a fault shares that
    // worker's layout and secrets.
    if (child != nullptr && child->parentFaulted()) {
      child->finish(true);
      child.reset();
    }
    return child != nullptr ? std::move(child) : start();
  }

  // After a worker ended by a fault's signal: the spare its parent forked
  // before is ended, and the thread starts the next one from a new parent
  // now rather than at the next call.
  void dropFaulted() {
    std::unique_ptr<process::BoundedChild> stale;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (spare_ != nullptr && spare_->ours() && spare_->parentFaulted()) stale = std::move(spare_);
    }
    if (stale == nullptr) return;
    wake_.notify_all();
    stale->finish(true);
  }

  // A new worker, forked by the parent (by a new one when the parent ended).
  std::unique_ptr<process::BoundedChild> start() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::shared_ptr<process::ForkingParent> parent = workerParent();
      if (parent == nullptr) break;
      if (auto child = parent->fork()) return child;
    }
    ZQLOG(ZQLOG_ERROR, "content worker not started");
    return nullptr;
  }

  void awaitReady() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return spare_ != nullptr || failed_ || stop_ || ::getpid() != pid_; });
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
      failed_ = false;
      lock.unlock();
      auto child = startReady();
      lock.lock();
      starting_ = false;
      failed_ = child == nullptr;
      wake_.notify_all();
      if (child == nullptr) {
        // Tried again at the next call; an end asked for while this start
        // ran has notified already, so it is not waited for.
        if (!stop_) wake_.wait(lock);
        continue;
      }
      if (spare_ == nullptr) spare_ = std::move(child);
      // A parent that has forked its most is replaced now, while the spare
      // waits: the new one sets up its libraries before the next start
      // asks it for a worker.
      lock.unlock();
      (void)workerParent();
      lock.lock();
    }
  }

  std::shared_ptr<process::ForkingParent> workerParent() {
    const std::lock_guard<std::mutex> lock(parentMutex_);
    if (parent_ != nullptr && parent_->ours() && parent_->serving()) return parent_;
    const std::string path = workerPath();
    parent_ = process::ForkingParent::start(path, {path}, kWorkersPerParent);
    if (parent_ == nullptr) ZQLOG(ZQLOG_ERROR, "content worker parent not started: %s", path.c_str());
    return parent_;
  }

  // A worker that has been forked, has warmed up and answered: the CPU of
  // its start is nobody's call.
  std::unique_ptr<process::BoundedChild> startReady() {
    constexpr int kReadyWithinMs = 10000;
    auto child = start();
    if (child == nullptr) return nullptr;
    wire::Message ready;
    ready.kind = wire::Kind::Ready;
    wire::Message answer;
    wire::Bounds small;  // a short status and an empty result
    small.fields = 2;
    small.field = small.total = 32;
    pollfd in{child->fd(), POLLIN, 0};
    if (!wire::send(child->fd(), ready) || ::poll(&in, 1, kReadyWithinMs) != 1 ||
        wire::receive(child->fd(), answer, small, nullptr) != wire::Outcome::Done ||
        answer.kind != wire::Kind::Result || answer.number(0) != 0) {
      ZQLOG(ZQLOG_ERROR, "content worker %d not ready", static_cast<int>(child->pid()));
      child->finish(true);
      return nullptr;
    }
    (void)child->cpuMsSinceLast();
    return child;
  }

  std::mutex parentMutex_;
  std::shared_ptr<process::ForkingParent> parent_;  // shared with the workers it forked
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool starting_ = true;  // until the thread's first start ends
  bool failed_ = false;   // the last start failed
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

const char* placeName(WorkerPlaceKind kind) {
  switch (kind) {
    case WorkerPlaceKind::Kept: return "a kept site's";
    case WorkerPlaceKind::Cheap: return "a cheap call's";
    default: return "a shared";
  }
}

// A worker with the call's limits set that has taken the request: `child`
// (the session's kept worker or the spare), or a fresh one when it ended
// while it waited. Null when none can be started; `fresh` tells whether the
// one given came from the spare or a start.
std::unique_ptr<process::BoundedChild> startCall(std::unique_ptr<process::BoundedChild> child,
                                                 const process::ChildLimits& limits, const wire::Message& request,
                                                 const char* what, bool& fresh, CallWatch& watch) {
  // The kept worker, then the spare, then one started now.
  for (int attempt = 0; attempt < 3 && child != nullptr; ++attempt) {
    watch.follow(child.get());
    if (!child->limit(limits)) {
      if (fresh && child->held()) {
        ZQLOG(ZQLOG_ERROR, "%s: the content worker's limits cannot be set", what);
        return nullptr;
      }
      // A kept worker whose whole-life CPU cannot give this call its
      // allowance, or a worker that ended (with its parent, say), is
      // replaced.
      ZQLOG(ZQLOG_DEBUG, "%s: content worker %d replaced, its CPU limit spent or its life over", what,
            static_cast<int>(child->pid()));
    } else if (wire::send(child->fd(), request, watch) == wire::Outcome::Done) {
      return child;
    } else if (watch.over() != CallWatch::Over::None) {
      return child;  // the call's bound is over: the caller ends it
    }
    watch.follow(nullptr);
    child->finish(true);
    (void)child->cpuMsSinceLast();  // a worker that never took the request charges no call
    child = fresh ? spare().start() : spare().take();
    fresh = true;
  }
  return nullptr;
}

// What the worker may send in one call, bounded by what the call can
// produce: a result of at most kResultGrowth times the request's bytes (a
// document written back with its digests, signature and certificate, in
// character references where its code page needs them; a PKCS #7 of the
// data and the file's certificates) plus kAnswerMargin, and bytes to sign
// of at most kSignedInfoGrowth times the document plus the margin (the
// SignedInfo with its digests and the namespaces canonicalisation copies
// onto it).
constexpr std::uint64_t kResultGrowth = 8;
constexpr std::uint64_t kSignedInfoGrowth = 4;
constexpr std::uint64_t kAnswerMargin = std::uint64_t{1} << 20;
constexpr std::uint64_t kLongestFileName = 4096;
constexpr int kFileNotFound = 5902;

// The request's layout (GpkiWorkerWire.h): an XML request's document and
// first reference folder.
constexpr std::size_t kXmlDocument = 2;
constexpr std::size_t kXmlFirstFolder = 5;

enum class Talk { Answered, Ended, Refused, TooLarge, Waited };

// Answers the worker's request for a reference file: one of the call's
// folders, opened here under the page file rules and passed as a
// descriptor. False when the answer could not go.
bool answerFile(int fd, const wire::Message& ask, const wire::Message& request, CallWatch& watch) {
  bool ours = false;
  if (request.kind == wire::Kind::Xml && ask.fields.size() == 2 && ask.fields[1].size() <= kLongestFileName)
    for (std::size_t i = kXmlFirstFolder; i < request.fields.size() && !ours; ++i)
      ours = request.fields[i].view() == ask.fields[0].view();
  const pagefiles::File file =
      ours ? xmldsig::openFolderFile(ask.text(0), std::string(ask.fields[1].view())) : pagefiles::File();
  wire::Message reply;
  reply.kind = wire::Kind::FileAnswer;
  reply.addNumber(file.ok() ? 0 : kFileNotFound);
  reply.addNumber(static_cast<std::int64_t>(file.size()));
  watch.workerTurn();
  if (wire::send(fd, reply, watch) != wire::Outcome::Done) return false;
  return !file.ok() || wire::sendDescriptor(fd, file.fd(), watch) == wire::Outcome::Done;
}

// Talks with the worker that took the request until its result: one sign
// request at most, and only when the call signs (`signer` set), for bytes
// that are one canonical SignedInfo naming the call's algorithm; reference
// files of the call's folders. Anything else, a field over what the call can
// produce, or a wait past the call's bounds ends the talk.
Talk converse(int fd, const wire::Message& request, const WorkerSigner& signer, CallWatch& watch,
              const char* what, wire::Message& answer) {
  const std::uint64_t document =
      request.kind == wire::Kind::Xml && request.fields.size() > kXmlDocument ? request.fields[kXmlDocument].size() : 0;
  const std::uint64_t signedInfoBound = kSignedInfoGrowth * document + kAnswerMargin;
  wire::Bounds bounds;
  bounds.fields = 2;
  bounds.field = kResultGrowth * request.size() + kAnswerMargin;
  bounds.total = bounds.field + kAnswerMargin;
  bool signedOnce = false;
  const auto outcome = [](wire::Outcome o) {
    return o == wire::Outcome::TimedOut ? Talk::Waited : o == wire::Outcome::TooLarge ? Talk::TooLarge : Talk::Ended;
  };
  const auto refuse = [&](const char* why) {
    ZQLOG(ZQLOG_ERROR, "%s: the content worker %s", what, why);
    return Talk::Refused;
  };
  for (;;) {
    wire::Outcome received = wire::Outcome::Ended;
    {
      // While the worker works the call only waits, holding nothing; its
      // sign request is answered by a short token step of the call's own.
      const ThreadWait waiting(WaitKind::Worker);
      received = wire::receive(fd, answer, bounds, &watch);
    }
    watch.componentTurn();
    if (received != wire::Outcome::Done) return outcome(received);
    if (answer.kind == wire::Kind::Result) return Talk::Answered;
    if (answer.kind == wire::Kind::File) {
      if (!answerFile(fd, answer, request, watch)) return outcome(wire::Outcome::Ended);
      continue;
    }
    if (answer.kind != wire::Kind::Sign) return refuse("sent a message of no known kind");
    if (!signer) return refuse("asked for a signature in a call that signs nothing");
    if (signedOnce) return refuse("asked for a second signature");
    const int named = answer.fields.size() == 2 && answer.fields[1].size() <= signedInfoBound
                          ? signedInfoAlgorithm(answer.fields[1].view())
                          : 0;
    if (named == 0) return refuse("asked for a signature of what is no canonical SignedInfo");
    // The call's algorithm, not one the worker chose: neither its SignedInfo
    // nor its own word may name another.
    if (named != signer.algorithm || answer.number(0, 0) != signer.algorithm)
      return refuse("asked for a signature under another algorithm than the call's");
    signedOnce = true;
    wire::Message reply;
    reply.kind = wire::Kind::SignAnswer;
    SecretBuffer signature;
    reply.addNumber(signer.sign(signer.algorithm, answer.fields[1], signature));
    reply.add(signature.data(), signature.size());
    watch.workerTurn();
    if (const wire::Outcome o = wire::send(fd, reply, watch); o != wire::Outcome::Done) return outcome(o);
  }
}

}  // namespace

// A session's kept worker while no call of it runs.
struct KeptWorker {
  std::mutex mutex;  // guards everything below
  std::condition_variable trimmed;
  std::unique_ptr<process::BoundedChild> child;
  std::uint64_t baseResident = 0;
  std::uint64_t kept = 0;  // counts its keeps: a trim is for one of them
  bool trimming = false;   // the child is out for its idle trim
};

namespace {

// Gives back what kept workers' calls freed once they have been idle for
// kIdleTrimMs: a thread of its own that waits for the next one due, takes
// the worker from its session (a call of the session that comes meanwhile
// waits for it), lets it run to trim its heap, and stops and keeps it
// again. A worker that does not answer its trim within the bound is ended.
class IdleTrim {
 public:
  IdleTrim() : thread_([this] { run(); }) {}
  ~IdleTrim() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  IdleTrim(const IdleTrim&) = delete;
  IdleTrim& operator=(const IdleTrim&) = delete;
  void after(const std::shared_ptr<KeptWorker>& worker, std::uint64_t kept) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      due_.push_back({Clock::now() + std::chrono::milliseconds(kIdleTrimMs), worker, kept});
    }
    wake_.notify_all();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t kTrimBoundMs = 1000;
  struct Due {
    Clock::time_point at;
    std::weak_ptr<KeptWorker> worker;
    std::uint64_t kept = 0;
  };

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (due_.empty()) {
        wake_.wait(lock);
        continue;
      }
      // One delay for all: the first in line is the first due.
      if (wake_.wait_until(lock, due_.front().at, [this] { return stop_; })) break;
      if (Clock::now() < due_.front().at) continue;
      const Due next = std::move(due_.front());
      due_.pop_front();
      lock.unlock();
      if (const auto worker = next.worker.lock()) trim(*worker, next.kept);
      lock.lock();
    }
  }

  static void trim(KeptWorker& worker, std::uint64_t kept) {
    std::unique_ptr<process::BoundedChild> child;
    {
      const std::lock_guard<std::mutex> lock(worker.mutex);
      // Taken since (and kept again, or not yet back).
      if (worker.kept != kept || worker.child == nullptr || !worker.child->ours()) return;
      child = std::move(worker.child);
      worker.trimming = true;
    }
    // Its CPU counts to the session's next call, as all it uses while kept.
    CallWatch watch(kTrimBoundMs, kTrimBoundMs);
    watch.follow(child.get());
    wire::Message ask;
    ask.kind = wire::Kind::Trim;
    wire::Message answer;
    wire::Bounds small;  // a short status and an empty result
    small.fields = 2;
    small.field = small.total = 32;
    const bool trimmed = child->resume() && wire::send(child->fd(), ask, watch) == wire::Outcome::Done &&
                         wire::receive(child->fd(), answer, small, &watch) == wire::Outcome::Done &&
                         answer.kind == wire::Kind::Result && answer.number(0) == 0 && child->stop();
    {
      const std::lock_guard<std::mutex> lock(worker.mutex);
      worker.trimming = false;
      if (trimmed) worker.child = std::move(child);
    }
    worker.trimmed.notify_all();
    if (child != nullptr) {
      ZQLOG(ZQLOG_ERROR, "content worker %d ended: it did not trim its heap", static_cast<int>(child->pid()));
      child->finish(true);
    }
  }

  std::mutex mutex_;  // guards due_ and stop_
  std::condition_variable wake_;
  std::deque<Due> due_;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

IdleTrim& idleTrim() {
  static IdleTrim t;
  return t;
}

}  // namespace

SessionWorker::SessionWorker() : kept_(std::make_shared<KeptWorker>()) {}

SessionWorker::~SessionWorker() {
  // A forked copy of this process leaves the worker to its parent.
  const std::lock_guard<std::mutex> lock(kept_->mutex);
  if (kept_->child != nullptr && !kept_->child->ours()) (void)kept_->child.release();
  kept_->child.reset();
}

std::unique_ptr<process::BoundedChild> SessionWorker::take(std::uint64_t& baseResident) {
  std::unique_ptr<process::BoundedChild> child;
  {
    // A trim is short and bounded: the call waits for it rather than start
    // a worker of its own.
    std::unique_lock<std::mutex> lock(kept_->mutex);
    if (kept_->trimming) {
      const ThreadWait waiting(WaitKind::Worker);
      kept_->trimmed.wait(lock, [this] { return !kept_->trimming; });
    }
    if (kept_->child != nullptr && !kept_->child->ours()) (void)kept_->child.release();
    baseResident = kept_->baseResident;
    child = std::move(kept_->child);
  }
  // Stopped while kept; what it used since its last call was charged is
  // this call's (a call's CPU counts from there).
  if (child != nullptr) (void)child->resume();
  return child;
}

void SessionWorker::keep(std::unique_ptr<process::BoundedChild> child, std::uint64_t baseResident) {
  const std::uint64_t resident = child->residentBytes();
  // No CPU while no call runs: stopped until a call takes it (SIGSTOP,
  // which it can neither catch nor ignore, nor undo: it can signal only
  // itself). One that cannot be stopped has ended.
  if (child->stop()) {
    std::unique_lock<std::mutex> lock(kept_->mutex);
    if (kept_->child == nullptr && !kept_->trimming) {
      kept_->child = std::move(child);
      kept_->baseResident = baseResident;
      const std::uint64_t kept = ++kept_->kept;
      lock.unlock();
      if (resident > baseResident + kIdleTrimAboveBytes) idleTrim().after(kept_, kept);
      return;
    }
  }
  child->finish(true);  // ended, or another call of the session kept its own
}

void prepareContentWorkers() { (void)spare(); }

void awaitSpareWorker() { spare().awaitReady(); }

void SessionWorker::answeredCheap(std::string_view result) {
  const std::lock_guard<std::mutex> lock(answerMutex_);
  cheapAnswerSize_ = result.size();
  cheapAnswerHash_ = std::hash<std::string_view>()(result);
}

bool SessionWorker::isCheapAnswer(std::string_view input) const {
  const std::lock_guard<std::mutex> lock(answerMutex_);
  return cheapAnswerSize_ != 0 && input.size() == cheapAnswerSize_ &&
         std::hash<std::string_view>()(input) == cheapAnswerHash_;
}

bool continuesCheapCall(std::string_view input) { return tSession != nullptr && tSession->isCheapAnswer(input); }

SessionWorkerScope::SessionWorkerScope(SessionWorker& session) : outer_(tSession) { tSession = &session; }
SessionWorkerScope::~SessionWorkerScope() { tSession = outer_; }

int runInWorker(const wire::Message& request, int refusal, const char* what, const WorkerSigner& signer,
                SecretBuffer& result, WorkerCallCost cost, WorkerCallStep step) {
  const unsigned cpu = cpuSeconds();
  const bool cheap = cost == WorkerCallCost::Cheap;
  // The call's bounds: a cheap call's CPU and time without progress are
  // both its tight bound.
  const std::uint64_t cpuMs = cheap ? std::min<std::uint64_t>(cheapCpuMs(), cpu * 1000ull) : cpu * 1000ull;
  const std::uint64_t stallMs = std::min<std::uint64_t>(stallSeconds() * 1000ull, cheap ? cpuMs : UINT64_MAX);
  process::ChildLimits limits;
  limits.cpuSeconds = static_cast<unsigned>((cpuMs + 999) / 1000);
  limits.cpuLaterSeconds = cpu * kKeptWorkerCalls;
  limits.addressSpaceBytes = BRIX_WORKER_SANITIZED ? 0 : kWorkerMemoryBytes;
  // A place among the workers at work first, waited for within its bound;
  // then the session's worker.
  WorkerClaim claim = callingClaim();
  claim.cheap = cheap;
  claim.inFlight = step == WorkerCallStep::InFlight;
  const unsigned placeWait = placeWaitSeconds();
  const WorkerPlaces::Place place = workerPlaces().enter(claim, std::chrono::seconds(placeWait));
  if (place.kind() == WorkerPlaceKind::None) {
    ZQLOG(ZQLOG_ERROR, "%s: no content worker's place came free within %u s: %d", what, placeWait, kCannotStart);
    return kCannotStart;
  }
  SessionWorker* const session = tSession;
  std::uint64_t baseResident = 0;
  std::unique_ptr<process::BoundedChild> kept = session != nullptr ? session->take(baseResident) : nullptr;
  bool fresh = kept == nullptr;
  CallWatch watch(stallMs, cpuMs);
  auto child = startCall(fresh ? spare().take() : std::move(kept), limits, request, what, fresh, watch);
  if (child == nullptr) return kCannotStart;
  if (fresh) baseResident = child->residentBytes();
  ZQLOG(ZQLOG_DEBUG, "%s in content worker %d (%s, %s place)", what, static_cast<int>(child->pid()),
        fresh ? "fresh" : "kept by the session", placeName(place.kind()));
  wire::Message answer;
  const Talk talk = watch.over() != CallWatch::Over::None ? Talk::Waited
                                                           : converse(child->fd(), request, signer, watch, what, answer);

  if (talk == Talk::Answered) {
    const int rc = static_cast<int>(answer.number(0, kCannotStart));
    const std::uint64_t resident = child->residentBytes();
    const bool keep = session != nullptr && rc == 0 && resident != 0 && resident <= baseResident + kKeptWorkerGrowthBytes;
    if (!keep) {
      child->finish(true);
      ZQLOG(ZQLOG_DEBUG, "%s: content worker %d ended (status %d, %llu KiB resident)", what,
            static_cast<int>(child->pid()), rc, static_cast<unsigned long long>(resident >> 10));
    }
    process::addChildCpuMs(child->cpuMsSinceLast());
    // Stopped as it is kept: what it spends after this reading and until
    // the stop holds is charged to its next call (or its end).
    if (keep) session->keep(std::move(child), baseResident);
    if (rc == kWorkerNoMemory) {
      ZQLOG(ZQLOG_ERROR, "%s over the content worker's memory limit (%llu MiB): %d", what,
            static_cast<unsigned long long>(kWorkerMemoryBytes >> 20), refusal);
      return refusal;
    }
    if (rc == 0 && answer.fields.size() > 1) result = std::move(answer.fields[1]);
    if (rc == 0 && cheap && session != nullptr) session->answeredCheap(result.view());
    return rc;
  }
  // Ended without an answer, or ended here: what it says of itself counts
  // for nothing; the kernel's figure (its whole life) less what earlier
  // calls were charged is this call's.
  const std::uint64_t callCpuMs = watch.cpuMs();
  const process::ChildEnd end = child->finish(true);
  if (child->parentFaulted()) spare().dropFaulted();
  const std::uint64_t callMs = child->cpuMsSinceLast();
  process::addChildCpuMs(callMs);
  child.reset();
  if (talk == Talk::Refused) return refusal;  // said when it was seen
  if (talk == Talk::TooLarge) {
    ZQLOG(ZQLOG_ERROR, "%s: the content worker sent more than the call can produce (%llu bytes asked): %d", what,
          static_cast<unsigned long long>(request.size()), refusal);
  } else if (cheap && (watch.over() != CallWatch::Over::None || callMs >= cpuMs)) {
    // Rated cheap, it ran long: its place is for calls that do not.
    ZQLOG(ZQLOG_ERROR, "%s rated cheap ran past a cheap call's bound (%llu ms, used %llu ms): %d", what,
          static_cast<unsigned long long>(cpuMs), static_cast<unsigned long long>(std::max(callMs, callCpuMs)),
          refusal);
  } else if (watch.over() == CallWatch::Over::Stalled) {
    ZQLOG(ZQLOG_ERROR, "%s: the content worker made no progress for %llu ms: %d", what,
          static_cast<unsigned long long>(stallMs), refusal);
  } else if (watch.over() == CallWatch::Over::Cpu || end.signal == SIGXCPU ||
             (end.signal == SIGKILL && callMs >= cpuMs)) {
    ZQLOG(ZQLOG_ERROR, "%s over the content worker's CPU limit (%u s, used %llu ms): %d", what, cpu,
          static_cast<unsigned long long>(std::max(callMs, callCpuMs)), refusal);
  } else if (end.exitCode == kWorkerExitNoMemory) {
    ZQLOG(ZQLOG_ERROR, "%s over the content worker's memory limit (%llu MiB): %d", what,
          static_cast<unsigned long long>(kWorkerMemoryBytes >> 20), refusal);
  } else if (end.signal == SIGSYS) {
    ZQLOG(ZQLOG_ERROR, "%s: the content worker made a system call its filter forbids: %d", what, refusal);
  } else {
    ZQLOG(ZQLOG_ERROR, "%s: the content worker ended without an answer (signal %d, exit %d): %d", what, end.signal,
          end.exitCode, refusal);
  }
  return refusal;
}

}  // namespace brix::gpki
