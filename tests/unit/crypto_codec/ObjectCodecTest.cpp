// Object codecs: DER and PEM round trips of every kind against the openssl
// command line's files, the private-key forms, malformed input and the sign
// and verify slots.

#include "crypto/ZQCryptASN1Sign.h"
#include "crypto/ZQCryptCoder.h"
#include "crypto/ZQXCryptCertFields.h"

#include "tests/testkit/NearMissPassword.h"
#include "tests/unit/crypto_codec/CodecFixtures.h"

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>

using namespace codec_test;

namespace {

std::vector<unsigned char> encodeDer(ZQXCryptHandle* h) {
  Blob out;
  EXPECT_EQ(ZQXCrypt_EncodeObject(h, h->type, &out.b, 0, nullptr), 0);
  return out.bytes();
}

int decodeBytes(const std::vector<unsigned char>& bytes, uint32_t type, uint32_t flags = 0,
                const char* password = nullptr) {
  ZQXCryptHandle* h = nullptr;
  int rc = ZQXCrypt_DecodeObject(&h, type, bytes.data(), static_cast<int>(bytes.size()), flags, password);
  ZQXCrypt_FreeHandle(h);
  if (rc != 0) {
    EXPECT_EQ(h, nullptr);
  }
  return rc;
}

}  // namespace

TEST(ObjectCodec, DerRoundTripIsByteIdentical) {
  struct Case {
    const char* file;
    uint32_t type;
  } cases[] = {
      {"ca.der", 1},          {"printable.der", 1}, {"utf8.der", 1},        {"bmp.der", 1},
      {"plain.der", 1},       {"req.der", 2},       {"crl.der", 3},         {"p7.der", 4},
      {"signed.p7", 4},       {"rsa-trad.der", 6},  {"ec-trad.der", 6},     {"rsa-pub.der", 7},
      {"ec-pub.der", 7},      {"p12.p12", 11},      {"rsa-p8enc.der", 12},  {"rsa-p8.der", 13},
  };
  for (const Case& c : cases) {
    Handle h = decodeFixture(c.file, c.type);
    ASSERT_NE(h, nullptr) << c.file;
    EXPECT_EQ(h->type, c.type);
    EXPECT_EQ(encodeDer(h.get()), readFixture(c.file)) << c.file;
  }
}

TEST(ObjectCodec, OcspRequestAndSignerInfoRoundTrip) {
  auto der = readFixture("ocspreq.der");
  ZQXCryptHandle* h = nullptr;
  ASSERT_EQ(zqxCryptOCSPReqMethod()->decode(&h, der.data(), static_cast<int>(der.size()), 0, nullptr), 0);
  Handle req(h);
  EXPECT_EQ(req->type, 10u);
  EXPECT_EQ(encodeDer(req.get()), der);

  // The signer info of a signed message, as bare base64 only.
  auto p7der = readFixture("signed.p7");
  const unsigned char* p = p7der.data();
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(p7der.size()));
  ASSERT_NE(p7, nullptr);
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
  unsigned char* siDer = nullptr;
  int siLength = i2d_PKCS7_SIGNER_INFO(si, &siDer);
  ASSERT_GT(siLength, 0);
  Blob b64;
  ASSERT_EQ(ZQXCrypt_Encode(siDer, siLength, &b64.b, nullptr), 0);
  ZQXCryptHandle* hs = nullptr;
  ASSERT_EQ(ZQXCrypt_DecodeObject(&hs, 5, b64.b.bytes, b64.b.length, 0x2000, nullptr), 0);
  Handle signer(hs);
  Blob again;
  uint32_t armour = 1;  // never armoured
  ASSERT_EQ(ZQXCrypt_EncodeObject(signer.get(), 5, &again.b, 0x1000, &armour), 0);
  EXPECT_EQ(again.text(), b64.text());
  OPENSSL_free(siDer);
  PKCS7_free(p7);
}

