// SignedData made through key handles, checked with OpenSSL's own parsers
// and verifiers as the oracle.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptCipher.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptPKCS7.h"
#include "tests/unit/crypto/TokenKeyDouble.h"
#include "tests/unit/crypto_pkcs7/Pkcs7TestKit.h"

namespace brix::pkcs7test {
namespace {

// The mix of "\r\n" and "\n" endings matters because cmsVerify passes CMS_BINARY: OpenSSL then
// hashes the bytes exactly as given, so any line-ending change on the signing side would break
// verification.
const Bytes kData = bytesOf("BrixLumacrest signed content\r\nline two\n");

// rc starts at -1 and is always overwritten by sign(); der and p7 stay empty or null unless the
// call returned 0 with a handle.
struct Signed {
  int rc = -1;
  Handle handle;
  Bytes der;
  P7 p7;
};

// The returned handle goes into out.handle even when rc is nonzero, so refusal tests can check
// that no handle was made. The DER is re-read with OpenSSL's parser, so every field check below
// looks at what OpenSSL sees, not at the library's own structures.
Signed sign(ZQXCryptHandle* c, ZQXCryptHandle* k, ZQXCryptHandle* s, uint32_t flags, uint32_t code,
            const Bytes& data = kData) {
  Signed out;
  ZQXCryptHandle* h = nullptr;
  out.rc = ZQXCrypt_Sign(c, k, s, data.data(), static_cast<int>(data.size()), flags, code, &h);
  out.handle.reset(h);
  if (out.rc == 0 && h != nullptr) {
    out.der = der(h);
    out.p7 = parse(out.der);
  }
  return out;
}

// Takes the first signer only; each SignedData built in these tests is expected to carry exactly
// one.
PKCS7_SIGNER_INFO* signerInfo(PKCS7* p7) { return sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0); }

// CMS_verify as the independent check: 1 verified.
int cmsVerify(const Bytes& der, const Bytes* detachedContent) {
  const unsigned char* p = der.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  if (cms == nullptr) return -1;
  // A null content BIO makes CMS_verify use the content embedded in the SignedData; a non-null one
  // supplies the detached bytes.
  BIO* content = detachedContent != nullptr ? BIO_new_mem_buf(detachedContent->data(), static_cast<int>(detachedContent->size())) : nullptr;
  BIO* out = BIO_new(BIO_s_mem());
  // CMS_NO_SIGNER_CERT_VERIFY checks the signature but not the signer's chain. The signer
  // certificate must still be inside the message, because no other certificates are passed in.
  // CMS_verify returns 1 on success and 0 on failure; this helper returns -1 when the DER will not
  // parse.
  int ok = CMS_verify(cms, nullptr, nullptr, content, out, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY);
  BIO_free(content);
  BIO_free(out);
  CMS_ContentInfo_free(cms);
  // Clears the error queue so that a failed verify leaves no queued errors behind for later
  // OpenSSL calls in the same process.
  ERR_clear_error();
  return ok;
}

// gtest builds a fresh fixture for each test, so each test starts from newly loaded key and
// certificate handles. This matters because some tests swap a key's method table or move objects
// out of handles.
class Sign : public ::testing::Test {
 protected:
  Handle rsaCert = cert("signer.pem");
  Handle rsaKey = privateKey("signer.key");
  Handle ecCert = cert("ec-signer.pem");
  Handle ecKey = privateKey("ec-signer.key");
};

TEST_F(Sign, PlainAttachedSha1) {
  for (auto* pair : {&rsaCert, &ecCert}) {
    bool ec = pair == &ecCert;
    // With flags 0 and code 2, the checks below expect attached content, SHA-1, exactly one
    // embedded certificate and no signed attributes, for both key types.
    Signed s = sign(pair->get(), ec ? ecKey.get() : rsaKey.get(), nullptr, 0, 2);
    ASSERT_EQ(s.rc, 0);
    ASSERT_NE(s.p7, nullptr);
    ASSERT_TRUE(PKCS7_type_is_signed(s.p7.get()));
    EXPECT_FALSE(PKCS7_get_detached(s.p7.get()));
    EXPECT_EQ(sk_X509_num(s.p7->d.sign->cert), 1);
    PKCS7_SIGNER_INFO* si = signerInfo(s.p7.get());
    EXPECT_EQ(OBJ_obj2nid(si->digest_alg->algorithm), NID_sha1);
    EXPECT_EQ(OBJ_obj2nid(si->digest_enc_alg->algorithm), ec ? NID_X9_62_id_ecPublicKey : NID_rsaEncryption);
    // The algorithm parameter must be an explicit ASN.1 NULL for EC as well as for RSA, not an
    // absent field.
    ASSERT_NE(si->digest_enc_alg->parameter, nullptr);
    EXPECT_EQ(si->digest_enc_alg->parameter->type, V_ASN1_NULL);
    EXPECT_EQ(PKCS7_get_signed_attributes(si), nullptr);
    EXPECT_EQ(cmsVerify(s.der, nullptr), 1) << (ec ? "EC" : "RSA");
  }
}

TEST_F(Sign, DetachedWithAttributes) {
  // With flags 0x4400 and code 4, the checks below expect detached content, SHA-256 and four
  // signed attributes.
  Signed s = sign(rsaCert.get(), rsaKey.get(), nullptr, 0x4400, 4);
  ASSERT_EQ(s.rc, 0);
  ASSERT_NE(s.p7, nullptr);
  EXPECT_TRUE(PKCS7_get_detached(s.p7.get()));
  PKCS7_SIGNER_INFO* si = signerInfo(s.p7.get());
  STACK_OF(X509_ATTRIBUTE)* attrs = PKCS7_get_signed_attributes(si);
  ASSERT_NE(attrs, nullptr);
  EXPECT_EQ(sk_X509_ATTRIBUTE_num(attrs), 4);
  for (int nid : {NID_pkcs9_contentType, NID_pkcs9_signingTime, NID_pkcs9_messageDigest, NID_SMIMECapabilities})
    EXPECT_NE(PKCS7_get_signed_attribute(si, nid), nullptr) << nid;
  ASN1_OCTET_STRING* md = PKCS7_digest_from_attributes(attrs);
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(Bytes(md->data, md->data + md->length), digestOf("SHA256", kData));
  // The capability list, in order: 3DES, RC2-128, RC2-64, DES, RC2-40.
  STACK_OF(X509_ALGOR)* caps = PKCS7_get_smimecap(si);
  ASSERT_NE(caps, nullptr);
  std::vector<int> nids;
  for (int i = 0; i < sk_X509_ALGOR_num(caps); ++i) nids.push_back(OBJ_obj2nid(sk_X509_ALGOR_value(caps, i)->algorithm));
  sk_X509_ALGOR_pop_free(caps, X509_ALGOR_free);
  // Only the algorithm OIDs are compared, so the three RC2 entries are told apart by position
  // alone; their key-size parameters are not checked here.
  EXPECT_EQ(nids, (std::vector<int>{NID_des_ede3_cbc, NID_rc2_cbc, NID_rc2_cbc, NID_des_cbc, NID_rc2_cbc}));
  EXPECT_EQ(cmsVerify(s.der, &kData), 1);
  // Flipping one bit of the supplied content must make verification fail, which shows the detached
  // check really uses the bytes passed in.
  Bytes other = kData;
  other[0] ^= 1;
  EXPECT_NE(cmsVerify(s.der, &other), 1);
}

TEST_F(Sign, PssParametersAndSignature) {
  struct Case {
    uint32_t code;
    int digestNid;
    size_t paramsLength;
    long salt;
  };
  // The salt equals the digest length in each case (20, 32 and 64). A parameter length of 2 is
  // just the SEQUENCE tag and a zero length: with SHA-1, every field is left at its default.
  for (const Case& c : {Case{0x82, NID_sha1, 2, 20}, Case{0x84, NID_sha256, 50, 32}, Case{0x86, NID_sha512, 50, 64}}) {
    // Flags 0 and 0x400 must produce the same PSS parameters and signature algorithm.
    for (uint32_t flags : {0u, 0x400u}) {
      Signed s = sign(rsaCert.get(), rsaKey.get(), nullptr, flags, c.code);
      ASSERT_EQ(s.rc, 0) << std::hex << c.code;
      PKCS7_SIGNER_INFO* si = signerInfo(s.p7.get());
      EXPECT_EQ(OBJ_obj2nid(si->digest_enc_alg->algorithm), NID_rsassaPss);
      ASSERT_NE(si->digest_enc_alg->parameter, nullptr);
      ASN1_STRING* seq = si->digest_enc_alg->parameter->value.sequence;
      // For a SEQUENCE-typed ASN1_TYPE, OpenSSL keeps the whole encoding, tag and length included,
      // so this length is the full DER size of the parameters.
      EXPECT_EQ(static_cast<size_t>(ASN1_STRING_length(seq)), c.paramsLength);
      RSA_PSS_PARAMS* params = static_cast<RSA_PSS_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(RSA_PSS_PARAMS), si->digest_enc_alg->parameter));
      ASSERT_NE(params, nullptr);
      // An absent saltLength means the default of 20.
      long salt = params->saltLength != nullptr ? ASN1_INTEGER_get(params->saltLength) : 20;
      EXPECT_EQ(salt, c.salt);
      RSA_PSS_PARAMS_free(params);
      EXPECT_EQ(OBJ_obj2nid(si->digest_alg->algorithm), c.digestNid);
      EXPECT_EQ(cmsVerify(s.der, nullptr), 1) << std::hex << c.code << " flags " << flags;
    }
  }
}

