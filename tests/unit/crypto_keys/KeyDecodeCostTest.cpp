// PKCS#12 files whose key derivations would hold the caller for minutes:
// each count (the MAC's, a shrouded key's, an encrypted safe's) is raised in
// an otherwise sound file made here, which is refused at once. The files
// are built with OpenSSL at one iteration and then edited, so no test pays
// for the counts it checks (bench_crypto_kdf signs at the bounds).
#include <gtest/gtest.h>

#include <openssl/asn1t.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <ctime>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptP12.h"
#include "crypto/ZQXCryptKeyDecodeCost.h"
#include "tests/testkit/RandomKeys.h"

namespace {

constexpr char kPassword[] = "1234";
constexpr std::int64_t kHuge = 2147483647;

struct Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_ALGOR* p) const { X509_ALGOR_free(p); }
};

// A key and a self-signed certificate for it.
struct Identity {
  std::unique_ptr<EVP_PKEY, Free> key{EVP_RSA_gen(2048)};
  std::unique_ptr<X509, Free> cert{X509_new()};
  Identity() {
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("cost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
  }
};

// Sets the iteration count of a password-based algorithm in place.
void setIterations(X509_ALGOR* alg, std::int64_t count) {
  if (OBJ_obj2nid(alg->algorithm) == NID_pbes2) {
    auto* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
    ASSERT_NE(pbe2, nullptr);
    auto* kdf = static_cast<PBKDF2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
    ASSERT_NE(kdf, nullptr);
    ASN1_INTEGER_set_int64(kdf->iter, count);
    ASSERT_NE(ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf, &pbe2->keyfunc->parameter), nullptr);
    ASSERT_NE(ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2, &alg->parameter), nullptr);
    PBKDF2PARAM_free(kdf);
    PBE2PARAM_free(pbe2);
    return;
  }
  auto* pbe = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter));
  ASSERT_NE(pbe, nullptr);
  ASN1_INTEGER_set_int64(pbe->iter, count);
  ASSERT_NE(ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBEPARAM), pbe, &alg->parameter), nullptr);
  PBEPARAM_free(pbe);
}

enum class Raise { Nothing, Mac, ShroudedKey, EncryptedSafe, ManyKeys };

// A scheme for the shrouded key in place of the one the file was made with:
// PBES2 with AES-256 and PBKDF2 (`prf`, `count`) or scrypt (`n`, `r`, `p`).
struct KeyScheme {
  int prf = 0;  // 0: scrypt
  std::int64_t count = 0;
  std::uint64_t n = 0, r = 0, p = 0;
  // Encrypt the key again under the scheme (a derivation at its cost), else
  // only name it, so that a file whose derivation would take minutes is
  // made in no time.
  bool encrypt = false;
  bool set() const { return prf != 0 || n != 0; }
  X509_ALGOR* make() const {
    return prf != 0 ? PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), static_cast<int>(count), nullptr, 0, nullptr, prf)
                    : PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, n, r, p);
  }
};

void useScheme(PKCS12_SAFEBAG* bag, const KeyScheme& scheme) {
  std::unique_ptr<X509_ALGOR, Free> made(scheme.make());
  ASSERT_NE(made, nullptr);
  X509_ALGOR* alg = nullptr;
  ASN1_OCTET_STRING* data = nullptr;
  X509_SIG_getm(const_cast<X509_SIG*>(PKCS12_SAFEBAG_get0_pkcs8(bag)), &alg, &data);
  if (scheme.encrypt) {
    PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, kPassword, -1);
    ASSERT_NE(p8, nullptr);
    X509_SIG* sig = PKCS8_set0_pbe(kPassword, -1, p8, made.release());
    PKCS8_PRIV_KEY_INFO_free(p8);
    ASSERT_NE(sig, nullptr);
    const X509_ALGOR* newAlg = nullptr;
    const ASN1_OCTET_STRING* newData = nullptr;
    X509_SIG_get0(sig, &newAlg, &newData);
    ASSERT_EQ(X509_ALGOR_copy(alg, newAlg), 1);
    ASSERT_EQ(ASN1_STRING_copy(data, newData), 1);
    X509_SIG_free(sig);
    return;
  }
  ASSERT_EQ(X509_ALGOR_copy(alg, made.get()), 1);
}

