// Warm session creation: a page's first request (copy of the adapter into
// the session folder, load, unlock, version, echo), then the session's
// release outside the timing. Everything runs in a private folder tree.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/Json.h"
#include "service/LumacrestSession.h"
#include "tests/testkit/HeapInUse.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace brix;

std::string g_root;

bool registerComponent() {
  const std::string regsvr = std::string(BENCH_PROGRAM_DIR) + "/brix-regsvr";
  char* argv[] = {const_cast<char*>(regsvr.c_str()), const_cast<char*>(BENCH_COMPONENT), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool setUp() {
  char tmpl[] = "/tmp/brix-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  g_root = tmpl;
  const char* dirs[][2] = {{"BRIX_HOME_DIR", "home"},       {"BRIX_IPC_DIR", "ipc"},
                           {"BRIX_USER_TEMP", "temp/"},     {"BRIX_COMMON_APPDATA", "data"},
                           {"BRIX_WINDOWS_DIR", "windows"}, {"BRIX_REGISTRY_DIR", "registry"}};
  for (auto& [var, name] : dirs) {
    const std::string path = g_root + "/" + name;
    fs::create_directories(path);
    fs::permissions(path, fs::perms::owner_all);
    setenv(var, path.c_str(), 1);
  }
  setenv("HOME", (g_root + "/home").c_str(), 1);
  if (!registerComponent()) return false;
  service::test::setProgramFolder(BENCH_PROGRAM_DIR);
  service::initLumacrestSession();
  return true;
}

const char* kOpenRequest =
    "{\"FunctionName\":\"Echo\",\"PathID\":\"712ABD3EF76D4A82B64EA429DC13076C\","
    "\"minServerVersion\":\"1.0.22.0804\",\"minLibVersion\":\"1.0.19.1022\"}";

void BM_WarmSessionCreation(benchmark::State& state) {
  rt::JsonMapPtr open(rt::parseJsonMap(kOpenRequest));
  // Warm up: the component library and the file cache.
  rt::JsonMapPtr first(service::handleLumacrestSession(open.get(), "https://bank.example.com"));
  service::releaseAllAdapters();
  for (auto _ : state) {
    rt::JsonMapPtr answer(service::handleLumacrestSession(open.get(), "https://bank.example.com"));
    state.PauseTiming();
    rt::Text result = rt::getJsonMapValue(answer.get(), "result");
    if (!result || std::string(result.get()) != "0") {
      state.SkipWithError("session creation failed");
      break;
    }
    service::releaseAllAdapters();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WarmSessionCreation)->Unit(benchmark::kMillisecond);

// The steady state of a page: an echo of its open session, from the request
// text as the front hands it over (parsed into a map) to the answer's text.
// The service's own cost per request, without the network and TLS.
void BM_EchoOfOpenSession(benchmark::State& state) {
  rt::JsonMapPtr open(rt::parseJsonMap(kOpenRequest));
  rt::JsonMapPtr opened(service::handleLumacrestSession(open.get(), "https://bank.example.com"));
  rt::Text id = rt::getJsonMapValue(opened.get(), "SessionID");
  if (!id) {
    state.SkipWithError("session creation failed");
    return;
  }
  const std::string echo = std::string(R"({"FunctionName":"Echo","SessionId":")") + id.get() + "\"}";
  for (auto _ : state) {
    rt::JsonMapPtr request(rt::parseJsonMap(echo.c_str()));
    rt::JsonMapPtr answer(service::handleLumacrestSession(request.get(), "https://bank.example.com"));
    rt::Text text = rt::serializeJsonMap(answer.get());
    benchmark::DoNotOptimize(text.get());
  }
  service::releaseAllAdapters();
}
BENCHMARK(BM_EchoOfOpenSession);

// Session churn: sessions opened, called and closed, one per iteration; the
// counter heap_bytes_per_session is the heap's growth over the run divided
// by the sessions (0 when nothing is left behind). 5 000 sessions, or as
// many as BENCH_SESSIONS says (100000 for the 100 000 sessions of the goal).
void BM_SessionChurn(benchmark::State& state) {
  // With the log on, as a service being looked into runs (each copy of the
  // adapter starts its own writer).
  const std::string ini = g_root + "/windows/BrixLumacrest.ini";
  std::ofstream(ini) << "[BrixLumacrest]\nLog File=" << g_root << "/churn.log\nLog Level=1\n";
  rt::JsonMapPtr open(rt::parseJsonMap(kOpenRequest));
  for (int i = 0; i < 20; ++i) {  // first-use caches
    rt::JsonMapPtr answer(service::handleLumacrestSession(open.get(), "https://bank.example.com"));
    service::releaseAllAdapters();
  }
  const std::size_t before = testkit::heapInUse();
  for (auto _ : state) {
    // A page's life: open, one call into the component, close.
    rt::JsonMapPtr answer(service::handleLumacrestSession(open.get(), "https://bank.example.com"));
    rt::Text result = rt::getJsonMapValue(answer.get(), "result");
    rt::Text id = rt::getJsonMapValue(answer.get(), "SessionID");
    if (!result || std::string(result.get()) != "0" || !id) {
      state.SkipWithError("session creation failed");
      break;
    }
    for (const char* function : {"get_lastError", "LumacrestClose"}) {
      const std::string call =
          std::string(R"({"FunctionName":")") + function + R"(","SessionId":")" + id.get() + "\"}";
      rt::JsonMapPtr request(rt::parseJsonMap(call.c_str()));
      rt::JsonMapPtr reply(service::handleLumacrestSession(request.get(), "https://bank.example.com"));
    }
  }
  service::releaseAllAdapters();
  fs::remove(ini);
  const double grown = static_cast<double>(testkit::heapInUse()) - static_cast<double>(before);
  state.counters["heap_bytes_per_session"] = grown / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["heap_bytes_total"] = grown;
}

}  // namespace

int main(int argc, char** argv) {
  if (!setUp()) {
    std::fprintf(stderr, "bench_service_session: set-up failed\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  const char* sessions = std::getenv("BENCH_SESSIONS");
  benchmark::RegisterBenchmark("BM_SessionChurn", BM_SessionChurn)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(sessions != nullptr ? std::atoll(sessions) : 5000);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  service::releaseAllAdapters();
  fs::remove_all(g_root);
  return 0;
}
