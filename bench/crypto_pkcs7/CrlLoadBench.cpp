// Loading a store of many CRLs: ZQXCrypt_LoadStore on the PEM text of one
// CA and N of its lists (partitions, each for its own distribution point,
// with an authority key identifier and one entry), beside the work no
// loader can skip in the same iteration: reading every list from the same
// text and checking its signature with the CA's key. Rounds alternate which
// of the two runs first. The counter ratio_to_oracle is our time over the
// baseline's; it stays flat from 100 to 10 000 lists when loading is
// linear.
//
// BM_CrlCheck: one chain check with the CRL walk against the same store,
// for a leaf with 200 distribution points that no list serves, so that
// every point meets every list (the status stays unknown, 5032).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "bench/BenchCert.h"
#include "bench/BenchLatency.h"
#include "bench/crypto_pkcs7/CrlBenchKit.h"
#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptStore.h"

namespace {

void addCrlExt(X509_CRL* crl, X509V3_CTX* ctx, const char* name, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, ctx, name, value.c_str());
  X509_CRL_add_ext(crl, ext, -1);
  X509_EXTENSION_free(ext);
}

constexpr int kLeafPoints = 200;

// A leaf of the CA whose points name URIs no list was published for.
X509* leafWithPoints(EVP_PKEY* caKey, X509* ca) {
  X509* leaf = X509_new();
  X509_set_version(leaf, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(leaf), 7);
  X509_NAME* name = X509_get_subject_name(leaf);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench leaf"), -1, -1,
                             0);
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  X509_gmtime_adj(X509_getm_notBefore(leaf), 0);
  X509_gmtime_adj(X509_getm_notAfter(leaf), 3600);
  X509_set_pubkey(leaf, caKey);
  std::string points;
  for (int i = 0; i < kLeafPoints; ++i) {
    points += (i == 0 ? "" : ",") + std::string("URI:http://crl.example/q") + std::to_string(i) + ".crl";
  }
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca, leaf, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &ctx, "crlDistributionPoints", points.c_str());
  X509_add_ext(leaf, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(leaf, caKey, EVP_sha256());
  return leaf;
}

struct CrlSet {
  EVP_PKEY* key = nullptr;
  X509* ca = nullptr;
  X509* leaf = nullptr;
  std::string certText;
  std::string crlText;

  explicit CrlSet(int count) {
    ZQXCrypt_Init();
    key = EVP_EC_gen("P-256");
    ca = brix::bench::selfSignedCert(key, "bench CRL issuer");
    X509V3_CTX certCtx;
    X509V3_set_ctx(&certCtx, ca, ca, nullptr, nullptr, 0);
    for (const auto& [extName, value] : {std::pair<const char*, const char*>{"basicConstraints", "critical,CA:TRUE"},
                                         {"keyUsage", "critical,keyCertSign,cRLSign"},
                                         {"subjectKeyIdentifier", "hash"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &certCtx, extName, value);
      X509_add_ext(ca, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(ca, key, EVP_sha256());
    certText = brix::bench::certPem(ca);
    leaf = leafWithPoints(key, ca);
    for (int i = 0; i < count; ++i) {
      X509_CRL* crl = brix::bench::crlWithEntry(ca, 1000 + i, 0);
      X509V3_CTX ctx;
      X509V3_set_ctx(&ctx, ca, nullptr, nullptr, crl, 0);
      addCrlExt(crl, &ctx, "authorityKeyIdentifier", "keyid:always");
      addCrlExt(crl, &ctx, "crlNumber", std::to_string(i + 1));
      addCrlExt(crl, &ctx, "issuingDistributionPoint",
                "critical,fullname:URI:http://crl.example/p" + std::to_string(i) + ".crl");
      X509_CRL_sort(crl);
      X509_CRL_sign(crl, key, EVP_sha256());
      crlText += brix::bench::crlPem(crl);
      X509_CRL_free(crl);
    }
  }
};

bool loadStore(const CrlSet& s) {
  ZQXCryptHandle* store = nullptr;
  const int rc = ZQXCrypt_LoadStore(&store, s.certText.c_str(), s.crlText.c_str());
  ZQXCrypt_FreeHandle(store);
  return rc == 0;
}

// Every list read from the same text and its signature checked.
bool readAndVerify(const CrlSet& s) {
  BIO* in = BIO_new_mem_buf(s.crlText.data(), static_cast<int>(s.crlText.size()));
  EVP_PKEY* key = X509_get0_pubkey(s.ca);
  bool ok = true;
  while (X509_CRL* crl = PEM_read_bio_X509_CRL(in, nullptr, nullptr, nullptr)) {
    ok = ok && X509_CRL_verify(crl, key) == 1;
    X509_CRL_free(crl);
  }
  BIO_free(in);
  return ok;
}

void BM_CrlStoreLoad(benchmark::State& state) {
  const CrlSet& s = brix::bench::keptSet<CrlSet>(static_cast<int>(state.range(0)));
  double oursTotal = 0;
  double baseTotal = 0;
  // Kept from run to run, so that repetitions of one iteration alternate too.
  static bool oursFirst = true;
  for (auto _ : state) {
    bool ok = true;
    const auto [ours, base] = brix::bench::alternatingRound(
        oursFirst, [&] { ok = loadStore(s) && ok; }, [&] { ok = readAndVerify(s) && ok; });
    if (!ok) state.SkipWithError("a load failed");
    oursTotal += ours;
    baseTotal += base;
    state.SetIterationTime(ours);
  }
  state.counters["baseline_ms"] = benchmark::Counter(baseTotal * 1000 / static_cast<double>(state.iterations()));
  state.counters["ratio_to_oracle"] = benchmark::Counter(baseTotal > 0 ? oursTotal / baseTotal : 0);
  state.counters["us_per_list"] =
      benchmark::Counter(oursTotal * 1e6 / static_cast<double>(state.iterations() * state.range(0)));
}

void BM_CrlCheck(benchmark::State& state) {
  const CrlSet& s = brix::bench::keptSet<CrlSet>(static_cast<int>(state.range(0)));
  const brix::bench::CheckKit kit(state, s.certText, s.crlText, s.leaf);
  for (auto _ : state) {
    const int rc = ZQXCrypt_VerifyCertChain(kit.leaf, kit.store, 2, 0);
    if (rc != 5032) state.SkipWithError(("the check answered " + std::to_string(rc)).c_str());
  }
}

BENCHMARK(BM_CrlCheck)->Arg(100)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_CrlStoreLoad)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