// A PKCS#12 file (DER) of the identity, made at one iteration (two for the
// MAC: a count of one is left out of the file), with one count raised
// afterwards; the MAC is computed again over an edited safe so that only
// the raised count stands between the file and its contents.
std::vector<unsigned char> p12File(const Identity& id, int cipherNid, Raise raise, std::int64_t count,
                                   const KeyScheme& scheme = {}, int manyKeys = 32) {
  std::unique_ptr<PKCS12, Free> p12(PKCS12_create(kPassword, nullptr, id.key.get(), id.cert.get(), nullptr, cipherNid,
                                                  cipherNid, 1, 2, 0));
  EXPECT_NE(p12, nullptr);
  if (!p12) return {};
  if (raise == Raise::ShroudedKey || raise == Raise::EncryptedSafe || raise == Raise::ManyKeys || scheme.set()) {
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
    STACK_OF(PKCS7)* edited = sk_PKCS7_new_null();
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
      PKCS7* p7 = sk_PKCS7_value(safes, i);
      if (OBJ_obj2nid(p7->type) == NID_pkcs7_encrypted) {
        if (raise == Raise::EncryptedSafe) setIterations(p7->d.encrypted->enc_data->algorithm, count);
        sk_PKCS7_push(edited, PKCS7_dup(p7));
        continue;
      }
      STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(p7);
      const int found = sk_PKCS12_SAFEBAG_num(bags);
      for (int j = 0; j < found; ++j) {
        PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
        if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
        if (scheme.set()) useScheme(bag, scheme);
        if (raise != Raise::ShroudedKey && raise != Raise::ManyKeys) continue;
        const X509_ALGOR* alg = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
        if (!scheme.set()) setIterations(const_cast<X509_ALGOR*>(alg), count);
        // Copies of the key bag, each at the same count or scheme.
        for (int k = 1; raise == Raise::ManyKeys && k < manyKeys; ++k)
          sk_PKCS12_SAFEBAG_push(bags, static_cast<PKCS12_SAFEBAG*>(ASN1_item_dup(ASN1_ITEM_rptr(PKCS12_SAFEBAG), bag)));
      }
      sk_PKCS7_push(edited, PKCS12_pack_p7data(bags));
      sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    EXPECT_EQ(PKCS12_pack_authsafes(p12.get(), edited), 1);
    sk_PKCS7_pop_free(edited, PKCS7_free);
    EXPECT_EQ(PKCS12_set_mac(p12.get(), kPassword, -1, nullptr, 0, 1, nullptr), 1);
  }
  if (raise == Raise::Mac) {
    const ASN1_INTEGER* iter = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12.get());
    EXPECT_NE(iter, nullptr);
    if (iter != nullptr) ASN1_INTEGER_set_int64(const_cast<ASN1_INTEGER*>(iter), count);
  }
  unsigned char* der = nullptr;
  const int n = i2d_PKCS12(p12.get(), &der);
  std::vector<unsigned char> out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

int sign(const std::vector<unsigned char>& file) {
  char* text = nullptr;
  const unsigned char data[] = "order";
  const int rc = ZQXCrypt_P12Sign(file.data(), static_cast<int>(file.size()), kPassword, data, 5, 0, nullptr, 4, &text);
  ZQXCrypt_Free(text);
  return rc;
}

// CPU seconds of the calling thread, which signs; a loaded machine does not
// stretch them the way it stretches the wall clock.
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What the check alone says of a file, as the password-given path calls it.
int check(const std::vector<unsigned char>& file, int macTries = 1) {
  const unsigned char* p = file.data();
  std::unique_ptr<PKCS12, Free> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(file.size())));
  EXPECT_NE(p12, nullptr);
  return zqxCryptCheckP12Cost(p12.get(), nullptr, macTries);
}

