// Certificates, requests, CRLs and OCSP requests signed through key
// handles (software and token keys) and checked by OpenSSL.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <memory>

#include "crypto/ZQCryptLib.h"
#include "crypto/openssl_modify.h"
#include "crypto/openssl_zqx.h"
#include "tests/unit/crypto/CryptoTestKit.h"
#include "tests/unit/crypto/ObjectKit.h"
#include "tests/unit/crypto/TokenKeyDouble.h"

using namespace brix::test;

namespace {

// One key setup: a label for the test name, a function giving the key, and whether signing goes
// through a token double instead of software handles.
struct KeyCase {
  const char* name;
  EVP_PKEY* (*key)();
  bool token;
};

// Indexed by the test parameter; the instantiation's range 0 to 3 must match these four entries.
const KeyCase kKeys[] = {
    {"software RSA", rsaKey, false},
    {"software EC", ecKey, false},
    {"token RSA", rsaKey, true},
    {"token EC", ecKey, true},
};

class SignedObjects : public ::testing::TestWithParam<int> {
 protected:
  // A token case takes raw handles from the double and hands them to priv_ and pub_; the double is
  // held in a member for the fixture's lifetime.
  void SetUp() override {
    const KeyCase& c = kKeys[GetParam()];
    pkey_ = c.key();
    if (c.token) {
      token_ = std::make_unique<TokenKeyDouble>(pkey_);
      priv_.reset(token_->privateHandle());
      pub_.reset(token_->publicHandle());
    } else {
      priv_ = privateHandle(pkey_);
      pub_ = publicHandle(pkey_);
    }
  }
  EVP_PKEY* pkey_ = nullptr;
  std::unique_ptr<TokenKeyDouble> token_;
  Handle priv_;
  Handle pub_;
};

TEST_P(SignedObjects, CertificateVerifiesWithOpenSSL) {
  // Codes 2, 4 and 6 must give SHA-1, SHA-256 and SHA-512 signatures, in the ECDSA or RSA form
  // that matches the key type.
  for (int code : {2, 4, 6}) {
    SCOPED_TRACE(code);
    X509* cert = newCert(pkey_, "Root", "Root");
    ASSERT_TRUE(signCert(cert, priv_.get(), code));
    EXPECT_EQ(X509_verify(cert, pkey_), 1);
    const bool ec = EVP_PKEY_get_base_id(pkey_) == EVP_PKEY_EC;
    const int expectedNid = code == 2 ? (ec ? NID_ecdsa_with_SHA1 : NID_sha1WithRSAEncryption)
                            : code == 4 ? (ec ? NID_ecdsa_with_SHA256 : NID_sha256WithRSAEncryption)
                                        : (ec ? NID_ecdsa_with_SHA512 : NID_sha512WithRSAEncryption);
    EXPECT_EQ(X509_get_signature_nid(cert), expectedNid);
    ZQXCryptSignedParts parts{};
    ASSERT_TRUE(zqxCryptCertSignedParts(cert, &parts));
    // The handle-based check uses only the public handle, whereas X509_verify above uses the key
    // itself.
    EXPECT_EQ(zqxCrypt_ASN1_verify(parts.encode, parts.outerAlgorithm, parts.signature, parts.structure, pub_.get()), 1);
    // A changed field no longer verifies.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x4321);
    EXPECT_EQ(zqxCrypt_ASN1_verify(parts.encode, parts.outerAlgorithm, parts.signature, parts.structure, pub_.get()), -1);
    X509_free(cert);
  }
}

TEST_P(SignedObjects, RequestVerifiesWithOpenSSL) {
  X509_REQ* req = newReq(pkey_, "Requester");
  ASSERT_TRUE(signReq(req, priv_.get(), 4));
  EXPECT_EQ(X509_REQ_verify(req, pkey_), 1);
  ZQXCryptSignedParts parts{};
  ASSERT_TRUE(zqxCryptReqSignedParts(req, &parts));
  EXPECT_EQ(zqxCrypt_ASN1_verify(parts.encode, parts.outerAlgorithm, parts.signature, parts.structure, pub_.get()), 1);
  X509_REQ_free(req);
}

// Code 5 signs the CRL, which must verify both as built and after a DER round trip, where both
// algorithm fields are read back from the bytes.
TEST_P(SignedObjects, CrlVerifiesWithOpenSSL) {
  X509_CRL* crl = newCrl("Root");
  ASSERT_TRUE(signCrl(crl, priv_.get(), 5));
  EXPECT_EQ(X509_CRL_verify(crl, pkey_), 1);
  // Both algorithm fields carry the signature algorithm.
  unsigned char* der = nullptr;
  int len = i2d_X509_CRL(crl, &der);
  const unsigned char* p = der;
  X509_CRL* back = d2i_X509_CRL(nullptr, &p, len);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(X509_CRL_verify(back, pkey_), 1);
  X509_CRL_free(back);
  OPENSSL_free(der);
  X509_CRL_free(crl);
}

TEST_P(SignedObjects, OcspRequestVerifiesWithOpenSSL) {
  X509* signer = newCert(pkey_, "Signer", "Signer");
  ASSERT_TRUE(signCert(signer, priv_.get(), 4));
  OCSP_REQUEST* req = newOcspReq(signer, signer);
  // OpenSSL checks a request only when it names its requestor.
  ASSERT_EQ(OCSP_request_set1_name(req, X509_get_subject_name(signer)), 1);
  // An unsigned request gives 0 from zqxCryptOCSPReqVerify.
  ASSERT_EQ(zqxCryptOCSPReqVerify(req, pub_.get()), 0);  // not signed yet
  ASSERT_EQ(zqxCryptOCSPReqSign(&req, signer, priv_.get(), 2), 0);
  X509_STORE* store = X509_STORE_new();
  // OCSP_NOVERIFY skips the chain check, so an empty store is enough.
  EXPECT_EQ(OCSP_request_verify(req, nullptr, store, OCSP_NOVERIFY), 1);
  EXPECT_EQ(zqxCryptOCSPReqVerify(req, pub_.get()), 1);
  // Signing with a certificate attaches it: the caller gets a stack of exactly that one
  // certificate and frees it with sk_X509_pop_free.
  STACK_OF(X509)* certs = zqxCryptOCSPReqSignatureCerts(req);
  ASSERT_NE(certs, nullptr);
  ASSERT_EQ(sk_X509_num(certs), 1);
  EXPECT_EQ(X509_cmp(sk_X509_value(certs, 0), signer), 0);
  sk_X509_pop_free(certs, X509_free);
  // Signing again replaces the signature; a request signed without a
  // certificate carries none.
  ASSERT_EQ(zqxCryptOCSPReqSign(&req, nullptr, priv_.get(), 4), 0);
  EXPECT_EQ(zqxCryptOCSPReqSignatureCerts(req), nullptr);
  EXPECT_EQ(zqxCryptOCSPReqVerify(req, pub_.get()), 1);
  X509_STORE_free(store);
  OCSP_REQUEST_free(req);
  X509_free(signer);
}

// Makes each label a parameter name by turning spaces into underscores, so "token EC" becomes
// token_EC.
INSTANTIATE_TEST_SUITE_P(Keys, SignedObjects, ::testing::Range(0, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           std::string n = kKeys[info.param].name;
                           for (char& ch : n) if (ch == ' ') ch = '_';
                           return n;
                         });

TEST(Asn1Sign, RefusedCodesAndKeysWithoutASignSlot) {
  enableLog();
  X509_REQ* req = newReq(rsaKey(), "R");
  ZQXCryptSignedParts parts{};
  ASSERT_TRUE(zqxCryptReqSignedParts(req, &parts));
  // rsaKey() is called again for each handle; the outside-signing test relies on it giving the
  // same key on every call.
  Handle priv = privateHandle(rsaKey());
  Handle pub = publicHandle(rsaKey());
  // Code 7 returns 0 and logs a line naming the bad hash parameters.
  EXPECT_EQ(zqxCrypt_ASN1_sign(parts.encode, nullptr, parts.outerAlgorithm, parts.signature, parts.structure,
                               priv.get(), 7), 0);
  EXPECT_NE(logText().find("zqxCrypt_ASN1_sign Invalid Hash Algorithm parameters"), std::string::npos);
  // A public handle has no sign method, so signing returns 0 and the log names the source file and
  // the missing method.
  EXPECT_EQ(zqxCrypt_ASN1_sign(parts.encode, nullptr, parts.outerAlgorithm, parts.signature, parts.structure,
                               pub.get(), 4), 0);
  EXPECT_NE(logText().find("openssl_zqx.cpp"), std::string::npos);
  EXPECT_NE(logText().find("NO Sign method"), std::string::npos);
  X509_REQ_free(req);
}

TEST(Asn1Sign, HashValueAndSignatureValueSignOutsideTheLibrary) {
  X509_REQ* req = newReq(rsaKey(), "Outside");
  ZQXCryptSignedParts parts{};
  ASSERT_TRUE(zqxCryptReqSignedParts(req, &parts));
  OwnedBlob digest;
  // Code 4 returns the 32-byte digest length and fills digest without signing anything.
  ASSERT_EQ(zqxCrypt_ASN1_getHashValue(parts.encode, nullptr, parts.outerAlgorithm, nullptr, parts.structure, 4,
                                       &digest),
            32);
  // The digest is that of the request info as it now stands.
  unsigned char* der = nullptr;
  // The digest must equal SHA-256 over the structure as encoded right now by the same encoder.
  int len = parts.encode(parts.structure, &der);
  EXPECT_EQ(digest.bytes(), digestOf("SHA256", Bytes(der, der + len)));
  OPENSSL_free(der);
  // Sign it with the oracle and store the signature.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsaKey(), nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  Bytes sig(128);
  std::size_t sigLen = sig.size();
  ASSERT_EQ(EVP_PKEY_sign(ctx, sig.data(), &sigLen, digest.blob.bytes, 32), 1);
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(zqxCrypt_ASN1_setSignatureValue(parts.signature, sig.data(), static_cast<int>(sigLen)), 128);
  EXPECT_EQ(X509_REQ_verify(req, rsaKey()), 1);
  // An unsupported code 9 returns 0.
  EXPECT_EQ(zqxCrypt_ASN1_getHashValue(parts.encode, nullptr, parts.outerAlgorithm, nullptr, parts.structure, 9,
                                       &digest),
            0);
  X509_REQ_free(req);
}

}  // namespace
