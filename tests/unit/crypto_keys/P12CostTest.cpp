// PKCS#12 files whose iteration counts would hold the caller for minutes:
// each count (the MAC's, a shrouded key's, an encrypted safe's) is raised in
// an otherwise sound file made here, which is refused at once. The files
// are built with OpenSSL at one iteration and then edited, so no test pays
// for the counts it checks.
#include <gtest/gtest.h>

#include <openssl/asn1t.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/ZQXCryptP12.h"
#include "crypto/ZQXCryptP12Cost.h"

namespace {

// Every file here is made, edited, re-MACed and signed with this password.
constexpr char kPassword[] = "1234";
// This is the largest signed 32-bit value, 2^31 − 1; derivation at this count would run far past
// the two-second bound the tests place on a refusal.
constexpr std::int64_t kHuge = 2147483647;

// One deleter has an overload for each OpenSSL type, so every unique_ptr below names the same
// Free.
struct Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_ALGOR* p) const { X509_ALGOR_free(p); }
};

// A key and a self-signed certificate for it.
struct Identity {
  // Members are built in declaration order, key before cert, so both exist before the constructor
  // body signs the certificate with the key.
  std::unique_ptr<EVP_PKEY, Free> key{EVP_RSA_gen(2048)};
  std::unique_ptr<X509, Free> cert{X509_new()};
  Identity() {
    // The version value 2 is X.509 v3, because the field counts from zero; the certificate is
    // valid from now for 3600 seconds.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("cost"), -1, -1, 0);
    // The issuer is set to the subject name, and the certificate is signed with its own key, which
    // makes it self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
  }
};

// Sets the iteration count of a password-based algorithm in place.
void setIterations(X509_ALGOR* alg, std::int64_t count) {
  // Under PBES2 the count sits two levels down, in the PBKDF2 parameters inside the key-derivation
  // field. The inner sequence must be packed back before the outer one, or the outer would be
  // encoded again with the old count.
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
  // Otherwise the algorithm is a PKCS#12 PBE scheme, whose PBEPARAM holds the count directly.
  auto* pbe = static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter));
  ASSERT_NE(pbe, nullptr);
  ASN1_INTEGER_set_int64(pbe->iter, count);
  ASSERT_NE(ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBEPARAM), pbe, &alg->parameter), nullptr);
  PBEPARAM_free(pbe);
}

// Selects which count p12File raises; ManyKeys raises the key bag's count and adds 31 copies of
// that bag, 32 bags in all.
enum class Raise { Nothing, Mac, ShroudedKey, EncryptedSafe, ManyKeys };

// The shrouded key of `bag` under PBES2 with scrypt (RFC 7914): encrypted
// again when `encrypt`, else only its algorithm replaced, so that a file
// whose derivation would take minutes is made in no time.
void useScrypt(PKCS12_SAFEBAG* bag, std::uint64_t n, std::uint64_t r, std::uint64_t p, bool encrypt) {
  // With a null salt and IV, a random salt and IV are drawn for the new algorithm.
  std::unique_ptr<X509_ALGOR, Free> scrypt(PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, n, r, p));
  ASSERT_NE(scrypt, nullptr);
  X509_ALGOR* alg = nullptr;
  ASN1_OCTET_STRING* data = nullptr;
  // alg and data point into the bag's X509_SIG, so copying into them edits the bag in place.
  X509_SIG_getm(const_cast<X509_SIG*>(PKCS12_SAFEBAG_get0_pkcs8(bag)), &alg, &data);
  if (encrypt) {
    // The key is decrypted under the one-iteration algorithm it was made with, then encrypted
    // again under scrypt; PKCS8_set0_pbe takes ownership of the algorithm, which is why release()
    // is called.
    PKCS8_PRIV_KEY_INFO* p8 = PKCS12_decrypt_skey(bag, kPassword, -1);
    ASSERT_NE(p8, nullptr);
    X509_SIG* sig = PKCS8_set0_pbe(kPassword, -1, p8, scrypt.release());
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
  // Without encrypt, only the algorithm is swapped and the ciphertext stays as first made, so a
  // file naming costly scrypt parameters is built without running scrypt.
  ASSERT_EQ(X509_ALGOR_copy(alg, scrypt.get()), 1);
}

