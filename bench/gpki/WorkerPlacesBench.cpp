// BM_BankCallBesideFlood: a bank's XML call (the digest of a 1 KiB template
// in the content worker its session keeps) while 1, 3 or 10 other sites
// loop calls that hold their workers, against the same call with no other
// site at work. Each
// round runs both sides, the side that goes first alternating; the figure is
// the wall time of the bank's call (its wait for a worker included), as the
// median over the rounds with its range, and the median ratio to the quiet
// call. The bank is kept (answered its gate with the user's own values) or
// not. The other sites' calls hold their workers kHoldMs each (their sign
// request answered late), not the 10 s of a costly template: a kept bank's
// wait does not depend on it, a bank that is not kept waits for a place in
// proportion to it once the sites at work outnumber the shared places.
//
// BM_BankFirstSmallCallBesideCostlySites: a bank's first small XML call (a
// fresh session, the call rated as the XML methods rate it: cheap) while 0,
// 4 or 15 other sites (the most that can hold sessions) loop costly calls
// that each hold their worker for a whole CPU allowance (10 s; held as
// above, so that stopping the flood ends them), against the same first call
// with no other site at work, in alternating rounds. Counters: the bank's
// wait in ms (median, min, max), the quiet call's median, the ratio to the
// quiet call, and how many of its loaded calls answered 5001 (no place
// within the place wait).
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
#include "gpki_component/GpkiXmlCost.h"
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
constexpr int kAllowanceMs = 10000;
constexpr int kRounds = 9;

// Sites that loop calls, each holding its worker `holdMs`, until stopped.
class Flood {
 public:
  explicit Flood(int sites, int holdMs = kHoldMs) {
    for (int i = 0; i < sites; ++i) {
      threads_.emplace_back([this, i, holdMs] {
        const std::string site = "https://flood" + std::to_string(i) + ".example";
        const CallingPage page(site.c_str());
        while (!stopped()) {
          SecretBuffer result;
          const WorkerSigner signer(XMLDSig_RSA_SHA256, [this, holdMs](int, const SecretBuffer&, SecretBuffer&) {
            ++held_;
            std::unique_lock<std::mutex> lock(mutex_);
            stop_.wait_for(lock, std::chrono::milliseconds(holdMs), [this] { return stop_flag_; });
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

// The bank's digest call in its session's worker, rated as the XML methods
// rate its document (cheap); its wall time in ms and its status.
double bankCall(SessionWorker& session, const std::string& site, int& status) {
  const CallingPage page(site.c_str());
  const SessionWorkerScope scope(session);
  const wire::Message request = templateRequest(XmlEngineFlow::Calc, "");
  const WorkerCallCost cost = xmlRatedCheap(kHeldTemplate) ? WorkerCallCost::Cheap : WorkerCallCost::Costly;
  SecretBuffer result;
  const auto t0 = Clock::now();
  status = runInWorker(request, 5080, "XML template", nullptr, result, cost);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}
double bankCall(SessionWorker& session, const std::string& site) {
  int status = 0;
  const double ms = bankCall(session, site, status);
  if (status != 0) std::fprintf(stderr, "bank call: %d\n", status);
  return ms;
}

// The bank's first call of a session (the spare ready, as between a
// page's calls).
double bankFirstCall(const std::string& site, int& status) {
  awaitSpareWorker();
  SessionWorker session;
  return bankCall(session, site, status);
}

// The bank's site of the arguments (kept: its gate answered with the user's
// own values) and the workers ready; "" when the benchmark cannot run.
std::string bankReady(benchmark::State& state) {
  const bool kept = state.range(1) != 0;
  const std::string bank = kept ? "https://kept-bank.example" : "https://bank.example";
  if (kept) gateAnswerLimit().record(GateComponent::Gpki, bank, GateAnswer::Right, monotonicMs());
  if (certificateText().empty()) {
    state.SkipWithError("openssl could not make a certificate");
    return std::string();
  }
  setenv("BRIX_PROGRAM_DIR", BENCH_PROGRAM_DIR, 1);
  prepareContentWorkers();
  return bank;
}

void BM_BankCallBesideFlood(benchmark::State& state) {
  const int sites = static_cast<int>(state.range(0));
  const std::string bank = bankReady(state);
  if (bank.empty()) return;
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

void BM_BankFirstSmallCallBesideCostlySites(benchmark::State& state) {
  const int sites = static_cast<int>(state.range(0));
  const std::string bank = bankReady(state);
  if (bank.empty()) return;
  // A call refused for want of a place (5001) is timed as any other; one
  // that failed otherwise ends the benchmark.
  int refused = 0;
  const auto timed = [&](int& status) {
    const double ms = bankFirstCall(bank, status);
    return status == 0 || status == 5001 ? ms : -1;
  };
  bench::loadedBesideQuiet(
      state, kRounds, "wait_ms",
      [&] {
        int status = 0;
        double ms = 0;
        {
          const Flood flood(sites, kAllowanceMs);
          ms = timed(status);
        }
        refused += status == 5001;
        return ms;
      },
      [&] {
        int status = 0;
        return timed(status);
      });
  state.counters["answered_5001"] = refused;
}

BENCHMARK(BM_BankFirstSmallCallBesideCostlySites)
    ->ArgNames({"sites", "kept"})
    ->ArgsProduct({{0, 4, 15}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_BankCallBesideFlood)
    ->ArgNames({"sites", "kept"})
    ->ArgsProduct({{1, 3, 10}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
