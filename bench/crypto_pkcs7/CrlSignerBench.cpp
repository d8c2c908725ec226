// One chain check with the CRL walk where a CA's name has K dedicated CRL
// signers, each with a complete list of that name (K = 1 to 64), beside
// openssl's X509_verify_cert on the same certificates and lists
// (X509_V_FLAG_CRL_CHECK | CRL_CHECK_ALL | EXTENDED_CRL_SUPPORT | USE_DELTAS).
// The root R issues the CA X and keeps its own list; X issues the leaf and
// keeps its own list too. The K signers (subject X, key usage cRLSign only)
// are issued by R (BM_CrlSignersCheck) or by X itself
// (BM_CaIssuedSignersCheck, where each signer's own status rests on X's
// lists, while its siblings' lists are asked whether they name it). Every
// list answers for the leaf and none lists it: the check reads the newest
// (the last signer's), validates that signer, and asks each of the K + 1
// whether it names the leaf (openssl reads X's own).
// BM_RevokedSignersCheck is the costly shape of the same: the K signers,
// issued by X, each list the leaf, and X's own list revokes every signer,
// so that each list that names the leaf has its signer validated (and
// refused) before X's own list clears it; openssl reads X's own list.
// Rounds alternate which of the two runs first. Counters: openssl_ms, our
// time over openssl's per round as the median ratio_to_oracle with its
// range (ratio_min, ratio_max).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/BenchCert.h"
#include "bench/BenchLatency.h"
#include "bench/crypto_pkcs7/CrlBenchKit.h"
#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptStore.h"

namespace {

void addExt(X509* cert, X509V3_CTX* ctx, const char* name, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, ctx, name, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for the key under the name, issued by issuer (itself when
// null) with the issuer's key, valid from an hour ago for a day.
X509* issue(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuerKey, long serial, const char* usage,
            bool ca) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : X509_get_subject_name(cert));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  addExt(cert, &ctx, "basicConstraints", ca ? "critical,CA:TRUE" : "CA:FALSE");
  addExt(cert, &ctx, "keyUsage", usage);
  addExt(cert, &ctx, "subjectKeyIdentifier", "hash");
  addExt(cert, &ctx, "authorityKeyIdentifier", "keyid:always");
  X509_sign(cert, issuerKey, EVP_sha256());
  return cert;
}

// A complete list of the signer's name and key, issued a minute ago, with
// one entry for a serial no certificate here carries, and entries for the
// serials given.
X509_CRL* listOf(X509* signer, EVP_PKEY* key, long number, const std::vector<long>& revoked = {}) {
  X509_CRL* crl = brix::bench::crlWithEntry(signer, 900000 + number, 60);
  for (const long serial : revoked) {
    X509_REVOKED* entry = X509_REVOKED_new();
    ASN1_INTEGER* value = ASN1_INTEGER_new();
    ASN1_INTEGER_set(value, serial);
    X509_REVOKED_set_serialNumber(entry, value);
    ASN1_TIME* when = ASN1_STRING_dup(X509_CRL_get0_lastUpdate(crl));
    X509_REVOKED_set_revocationDate(entry, when);
    X509_CRL_add0_revoked(crl, entry);
    ASN1_TIME_free(when);
    ASN1_INTEGER_free(value);
  }
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, signer, nullptr, nullptr, crl, 0);
  for (const auto& [name, value] : {std::pair<const char*, std::string>{"authorityKeyIdentifier", "keyid:always"},
                                    {"crlNumber", std::to_string(number)}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &ctx, name, value.c_str());
    X509_CRL_add_ext(crl, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_CRL_sort(crl);
  X509_CRL_sign(crl, key, EVP_sha256());
  return crl;
}

enum class Shape { kRootIssued, kCaIssued, kRevoked };

struct SignerSet {
  X509* leaf = nullptr;
  std::vector<X509*> certs;  // R, X, the signers
  std::vector<X509_CRL*> crls;
  std::string certText;
  std::string crlText;

  SignerSet(int signers, Shape shape) {
    ZQXCrypt_Init();
    EVP_PKEY* rootKey = EVP_EC_gen("P-256");
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    X509* root = issue(rootKey, "bench root", nullptr, rootKey, 1, "critical,keyCertSign,cRLSign", true);
    X509* ca = issue(caKey, "bench CA", root, rootKey, 2, "critical,keyCertSign,cRLSign", true);
    certs = {root, ca};
    crls.push_back(listOf(root, rootKey, 1));
    const long leafSerial = 3;
    const long firstSigner = 100;
    const bool revoked = shape == Shape::kRevoked;
    std::vector<long> signerSerials;
    for (int i = 0; revoked && i < signers; ++i) signerSerials.push_back(firstSigner + i);
    crls.push_back(listOf(ca, caKey, 1, signerSerials));
    for (int i = 0; i < signers; ++i) {
      EVP_PKEY* key = EVP_EC_gen("P-256");
      X509* signer = shape == Shape::kRootIssued
                         ? issue(key, "bench CA", root, rootKey, firstSigner + i, "critical,cRLSign", false)
                         : issue(key, "bench CA", ca, caKey, firstSigner + i, "critical,cRLSign", false);
      certs.push_back(signer);
      crls.push_back(listOf(signer, key, 1 + i, revoked ? std::vector<long>{leafSerial} : std::vector<long>{}));
      EVP_PKEY_free(key);
    }
    leaf = issue(caKey, "bench leaf", ca, caKey, leafSerial, "critical,digitalSignature", false);
    for (X509* cert : certs) certText += brix::bench::certPem(cert);
    for (X509_CRL* crl : crls) crlText += brix::bench::crlPem(crl);
    EVP_PKEY_free(rootKey);
    EVP_PKEY_free(caKey);
  }
};

struct RootIssuedSet : SignerSet {
  explicit RootIssuedSet(int signers) : SignerSet(signers, Shape::kRootIssued) {}
};
struct CaIssuedSet : SignerSet {
  explicit CaIssuedSet(int signers) : SignerSet(signers, Shape::kCaIssued) {}
};
struct RevokedSet : SignerSet {
  explicit RevokedSet(int signers) : SignerSet(signers, Shape::kRevoked) {}
};

X509_STORE* opensslStore(const SignerSet& s) {
  X509_STORE* store = X509_STORE_new();
  for (X509* cert : s.certs) X509_STORE_add_cert(store, cert);
  for (X509_CRL* crl : s.crls) X509_STORE_add_crl(store, crl);
  X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL | X509_V_FLAG_EXTENDED_CRL_SUPPORT |
                                  X509_V_FLAG_USE_DELTAS);
  return store;
}

int opensslVerify(X509_STORE* store, X509* leaf) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  const int ok = X509_verify_cert(ctx);
  const int error = ok == 1 ? 0 : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  return error;
}

