// Canonical XML of generated order documents (1 MB and 10 MB): the engine's
// path (document bytes to UTF-16, canonicalise, UTF-16 out) beside
// `xmllint --c14n` on the same file, each iteration timing both; the counter
// ratio_to_oracle is our time over xmllint's. The subset benchmark
// canonicalises the one SignedInfo at the end of 1, 2 and 4 MB documents.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "xmldsig/XMLDSigC14N.h"
#include "xmldsig/XMLDSigMemory.h"

namespace {

constexpr char kDs[] = "http://www.w3.org/2000/09/xmldsig#";

// An order of `bytes` size: items with attributes in two namespaces, text
// with entities and Chinese, comments, and one signature template at the end.
std::string makeDocument(std::size_t bytes) {
  std::string d =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- order -->\n"
      "<Order xmlns=\"urn:bank:order\" xmlns:x=\"urn:bank:ext\" xml:lang=\"zh-TW\" Id=\"order1\">\n";
  for (int i = 0; d.size() < bytes; ++i) {
    d += "  <Item no=\"" + std::to_string(i) + "\" x:code=\"C" + std::to_string(i * 7) +
         "\" currency=\"TWD\"><Name>\xe4\xbb\x98\xe6\xac\xbe &amp; \xe8\xbd\x89\xe5\xb8\xb3 " +
         std::to_string(i) + "</Name><Amount>1000</Amount><!-- note --></Item>\n";
  }
  d += "  <ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig1\"><ds:SignedInfo>"
       "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
       "<ds:Reference URI=\"\"><ds:DigestValue></ds:DigestValue></ds:Reference></ds:SignedInfo>"
       "<ds:SignatureValue/></ds:Signature>\n</Order>\n";
  return d;
}

struct Fixture {
  std::string path;
  std::string bytes;
};

const Fixture& fixture(std::size_t bytes) {
  static std::map<std::size_t, Fixture> cache;
  auto it = cache.find(bytes);
  if (it != cache.end()) return it->second;
  static const std::string dir = [] {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t != nullptr ? t : "/tmp") + "/brix-c14n-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  Fixture f{dir + "/order-" + std::to_string(bytes) + ".xml", makeDocument(bytes)};
  std::ofstream(f.path, std::ios::binary) << f.bytes;
  return cache.emplace(bytes, std::move(f)).first->second;
}

// xmllint --c14n FILE > /dev/null; false when it did not run or failed.
bool runXmllint(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"xmllint", "--c14n", path.c_str(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xmllint", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The engine's path from document bytes: to UTF-16, canonicalise, UTF-16 out.
bool ours(const std::string& bytes, const char* localName) {
  char16_t* wide = nullptr;
  const int n = XMLDSig_UTF8ToWide(bytes.data(), static_cast<int>(bytes.size()), &wide);
  int outLength = 0;
  char16_t* out = nullptr;
  const int rc = XMLDSig_Canonicalize(52, wide, n, 0, kDs, localName, &outLength, &out);
  XMLDSig_Free(&wide);
  XMLDSig_Free(&out);
  return n > 0 && rc == 0;
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double percentile(const std::vector<double>& v, double p) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s.empty() ? 0 : s[static_cast<size_t>(p * static_cast<double>(s.size() - 1))];
}

void BM_C14NWholeDocument(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  double mine = 0;
  double oracle = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = ours(f.bytes, nullptr);
    const auto t1 = std::chrono::steady_clock::now();
    const bool oracleOk = runXmllint(f.path);
    const auto t2 = std::chrono::steady_clock::now();
    if (!ok || !oracleOk) state.SkipWithError("canonicalisation failed");
    mine += seconds(t0, t1);
    oracle += seconds(t1, t2);
    state.SetIterationTime(seconds(t0, t1));
  }
  state.counters["oracle_ms"] = benchmark::Counter(oracle * 1000 / static_cast<double>(state.iterations()));
  state.counters["ratio_to_oracle"] = benchmark::Counter(oracle > 0 ? mine / oracle : 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_C14NSignedInfoSubset(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!ours(f.bytes, "SignedInfo")) state.SkipWithError("canonicalisation failed");
    state.SetIterationTime(seconds(t0, std::chrono::steady_clock::now()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Manual time in milliseconds with p50, p95 and p99 over the repetitions.
void timing(benchmark::internal::Benchmark* b) {
  b->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.50); })
      ->ComputeStatistics("p95", [](const std::vector<double>& v) { return percentile(v, 0.95); })
      ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); });
}

BENCHMARK(BM_C14NWholeDocument)->Arg(1 << 20)->Arg(10 << 20)->Apply(timing);
BENCHMARK(BM_C14NSignedInfoSubset)->Arg(1 << 20)->Arg(2 << 20)->Arg(4 << 20)->Apply(timing);

}  // namespace

BENCHMARK_MAIN();
