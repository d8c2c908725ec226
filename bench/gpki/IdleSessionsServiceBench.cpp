// What the service holds for idle sessions after their XML signatures, as
// a person's machine sees it: pages of sites of their own each open a GPKI
// session and sign one GPKI_XMLSignTemplate with the PIN (an order of about
// 1 KiB, then in fresh sessions one of about 10 MiB), then stay idle past
// the kept workers' idle trim. The PSS (smaps_rollup) of the service and,
// apart, of every process below it (the content workers: the sessions'
// kept ones, the spare and their parent) is read right after the calls and
// once idle, and again half a minute later (the kernel's background
// collapse of huge pages may fill what a worker gave back). Counters in
// MiB:
//   small_service_mib, small_workers_mib   after the 1 KiB signatures, idle
//   large_service_now_mib, large_workers_now_mib   after the 10 MiB ones
//   large_service_idle_mib, large_workers_idle_mib once idle
//   large_service_later_mib, large_workers_later_mib  30 s later
//   large_idle_over_small_mib, large_later_over_small_mib  (service +
//        workers) idle, and later, after 10 MiB less the same after 1 KiB
// and sessions (how many signed) and workers (processes below the service).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/gpki/ServicePage.h"
#include "tests/testkit/ProcessTree.h"

namespace {

using namespace brix::bench::service;

// The sessions that sign, each a site of its own; BENCH_IDLE_SESSIONS
// changes it.
int sessionCount() {
  const char* n = std::getenv("BENCH_IDLE_SESSIONS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 16;
}
// Past the kept workers' idle trim (3 s after their call) with a margin.
constexpr std::chrono::milliseconds kIdle(5000);
constexpr std::chrono::seconds kLater(30);

int g_port = 0;

// A plain order of about `bytes` with its signature's template.
std::string order(std::size_t bytes) {
  std::string body;
  for (int i = 0; body.size() < bytes; ++i)
    body += "<Item no=\"" + std::to_string(i) + "\"><Amount>" + std::to_string(i * 7) + "</Amount></Item>\n";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order>" + body +
         "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"s1\"><ds:SignedInfo>"
         "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
         "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
         "<ds:Reference URI=\"\"><ds:Transforms><ds:Transform "
         "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></ds:Transforms>"
         "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue/>"
         "</ds:Reference></ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo/></ds:Signature></Order>\n";
}

double pssMib(int pid) { return brix::testkit::pssKib(pid) / 1024; }

struct Pss {
  double service = 0;
  double workers = 0;
  int processes = 0;  // below the service
};

// The service's PSS, and the sum over every process below it.
Pss servicePss() {
  const int service = servicePid();
  Pss pss;
  pss.service = pssMib(service);
  for (const auto& below : brix::testkit::processesBelow(service)) {
    ++pss.processes;
    pss.workers += pssMib(below.first);
  }
  return pss;
}

// Pages that each signed `document` once; their sessions stay open.
struct SignedPages {
  std::vector<std::unique_ptr<Page>> pages;
  std::string why;

  SignedPages(const std::string& name, const std::string& document) {
    for (int i = 0; i < sessionCount() && why.empty(); ++i) {
      pages.push_back(std::make_unique<Page>("https://" + name + std::to_string(i) + ".example"));
      Page& page = *pages.back();
      why = page.openSession(g_port);
      if (!why.empty()) {
        why = "page " + std::to_string(i) + ": " + why + " (" + page.value("result") + ")";
        break;
      }
      const std::string request = R"({"FunctionName":"GPKI_XMLSignTemplate","SessionId":")" + page.session() +
                                  R"(","bstrPIN":")" + kPin + R"(","bstrSignId":"s1","iFlags":"0","bstrXML":)" +
                                  jsonText(document) + "}";
      if (timedCall(page, page.request(request)) < 0) why = "a signature failed (" + page.lastError() + ")";
    }
  }
  ~SignedPages() {
    for (auto& page : pages)
      if (!page->session().empty()) (void)page->call(R"({"FunctionName":"LumacrestRelease","SessionId":")" + page->session() + "\"}");
  }
};

void BM_IdleSessionsAfterSignatures(benchmark::State& state) {
  for (auto _ : state) {
    Pss small;
    {
      const SignedPages pages("small", order(1 << 10));
      if (!pages.why.empty()) {
        state.SkipWithError(("1 KiB: " + pages.why).c_str());
        return;
      }
      std::this_thread::sleep_for(kIdle);
      small = servicePss();
    }
    const SignedPages pages("large", order(std::size_t{10} << 20));
    if (!pages.why.empty()) {
      state.SkipWithError(("10 MiB: " + pages.why).c_str());
      return;
    }
    const Pss now = servicePss();
    std::this_thread::sleep_for(kIdle);
    const Pss idle = servicePss();
    std::this_thread::sleep_for(kLater);
    const Pss later = servicePss();
    state.counters["sessions"] = static_cast<double>(pages.pages.size());
    state.counters["workers"] = idle.processes;
    state.counters["small_service_mib"] = small.service;
    state.counters["small_workers_mib"] = small.workers;
    state.counters["large_service_now_mib"] = now.service;
    state.counters["large_workers_now_mib"] = now.workers;
    state.counters["large_service_idle_mib"] = idle.service;
    state.counters["large_workers_idle_mib"] = idle.workers;
    state.counters["large_service_later_mib"] = later.service;
    state.counters["large_workers_later_mib"] = later.workers;
    state.counters["large_idle_over_small_mib"] = idle.service + idle.workers - small.service - small.workers;
    state.counters["large_later_over_small_mib"] = later.service + later.workers - small.service - small.workers;
  }
}

}  // namespace

int main(int argc, char** argv) {
  besidePcscd(BENCH_WITH_PCSCD, argv);
  benchmark::Initialize(&argc, argv);
  std::string why;
  g_port = startService(BENCH_PROGRAM_DIR, why);
  benchmark::RegisterBenchmark("idle_sessions_after_signatures", BM_IdleSessionsAfterSignatures)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return runThenStop("bench_gpki_idle_service", why);
}