TEST_F(Sign, RefusedCodesMakeNoHandle) {
  for (uint32_t code : {7u, 0x0Fu, 0x81u}) {
    ZQXCryptHandle* h = reinterpret_cast<ZQXCryptHandle*>(1);
    h = nullptr;
    EXPECT_EQ(ZQXCrypt_Sign(rsaCert.get(), rsaKey.get(), nullptr, kData.data(), static_cast<int>(kData.size()), 0, code, &h),
              5005)
        << code;
    EXPECT_EQ(h, nullptr);
  }
  // PSS with an EC key cannot be made.
  ZQXCryptHandle* h = nullptr;
  // Only the first 4 bytes are passed, since the refusal comes before any content is used.
  EXPECT_EQ(ZQXCrypt_Sign(ecCert.get(), ecKey.get(), nullptr, kData.data(), 4, 0, 0x84, &h), 5061);
  EXPECT_EQ(h, nullptr);
}

TEST_F(Sign, CertificatesAndChain) {
  // Flags 0x300 must leave the certificate set out entirely. For that reason this result is not
  // run through cmsVerify, which needs the signer certificate inside the message.
  Signed none = sign(rsaCert.get(), rsaKey.get(), nullptr, 0x300, 4);
  ASSERT_EQ(none.rc, 0);
  EXPECT_EQ(none.p7->d.sign->cert, nullptr);

  ZQXCryptHandle* h = nullptr;
  // Flags 0x200 needs a store: a null one gives 5005, and a certificate handle in its place gives
  // 5006.
  EXPECT_EQ(ZQXCrypt_Sign(rsaCert.get(), rsaKey.get(), nullptr, kData.data(), 4, 0x200, 4, &h), 5005);
  EXPECT_EQ(ZQXCrypt_Sign(rsaCert.get(), rsaKey.get(), rsaCert.get(), kData.data(), 4, 0x200, 4, &h), 5006);

  Handle full = store({"chain.pem"}, {});
  Signed chained = sign(rsaCert.get(), rsaKey.get(), full.get(), 0x200, 4);
  ASSERT_EQ(chained.rc, 0);
  // The full chain yields three certificates, with the signer first.
  ASSERT_EQ(sk_X509_num(chained.p7->d.sign->cert), 3);
  EXPECT_EQ(X509_cmp(sk_X509_value(chained.p7->d.sign->cert, 0), static_cast<X509*>(rsaCert->object)), 0);

  Handle partial = store({"inter.pem"}, {});
  // A store holding only the intermediate cannot complete the chain, and the result then carries
  // only the signer certificate.
  Signed alone = sign(rsaCert.get(), rsaKey.get(), partial.get(), 0x200, 4);
  ASSERT_EQ(alone.rc, 0);
  EXPECT_EQ(sk_X509_num(alone.p7->d.sign->cert), 1);
}

