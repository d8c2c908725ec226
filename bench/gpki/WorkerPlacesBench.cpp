// A bank's XML call (the digest of a 1 KiB template in the content worker
// its session keeps) while 1, 3 or 10 other sites loop calls that hold
// their workers, against the same call with no other site at work. Each
// round runs both sides, the side that goes first alternating; the figure is
// the wall time of the bank's call (its wait for a worker included), as the
// median over the rounds with its range, and the median ratio to the quiet
// call. The bank is kept (answered its gate with the user's own values) or
// not. The other sites' calls hold their workers kHoldMs each (their sign
// request answered late), not the 10 s of a costly template: a kept bank's
// wait does not depend on it, a bank that is not kept waits for a place in
// proportion to it once the sites at work outnumber the shared places.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchLatency.h"
#include "gpki_component/GpkiWorker.h"
#include "gpki_component/GpkiXmlEngine.h"
#include "gpki_component/WorkerPool.h"
#include "platform/core/CallingPage.h"
#include "platform/core/GateAnswerLimit.h"
#include "tests/integration/gpki/HeldWorkerCalls.h"
#include "xmldsig/XMLDSigAlgorithms.h"

namespace {

using namespace brix;
using namespace brix::gpki;
using Clock = std::chrono::steady_clock;

constexpr int kHoldMs = 1000;
constexpr int kRounds = 9;

// Sites that loop calls, each holding its worker kHoldMs, until stopped.
class Flood {
 public:
  explicit Flood(int sites) {
    for (int i = 0; i < sites; ++i) {
      threads_.emplace_back([this, i] {
        const std::string site = "https://flood" + std::to_string(i) + ".example";
        const CallingPage page(site.c_str());
        while (!stopped()) {
          SecretBuffer result;
          const WorkerSigner signer(XMLDSig_RSA_SHA256, [this](int, const SecretBuffer&, SecretBuffer&) {
            ++held_;
            std::unique_lock<std::mutex> lock(mutex_);
            stop_.wait_for(lock, std::chrono::milliseconds(kHoldMs), [this] { return stop_flag_; });
            return 5061;
          });
          (void)runInWorker(templateRequest(XmlEngineFlow::Sign, certificateText()), 5080, "XML template", signer,
                            result);
        }
      });
    }
    // Every site's first call at work, or waiting for a place.
    workerPlaces().waitUntil([sites](const WorkerPlacesView& v) {
      return static_cast<int>(v.atWorkBySite.size() + v.waitingBySite.size()) >= sites;
    });
    while (held_.load() < std::min(sites, kSharedWorkerPlaces)) std::this_thread::yield();
  }
  ~Flood() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_flag_ = true;
    }
    stop_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  bool stopped() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return stop_flag_;
  }
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stop_flag_ = false;
  std::atomic<int> held_{0};
  std::vector<std::thread> threads_;
};

// The bank's digest call in its session's worker; its wall time in ms.
double bankCall(SessionWorker& session, const std::string& site) {
  const CallingPage page(site.c_str());
  const SessionWorkerScope scope(session);
  const wire::Message request = templateRequest(XmlEngineFlow::Calc, "");
  SecretBuffer result;
  const auto t0 = Clock::now();
  const int rc = runInWorker(request, 5080, "XML template", nullptr, result);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (rc != 0) std::fprintf(stderr, "bank call: %d\n", rc);
  return ms;
}

void BM_BankCallBesideFlood(benchmark::State& state) {
  const int sites = static_cast<int>(state.range(0));
  const bool kept = state.range(1) != 0;
  const std::string bank = kept ? "https://kept-bank.example" : "https://bank.example";
  if (kept) gateAnswerLimit().record(GateComponent::Gpki, bank, GateAnswer::Right, monotonicMs());
  if (certificateText().empty()) {
    state.SkipWithError("openssl could not make a certificate");
    return;
  }
  setenv("BRIX_PROGRAM_DIR", BENCH_PROGRAM_DIR, 1);
  prepareContentWorkers();
  SessionWorker session;
  (void)bankCall(session, bank);  // the session's worker, as after its first call
  bench::loadedBesideQuiet(
      state, kRounds, "wait_ms",
      [&] {
        const Flood flood(sites);
        return bankCall(session, bank);
      },
      [&] { return bankCall(session, bank); });
}

BENCHMARK(BM_BankCallBesideFlood)
    ->ArgNames({"sites", "kept"})
    ->ArgsProduct({{1, 3, 10}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
