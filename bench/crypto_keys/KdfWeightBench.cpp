// The weights by which a PKCS#12 file's key derivations are counted, measured:
// each derivation beside PBKDF2 HMAC-SHA-256 at the same count, one output
// block each, in one process (rounds alternate which side goes first; CPU
// time of the thread, see bench/xmldsig/PeerRounds.h). measured_percent is
// the median ratio times 100 per block and iteration, table_percent the
// weight the library counts with; the table must not be below the measure.
//  - BM_Pbkdf2/<digest>: PBKDF2 with HMAC over the digest (PBES2);
//  - BM_Pkcs12Kdf/<digest>: PKCS#12's own derivation (RFC 7292 B.2), the
//    MAC key's and PKCS#12 PBE's;
//  - BM_Pbkdf1/<digest>: PBES1's derivation, through the cipher set-up
//    OpenSSL runs for it;
//  - BM_Pkcs12Pbe/3DES: the whole set-up of pbeWithSHA1And3-KeyTripleDES
//    (two key blocks and one IV block);
//  - BM_ScryptShape/<N,r,p>: scrypt at writers' parameters and at shapes
//    where one of its parts dominates (its mixing, its PBKDF2 passes over
//    r * p blocks, its set-up) against as many PBKDF2 iterations as the
//    check counts for it: a ratio of at most 1 means the weights cover it;
//  - BM_P12SignAtBound/<PRF>: ZQXCrypt_P12Sign of a file whose AES-256 key
//    is derived with PBKDF2 and the PRF at the largest count the file is
//    allowed, beside the HMAC-SHA-256 file at its own: the ratio should be
//    near 1 for every PRF. bound is that count, refused_ms the CPU time
//    of the refusal one iteration above it;
//  - BM_P12SignScryptAtBound/<N,r,p>: as many key bags of the shape as the
//    file is allowed beside the same HMAC-SHA-256 file; bound is that
//    number of bags;
//  - BM_KeyDecode/<key>: OpenSSL's decoding of one private key (PKCS#8)
//    against as many PBKDF2 iterations as the check counts for it
//    (zqxCryptCheckKeyCost): a ratio of at most 1 means the weights cover
//    it. DSA and DH keys of random numbers of the lengths named (the
//    decoder computes g^x mod p whatever they are).
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/xmldsig/PeerRounds.h"
#include "bench/BenchCert.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptKdfWeights.h"
#include "crypto/ZQXCryptP12.h"
#include "crypto/ZQXCryptKeyDecodeCost.h"
#include "tests/testkit/RandomKeys.h"