TEST(ObjectCodec, PemFormsMatchTheCommandLine) {
  struct Case {
    const char* pem;
    const char* der;
    uint32_t type;
  } cases[] = {
      {"printable.pem", "printable.der", 1}, {"req.pem", "req.der", 2},         {"crl.pem", "crl.der", 3},
      {"p7.pem", "p7.der", 4},               {"rsa-pub.pem", "rsa-pub.der", 7}, {"rsa-p8enc.pem", "rsa-p8enc.der", 12},
      {"rsa-p8.pem", "rsa-p8.der", 13},
  };
  for (const Case& c : cases) {
    Handle h = decodeFixture(c.pem, c.type, 0x2000);
    ASSERT_NE(h, nullptr) << c.pem;
    EXPECT_EQ(encodeDer(h.get()), readFixture(c.der)) << c.pem;
    Blob pem;
    uint32_t selector = 1;
    // Kinds 12 and 13 take the selector as the extra argument itself.
    void* extra = c.type >= 12 ? reinterpret_cast<void*>(1) : &selector;
    ASSERT_EQ(ZQXCrypt_EncodeObject(h.get(), c.type, &pem.b, 0x1000, extra), 0) << c.pem;
    EXPECT_EQ(pem.text(), readText(c.pem)) << c.pem;
    // Selector 0: bare base64 of the DER.
    Blob bare;
    selector = 0;
    ASSERT_EQ(ZQXCrypt_EncodeObject(h.get(), c.type, &bare.b, 0x1000, c.type >= 12 ? nullptr : &selector), 0);
    std::vector<unsigned char> back;
    Blob decoded;
    ASSERT_EQ(ZQXCrypt_Decode(reinterpret_cast<char*>(bare.b.bytes), bare.b.length, &decoded.b, nullptr), 0);
    EXPECT_EQ(decoded.bytes(), readFixture(c.der)) << c.pem;
  }
}

TEST(ObjectCodec, RequestArmourSelectors) {
  Handle req = decodeFixture("req.der", 2);
  uint32_t selector = 2;
  Blob pem;
  ASSERT_EQ(ZQXCrypt_EncodeObject(req.get(), 2, &pem.b, 0x1000, &selector), 0);
  EXPECT_EQ(pem.text().rfind("-----BEGIN NEW CERTIFICATE REQUEST-----\n", 0), 0u);
  // Both labels decode.
  EXPECT_EQ(decodeBytes(pem.bytes(), 2, 0x2000), 0);
  EXPECT_EQ(decodeBytes(readFixture("req.pem"), 2, 0x2000), 0);
}

TEST(ObjectCodec, PublicKeyForms) {
  // PKCS#1 RSAPublicKey in DER and in "RSA PUBLIC KEY" armour: read, written as SubjectPublicKeyInfo.
  Handle der = decodeFixture("rsa-pkcs1pub.der", 7);
  ASSERT_NE(der, nullptr);
  EXPECT_EQ(encodeDer(der.get()), readFixture("rsa-pub.der"));
  Handle pem = decodeFixture("rsa-pkcs1pub.pem", 7, 0x2000);
  ASSERT_NE(pem, nullptr);
  EXPECT_EQ(encodeDer(pem.get()), readFixture("rsa-pub.der"));
  EXPECT_EQ(pem->keyMethods, zqxCryptGetPublicKeyMethod());
}

