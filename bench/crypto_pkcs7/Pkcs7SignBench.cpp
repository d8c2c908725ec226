// SignedData signing and enveloping through the library beside OpenSSL doing
// the same work in the same iteration, with the same key, certificate and
// content:
//  - BM_Pkcs7Sign: detached, binary, SHA-256, no attributes, beside
//    PKCS7_sign;
//  - BM_DetachedSignLarge: detached with signed attributes, beside CMS_sign
//    (what `openssl cms -sign -binary` runs), on 50 MB;
//  - BM_EnvelopeLarge: AES-256-CBC EnvelopedData DER for one RSA recipient,
//    beside CMS_encrypt and i2d (what `openssl cms -encrypt -binary` runs).
// The counter ratio_to_oracle is our time over OpenSSL's.
#include <benchmark/benchmark.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "bench/BenchCert.h"
#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptPKCS7.h"

namespace {

// One RSA-2048 key and its self-signed certificate, held both as OpenSSL objects for the oracles
// and as library handles for our calls, so both sides sign with the same material.
struct Signer {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ZQXCryptHandle* hCert = nullptr;
  ZQXCryptHandle* hKey = nullptr;

  Signer() {
    ZQXCrypt_Init();
    key = EVP_RSA_gen(2048);
    cert = brix::bench::selfSignedCert(key, "bench");
    // Each object's reference count is raised before a handle is made from it; the destructor
    // frees the two handles first and then drops the struct's own references.
    X509_up_ref(cert);
    zqxCryptCreateHandle(&hCert, ZQX_TYPE_CERT, cert, zqxCryptCertMethod(), nullptr);
    EVP_PKEY_up_ref(key);
    zqxCryptWrapKey(&hKey, ZQX_TYPE_PRIVATE_KEY, key);
  }
  ~Signer() {
    ZQXCrypt_FreeHandle(hKey);
    ZQXCrypt_FreeHandle(hCert);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// A function-local static: the key is generated once, on the first benchmark's first call and
// before any timed region, and all three benchmarks share it.
Signer& signer() {
  static Signer s;
  return s;
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Times ours() and oracle() once per iteration, ours first; each answers
// false on failure.
template <typename Ours, typename Oracle>
void pairedRun(benchmark::State& state, Ours ours, Oracle oracle) {
  double oursTotal = 0;
  double oracleTotal = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool a = ours();
    auto t1 = std::chrono::steady_clock::now();
    bool b = oracle();
    auto t2 = std::chrono::steady_clock::now();
    // Both calls run before the check, so a failing iteration still adds its times to the totals
    // below.
    if (!a || !b) state.SkipWithError(a ? "the oracle failed" : "the library failed");
    oursTotal += seconds(t0, t1);
    oracleTotal += seconds(t1, t2);
    // Under UseManualTime the reported time is ours alone; OpenSSL's time reaches only the
    // counters.
    state.SetIterationTime(seconds(t0, t1));
  }
  // Mean per iteration in milliseconds: 4 iterations whose oracle calls total 0.2 s give 50 ms.
  state.counters["oracle_ms"] = benchmark::Counter(oracleTotal * 1000 / static_cast<double>(state.iterations()));
  // A zero oracle total reports 0 instead of dividing by it.
  state.counters["ratio_to_oracle"] = benchmark::Counter(oracleTotal > 0 ? oursTotal / oracleTotal : 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

std::vector<unsigned char> randomContent(benchmark::State& state) {
  // The size comes from the benchmark's argument; RAND_bytes takes an int, which 50 MiB fits.
  std::vector<unsigned char> data(static_cast<size_t>(state.range(0)));
  RAND_bytes(data.data(), static_cast<int>(data.size()));
  return data;
}

// ZQXCrypt_Sign with the flags beside an OpenSSL signer reading the same
// content from a memory BIO.
void signBeside(benchmark::State& state, uint32_t flags, bool (*oracle)(Signer&, BIO*)) {
  Signer& s = signer();
  std::vector<unsigned char> data = randomContent(state);
  const int length = static_cast<int>(data.size());
  pairedRun(
      state,
      [&] {
        ZQXCryptHandle* sig = nullptr;
        // The signature handle is freed at once, so no iteration keeps the previous output; rc 0
        // counts as success.
        int rc = ZQXCrypt_Sign(s.hCert, s.hKey, nullptr, data.data(), length, flags, 4, &sig);
        ZQXCrypt_FreeHandle(sig);
        return rc == 0;
      },
      [&] {
        // A fresh memory BIO per call, since the oracle reads the buffer to its end.
        BIO* in = BIO_new_mem_buf(data.data(), length);
        bool ok = oracle(s, in);
        BIO_free(in);
        return ok;
      });
}

bool pkcs7SignDetachedNoAttributes(Signer& s, BIO* in) {
  // Detached keeps the content out of the output, binary signs the bytes with no MIME line-ending
  // translation, and PKCS7_NOATTR leaves out the signed attributes.
  PKCS7* p7 = PKCS7_sign(s.cert, s.key, nullptr, in, PKCS7_DETACHED | PKCS7_BINARY | PKCS7_NOATTR);
  PKCS7_free(p7);
  return p7 != nullptr;
}

bool cmsSignDetached(Signer& s, BIO* in) {
  // Without CMS_NOATTR, CMS_sign adds signed attributes, matching the second benchmark's case.
  CMS_ContentInfo* cms = CMS_sign(s.cert, s.key, nullptr, in, CMS_DETACHED | CMS_BINARY);
  CMS_ContentInfo_free(cms);
  return cms != nullptr;
}

// The two sign benchmarks differ only in the flag word given to the library and in the oracle
// beside it.
void BM_Pkcs7Sign(benchmark::State& state) { signBeside(state, 0x4000, pkcs7SignDetachedNoAttributes); }
void BM_DetachedSignLarge(benchmark::State& state) { signBeside(state, 0x4400, cmsSignDetached); }

void BM_EnvelopeLarge(benchmark::State& state) {
  Signer& s = signer();
  std::vector<unsigned char> data = randomContent(state);
  const int length = static_cast<int>(data.size());
  pairedRun(
      state,
      [&] {
        ZQXCryptHandle* certs[] = {s.hCert};
        ZQXCryptBlob out{0, nullptr};
        // The output blob is freed inside the timed call, as the oracle's DER buffer is freed on
        // its side.
        int rc = ZQXCrypt_Encrypt(certs, 1, data.data(), length, 7, 0, &out);
        ZQXCrypt_FreeBlob(&out);
        return rc == 0;
      },
      [&] {
        BIO* in = BIO_new_mem_buf(data.data(), length);
        STACK_OF(X509)* recipients = sk_X509_new_null();
        // The stack only borrows the certificate: sk_X509_free releases the stack, not the
        // Signer's X509.
        sk_X509_push(recipients, s.cert);
        CMS_ContentInfo* cms = CMS_encrypt(recipients, in, EVP_aes_256_cbc(), CMS_BINARY);
        unsigned char* der = nullptr;
        // The DER encoding is timed with the rest, and a failed CMS_encrypt gives -1 and so a
        // failed iteration.
        int len = cms != nullptr ? i2d_CMS_ContentInfo(cms, &der) : -1;
        OPENSSL_free(der);
        CMS_ContentInfo_free(cms);
        sk_X509_free(recipients);
        BIO_free(in);
        return len > 0;
      });
}

// Sorts a copy and takes the element at floor(p·(n−1)): for 10 values and p 0.95 that is index 8
// (0.95·9 = 8.55); an empty list gives 0.
double percentile(const std::vector<double>& v, double p) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s.empty() ? 0 : s[static_cast<size_t>(p * static_cast<double>(s.size() - 1))];
}

// The p50, p95 and p99 statistics are taken over the repetitions' results, at 1 KiB and 1 MiB of
// content.
BENCHMARK(BM_Pkcs7Sign)
    ->Arg(1024)
    ->Arg(1024 * 1024)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.50); })
    ->ComputeStatistics("p95", [](const std::vector<double>& v) { return percentile(v, 0.95); })
    ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); });

// 50 MiB: 52,428,800 bytes.
constexpr int64_t k50MB = 50LL * 1024 * 1024;

BENCHMARK(BM_DetachedSignLarge)
    ->Arg(k50MB)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.50); });

BENCHMARK(BM_EnvelopeLarge)
    ->Arg(k50MB)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.50); });

}  // namespace

// Google Benchmark's macro supplies main(), which runs every benchmark registered above.
BENCHMARK_MAIN();