TEST(KeyDecodeCost, CountsOverTheLimitAreRefusedBeforeAnyKeyIsDerived) {
  const Identity id;
  const struct {
    const char* what;
    int cipher;  // 0: OpenSSL's default, PBES2 with PBKDF2
    Raise raise;
  } cases[] = {
      {"MAC", 0, Raise::Mac},
      {"PBKDF2 key bag", 0, Raise::ShroudedKey},
      {"PBKDF2 safe", 0, Raise::EncryptedSafe},
      {"PKCS#12 PBE key bag", NID_pbe_WithSHA1And3_Key_TripleDES_CBC, Raise::ShroudedKey},
      {"PKCS#12 PBE safe", NID_pbe_WithSHA1And3_Key_TripleDES_CBC, Raise::EncryptedSafe},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(p12File(id, c.cipher, Raise::Nothing, 0)), 0) << c.what << ": the file as made";
    const double started = cpuSeconds();
    EXPECT_EQ(sign(p12File(id, c.cipher, c.raise, kHuge)), 5043) << c.what;
    EXPECT_LT(cpuSeconds() - started, 2) << c.what;
  }
}

TEST(KeyDecodeCost, ScryptAndTheSumOfAllCountsAreBoundedBeforeAnyKeyIsDerived) {
  const Identity id;
  const struct {
    const char* what;
    Raise raise;
    std::int64_t count;
    KeyScheme scheme;
    int status;
    int manyKeys = 32;
  } cases[] = {
      {"scrypt N=16384 r=8 p=1 (OpenSSL's default)", Raise::Nothing, 0,
       {.n = 16384, .r = 8, .p = 1, .encrypt = true}, 0},
      {"scrypt N=1024 r=8 p=16 (RFC 7914's example)", Raise::Nothing, 0,
       {.n = 1024, .r = 8, .p = 16, .encrypt = true}, 0},
      {"scrypt N=32768 r=1 p=4000", Raise::Nothing, 0, {.n = 32768, .r = 1, .p = 4000}, 5043},
      {"scrypt N=32768 r=1 p=200000", Raise::Nothing, 0, {.n = 32768, .r = 1, .p = 200000}, 5043},
      // Where N is small, the PBKDF2 passes over r * p blocks and each
      // block's set-up cost more than the mixing that N * r * p counts.
      {"19 key bags of scrypt N=2 r=1 p=262136", Raise::ManyKeys, 0, {.n = 2, .r = 1, .p = 262136}, 5043, 19},
      {"8 key bags of scrypt N=2 r=32 p=8188", Raise::ManyKeys, 0, {.n = 2, .r = 32, .p = 8188}, 5043, 8},
      // Longer blocks than any writer uses cost more per byte.
      {"96 key bags of scrypt N=2 r=52000 p=1", Raise::ManyKeys, 0, {.n = 2, .r = 52000, .p = 1}, 5043, 96},
      {"scrypt N=2 r=33 p=1", Raise::Nothing, 0, {.n = 2, .r = 33, .p = 1}, 5043},
      {"32 key bags at the limit each", Raise::ManyKeys, kZqxP12MaxWork, {}, 5043},
      {"32 key bags each under the limit, over it in all", Raise::ManyKeys, kZqxP12MaxWork / 32 + 1, {}, 5043},
      {"32 key bags at the count they were made with", Raise::ManyKeys, 1, {}, 0},
  };
  for (const auto& c : cases) {
    const auto file = p12File(id, 0, c.raise, c.count, c.scheme, c.manyKeys);
    const double started = cpuSeconds();
    EXPECT_EQ(sign(file), c.status) << c.what;
    if (c.status != 0) {
      EXPECT_LT(cpuSeconds() - started, 2) << c.what;
    }
  }
}

TEST(KeyDecodeCost, KeyFunctionsOtherThanPbkdf2AndScryptAreRefused) {
  std::unique_ptr<X509_ALGOR, Free> alg(PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 1, nullptr, 0, nullptr, NID_hmacWithSHA256));
  ASSERT_NE(alg, nullptr);
  auto* pbe2 = static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
  ASSERT_NE(pbe2, nullptr);
  EXPECT_EQ(zqxCryptCheckPbeCost(alg.get()), 0);
  // The same parameters under another function's name.
  ASN1_OBJECT_free(pbe2->keyfunc->algorithm);
  pbe2->keyfunc->algorithm = OBJ_nid2obj(NID_hmacWithSHA256);
  ASSERT_NE(ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2, &alg->parameter), nullptr);
  PBE2PARAM_free(pbe2);
  EXPECT_EQ(zqxCryptCheckPbeCost(alg.get()), 5043);
}