// An n of zero means no scrypt edit; p12File looks at n alone to decide.
struct Scrypt {
  std::uint64_t n = 0, r = 0, p = 0;
  bool encrypt = false;
};

// A PKCS#12 file (DER) of the identity, made at one iteration (two for the
// MAC: a count of one is left out of the file), with one count raised
// afterwards; the MAC is computed again over an edited safe so that only
// the raised count stands between the file and its contents.
std::vector<unsigned char> p12File(const Identity& id, int cipherNid, Raise raise, std::int64_t count,
                                   const Scrypt& scrypt = {}) {
  // Both the key and the certificate safe use cipherNid, where 0 gives OpenSSL's default; the
  // files are made at 1 iteration, 2 for the MAC.
  std::unique_ptr<PKCS12, Free> p12(PKCS12_create(kPassword, nullptr, id.key.get(), id.cert.get(), nullptr, cipherNid,
                                                  cipherNid, 1, 2, 0));
  EXPECT_NE(p12, nullptr);
  if (!p12) return {};
  // The safes are rebuilt only when a bag or a safe changes; raising the MAC count alone needs no
  // rebuild.
  if (raise == Raise::ShroudedKey || raise == Raise::EncryptedSafe || raise == Raise::ManyKeys || scrypt.n != 0) {
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12.get());
    STACK_OF(PKCS7)* edited = sk_PKCS7_new_null();
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
      PKCS7* p7 = sk_PKCS7_value(safes, i);
      // An encrypted safe is not unpacked here, so it is copied whole, with its algorithm's count
      // raised first when that is the edit asked for.
      if (OBJ_obj2nid(p7->type) == NID_pkcs7_encrypted) {
        if (raise == Raise::EncryptedSafe) setIterations(p7->d.encrypted->enc_data->algorithm, count);
        sk_PKCS7_push(edited, PKCS7_dup(p7));
        continue;
      }
      STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7data(p7);
      // The bag count is taken before the loop, so copies pushed onto bags during the loop are not
      // visited and copied again.
      const int found = sk_PKCS12_SAFEBAG_num(bags);
      for (int j = 0; j < found; ++j) {
        PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
        if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
        if (scrypt.n != 0) useScrypt(bag, scrypt.n, scrypt.r, scrypt.p, scrypt.encrypt);
        if (raise != Raise::ShroudedKey && raise != Raise::ManyKeys) continue;
        const X509_ALGOR* alg = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
        setIterations(const_cast<X509_ALGOR*>(alg), count);
        // Copies of the key bag, each at the same count.
        for (int k = 1; raise == Raise::ManyKeys && k < 32; ++k)
          sk_PKCS12_SAFEBAG_push(bags, static_cast<PKCS12_SAFEBAG*>(ASN1_item_dup(ASN1_ITEM_rptr(PKCS12_SAFEBAG), bag)));
      }
      // Repacking copies the bags into a new data safe, after which the unpacked stack is freed.
      sk_PKCS7_push(edited, PKCS12_pack_p7data(bags));
      sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    EXPECT_EQ(PKCS12_pack_authsafes(p12.get(), edited), 1);
    sk_PKCS7_pop_free(edited, PKCS7_free);
    // The MAC is computed again over the edited safes at one iteration with a fresh salt, so a
    // stale MAC is not what makes sign fail.
    EXPECT_EQ(PKCS12_set_mac(p12.get(), kPassword, -1, nullptr, 0, 1, nullptr), 1);
  }
  // Only on this path is the MAC's count edited, in the parsed structure; the MAC value itself is
  // left as it was computed.
  if (raise == Raise::Mac) {
    const ASN1_INTEGER* iter = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12.get());
    EXPECT_NE(iter, nullptr);
    if (iter != nullptr) ASN1_INTEGER_set_int64(const_cast<ASN1_INTEGER*>(iter), count);
  }
  unsigned char* der = nullptr;
  // i2d_PKCS12 returns a length that is not positive on failure, and that case yields an empty
  // vector.
  const int n = i2d_PKCS12(p12.get(), &der);
  std::vector<unsigned char> out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