namespace {

constexpr int kCount = 200000;  // about 50 ms of PBKDF2 HMAC-SHA-256
constexpr unsigned char kSalt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr char kPassword[] = "1234";

bool pbkdf2(const EVP_MD* md, int count) {
  unsigned char out[EVP_MAX_MD_SIZE];
  return PKCS5_PBKDF2_HMAC(kPassword, 4, kSalt, sizeof kSalt, count, md, EVP_MD_get_size(md), out) == 1;
}

bool sha256Peer() { return pbkdf2(EVP_sha256(), kCount); }

// The cipher set-up of a password-based scheme at kCount, as a shrouded
// key's decryption runs it.
bool pbeSetup(int pbeNid) {
  X509_ALGOR* alg = PKCS5_pbe_set(pbeNid, kCount, kSalt, sizeof kSalt);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool ok = alg != nullptr && ctx != nullptr &&
                  EVP_PBE_CipherInit(alg->algorithm, kPassword, 4, alg->parameter, ctx, 0) == 1;
  EVP_CIPHER_CTX_free(ctx);
  X509_ALGOR_free(alg);
  return ok;
}

void report(benchmark::State& state, double blocks, int table) {
  state.counters["measured_percent"] = state.counters["ratio_median"] * 100 / blocks;
  state.counters["table_percent"] = table;
}

void registerRounds(const std::string& name, void (*fn)(benchmark::State&, const ZqxKdfWeight*),
                    const ZqxKdfWeight* w) {
  benchmark::RegisterBenchmark(name.c_str(), fn, w)->Arg(kCount)->Iterations(15)->UseManualTime()->Unit(
      benchmark::kMillisecond);
}

void BM_Pbkdf2(benchmark::State& state, const ZqxKdfWeight* w) {
  const EVP_MD* md = EVP_get_digestbynid(w->digestNid);
  brix::bench::alternateRounds(state, [md] { return pbkdf2(md, kCount); }, sha256Peer);
  report(state, 1, w->hmacPercent);
}

void BM_Pkcs12Kdf(benchmark::State& state, const ZqxKdfWeight* w) {
  const EVP_MD* md = EVP_get_digestbynid(w->digestNid);
  brix::bench::alternateRounds(
      state,
      [md, w] {
        unsigned char out[EVP_MAX_MD_SIZE];
        return PKCS12_key_gen_utf8(kPassword, 4, const_cast<unsigned char*>(kSalt), sizeof kSalt, PKCS12_MAC_ID,
                                   kCount, w->digestBytes, out, md) == 1;
      },
      sha256Peer);
  report(state, 1, w->hashPercent);
}

void BM_Pbkdf1(benchmark::State& state, const ZqxKdfWeight* w) {
  const int pbe = w->digestNid == NID_md5 ? NID_pbeWithMD5AndDES_CBC : NID_pbeWithSHA1AndDES_CBC;
  brix::bench::alternateRounds(state, [pbe] { return pbeSetup(pbe); }, sha256Peer);
  report(state, 1, w->hashPercent);
}

void BM_Pkcs12Pbe(benchmark::State& state, const ZqxKdfWeight* w) {
  brix::bench::alternateRounds(state, [] { return pbeSetup(NID_pbe_WithSHA1And3_Key_TripleDES_CBC); }, sha256Peer);
  report(state, 3, w->hashPercent);
}

struct ScryptShape {
  const char* name;
  std::uint64_t n, r, p;
  int reps;  // derivations per round
};

// scrypt's shapes: the mixing alone (N large), the PBKDF2 passes and the
// per-block set-up (N = 2, p or r large), the set-up of one derivation
// (all small), and writers' parameters.
constexpr ScryptShape kScryptShapes[] = {
    {"N=16384,r=8,p=1", 16384, 8, 1, 1},   {"N=1024,r=8,p=16", 1024, 8, 16, 1},  {"N=65536,r=2,p=1", 65536, 2, 1, 1},
    {"N=4096,r=32,p=1", 4096, 32, 1, 1},   {"N=64,r=32,p=64", 64, 32, 64, 1},    {"N=2,r=1,p=262140", 2, 1, 262140, 1},
    {"N=2,r=32,p=8188", 2, 32, 8188, 1},   {"N=16,r=1,p=65536", 16, 1, 65536, 1}, {"N=2,r=1,p=1", 2, 1, 1, 2000},
};

bool scrypt(const ScryptShape& s) {
  unsigned char out[32];
  bool ok = true;
  for (int i = 0; i < s.reps; ++i)
    ok = ok && EVP_PBE_scrypt(kPassword, 4, kSalt, sizeof kSalt, s.n, s.r, s.p, 0, out, sizeof out) == 1;
  return ok;
}

std::int64_t counted(const ScryptShape& s) {
  return zqxScryptWork(static_cast<std::int64_t>(s.n), static_cast<std::int64_t>(s.r), static_cast<std::int64_t>(s.p));
}

// The shape's derivations against as many PBKDF2 iterations as the check
// counts for them: a ratio of at most 1 means the weights cover the shape.
void BM_ScryptShape(benchmark::State& state, const ScryptShape* s) {
  const int iterations = static_cast<int>(counted(*s) * s->reps / 100);
  brix::bench::alternateRounds(state, [s] { return scrypt(*s); }, [iterations] { return pbkdf2(EVP_sha256(), iterations); });
  state.counters["counted_iterations"] = iterations;
}

struct KeyShape {
  const char* name;
  int nid;  // NID_dsa, NID_dhKeyAgreement; NID_rsaEncryption: a real key
  int pBits, qBits, xBits;
};

constexpr KeyShape kKeyShapes[] = {
    {"RSA-2048", NID_rsaEncryption, 2048, 0, 0},        {"DSA-2048,x=255", NID_dsa, 2048, 256, 255},
    {"DSA-3072,x=255", NID_dsa, 3072, 256, 255},        {"DSA-4096,x=255", NID_dsa, 4096, 256, 255},
    {"DH-2048,x=2047", NID_dhKeyAgreement, 2048, 0, 2047}, {"DH-4096,x=4095", NID_dhKeyAgreement, 4096, 0, 4095},
};

PKCS8_PRIV_KEY_INFO* keyOf(const KeyShape& k) {
  if (k.nid == NID_rsaEncryption) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(k.pBits));
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    EVP_PKEY_free(key);
    return p8;
  }
  return k.nid == NID_dsa ? testkit::randomDsaKey(k.pBits, k.qBits, k.xBits) : testkit::randomDhKey(k.pBits, k.xBits);
}