// The largest count each scheme is allowed alone: the limit over the blocks
// it derives (key and IV) times its digest's weight. The README gives the
// same figures.
TEST(KeyDecodeCost, EachSchemeIsAllowedUpToItsWeighedBound) {
  const struct {
    const char* what;
    int pbe;     // a PKCS#12 or PBES1 scheme; 0: PBES2 with PBKDF2
    int prf;     // PBKDF2's HMAC
    const EVP_CIPHER* (*cipher)();
    std::int64_t bound;  // 0: refused at any count
  } cases[] = {
      {"PBKDF2 HMAC-SHA-256, AES-256 (one block)", 0, NID_hmacWithSHA256, EVP_aes_256_cbc, kZqxP12MaxWork},
      {"PBKDF2 HMAC-SHA-1, AES-256 (two blocks of 20 bytes)", 0, NID_hmacWithSHA1, EVP_aes_256_cbc, 5000000},
      {"PBKDF2 HMAC-SHA-1, AES-128 (one block)", 0, NID_hmacWithSHA1, EVP_aes_128_cbc, 10000000},
      {"PBKDF2 HMAC-SHA-512/224, AES-256 (two SHA-512 blocks)", 0, NID_hmacWithSHA512_224, EVP_aes_256_cbc, 2380952},
      {"PBKDF2 HMAC-SHA-512, AES-256 (one SHA-512 block)", 0, NID_hmacWithSHA512, EVP_aes_256_cbc, 4761904},
      {"PKCS#12 SHA-1 3DES (two key blocks and one IV block)", NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 0, nullptr,
       8333333},
      {"PKCS#12 SHA-1 RC2-40 (one key block and one IV block)", NID_pbe_WithSHA1And40BitRC2_CBC, 0, nullptr, 12500000},
      {"PBES1 SHA-1 DES (one PBKDF1 digest)", NID_pbeWithSHA1AndDES_CBC, 0, nullptr, 25000000},
      {"PBKDF2 HMAC-GOST R 34.11-94 (not weighed)", 0, NID_id_HMACGostR3411_94, EVP_aes_256_cbc, 0},
      {"PBES1 MD2 DES (not weighed)", NID_pbeWithMD2AndDES_CBC, 0, nullptr, 0},
  };
  for (const auto& c : cases) {
    std::unique_ptr<X509_ALGOR, Free> alg(c.pbe != 0 ? PKCS5_pbe_set(c.pbe, 1, nullptr, 0)
                                                     : PKCS5_pbe2_set_iv(c.cipher(), 1, nullptr, 0, nullptr, c.prf));
    ASSERT_NE(alg, nullptr) << c.what;
    if (c.bound == 0) {
      EXPECT_EQ(zqxCryptCheckPbeCost(alg.get()), 5043) << c.what;
      continue;
    }
    setIterations(alg.get(), c.bound);
    EXPECT_EQ(zqxCryptCheckPbeCost(alg.get()), 0) << c.what;
    setIterations(alg.get(), c.bound + 1);
    EXPECT_EQ(zqxCryptCheckPbeCost(alg.get()), 5043) << c.what;
    setIterations(alg.get(), INT64_MAX);
    EXPECT_EQ(zqxCryptCheckPbeCost(alg.get()), 5043) << c.what;
  }
}

// Without a password text the MAC is tried twice (no password, then the
// empty one), so its count weighs twice.
TEST(KeyDecodeCost, AMacTriedTwiceCountsTwice) {
  const Identity id;
  // Over half the limit's worth of SHA-256 MAC iterations, under all of it.
  const auto file = p12File(id, 0, Raise::Mac, 20000000);
  EXPECT_EQ(check(file, 1), 0);
  EXPECT_EQ(check(file, 2), 5043);
}