// Signs the five bytes of "order", leaving out the NUL, and returns only the status; any text
// produced is released.
int sign(const std::vector<unsigned char>& file) {
  char* text = nullptr;
  const unsigned char data[] = "order";
  const int rc = ZQXCrypt_P12Sign(file.data(), static_cast<int>(file.size()), kPassword, data, 5, 0, nullptr, 4, &text);
  ZQXCrypt_Free(text);
  return rc;
}

TEST(P12Cost, CountsOverTheLimitAreRefusedBeforeAnyKeyIsDerived) {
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
    // The file as made must sign, so the later refusal comes from the raised count alone.
    EXPECT_EQ(sign(p12File(id, c.cipher, Raise::Nothing, 0)), 0) << c.what << ": the file as made";
    const auto started = std::chrono::steady_clock::now();
    // kHuge iterations of any of these derivations would take far longer than two seconds, so
    // staying under that bound shows the count was refused before any derivation ran.
    EXPECT_EQ(sign(p12File(id, c.cipher, c.raise, kHuge)), 5043) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.what;
  }
}

TEST(P12Cost, ScryptAndTheSumOfAllCountsAreBoundedBeforeAnyKeyIsDerived) {
  const Identity id;
  const struct {
    const char* what;
    Raise raise;
    std::int64_t count;
    Scrypt scrypt;
    int status;
  } cases[] = {
      {"scrypt N=16384 r=8 p=1 (OpenSSL's default)", Raise::Nothing, 0, {16384, 8, 1, true}, 0},
      {"scrypt N=32768 r=1 p=4000", Raise::Nothing, 0, {32768, 1, 4000}, 5043},
      {"scrypt N=32768 r=1 p=200000", Raise::Nothing, 0, {32768, 1, 200000}, 5043},
      {"32 key bags at the limit each", Raise::ManyKeys, kZqxP12MaxIterations, {}, 5043},
      {"32 key bags each under the limit, over it in all", Raise::ManyKeys, kZqxP12MaxIterations / 32 + 1, {}, 5043},
      {"32 key bags at the count they were made with", Raise::ManyKeys, 1, {}, 0},
  };
  for (const auto& c : cases) {
    const auto file = p12File(id, 0, c.raise, c.count, c.scrypt);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sign(file), c.status) << c.what;
    // Timing is bounded only for refusals, since a success runs the derivations.
    if (c.status != 0) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.what;
    }
  }
}

TEST(P12Cost, KeyFunctionsOtherThanPbkdf2AndScryptAreRefused) {
  // This is PBES2 over PBKDF2 with HMAC-SHA256 as its PRF at one iteration, a form the check
  // accepts.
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

TEST(P12Cost, TheLimitItselfIsAllowed) {
  // The -1 entry selects PBES2 with PBKDF2, and the other a PKCS#12 PBE scheme. Each is checked at
  // the limit, one past it, and at INT64_MAX, a count beyond 32 bits.
  for (const int nid : {NID_pbe_WithSHA1And3_Key_TripleDES_CBC, -1}) {
    std::unique_ptr<X509_ALGOR, Free> alg(
        nid == -1 ? PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 1, nullptr, 0, nullptr, NID_hmacWithSHA256)
                  : PKCS5_pbe_set(nid, 1, nullptr, 0));
    ASSERT_NE(alg, nullptr);
    setIterations(alg.get(), kZqxP12MaxIterations);
    EXPECT_EQ(zqxCryptCheckPbeCost(alg.get()), 0) << nid;
    setIterations(alg.get(), kZqxP12MaxIterations + 1);
    EXPECT_EQ(zqxCryptCheckPbeCost(alg.get()), 5043) << nid;
    setIterations(alg.get(), INT64_MAX);
    EXPECT_EQ(zqxCryptCheckPbeCost(alg.get()), 5043) << nid;
  }
}

}  // namespace