void BM_KeyDecode(benchmark::State& state, const KeyShape* k) {
  PKCS8_PRIV_KEY_INFO* p8 = keyOf(*k);
  std::int64_t spent = 0;
  if (zqxCryptCheckKeyCost(p8, &spent) != 0) state.SkipWithError("refused");
  const int iterations = static_cast<int>(spent / 100);
  brix::bench::alternateRounds(
      state,
      [p8] {
        EVP_PKEY* key = EVP_PKCS82PKEY(p8);
        EVP_PKEY_free(key);
        return key != nullptr;
      },
      [iterations] { return pbkdf2(EVP_sha256(), iterations); });
  state.counters["counted_iterations"] = iterations;
  PKCS8_PRIV_KEY_INFO_free(p8);
}

// A PKCS#12 file of `key` and `cert`: the key shrouded under `scheme` (the
// algorithm then replaced by `named` when given, which the check reads
// alike, so that a file at a costly count is made in no time), in `copies`
// key bags, the certificate in the clear, a SHA-256 MAC at one iteration.
// Takes both algorithms.
std::vector<unsigned char> pfxOf(EVP_PKEY* key, X509* cert, X509_ALGOR* scheme, X509_ALGOR* named, int copies) {
  std::vector<unsigned char> out;
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  X509_SIG* shrouded = PKCS8_set0_pbe(kPassword, -1, p8, scheme);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (shrouded == nullptr) {
    X509_ALGOR_free(named);
    return out;
  }
  if (named != nullptr) {
    X509_ALGOR* alg = nullptr;
    X509_SIG_getm(shrouded, &alg, nullptr);
    X509_ALGOR_copy(alg, named);
    X509_ALGOR_free(named);
  }
  const unsigned char id[] = {1};
  PKCS12_SAFEBAG* keyBag = PKCS12_SAFEBAG_create0_pkcs8(shrouded);
  PKCS12_SAFEBAG* certBag = PKCS12_SAFEBAG_create_cert(cert);
  PKCS12_add_localkeyid(keyBag, const_cast<unsigned char*>(id), 1);
  PKCS12_add_localkeyid(certBag, const_cast<unsigned char*>(id), 1);
  STACK_OF(PKCS12_SAFEBAG)* bags = sk_PKCS12_SAFEBAG_new_null();
  for (int i = 1; i < copies; ++i)
    sk_PKCS12_SAFEBAG_push(bags, static_cast<PKCS12_SAFEBAG*>(ASN1_item_dup(ASN1_ITEM_rptr(PKCS12_SAFEBAG), keyBag)));
  sk_PKCS12_SAFEBAG_push(bags, keyBag);
  sk_PKCS12_SAFEBAG_push(bags, certBag);
  STACK_OF(PKCS7)* safes = sk_PKCS7_new_null();
  sk_PKCS7_push(safes, PKCS12_pack_p7data(bags));
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  if (p12 != nullptr && PKCS12_set_mac(p12, kPassword, -1, nullptr, 0, 1, EVP_sha256()) == 1) {
    unsigned char* der = nullptr;
    const int n = i2d_PKCS12(p12, &der);
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
  }
  PKCS12_free(p12);
  return out;
}

// The key under AES-256 and PBKDF2 with `prf` at `count` (encrypted at that
// count when `encrypt`, else at one iteration and only named at `count`).
std::vector<unsigned char> pfx(EVP_PKEY* key, X509* cert, int prf, int count, bool encrypt) {
  return pfxOf(key, cert, PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), encrypt ? count : 1, nullptr, 0, nullptr, prf),
               encrypt ? nullptr : PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), count, nullptr, 0, nullptr, prf), 1);
}

X509_ALGOR* scryptScheme(const ScryptShape& s) {
  return PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, s.n, s.r, s.p);
}

bool admitted(const std::vector<unsigned char>& file) {
  const unsigned char* p = file.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(file.size()));
  const bool ok = p12 != nullptr && zqxCryptCheckP12Cost(p12) == 0;
  PKCS12_free(p12);
  return ok;
}

int sign(const std::vector<unsigned char>& file) {
  char* text = nullptr;
  const unsigned char data[] = "order";
  const int rc = ZQXCrypt_P12Sign(file.data(), static_cast<int>(file.size()), kPassword, data, 5, 0, nullptr, 4, &text);
  ZQXCrypt_Free(text);
  return rc;
}

struct AtBound {
  int count = 0;
  std::vector<unsigned char> file;  // encrypted at the count
  std::vector<unsigned char> over;  // named one iteration above it
};