// A file whose key is derived with each of these PRFs is allowed up to the
// count its scheme alone is allowed (the MAC and the certificate safe at
// one iteration take a trifle off), signs under it, and one iteration more
// is refused before any derivation. Counting iterations alone let
// HMAC-SHA-512/224 (two SHA-512 blocks per AES-256 key) run three to four
// times as long as HMAC-SHA-256 at the same count; bench_crypto_kdf signs at
// each bound in a release build.
TEST(KeyDecodeCost, EachKeyFunctionIsAllowedUpToItsWeighedBound) {
  const Identity id;
  const struct {
    const char* what;
    int prf;
    std::int64_t schemeBound;  // as in EachSchemeIsAllowedUpToItsWeighedBound
  } cases[] = {
      {"PBKDF2 HMAC-SHA-256", NID_hmacWithSHA256, 10000000},
      {"PBKDF2 HMAC-SHA-1", NID_hmacWithSHA1, 5000000},
      {"PBKDF2 HMAC-SHA-512/224", NID_hmacWithSHA512_224, 2380952},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The largest count the check admits, by bisection over files that
    // only name the count.
    const auto named = [&](std::int64_t count) {
      return p12File(id, 0, Raise::Nothing, 0, {.prf = c.prf, .count = count});
    };
    std::int64_t lo = 1;
    std::int64_t hi = kZqxP12MaxWork * 2;
    ASSERT_EQ(check(named(lo)), 0);
    ASSERT_EQ(check(named(hi)), 5043);
    while (hi - lo > 1) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      (check(named(mid)) == 0 ? lo : hi) = mid;
    }
    EXPECT_LE(lo, c.schemeBound);
    EXPECT_GE(lo, c.schemeBound - c.schemeBound / 1000);
    EXPECT_EQ(sign(p12File(id, 0, Raise::Nothing, 0, {.prf = c.prf, .count = 2048, .encrypt = true})), 0);
    const auto over = named(lo + 1);
    const double started = cpuSeconds();
    EXPECT_EQ(sign(over), 5043);
    EXPECT_LT(cpuSeconds() - started, 2);
  }
}

enum class Bag { Plain, Shrouded, InEncryptedSafe };

// The identity's file with a further safe of `count` copies of `key`, in
// plain or shrouded key bags, or in plain bags of an encrypted safe (all at
// one iteration).
std::vector<unsigned char> withKeys(const Identity& id, PKCS8_PRIV_KEY_INFO* key, int count, Bag bag) {
  std::unique_ptr<PKCS12, Free> p12(
      PKCS12_create(kPassword, nullptr, id.key.get(), id.cert.get(), nullptr, 0, 0, 1, 2, 0));
  EXPECT_NE(p12, nullptr);
  if (!p12) return {};
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
  STACK_OF(PKCS12_SAFEBAG)* bags = sk_PKCS12_SAFEBAG_new_null();
  for (int i = 0; i < count; ++i) {
    PKCS12_SAFEBAG* made =
        bag == Bag::Shrouded
            ? PKCS12_SAFEBAG_create_pkcs8_encrypt(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, kPassword, -1, nullptr, 0, 1,
                                                  key)
            : PKCS12_SAFEBAG_create0_p8inf(static_cast<PKCS8_PRIV_KEY_INFO*>(
                  ASN1_item_dup(ASN1_ITEM_rptr(PKCS8_PRIV_KEY_INFO), key)));
    EXPECT_NE(made, nullptr);
    sk_PKCS12_SAFEBAG_push(bags, made);
  }
  sk_PKCS7_push(safes, bag == Bag::InEncryptedSafe
                           ? PKCS12_pack_p7encdata(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, kPassword, -1, nullptr, 0,
                                                   1, bags)
                           : PKCS12_pack_p7data(bags));
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  EXPECT_EQ(PKCS12_pack_authsafes(p12.get(), safes), 1);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  EXPECT_EQ(PKCS12_set_mac(p12.get(), kPassword, -1, nullptr, 0, 1, nullptr), 1);
  PKCS8_PRIV_KEY_INFO_free(key);
  unsigned char* der = nullptr;
  const int n = i2d_PKCS12(p12.get(), &der);
  std::vector<unsigned char> out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

// Each key in the file is bounded before OpenSSL's decoder reads it,
// plain, shrouded or in an encrypted safe, and counts in the same sum as
// the key derivations: a key beyond what a signing key may have, or keys
// whose decoding together would cost more than the derivations may, are
// refused; one such key in milliseconds (the DSA key of 32 768 bits alone
// would take seconds to decode).
TEST(KeyDecodeCost, EveryKeyIsBoundedBeforeItIsDecoded) {
  const Identity id;
  const struct {
    const char* what;
    PKCS8_PRIV_KEY_INFO* (*key)();
    int count;
    int status;
  } cases[] = {
      {"DSA of 32 768 bits", [] { return testkit::randomDsaKey(32768, 256, 255); }, 1, 5043},
      {"DSA of 3 072 bits", [] { return testkit::randomDsaKey(3072, 256, 255); }, 1, 0},
      {"DSA with a subprime of 512 bits", [] { return testkit::randomDsaKey(2048, 512, 511); }, 1, 5043},
      {"DSA with a private value longer than its subprime", [] { return testkit::randomDsaKey(2048, 256, 2047); }, 1, 5043},
      {"DH of 8 192 bits", [] { return testkit::randomDhKey(8192, 255); }, 1, 5043},
      {"RSA of 16 384 bits", [] { return testkit::randomRsaKey(16384); }, 1, 5043},
      {"RSA of 4 096 bits", [] { return testkit::randomRsaKey(4096); }, 1, 0},
      {"8 DH keys of 4 096 bits", [] { return testkit::randomDhKey(4096, 4095); }, 8, 0},
      {"70 DH keys of 4 096 bits, each within the bounds", [] { return testkit::randomDhKey(4096, 4095); }, 70, 5043},
  };
  for (const Bag bag : {Bag::Plain, Bag::Shrouded, Bag::InEncryptedSafe}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (bag == Bag::Plain      ? ", plain"
                                          : bag == Bag::Shrouded ? ", shrouded"
                                                                 : ", in an encrypted safe"));
      const auto file = withKeys(id, c.key(), c.count, bag);
      const double started = cpuSeconds();
      EXPECT_EQ(sign(file), c.status);
      // One key is refused before any is decoded; shrouded keys are seen
      // one by one, each decoded before the next is counted.
      if (c.status != 0 && c.count == 1) {
        EXPECT_LT(cpuSeconds() - started, 1);
      }
    }
  }
}

