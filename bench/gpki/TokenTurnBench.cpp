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

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/gpki/ServicePage.h"

namespace {

using namespace brix::bench::service;

constexpr int kRounds = 7;
constexpr int kSites = 15;

int g_port = 0;
Page g_bank;

// The other sites, each with its session, looping their certificate lists
// while they are at work.
LoopingSites g_sites;

void BM_BankSignBesideLoopingSites(benchmark::State& state) {
  const std::string request =
      g_bank.request(R"({"FunctionName":"GPKI_SignData","SessionId":")" + g_bank.session() + R"(","sOptPIN":")" +
                     kPin + R"(","sData":"the bank's transfer","signcodepage":"UTF8","iFlags":"0","iHashFlag":"4"})");
  bankBesideLoopingSites(state, kRounds, g_bank, request, g_sites, kSites, [](const Page& page) {
    return R"({"FunctionName":"GPKI_EnumCertsToString","SessionId":")" + page.session() + R"(","iFlags":"0"})";
  });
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
  if (why.empty()) why = g_sites.open(g_port, kSites, "site");
  benchmark::RegisterBenchmark("sign_beside_15_sites", BM_BankSignBesideLoopingSites)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return runThenStop("bench_gpki_token_turn", why);
}