// The largest count the check allows with `prf`, by bisection.
AtBound atBound(EVP_PKEY* key, X509* cert, int prf) {
  int lo = 1;
  int hi = static_cast<int>(kZqxP12MaxWork * 2);
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    (admitted(pfx(key, cert, prf, mid, false)) ? lo : hi) = mid;
  }
  return {lo, pfx(key, cert, prf, lo, true), pfx(key, cert, prf, lo + 1, false)};
}

struct Identity {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = brix::bench::selfSignedCert(key, "bound");
};

const AtBound& sha256AtBound(const Identity& id) {
  static const AtBound b = atBound(id.key, id.cert, NID_hmacWithSHA256);
  return b;
}

void BM_P12SignAtBound(benchmark::State& state, int prf) {
  static const Identity id;
  const AtBound& peer = sha256AtBound(id);
  const AtBound ours = atBound(id.key, id.cert, prf);
  if (ours.file.empty() || peer.file.empty()) {
    state.SkipWithError("no file");
    return;
  }
  brix::bench::roundsAtBound(
      state, [&] { return sign(ours.file) == 0; }, [&] { return sign(peer.file) == 0; },
      [&] { return sign(ours.over) == 5043; }, ours.count);
}

// As many key bags of the scrypt shape as the check allows in one file,
// beside the HMAC-SHA-256 file at its bound: the ratio should stay near 1.
// bound is that number of bags, refused_ms the CPU time of the refusal
// of one bag more.
void BM_P12SignScryptAtBound(benchmark::State& state, const ScryptShape* s) {
  static const Identity id;
  const AtBound& peer = sha256AtBound(id);
  int bags = 1;
  while (bags < 100000 && admitted(pfxOf(id.key, id.cert, scryptScheme({"", 2, 1, 1, 1}), scryptScheme(*s), bags + 1)))
    ++bags;
  const auto ours = pfxOf(id.key, id.cert, scryptScheme(*s), nullptr, bags);
  const auto over = pfxOf(id.key, id.cert, scryptScheme({"", 2, 1, 1, 1}), scryptScheme(*s), bags + 1);
  if (ours.empty() || peer.file.empty() || !admitted(ours)) {
    state.SkipWithError("no file");
    return;
  }
  brix::bench::roundsAtBound(
      state, [&] { return sign(ours) == 0; }, [&] { return sign(peer.file) == 0; },
      [&] { return sign(over) == 5043; }, bags);
}

}  // namespace

int main(int argc, char** argv) {
  ZQXCrypt_Init();  // the legacy provider, for DES
  std::size_t count = 0;
  const ZqxKdfWeight* weights = zqxCryptKdfWeights(&count);
  for (std::size_t i = 0; i < count; ++i) {
    const ZqxKdfWeight* w = &weights[i];
    const std::string digest = OBJ_nid2sn(w->digestNid);
    registerRounds("BM_Pbkdf2/" + digest, BM_Pbkdf2, w);
    registerRounds("BM_Pkcs12Kdf/" + digest, BM_Pkcs12Kdf, w);
    if (w->digestNid == NID_md5 || w->digestNid == NID_sha1) registerRounds("BM_Pbkdf1/" + digest, BM_Pbkdf1, w);
    if (w->digestNid == NID_sha1) registerRounds("BM_Pkcs12Pbe/3DES", BM_Pkcs12Pbe, w);
  }
  for (const ScryptShape& shape : kScryptShapes)
    benchmark::RegisterBenchmark((std::string("BM_ScryptShape/") + shape.name).c_str(), BM_ScryptShape, &shape)
        ->Arg(1)
        ->Iterations(15)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  for (const int prf : {NID_hmacWithSHA256, NID_hmacWithSHA1, NID_hmacWithSHA512_224})
    benchmark::RegisterBenchmark((std::string("BM_P12SignAtBound/") + OBJ_nid2sn(prf)).c_str(), BM_P12SignAtBound, prf)
        ->Arg(1)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  for (const ScryptShape& shape : kScryptShapes)
    if (shape.reps == 1)
      benchmark::RegisterBenchmark((std::string("BM_P12SignScryptAtBound/") + shape.name).c_str(),
                                   BM_P12SignScryptAtBound, &shape)
          ->Arg(1)
          ->Iterations(3)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
  for (const KeyShape& shape : kKeyShapes)
    benchmark::RegisterBenchmark((std::string("BM_KeyDecode/") + shape.name).c_str(), BM_KeyDecode, &shape)
        ->Arg(1)
        ->Iterations(15)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