// A private key read alone (DER, as a page's key text decodes) is bounded
// alike before OpenSSL's decoder reads it.
TEST(KeyDecodeCost, AKeyReadAloneIsBoundedAlike) {
  const struct {
    const char* what;
    PKCS8_PRIV_KEY_INFO* (*key)();
    int status;
  } cases[] = {
      {"DSA of 32 768 bits", [] { return testkit::randomDsaKey(32768, 256, 255); }, 5043},
      {"RSA of 16 384 bits", [] { return testkit::randomRsaKey(16384); }, 5043},
      {"DSA of 3 072 bits", [] { return testkit::randomDsaKey(3072, 256, 255); }, 0},
      // Each number as OpenSSL reads it, under each OID it takes for the type.
      {"DSA of 32 768 bits named dsaWithSHA1",
       [] { return testkit::powerKey(NID_dsaWithSHA1, {32768, 256, -2}, 255); }, 5043},
      {"DSA whose prime of 32 768 bits is FF ... FF 01", [] { return testkit::dsaKeyWithPaddedPrime(4096); }, 5043},
      {"DSA with a generator longer than its prime",
       [] { return testkit::powerKey(NID_dsa, {2048, 256, 32768}, 255); }, 5043},
      {"RSA-2048 with q and dQ of 32 768 bits",
       [] { return testkit::rsaKeyOf({0, 2048, -65537, 2047, 1024, 32768, 1023, 32768, 1023}); }, 5043},
      {"RSA-8192 with a public exponent of 1 Mbit",
       [] { return testkit::rsaKeyOf({0, 8192, 1 << 20, 8191, 4096, 4096, 4095, 4095, 4095}); }, 5043},
      {"RSA-2048 with a public exponent of 256 bits",
       [] { return testkit::rsaKeyOf({0, 2048, 256, 2047, 1024, 1024, 1023, 1023, 1023}); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PKCS8_PRIV_KEY_INFO* info = c.key();
    unsigned char* der = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    PKCS8_PRIV_KEY_INFO_free(info);
    ZQXCryptHandle* key = nullptr;
    const double started = cpuSeconds();
    EXPECT_EQ(zqxCrypt_ASN1_DecodePrivateKey(&key, der, length, 0, nullptr), c.status);
    EXPECT_LT(cpuSeconds() - started, 1);
    if (key != nullptr) ZQXCrypt_FreeHandle(key);
    OPENSSL_free(der);
  }
}

}  // namespace