void checkRounds(benchmark::State& state, const SignerSet& s) {
  const brix::bench::CheckKit kit(state, s.certText, s.crlText, s.leaf);
  X509_STORE* theirs = opensslStore(s);
  // One round of each before the timed ones: the signature checks both
  // keep from one check to the next are made once.
  int ourAnswer = ZQXCrypt_VerifyCertChain(kit.leaf, kit.store, 2, 0);
  int theirAnswer = opensslVerify(theirs, s.leaf);
  double theirTotal = 0;
  std::vector<double> ratios;
  static bool oursFirst = true;  // kept from run to run, so that repetitions alternate too
  for (auto _ : state) {
    const auto [ours, base] = brix::bench::alternatingRound(
        oursFirst, [&] { ourAnswer = ZQXCrypt_VerifyCertChain(kit.leaf, kit.store, 2, 0); },
        [&] { theirAnswer = opensslVerify(theirs, s.leaf); });
    theirTotal += base;
    if (base > 0) ratios.push_back(ours / base);
    state.SetIterationTime(ours);
  }
  if (ourAnswer != 0) state.SkipWithError(("the check answered " + std::to_string(ourAnswer)).c_str());
  if (!ratios.empty()) {
    state.counters["ratio_to_oracle"] = brix::bench::median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  }
  state.counters["openssl_ms"] = theirTotal * 1000 / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["openssl_error"] = theirAnswer;
  X509_STORE_free(theirs);
}

void BM_CrlSignersCheck(benchmark::State& state) {
  checkRounds(state, brix::bench::keptSet<RootIssuedSet>(static_cast<int>(state.range(0))));
}

void BM_CaIssuedSignersCheck(benchmark::State& state) {
  checkRounds(state, brix::bench::keptSet<CaIssuedSet>(static_cast<int>(state.range(0))));
}

void BM_RevokedSignersCheck(benchmark::State& state) {
  checkRounds(state, brix::bench::keptSet<RevokedSet>(static_cast<int>(state.range(0))));
}

// K = 1 to 64 signers, each shape.
void signerCounts(benchmark::internal::Benchmark* b) {
  for (const int signers : {1, 4, 8, 16, 32, 64}) b->Arg(signers);
  b->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CrlSignersCheck)->Apply(signerCounts);
BENCHMARK(BM_CaIssuedSignersCheck)->Apply(signerCounts);
BENCHMARK(BM_RevokedSignersCheck)->Apply(signerCounts);

}  // namespace

BENCHMARK_MAIN();
