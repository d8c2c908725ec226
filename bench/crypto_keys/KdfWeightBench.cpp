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
//  - BM_Scrypt: N=16384 r=8 p=1 against as many PBKDF2 iterations as
//    N * r * p, so its ratio is scrypt's weight per unit.
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string>

#include "bench/xmldsig/PeerRounds.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptKdfWeights.h"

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

void BM_Scrypt(benchmark::State& state) {
  constexpr std::uint64_t n = 16384, r = 8, p = 1;
  brix::bench::alternateRounds(
      state,
      [] {
        unsigned char out[32];
        return EVP_PBE_scrypt(kPassword, 4, kSalt, sizeof kSalt, n, r, p, 0, out, sizeof out) == 1;
      },
      [] { return pbkdf2(EVP_sha256(), static_cast<int>(n * r * p)); });
  state.counters["measured_percent"] = state.counters["ratio_median"] * 100;
  state.counters["table_percent"] = static_cast<double>(kZqxScryptPercent);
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
  benchmark::RegisterBenchmark("BM_Scrypt", BM_Scrypt)->Arg(16384 * 8)->Iterations(15)->UseManualTime()->Unit(
      benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
