// A bank's GPKI_SignData through the service while 15 other sites loop
// GPKI_EnumCertsToString, against the same call with no other site at
// work, on a module whose certificate searches and signatures take a card's
// round trip (the tests' pass-through module over SoftHSM2, 100 ms each).
// Every page answers the gate's built-in values: no site is kept, so the
// bank's token steps wait in turn with the others'. Each round runs both
// sides, the side that goes first alternating. Counters: the loaded call's
// wall time (median, min, max over the rounds), the quiet one's median, and
// the median ratio of loaded to quiet with its range.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchLatency.h"
#include "bench/gpki/ServicePage.h"

namespace {

using namespace brix::bench::service;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr int kSites = 15;

int g_port = 0;
Page g_bank;

// The other sites, each with its session, looping their certificate lists
// while they are at work.
class Sites {
 public:
  bool open(std::string& why) {
    for (int i = 0; i < kSites; ++i) {
      pages_.push_back(std::make_unique<Page>("https://site" + std::to_string(i) + ".example"));
      why = pages_.back()->openSession(g_port);
      if (!why.empty()) return false;
    }
    return true;
  }
  void start() {
    stop_ = false;
    started_ = 0;
    for (int i = 0; i < kSites; ++i) {
      threads_.emplace_back([this, i] {
        Page& page = *pages_[static_cast<std::size_t>(i)];
        const std::string request = page.request(R"({"FunctionName":"GPKI_EnumCertsToString","SessionId":")" +
                                                 page.session() + R"(","iFlags":"0"})");
        bool first = true;
        while (!stop_.load()) {
          if (!page.send(request)) break;
          if (first) ++started_;
          first = false;
        }
      });
    }
    // Every site's first call answered: all of them loop.
    while (started_.load() < kSites) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::unique_ptr<Page>> pages_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0};
};

Sites g_sites;

// The bank's call: its wall time in ms; negative when it failed.
double bankCall(const std::string& request) {
  const auto t0 = Clock::now();
  const bool sent = g_bank.send(request) && !g_bank.value("result").empty();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!sent || g_bank.lastError() != "0") return -1;
  return ms;
}

void BM_BankSignBesideLoopingSites(benchmark::State& state) {
  const std::string request =
      g_bank.request(R"({"FunctionName":"GPKI_SignData","SessionId":")" + g_bank.session() + R"(","sOptPIN":")" +
                     kPin + R"(","sData":"the bank's transfer","signcodepage":"UTF8","iFlags":"0","iHashFlag":"4"})");
  if (bankCall(request) < 0) {
    state.SkipWithError(("the bank's call failed (last error " + g_bank.lastError() + ")").c_str());
    return;
  }
  brix::bench::loadedBesideQuiet(
      state, kRounds, "loaded_ms",
      [&] {
        g_sites.start();
        const double ms = bankCall(request);
        g_sites.stop();
        return ms;
      },
      [&] { return bankCall(request); });
}

}  // namespace

int main(int argc, char** argv) {
  besidePcscd(BENCH_WITH_PCSCD, argv);
  benchmark::Initialize(&argc, argv);
  ::setenv("BRIX_SHIM_STEP_MS", "100", 1);
  std::string why;
  g_port = startService(BENCH_PROGRAM_DIR, why);
  // The card's module in front of the token, before any call loads it.
  std::error_code ec;
  if (g_port != 0) {
    std::filesystem::copy_file(BENCH_P11_SHIM, root() + "/modules/HiCOSPKCS11.so",
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) why = "the pass-through module could not be copied: " + ec.message();
  }
  if (g_port != 0 && why.empty()) why = g_bank.openSession(g_port);
  if (why.empty()) g_sites.open(why);
  if (!why.empty()) {
    std::fprintf(stderr, "bench_gpki_token_turn: %s\n", why.c_str());
    stopService();
    return 1;
  }
  benchmark::RegisterBenchmark("sign_beside_15_sites", BM_BankSignBesideLoopingSites)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stopService();
  std::filesystem::remove_all(root());
  return 0;
}