TEST_F(Sign, KeyOfAnotherCertificate) {
  Handle other = privateKey("other.key");
  ZQXCryptHandle* h = nullptr;
  // A mismatched key is refused with 5060, whether it is another RSA key or a key of another type.
  EXPECT_EQ(ZQXCrypt_Sign(rsaCert.get(), other.get(), nullptr, kData.data(), 4, 0, 4, &h), 5060);
  EXPECT_EQ(ZQXCrypt_Sign(rsaCert.get(), ecKey.get(), nullptr, kData.data(), 4, 0, 4, &h), 5060);
  // Same curve, another point.
  Handle otherEc = privateKey("ec-other.key");
  EXPECT_EQ(ZQXCrypt_Sign(ecCert.get(), otherEc.get(), nullptr, kData.data(), 4, 0, 4, &h), 5060);
  // None of the three refusals above wrote a handle.
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(ZQXCrypt_Sign(rsaKey.get(), rsaKey.get(), nullptr, kData.data(), 4, 0, 4, &h), 5006);
  EXPECT_EQ(ZQXCrypt_Sign(rsaCert.get(), rsaCert.get(), nullptr, kData.data(), 4, 0, 4, &h), 5006);
  EXPECT_EQ(ZQXCrypt_Sign(rsaCert.get(), rsaKey.get(), nullptr, kData.data(), 4, 0, 4, nullptr), 5005);
}

