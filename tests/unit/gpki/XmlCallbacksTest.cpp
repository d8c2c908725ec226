// The crypto callbacks of the XML flows: digest ids to digests, signature
// ids to RSA signatures with the call's key (checked with EVP), and the ids
// and keys that cannot give a signature a verifier accepts.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "gpki_component/GpkiXmlFlows.h"
#include "gpki_component/GpkiXmlKeys.h"
#include "xmldsig/XMLDSigAlgorithms.h"
#include "xmldsig/XMLDSigMemory.h"

namespace brix::gpki {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A key in OpenSSL and the same key as a crypto-library handle.
struct Key {
  // Owns the OpenSSL half of the pair and frees it with EVP_PKEY_free when the Key goes.
  PKey evp{nullptr, EVP_PKEY_free};
  // The same private key decoded into the crypto library by makeKey. The destructor hands it to
  // ZQXCrypt_FreeHandle.
  ZQXCryptHandle* handle = nullptr;
  ~Key() { ZQXCrypt_FreeHandle(handle); }
};
// Generates a key of the named algorithm in OpenSSL. It sets option as the group name only when
// one is given, for example "P-256" for EC. It then writes the private key as DER and decodes
// those bytes into k.handle, so both halves of k hold one key. The RSA test relies on this when it
// verifies with the EVP half what the handle signed.
void makeKey(const char* algorithm, const char* option, Key& k) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr);
  ASSERT_NE(ctx, nullptr);
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  if (option != nullptr) {
    ASSERT_EQ(EVP_PKEY_CTX_set_group_name(ctx, option), 1);
  }
  ASSERT_EQ(EVP_PKEY_generate(ctx, &key), 1);
  EVP_PKEY_CTX_free(ctx);
  k.evp.reset(key);
  unsigned char* der = nullptr;
  // With der null, i2d_PrivateKey allocates the DER buffer itself and returns its length.
  // OPENSSL_free releases it once the handle is decoded.
  const int n = i2d_PrivateKey(key, &der);
  ASSERT_GT(n, 0);
  ASSERT_EQ(ZQXCrypt_DecodeObject(&k.handle, ZQX_TYPE_PRIVATE_KEY, der, n, 0, nullptr), 0);
  OPENSSL_free(der);
}

// Takes the length and buffer that a digest callback writes out, and releases the buffer through
// XMLDSig_Free.
struct Buffer {
  unsigned char* p = nullptr;
  int n = 0;
  ~Buffer() { XMLDSig_Free(&p); }
};

// The bytes every test digests or signs, so each result can be checked against OpenSSL on the same
// input.
const std::string kData = "<ds:SignedInfo>canonical</ds:SignedInfo>";
const unsigned char* data() { return reinterpret_cast<const unsigned char*>(kData.data()); }

// A digest-only callback set must leave sign and verify null. Each digest id must give the same
// bytes OpenSSL computes with the matching digest. The unknown id 99 is expected to give SHA-1.
TEST(XmlCallbacks, DigestIdsChooseTheDigest) {
  const XMLDSig_CryptoCallbacks cb = xmlDigestCallbacks();
  EXPECT_EQ(cb.sign, nullptr);
  EXPECT_EQ(cb.verify, nullptr);
  const std::pair<int, const EVP_MD*> cases[] = {
      {XMLDSig_SHA1, EVP_sha1()},     {XMLDSig_SHA224, EVP_sha224()}, {XMLDSig_SHA256, EVP_sha256()},
      {XMLDSig_SHA384, EVP_sha384()}, {XMLDSig_SHA512, EVP_sha512()}, {99, EVP_sha1()},
  };
  for (const auto& [id, md] : cases) {
    SCOPED_TRACE(id);
    Buffer out;
    // The callback returns 0 on success and passes the digest back through out.n and out.p.
    ASSERT_EQ(cb.digest(id, static_cast<int>(kData.size()), data(), &out.n, &out.p), 0);
    unsigned char want[EVP_MAX_MD_SIZE];
    unsigned int wantLength = 0;
    EVP_Digest(kData.data(), kData.size(), want, &wantLength, md, nullptr);
    ASSERT_EQ(out.n, static_cast<int>(wantLength));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.p), wantLength),
              std::string(reinterpret_cast<char*>(want), wantLength));
  }
}

// Each signature id must sign with the digest it names, MD5 included. Every signature has to pass
// EVP_DigestVerify with the EVP half of the same key.
TEST(XmlCallbacks, RsaSignatureIdsSignWithTheCallsKey) {
  Key rsa;
  makeKey("RSA", nullptr, rsa);
  const std::pair<int, const EVP_MD*> cases[] = {
      {XMLDSig_RSA_SHA1, EVP_sha1()},     {XMLDSig_RSA_SHA256, EVP_sha256()}, {XMLDSig_RSA_SHA384, EVP_sha384()},
      {XMLDSig_RSA_SHA512, EVP_sha512()}, {XMLDSig_RSA_MD5, EVP_md5()},
  };
  const SecretBuffer signedInfo(kData);
  for (const auto& [id, md] : cases) {
    SCOPED_TRACE(id);
    SecretBuffer sig;
    ASSERT_EQ(signXmlWithKey(rsa.handle, id, signedInfo, sig), 0);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, rsa.evp.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, sig.data(), sig.size(), data(), kData.size()), 1);
    EVP_MD_CTX_free(ctx);
  }
}

// An id the key cannot serve is expected to return 7718. That covers a DSA id or an unknown id
// with an RSA key, and an RSA id with an EC key. A null key is expected to return 5005.
TEST(XmlCallbacks, SignaturesTheKeyCannotGiveAreRefused) {
  Key rsa, ec;
  makeKey("RSA", nullptr, rsa);
  makeKey("EC", "P-256", ec);
  struct Case {
    const char* name;
    ZQXCryptHandle* key;
    int id;
    int code;
  };
  const SecretBuffer signedInfo(kData);
  for (const Case& c : {Case{"DSA-SHA1, RSA key", rsa.handle, XMLDSig_DSA_SHA1, 7718},
                        Case{"unknown id, RSA key", rsa.handle, 47, 7718},
                        Case{"RSA-SHA256, EC key", ec.handle, XMLDSig_RSA_SHA256, 7718},
                        Case{"no key", nullptr, XMLDSig_RSA_SHA256, 5005}}) {
    SCOPED_TRACE(c.name);
    // Starts non-empty, so the check after the call shows that a refusal empties the output and
    // leaves no earlier bytes behind.
    SecretBuffer sig("left over");
    EXPECT_EQ(signXmlWithKey(c.key, c.id, signedInfo, sig), c.code);
    EXPECT_TRUE(sig.empty());
  }
}

}  // namespace
}  // namespace brix::gpki