TEST(ObjectCodec, PrivateKeyForms) {
  // Traditional PEM without a password.
  Handle rsa = decodeFixture("rsa-trad.pem", 6, 0x2000);
  ASSERT_NE(rsa, nullptr);
  EXPECT_EQ(encodeDer(rsa.get()), readFixture("rsa-trad.der"));
  EXPECT_EQ(rsa->keyMethods, zqxCryptGetPrivateKeyMethod());
  Handle ec = decodeFixture("ec-trad.pem", 6, 0x2000);
  ASSERT_NE(ec, nullptr);
  EXPECT_EQ(encodeDer(ec.get()), readFixture("ec-trad.der"));

  // PKCS#8 "PRIVATE KEY" is read only through the password path (any password).
  EXPECT_EQ(decodeBytes(readFixture("rsa-p8.pem"), 6, 0x2000), 5008);
  Handle p8 = decodeFixture("rsa-p8.pem", 6, 0x2000, "any");
  ASSERT_NE(p8, nullptr);
  EXPECT_EQ(encodeDer(p8.get()), readFixture("rsa-trad.der"));
  // Encrypted PKCS#8 with the right and a wrong password.
  Handle enc = decodeFixture("rsa-p8enc.pem", 6, 0x2000, "fixture-pass");
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(encodeDer(enc.get()), readFixture("rsa-trad.der"));
  EXPECT_EQ(decodeBytes(readFixture("rsa-p8enc.pem"), 6, 0x2000, "wrong"), 5071);
  // About one wrong password in 256 gets past the padding and fails in the parse: still a wrong password.
  // Text that is not encrypted never asks for the password, and stays a bad key.
  const std::string nearMiss = brix::testkit::wrongPasswordPastThePadding(readFixture("rsa-p8enc.der"));
  ASSERT_FALSE(nearMiss.empty());
  EXPECT_EQ(decodeBytes(readFixture("rsa-p8enc.pem"), 6, 0x2000, nearMiss.c_str()), 5071) << nearMiss;
  EXPECT_EQ(decodeBytes(readFixture("ca.pem"), 6, 0x2000, "any"), 5043);

  // Writing: bare base64 without a password, PKCS#8 PEM with one.
  Blob bare;
  ASSERT_EQ(ZQXCrypt_EncodeObject(rsa.get(), 6, &bare.b, 0x1000, nullptr), 0);
  Blob bareDer;
  ASSERT_EQ(ZQXCrypt_Decode(reinterpret_cast<char*>(bare.b.bytes), bare.b.length, &bareDer.b, nullptr), 0);
  EXPECT_EQ(bareDer.bytes(), readFixture("rsa-trad.der"));

  Blob locked;
  char password[] = "s3cret";
  ASSERT_EQ(ZQXCrypt_EncodeObject(rsa.get(), 6, &locked.b, 0x1000, password), 0);
  EXPECT_EQ(locked.text().rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(locked.b.bytes[locked.b.length], 0);
  ZQXCryptHandle* h = nullptr;
  ASSERT_EQ(ZQXCrypt_DecodeObject(&h, 6, locked.b.bytes, locked.b.length, 0x2000, "s3cret"), 0);
  Handle back(h);
  EXPECT_EQ(encodeDer(back.get()), readFixture("rsa-trad.der"));
  EXPECT_EQ(decodeBytes(locked.bytes(), 6, 0x2000, "s3creT"), 5071);

  Blob open;
  char empty[] = "";
  ASSERT_EQ(ZQXCrypt_EncodeObject(rsa.get(), 6, &open.b, 0x1000, empty), 0);
  EXPECT_EQ(open.text(), readText("rsa-p8.pem"));
}

TEST(ObjectCodec, KeyCodecsUnderTheirOwnNames) {
  // The token layer builds its key tables from these four names.
  EXPECT_EQ(zqxCryptGetPrivateKeyObjectMethod()->encode, zqxCrypt_ASN1_EncodePrivateKey);
  EXPECT_EQ(zqxCryptGetPrivateKeyObjectMethod()->decode, zqxCrypt_ASN1_DecodePrivateKey);
  EXPECT_EQ(zqxCryptGetPublicKeyObjectMethod()->encode, zqxCrypt_ASN1_EncodePublicKey);
  EXPECT_EQ(zqxCryptGetPublicKeyObjectMethod()->decode, zqxCrypt_ASN1_DecodePublicKey);

  const auto pub = readFixture("rsa-pkcs1pub.der");
  ZQXCryptHandle* h = nullptr;
  ASSERT_EQ(zqxCrypt_ASN1_DecodePublicKey(&h, pub.data(), static_cast<int>(pub.size()), 0, nullptr), 0);
  Handle pubKey(h);
  Blob spki;
  ASSERT_EQ(zqxCrypt_ASN1_EncodePublicKey(pubKey.get(), &spki.b, 0, nullptr), 0);
  EXPECT_EQ(spki.bytes(), readFixture("rsa-pub.der"));

  const auto pem = readFixture("rsa-trad.pem");
  h = nullptr;
  ASSERT_EQ(zqxCrypt_ASN1_DecodePrivateKey(&h, pem.data(), static_cast<int>(pem.size()), 0x2000, nullptr), 0);
  Handle priKey(h);
  Blob der;
  ASSERT_EQ(zqxCrypt_ASN1_EncodePrivateKey(priKey.get(), &der.b, 0, nullptr), 0);
  EXPECT_EQ(der.bytes(), readFixture("rsa-trad.der"));
}

TEST(ObjectCodec, MalformedInputGivesTheKindsCode) {
  struct Case {
    const char* file;
    uint32_t type;
    int malformed;
  } cases[] = {
      {"printable.der", 1, 5040}, {"req.der", 2, 5044},      {"crl.der", 3, 5041},      {"p7.der", 4, 5042},
      {"rsa-trad.der", 6, 5043},  {"rsa-pub.der", 7, 5043},  {"p12.p12", 11, 5046},     {"rsa-p8enc.der", 12, 5043},
      {"rsa-p8.der", 13, 5043},
  };
  for (const Case& c : cases) {
    auto der = readFixture(c.file);
    for (size_t cut : {size_t{1}, size_t{2}, size_t{5}, der.size() / 2, der.size() - 1}) {
      std::vector<unsigned char> part(der.begin(), der.begin() + static_cast<long>(cut));
      EXPECT_EQ(decodeBytes(part, c.type), c.malformed) << c.file << " cut at " << cut;
    }
    // A length that claims far more than the input holds.
    std::vector<unsigned char> big = {0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF};
    big.insert(big.end(), der.begin() + 4, der.end());
    EXPECT_EQ(decodeBytes(big, c.type), c.malformed) << c.file;
    // Garbage that is not base64, when text is announced.
    if (c.type != 11) {
      EXPECT_EQ(decodeBytes({'-', '*', '*', '*'}, c.type, 0x2000), 5008) << c.file;
    }
  }
  // Signer info keeps the generic code.
  EXPECT_EQ(decodeBytes({0x30, 0x03, 0x02, 0x01}, 5), 5045);

  // A certificate whose footer names another label.
  std::string pem = readText("printable.pem");
  std::string mixed = pem.substr(0, pem.find("-----END")) + "-----END X509 CRL-----\n";
  EXPECT_EQ(decodeBytes(std::vector<unsigned char>(mixed.begin(), mixed.end()), 1, 0x2000), 5040);
  // A CRL in a certificate's armour.
  std::string crl = readText("crl.pem");
  EXPECT_EQ(decodeBytes(std::vector<unsigned char>(crl.begin(), crl.end()), 1, 0x2000), 5008);
}

TEST(ObjectCodec, EntryPointChecks) {
  auto der = readFixture("printable.der");
  ZQXCryptHandle* h = reinterpret_cast<ZQXCryptHandle*>(0x1);
  EXPECT_EQ(ZQXCrypt_DecodeObject(&h, 8, der.data(), static_cast<int>(der.size()), 0, nullptr), 5005);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(ZQXCrypt_DecodeObject(&h, 10, der.data(), static_cast<int>(der.size()), 0, nullptr), 5005);
  EXPECT_EQ(ZQXCrypt_DecodeObject(nullptr, 1, der.data(), static_cast<int>(der.size()), 0, nullptr), 5005);
  EXPECT_EQ(ZQXCrypt_DecodeObject(&h, 1, nullptr, 10, 0, nullptr), 5005);
  EXPECT_EQ(ZQXCrypt_DecodeObject(&h, 1, der.data(), 0, 0, nullptr), 5005);
  EXPECT_EQ(ZQXCrypt_DecodeObject(&h, 1, der.data(), -5, 0, nullptr), 5005);

  Handle cert = decodeFixture("printable.der", 1);
  Blob out;
  EXPECT_EQ(ZQXCrypt_EncodeObject(nullptr, 1, &out.b, 0, nullptr), 5005);
  EXPECT_EQ(ZQXCrypt_EncodeObject(cert.get(), 2, &out.b, 0, nullptr), 5006);
  EXPECT_EQ(ZQXCrypt_EncodeObject(cert.get(), 1, nullptr, 0, nullptr), 5005);
  std::vector<unsigned char> small(10);
  ZQXCryptBlob callerBuffer{10, small.data()};
  EXPECT_EQ(ZQXCrypt_EncodeObject(cert.get(), 1, &callerBuffer, 0, nullptr), 5003);
  EXPECT_EQ(callerBuffer.length, static_cast<int>(der.size()));

  // A PKCS#12 is always written as DER.
  Handle p12 = decodeFixture("p12.p12", 11);
  Blob p12out;
  uint32_t armour = 1;
  ASSERT_EQ(ZQXCrypt_EncodeObject(p12.get(), 11, &p12out.b, 0x1000, &armour), 0);
  EXPECT_EQ(p12out.bytes(), readFixture("p12.p12"));
}

TEST(ObjectCodec, SignAndVerifySlots) {
  Handle ca = decodeFixture("ca.der", 1);
  Handle leaf = decodeFixture("printable.der", 1);
  ZQXCryptHandle* raw = nullptr;
  ASSERT_EQ(ZQXCrypt_CertGetPublicKey(ca.get(), &raw), 0);
  Handle caPub(raw);
  ASSERT_EQ(ZQXCrypt_CertGetPublicKey(leaf.get(), &raw), 0);
  Handle leafPub(raw);

  EXPECT_EQ(leaf->objectMethods->verify(leaf.get(), caPub.get()), 0);
  EXPECT_EQ(leaf->objectMethods->verify(leaf.get(), leafPub.get()), 5036);
  Handle crl = decodeFixture("crl.der", 3);
  EXPECT_EQ(crl->objectMethods->verify(crl.get(), caPub.get()), 0);
  Handle req = decodeFixture("req.der", 2);
  EXPECT_EQ(req->objectMethods->verify(req.get(), leafPub.get()), 0);
  EXPECT_EQ(req->objectMethods->verify(req.get(), caPub.get()), 5036);

  // Re-sign a certificate with the CA key under SHA-512; OpenSSL accepts it.
  Handle caKey = decodeFixture("ca.key", 6, 0x2000, "unused");
  ASSERT_NE(caKey, nullptr);
  Handle plain = decodeFixture("plain.der", 1);
  ASSERT_EQ(plain->objectMethods->sign(plain.get(), caKey.get(), 6), 0);
  EXPECT_EQ(plain->objectMethods->verify(plain.get(), caPub.get()), 0);
  auto* x = static_cast<X509*>(plain->object);
  EXPECT_EQ(X509_get_signature_nid(x), NID_sha512WithRSAEncryption);
  EVP_PKEY* caKeyObject = X509_get0_pubkey(static_cast<X509*>(ca->object));
  EXPECT_EQ(X509_verify(x, caKeyObject), 1);

  // The same for a CRL (both algorithm fields are set).
  ASSERT_EQ(crl->objectMethods->sign(crl.get(), caKey.get(), 4), 0);
  EXPECT_EQ(X509_CRL_verify(static_cast<X509_CRL*>(crl->object), caKeyObject), 1);
}

TEST(ObjectCodec, RequestSignedOutsideTheLibrary) {
  Handle req = decodeFixture("req.der", 2);
  Blob digest;
  ASSERT_EQ(zqxCryptReqGetHash(req.get(), 4, &digest.b), 0);
  ASSERT_EQ(digest.b.length, 32);
  // The outside signer: the RSA key signs the digest (PKCS#1 v1.5, SHA-256).
  Handle key = decodeFixture("rsa-trad.der", 6);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(key->object), nullptr);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()), 1);
  unsigned char sig[512];
  size_t sigLength = sizeof sig;
  ASSERT_EQ(EVP_PKEY_sign(ctx, sig, &sigLength, digest.b.bytes, static_cast<size_t>(digest.b.length)), 1);
  EVP_PKEY_CTX_free(ctx);
  ASSERT_EQ(zqxCryptReqSetSignature(req.get(), nullptr, sig, static_cast<int>(sigLength)), 0);
  auto* r = static_cast<X509_REQ*>(req->object);
  EXPECT_EQ(X509_REQ_verify(r, static_cast<EVP_PKEY*>(key->object)), 1);
}