// A key table that records what the PKCS#7 signer hands to the encrypt
// slot, and can refuse.
struct Recorder {
  Bytes input;
  uint32_t flags = 0xFFFFFFFF;
  int answer = 0;
  const ZQXCryptKeyMethod* real = nullptr;
};
// The encrypt slot is a plain function pointer with no context argument, so the recorder is global
// and only one RecordingKey can be active at a time.
Recorder g_recorder;

int recordingEncrypt(ZQXCryptHandle* key, const unsigned char* data, int length, uint32_t flags, ZQXCryptBlob* out) {
  g_recorder.input.assign(data, data + length);
  g_recorder.flags = flags;
  // A nonzero answer is returned without calling the real key, to simulate a refusing key.
  if (g_recorder.answer != 0) return g_recorder.answer;
  return g_recorder.real->encrypt(key, data, length, flags, out);
}

struct RecordingKey {
  ZQXCryptKeyMethod table;
  const ZQXCryptKeyMethod* saved;
  ZQXCryptHandle* key;
  // Swaps the key's method table for a copy whose encrypt slot records its input. The copy keeps
  // every other slot real, and the destructor restores the saved table.
  RecordingKey(ZQXCryptHandle* k, int answer) : saved(k->keyMethods), key(k) {
    table = *k->keyMethods;
    table.encrypt = recordingEncrypt;
    // Resetting the recorder here means each scope sees only the call from its own signing.
    g_recorder = Recorder{};
    g_recorder.answer = answer;
    g_recorder.real = saved;
    k->keyMethods = &table;
  }
  ~RecordingKey() { key->keyMethods = saved; }
};

TEST_F(Sign, WhatTheKeySlotReceives) {
  {
    RecordingKey rec(ecKey.get(), 0);
    Signed s = sign(ecCert.get(), ecKey.get(), nullptr, 0, 4);
    ASSERT_EQ(s.rc, 0);
    // For EC, the slot gets flags 0 and the bare SHA-256 digest.
    EXPECT_EQ(g_recorder.flags, 0u);
    EXPECT_EQ(g_recorder.input, digestOf("SHA256", kData));  // the bare digest
  }
  {
    RecordingKey rec(rsaKey.get(), 0);
    Signed s = sign(rsaCert.get(), rsaKey.get(), nullptr, 0, 4);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(g_recorder.flags, 0u);
    // DigestInfo for SHA-256: 19 bytes of prefix and the digest.
    ASSERT_EQ(g_recorder.input.size(), 51u);
    EXPECT_EQ(Bytes(g_recorder.input.begin() + 19, g_recorder.input.end()), digestOf("SHA256", kData));
  }
  {
    RecordingKey rec(rsaKey.get(), 0);
    Signed s = sign(rsaCert.get(), rsaKey.get(), nullptr, 0, 0x84);
    ASSERT_EQ(s.rc, 0);
    // For PSS, the signer itself builds the full encoded block and passes flags 0x80. The block
    // ends with the 0xBC trailer byte.
    EXPECT_EQ(g_recorder.flags, 0x80u);
    EXPECT_EQ(g_recorder.input.size(), 256u);  // the EMSA-PSS block of a 2048-bit key
    EXPECT_EQ(g_recorder.input.back(), 0xBC);
  }
  {
    // The slot's own error 5063 is not passed through: Sign reports 5061 and makes no handle.
    RecordingKey rec(rsaKey.get(), 5063);
    Signed s = sign(rsaCert.get(), rsaKey.get(), nullptr, 0, 4);
    EXPECT_EQ(s.rc, 5061);
    EXPECT_EQ(s.handle, nullptr);
  }
}

// An encrypt slot that answers success with more bytes than a key of its
// size can sign.
int oversizedEncrypt(ZQXCryptHandle* key, const unsigned char*, int, uint32_t, ZQXCryptBlob* out) {
  // Returns 64 bytes more than zqxCryptKeyGetSize reports, so the length check on the slot's
  // output must reject the result.
  const int length = zqxCryptKeyGetSize(key) + 64;
  out->bytes = static_cast<unsigned char*>(ZQXCrypt_Malloc(static_cast<size_t>(length)));
  if (out->bytes == nullptr) return 5002;
  std::memset(out->bytes, 0x5A, static_cast<size_t>(length));
  out->length = length;
  return 0;
}

