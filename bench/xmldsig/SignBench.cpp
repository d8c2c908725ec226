// Enveloped signing of generated order documents (1 MB and 10 MB) through
// the engine with OpenSSL callbacks, beside `xmlsec1 --sign` on the same file
// and key, each iteration timing both; ratio_to_oracle is our time over
// xmlsec1's (process start included on its side, document load included on
// ours).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "xmldsig/XMLDSigObjects.h"
#include "xmldsig/XMLDSigSign.h"

namespace {

EVP_PKEY* gKey = nullptr;

std::string makeDocument(std::size_t bytes) {
  std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order xmlns=\"urn:bank:order\" Id=\"order1\">\n";
  for (int i = 0; d.size() < bytes; ++i)
    d += "  <Item no=\"" + std::to_string(i) + "\" currency=\"TWD\"><Name>\xe4\xbb\x98\xe6\xac\xbe &amp; " +
         std::to_string(i) + "</Name><Amount>1000</Amount><!-- note --></Item>\n";
  d += "  <ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig1\"><ds:SignedInfo>"
       "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
       "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
       "<ds:Reference URI=\"\"><ds:Transforms><ds:Transform "
       "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></ds:Transforms>"
       "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue></ds:DigestValue>"
       "</ds:Reference></ds:SignedInfo><ds:SignatureValue/></ds:Signature>\n</Order>\n";
  return d;
}

const std::string& workDir() {
  static const std::string dir = [] {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t != nullptr ? t : "/tmp") + "/brix-sign-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    gKey = EVP_RSA_gen(2048);
    FILE* f = std::fopen((tmpl + "/key.pem").c_str(), "w");
    if (gKey == nullptr || f == nullptr || PEM_write_PrivateKey(f, gKey, nullptr, nullptr, 0, nullptr, nullptr) != 1)
      std::abort();
    std::fclose(f);
    return tmpl;
  }();
  return dir;
}

struct Fixture {
  std::string path;
  std::string bytes;
};

const Fixture& fixture(std::size_t bytes) {
  static std::map<std::size_t, Fixture> cache;
  auto it = cache.find(bytes);
  if (it != cache.end()) return it->second;
  Fixture f{workDir() + "/order-" + std::to_string(bytes) + ".xml", makeDocument(bytes)};
  std::ofstream(f.path, std::ios::binary) << f.bytes;
  return cache.emplace(bytes, std::move(f)).first->second;
}

int digestCb(int, int length, const unsigned char* data, int* outLength, unsigned char** out) {
  *out = static_cast<unsigned char*>(std::malloc(32));
  unsigned int n = 0;
  EVP_Digest(data, static_cast<size_t>(length), *out, &n, EVP_sha256(), nullptr);
  *outLength = static_cast<int>(n);
  return 0;
}

int signCb(int, int length, const unsigned char* data, int* outLength, unsigned char** out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t n = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, gKey);
  EVP_DigestSign(ctx, nullptr, &n, data, static_cast<size_t>(length));
  *out = static_cast<unsigned char*>(std::malloc(n));
  const int ok = EVP_DigestSign(ctx, *out, &n, data, static_cast<size_t>(length));
  EVP_MD_CTX_free(ctx);
  *outLength = static_cast<int>(n);
  return ok == 1 ? 0 : 5002;
}

const XMLDSig_CryptoCallbacks kCallbacks{std::free, digestCb, signCb, nullptr};

bool ours(const std::string& text) {
  XMLDSig_Document* d = nullptr;
  XMLDSig_ReferenceContext* ctx = nullptr;
  XMLDSig_Signature* s = nullptr;
  int rc = XMLDSig_NewDocument(-1, text.c_str(), 0, &d);
  if (rc == 0) rc = XMLDSig_NewReferenceContext(0, "", text.c_str(), 0, nullptr, &ctx);
  if (rc == 0) rc = XMLDSig_SignTemplate("sig1", d, 0, nullptr, nullptr, 0, nullptr, 1, &ctx, &kCallbacks, &s);
  XMLDSig_Release(s);
  XMLDSig_Release(ctx);
  XMLDSig_Release(d);
  return rc == 0;
}

bool runXmlsec(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string key = workDir() + "/key.pem";
  const std::string out = path + ".signed";
  const char* argv[] = {"xmlsec1", "--sign", "--privkey-pem", key.c_str(), "--output", out.c_str(), path.c_str(),
                        nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xmlsec1", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void BM_SignEnveloped(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  double mine = 0;
  double oracle = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = ours(f.bytes);
    const auto t1 = std::chrono::steady_clock::now();
    const bool oracleOk = runXmlsec(f.path);
    const auto t2 = std::chrono::steady_clock::now();
    if (!ok || !oracleOk) state.SkipWithError("signing failed");
    mine += seconds(t0, t1);
    oracle += seconds(t1, t2);
    state.SetIterationTime(seconds(t0, t1));
  }
  state.counters["oracle_ms"] = benchmark::Counter(oracle * 1000 / static_cast<double>(state.iterations()));
  state.counters["ratio_to_oracle"] = benchmark::Counter(oracle > 0 ? mine / oracle : 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_SignEnveloped)->Arg(1 << 20)->Arg(10 << 20)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
