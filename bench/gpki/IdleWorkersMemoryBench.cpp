// What idle sessions' kept content workers hold. 32 sessions each make one
// call (the digest of an enveloped template, in the session's worker) and
// stay idle: with a 1 KiB order (the workers' base), and with a 10 MiB plain
// order. The workers' PSS (every BrixContentWorker below this process, the
// spare and the parent included, summed from smaps_rollup) is read right
// after the calls and again once the idle trim is due (kIdleTrimMs and a
// second later). Counters in MiB: base_pss_mib (1 KiB, trimmed or not),
// large_pss_now_mib (10 MiB, just after), large_pss_idle_mib (10 MiB, idle),
// and over_base_mib = large_pss_idle_mib - base_pss_mib; large_workers
// counts the workers after the 10 MiB calls (a worker that grew by more than
// the kept growth bound was ended by its call, so fewer than 32 are kept
// with a large document's heap). Then a 10 MiB
// session's second call right after its first, against its call after the
// trim (later_ms_close, later_ms_after_trim): the trim waits for idle
// seconds so that close calls keep their heap.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gpki_component/GpkiWorker.h"
#include "gpki_component/GpkiXmlEngine.h"
#include "platform/core/CallingPage.h"
#include "tests/integration/gpki/HeldWorkerCalls.h"
#include "tests/testkit/ProcessTree.h"

namespace {

using namespace brix;
using namespace brix::gpki;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 32;

// An order of about `bytes`: the held calls' template, items before it.
std::string order(std::size_t bytes) {
  const std::string_view held = kHeldTemplate;
  const std::size_t at = held.find("<Order>") + 7;
  std::string items;
  for (int i = 0; items.size() + held.size() < bytes; ++i)
    items += "<Item no=\"" + std::to_string(i) + "\"><Amount>" + std::to_string(i * 7) + "</Amount></Item>\n";
  return std::string(held.substr(0, at)) + items + std::string(held.substr(at));
}

// One call of the session: its wall time in ms, or -1 when it failed.
double call(SessionWorker& session, int index, const std::string& document) {
  const std::string site = "https://site" + std::to_string(index) + ".example";
  const CallingPage page(site.c_str());
  const SessionWorkerScope scope(session);
  wire::Message request;
  request.kind = wire::Kind::Xml;
  request.addNumber(static_cast<int>(XmlEngineFlow::Calc));
  request.add("sig1");  // the held template's
  request.add(document);
  request.addNumber(0);
  request.add("");
  SecretBuffer result;
  const auto t0 = Clock::now();
  const int rc = runInWorker(request, 5080, "XML template", nullptr, result);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return rc == 0 ? ms : -1;
}

// The PSS in MiB of every content worker below this process; `count`, when
// given, is how many there are (the spare and the parent included).
double workersPssMib(int* count = nullptr) {
  double kib = 0;
  if (count != nullptr) *count = 0;
  for (const auto& [pid, name] : brix::testkit::processesBelow(::getpid())) {
    if (name.rfind("BrixContentWork", 0) != 0) continue;
    if (count != nullptr) ++*count;
    kib += brix::testkit::pssKib(pid);
  }
  return kib / 1024;
}

void idle() { std::this_thread::sleep_for(std::chrono::milliseconds(kIdleTrimMs + 1000)); }

void BM_IdleSessionsAfterDocuments(benchmark::State& state) {
  setenv("BRIX_PROGRAM_DIR", BENCH_PROGRAM_DIR, 1);
  prepareContentWorkers();
  const std::string small = order(1 << 10);
  const std::string large = order(std::size_t{10} << 20);
  for (auto _ : state) {
    double base = 0;
    {
      std::vector<std::unique_ptr<SessionWorker>> sessions;
      for (int i = 0; i < kSessions; ++i) {
        sessions.push_back(std::make_unique<SessionWorker>());
        if (call(*sessions.back(), i, small) < 0) state.SkipWithError("a 1 KiB call failed");
      }
      awaitSpareWorker();
      idle();
      base = workersPssMib();
    }
    std::vector<std::unique_ptr<SessionWorker>> sessions;
    for (int i = 0; i < kSessions; ++i) {
      sessions.push_back(std::make_unique<SessionWorker>());
      if (call(*sessions.back(), i, large) < 0) state.SkipWithError("a 10 MiB call failed");
    }
    awaitSpareWorker();
    int workers = 0;
    const double now = workersPssMib(&workers);
    idle();
    const double trimmed = workersPssMib();
    state.counters["large_workers"] = workers;
    state.counters["base_pss_mib"] = base;
    state.counters["large_pss_now_mib"] = now;
    state.counters["large_pss_idle_mib"] = trimmed;
    state.counters["over_base_mib"] = trimmed - base;
    // A session's next call right after one, and one after its trim.
    const double first = call(*sessions[0], 0, large);
    const double close = call(*sessions[0], 0, large);
    idle();
    const double afterTrim = call(*sessions[0], 0, large);
    state.counters["later_ms_first"] = first;
    state.counters["later_ms_close"] = close;
    state.counters["later_ms_after_trim"] = afterTrim;
  }
}

BENCHMARK(BM_IdleSessionsAfterDocuments)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