TEST_F(Sign, OversizedSignatureFromTheKeySlotIsRefused) {
  for (ZQXCryptHandle* key : {rsaKey.get(), ecKey.get()}) {
    ZQXCryptKeyMethod table = *key->keyMethods;
    const ZQXCryptKeyMethod* saved = key->keyMethods;
    table.encrypt = oversizedEncrypt;
    key->keyMethods = &table;
    Signed s = sign(key == rsaKey.get() ? rsaCert.get() : ecCert.get(), key, nullptr, 0x400, 4);
    // The saved table is restored right after signing, before any expectation, so the key never
    // keeps pointing at this stack-local table.
    key->keyMethods = saved;
    EXPECT_EQ(s.rc, 5061);
    EXPECT_EQ(s.handle, nullptr);
  }
}

}  // namespace
}  // namespace brix::pkcs7test

namespace brix::pkcs7test {
namespace {

TEST(SignToken, TokenKeysSignThroughTheSameCode) {
  struct Case {
    const char* certFile;
    const char* keyFile;
    uint32_t flags;
    uint32_t code;
  };
  Bytes data = readFile("content.txt");
  for (const Case& c : {Case{"signer.pem", "signer.key", 0, 4}, Case{"signer.pem", "signer.key", 0x4400, 5},
                        Case{"signer.pem", "signer.key", 0x400, 0x84}, Case{"ec-signer.pem", "ec-signer.key", 0x400, 4},
                        Case{"ec-signer.pem", "ec-signer.key", 0x4000, 6}}) {
    // The same content goes through a token-style key backed by the real key, and OpenSSL checks
    // each result.
    EVP_PKEY* backing = readPkey(c.keyFile);
    ASSERT_NE(backing, nullptr);
    brix::test::TokenKeyDouble token(backing);
    EVP_PKEY_free(backing);
    Handle key(token.privateHandle());
    Handle crt = cert(c.certFile);
    Signed s = sign(crt.get(), key.get(), nullptr, c.flags, c.code, data);
    ASSERT_EQ(s.rc, 0) << c.keyFile << " " << std::hex << c.code;
    // Each signing must reach the token exactly once.
    ASSERT_EQ(token.calls().size(), 1u);
    const brix::test::TokenCall& call = token.calls()[0];
    bool detached = (c.flags & 0x4000) != 0;
    EXPECT_EQ(cmsVerify(s.der, detached ? &data : nullptr), 1) << c.keyFile << " " << std::hex << c.code;
    // Only the 0x84 case enters here. Unlike the software path, which builds the 256-byte block
    // itself, the token gets the 32-byte digest plus the padding and digest identifiers.
    if ((c.code & 0xF0) == 0x80) {
      // The token pads PSS itself: it gets the bare digest and the digest id.
      EXPECT_EQ(call.input.size(), 32u);
      EXPECT_EQ(call.digestNid, NID_sha256);
      EXPECT_EQ(call.padding, RSA_PKCS1_PSS_PADDING);
    }
  }
}

TEST(SignToken, RefusingTokenGives5061) {
  EVP_PKEY* backing = readPkey("signer.key");
  brix::test::TokenKeyDouble token(backing);
  EVP_PKEY_free(backing);
  // The token's own failure code is replaced by 5061 at the Sign level.
  token.failWith(0x80000123);
  Handle key(token.privateHandle());
  Handle crt = cert("signer.pem");
  Signed s = sign(crt.get(), key.get(), nullptr, 0, 4);
  EXPECT_EQ(s.rc, 5061);
  EXPECT_EQ(s.handle, nullptr);
}

TEST(SignEc, LongDigestsWithASmallCurve) {
  // SHA-512 with P-256: the ECDSA signature covers the bare digest.
  Handle crt = cert("ec-signer.pem");
  Handle key = privateKey("ec-signer.key");
  // Code 6 gives SHA-512 (as the 0x86 case above shows), whose 64-byte digest is longer than a
  // P-256 key. cmsVerify passing shows that the digest handling agrees with OpenSSL's.
  Signed s = sign(crt.get(), key.get(), nullptr, 0x400, 6);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(cmsVerify(s.der, nullptr), 1);
}

}  // namespace
}  // namespace brix::pkcs7test
