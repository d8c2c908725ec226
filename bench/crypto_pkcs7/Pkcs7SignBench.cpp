// SignedData signing through a software key handle beside OpenSSL's own
// PKCS7_sign with the same key, certificate, content and flags (detached,
// binary, SHA-256, no attributes). Each iteration times both; the counter
// ratio_to_oracle is our time over OpenSSL's.
#include <benchmark/benchmark.h>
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

struct Signer {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ZQXCryptHandle* hCert = nullptr;
  ZQXCryptHandle* hKey = nullptr;

  Signer() {
    ZQXCrypt_Init();
    key = EVP_RSA_gen(2048);
    cert = brix::bench::selfSignedCert(key, "bench");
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

Signer& signer() {
  static Signer s;
  return s;
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void BM_Pkcs7Sign(benchmark::State& state) {
  Signer& s = signer();
  std::vector<unsigned char> data(static_cast<size_t>(state.range(0)));
  RAND_bytes(data.data(), static_cast<int>(data.size()));
  double ours = 0;
  double oracle = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    ZQXCryptHandle* sig = nullptr;
    int rc = ZQXCrypt_Sign(s.hCert, s.hKey, nullptr, data.data(), static_cast<int>(data.size()), 0x4000, 4, &sig);
    auto t1 = std::chrono::steady_clock::now();
    BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    PKCS7* p7 = PKCS7_sign(s.cert, s.key, nullptr, in, PKCS7_DETACHED | PKCS7_BINARY | PKCS7_NOATTR);
    auto t2 = std::chrono::steady_clock::now();
    if (rc != 0 || p7 == nullptr) state.SkipWithError("signing failed");
    ZQXCrypt_FreeHandle(sig);
    PKCS7_free(p7);
    BIO_free(in);
    ours += seconds(t0, t1);
    oracle += seconds(t1, t2);
    state.SetIterationTime(seconds(t0, t1));
  }
  state.counters["oracle_ms"] = benchmark::Counter(oracle * 1000 / static_cast<double>(state.iterations()));
  state.counters["ratio_to_oracle"] = benchmark::Counter(oracle > 0 ? ours / oracle : 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

double percentile(const std::vector<double>& v, double p) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  return s.empty() ? 0 : s[static_cast<size_t>(p * static_cast<double>(s.size() - 1))];
}

BENCHMARK(BM_Pkcs7Sign)
    ->Arg(1024)
    ->Arg(1024 * 1024)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.50); })
    ->ComputeStatistics("p95", [](const std::vector<double>& v) { return percentile(v, 0.95); })
    ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); });

}  // namespace

BENCHMARK_MAIN();
