// Builder edge cases that the openssl oracle scripts do not reach: the
// extension list rules, the text helpers' limits, key comparison and the
// outside-signature length check.
#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include <cstring>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptX.h"
#include "tests/unit/crypto/CryptoTestKit.h"

namespace brix::test {
namespace {

// These tests drive the certificate and request builders through the library's handle calls, then
// read the result back with OpenSSL to check it. newCert makes an empty certificate handle, and
// x509 exposes the certificate inside it so extension count, version and decoded extension values
// can be inspected directly. They cover replacing an extension, appending to an extended key usage
// list, refused setters that leave the certificate unchanged, the hex text helpers' limits, key
// comparison and the length check on a signature supplied from outside.
Handle newCert() {
  ZQXCryptHandle* h = nullptr;
  EXPECT_EQ(ZQXCrypt_CreateCertificate(&h), 0);
  return Handle(h);
}

// Only casts the handle's object pointer; no reference is taken, so nothing obtained from it is
// freed here and it is valid only while the handle lives.
X509* x509(const Handle& h) { return static_cast<X509*>(h->object); }

TEST(BuilderTest, SettingAnExtensionAgainReplacesIt) {
  Handle cert = newCert();
  unsigned char first[] = {0x80};
  unsigned char second[] = {0x06};
  ZQXCryptBlob a{1, first};
  ZQXCryptBlob b{1, second};
  ASSERT_EQ(ZQXCrypt_CertSetExtension(cert.get(), "keyUsage", &a, 1), 0);
  // The second call names the same extension by its OID, and it must replace the first rather than
  // add a second entry.
  ASSERT_EQ(ZQXCrypt_CertSetExtension(cert.get(), "2.5.29.15", &b, 1), 0);
  EXPECT_EQ(X509_get_ext_count(x509(cert)), 1);
  // Adding an extension raises the version to 2, OpenSSL's zero-based value for a v3 certificate.
  EXPECT_EQ(X509_get_version(x509(cert)), 2);
  auto* bits = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x509(cert), NID_key_usage, nullptr, nullptr));
  ASSERT_NE(bits, nullptr);
  // The first content byte comes from the second blob, which shows the later value won.
  EXPECT_EQ(ASN1_STRING_get0_data(bits)[0], 0x06);
  ASN1_BIT_STRING_free(bits);
}

TEST(BuilderTest, ExtendedKeyUsageNeedsAnExtensionListThenAppends) {
  Handle cert = newCert();
  // With no extended key usage extension yet, appending fails with ZQX_E_NO_MEMORY, and the test
  // fixes that code.
  EXPECT_EQ(ZQXCrypt_CertAddExtendedKeyUsage(cert.get(), "1.3.6.1.5.5.7.3.1", 0), ZQX_E_NO_MEMORY);
  unsigned char server[] = {0x01, 0x00};
  ZQXCryptBlob purposes{2, server};
  ASSERT_EQ(ZQXCrypt_CertSetExtension(cert.get(), "extendedKeyUsage", &purposes, 0), 0);
  ASSERT_EQ(ZQXCrypt_CertAddExtendedKeyUsage(cert.get(), "1.3.6.1.5.5.7.3.2", 0), 0);
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x509(cert), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  // The set call yields one purpose and the add appends a second after it, inside the same single
  // extension.
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_client_auth);
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  EXPECT_EQ(X509_get_ext_count(x509(cert)), 1);
}

TEST(BuilderTest, ExtensionBuilderRefusals) {
  Handle cert = newCert();
  ZQXCryptBlob empty{0, nullptr};
  // Unknown names, names the builder does not support and unparsable text each map to their own
  // error code.
  EXPECT_EQ(ZQXCrypt_CertSetExtension(cert.get(), "no such extension", &empty, 0), ZQX_E_INVALID_ARG);
  EXPECT_EQ(ZQXCrypt_CertSetExtension(cert.get(), "certificatePolicies", &empty, 0), ZQX_E_UNAVAILABLE);
  EXPECT_EQ(ZQXCrypt_CertSetExtension(cert.get(), "subjectAltName", "Bogus=x", 0), ZQX_E_BAD_ENCODING);
  // A failed setter leaves the certificate as it was.
  EXPECT_EQ(X509_get_ext_count(x509(cert)), 0);
  // Version 0 (v1) shows that no failed call bumped the version either.
  EXPECT_EQ(X509_get_version(x509(cert)), 0);
}

TEST(BuilderTest, HexTextHelpers) {
  struct Case {
    const char* text;
    int capacity;
    int result;
    const char* hex;  // bytes read back, "" when none
  } cases[] = {
      {"1", 4, 1, "01"},      {"000102", 4, 3, "000102"}, {"abC", 4, 2, "0ABC"},
      {"0102", 1, -1, ""},    {"0G", 4, -2, ""},
  };
  for (const Case& c : cases) {
    unsigned char out[8] = {};
    int n = zqxCryptHexToBytes(c.text, static_cast<int>(std::strlen(c.text)), out, c.capacity);
    EXPECT_EQ(n, c.result) << c.text;
    // Failing cases write nothing worth reading back.
    if (n <= 0) continue;
    char hex[32];
    // A separator of 0 gives plain hex, as "000102" shows.
    ASSERT_EQ(zqxCryptBytesToHex(out, n, hex, sizeof hex, 0), 0);
    EXPECT_STREQ(hex, c.hex) << c.text;
  }
  const unsigned char bytes[] = {0xAB, 0x01};
  char small[5];
  // "AB:01" needs 5 characters plus a terminator, 6 bytes, so a 5-byte buffer is refused.
  EXPECT_EQ(zqxCryptBytesToHex(bytes, 2, small, sizeof small, ':'), ZQX_E_BUFFER_TOO_SMALL);
  char fits[6];
  ASSERT_EQ(zqxCryptBytesToHex(bytes, 2, fits, sizeof fits, ':'), 0);
  EXPECT_STREQ(fits, "AB:01");
}

TEST(BuilderTest, CompareKeys) {
  Handle priv = privateHandle(rsaKey());
  Handle pub = publicHandle(rsaKey());
  Handle other = publicHandle(otherRsaKey());
  Handle ec = publicHandle(ecKey());
  Handle ecPriv = privateHandle(ecKey());
  EXPECT_EQ(ZQXCrypt_CompareKeys(priv.get(), pub.get()), 0);
  // A different key, or a key of another type, is a mismatch, not an argument error.
  EXPECT_EQ(ZQXCrypt_CompareKeys(pub.get(), other.get()), ZQX_E_KEY_MISMATCH);
  EXPECT_EQ(ZQXCrypt_CompareKeys(pub.get(), ec.get()), ZQX_E_KEY_MISMATCH);
  EXPECT_EQ(ZQXCrypt_CompareKeys(ecPriv.get(), ec.get()), 0);
  EXPECT_EQ(ZQXCrypt_CompareKeys(nullptr, ec.get()), ZQX_E_INVALID_ARG);
}

TEST(BuilderTest, OutsideSignatureNeedsSixteenBytes) {
  Handle key = publicHandle(rsaKey());
  ZQXCryptHandle* req = nullptr;
  // kZQXReqNoSign lets a request be built from a public key alone, so its signature can be set
  // later.
  ASSERT_EQ(ZQXCrypt_GenerateCertRequest(nullptr, key.get(), "CN=Outside", nullptr, nullptr, kZQXReqNoSign, 0, 4,
                                         &req),
            0);
  Handle guard(req);
  const unsigned char sig[15] = {};
  // 15 bytes is one under the 16-byte minimum, and a null signature is refused whatever length is
  // given.
  EXPECT_EQ(ZQXCrypt_CertReqSetSignature(req, sig, sizeof sig, 0), ZQX_E_INVALID_ARG);
  EXPECT_EQ(ZQXCrypt_CertReqSetSignature(req, nullptr, 64, 0), ZQX_E_INVALID_ARG);
  // Without the private key a signed request is refused before anything is made.
  ZQXCryptHandle* none = nullptr;
  EXPECT_EQ(ZQXCrypt_GenerateCertRequest(nullptr, key.get(), "CN=X", nullptr, nullptr, 0, 0, 4, &none),
            ZQX_E_INVALID_ARG);
  // On refusal the output handle stays null, so the caller has nothing to free.
  EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace brix::test
