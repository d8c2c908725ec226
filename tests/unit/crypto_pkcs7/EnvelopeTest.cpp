// CMS EnvelopedData: made here and opened by OpenSSL's CMS_decrypt, made by
// the openssl command line and opened here.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptPKCS7.h"
#include "tests/unit/crypto_pkcs7/Pkcs7TestKit.h"

namespace brix::pkcs7test {
namespace {

// OpenSSL's own decryption as the oracle; empty on failure.
bool opensslDecrypt(const Bytes& der, const std::string& keyName, Bytes* out) {
  // d2i_CMS_ContentInfo advances the pointer it is given, so it gets a local copy rather than
  // der.data() itself.
  const unsigned char* p = der.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* key = readPkey(keyName);
  BIO* bio = BIO_new(BIO_s_mem());
  // Every failure folds into ok, so the frees below run the same way on each path; with no
  // certificate passed, OpenSSL matches the key against the recipients itself, and CMS_BINARY
  // keeps the bytes untranslated for an exact compare.
  bool ok = cms != nullptr && key != nullptr && CMS_decrypt(cms, key, nullptr, nullptr, bio, CMS_BINARY) == 1;
  if (ok) {
    char* data = nullptr;
    // The data pointer refers into the BIO's own buffer, which goes away with BIO_free below, so
    // the bytes are copied out first.
    long n = BIO_get_mem_data(bio, &data);
    out->assign(data, data + n);
  }
  BIO_free(bio);
  EVP_PKEY_free(key);
  CMS_ContentInfo_free(cms);
  // Clears any queued OpenSSL errors, so a failed case leaves nothing behind for later checks.
  ERR_clear_error();
  return ok;
}

// Each case encrypts the 1k content for one recipient, then checks the envelope two ways:
// OpenSSL's CMS_decrypt must recover the content, and so must the library's own ZQXCrypt_Decrypt
// given the recipient certificate and key.
TEST(Envelope, RecipientsDecryptWithOpenssl) {
  Handle rsa = cert("signer.pem");
  Handle ec = cert("ec-signer.pem");
  Bytes data = readFile("content-1k.bin");
  struct Case {
    ZQXCryptHandle* cert;
    const char* key;
    uint32_t cipher;
    uint32_t padding;
  };
  // Three RSA cases and two EC cases; cipher and padding go to ZQXCrypt_Encrypt as given.
  for (const Case& c : {Case{rsa.get(), "signer.key", 7, 0}, Case{rsa.get(), "signer.key", 5, 0x44},
                        Case{rsa.get(), "signer.key", 2, 0x40}, Case{ec.get(), "ec-signer.key", 7, 0},
                        Case{ec.get(), "ec-signer.key", 6, 4}}) {
    OwnedBlob out;
    ZQXCryptHandle* certs[] = {c.cert};
    ASSERT_EQ(ZQXCrypt_Encrypt(certs, 1, data.data(), static_cast<int>(data.size()), c.cipher, c.padding, &out.blob), 0)
        << c.key << " " << c.cipher << " " << c.padding;
    Bytes plain;
    EXPECT_TRUE(opensslDecrypt(out.bytes(), c.key, &plain)) << c.key << " " << c.padding;
    EXPECT_EQ(plain, data);

    Handle key = privateKey(c.key);
    OwnedBlob back;
    // The certificate handle goes in with the key, so the library decrypts for that recipient.
    ASSERT_EQ(ZQXCrypt_Decrypt(c.cert, key.get(), out.blob.bytes, out.blob.length, 0, &back.blob), 0);
    EXPECT_EQ(back.bytes(), data);
    // The byte one past the reported length is expected to be zero, so the output blob carries a
    // terminator beyond its length.
    EXPECT_EQ(back.blob.bytes[back.blob.length], 0);
  }
}

// Cipher 5 with padding 0x44 is expected to write RSAES-OAEP as the key-transport algorithm of the
// recipient info.
TEST(Envelope, OaepParametersAreWritten) {
  Handle rsa = cert("signer.pem");
  Bytes data = bytesOf("x");
  OwnedBlob out;
  ZQXCryptHandle* certs[] = {rsa.get()};
  ASSERT_EQ(ZQXCrypt_Encrypt(certs, 1, data.data(), 1, 5, 0x44, &out.blob), 0);
  Bytes der = out.bytes();
  const unsigned char* p = der.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(cms, nullptr);
  // Only one recipient was given, so index 0 is its recipient info.
  CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(CMS_get0_RecipientInfos(cms), 0);
  X509_ALGOR* alg = nullptr;
  ASSERT_EQ(CMS_RecipientInfo_ktri_get0_algs(ri, nullptr, nullptr, &alg), 1);
  EXPECT_EQ(OBJ_obj2nid(alg->algorithm), NID_rsaesOaep);
  CMS_ContentInfo_free(cms);
}

// Envelopes made by the openssl command line are each decrypted twice: once with the matching
// certificate and once with none, so the library must find the recipient from the key alone.
TEST(Envelope, OpensslMadeEnvelopesOpen) {
  Bytes expected = readFile("content.txt");
  struct Case {
    const char* file;
    const char* cert;
    const char* key;
  };
  for (const Case& c : {Case{"env-rsa.der", "signer.pem", "signer.key"}, Case{"env-oaep.der", "signer.pem", "signer.key"},
                        Case{"env-ec.der", "ec-signer.pem", "ec-signer.key"},
                        Case{"env-3des.der", "signer.pem", "signer.key"}}) {
    Bytes der = readFile(c.file);
    Handle key = privateKey(c.key);
    Handle crt = cert(c.cert);
    // The cast gives both list elements the same type, so the initializer list can be deduced.
    for (ZQXCryptHandle* withCert : {crt.get(), static_cast<ZQXCryptHandle*>(nullptr)}) {
      OwnedBlob out;
      ASSERT_EQ(ZQXCrypt_Decrypt(withCert, key.get(), der.data(), static_cast<int>(der.size()), 0, &out.blob), 0) << c.file;
      EXPECT_EQ(out.bytes(), expected) << c.file;
    }
  }
}

TEST(Envelope, ErrorsAndBlobRule) {
  Handle rsa = cert("signer.pem");
  Bytes data = readFile("content.txt");
  ZQXCryptHandle* certs[] = {rsa.get()};
  ZQXCryptBlob blob{0, nullptr};
  // Cipher values 3 and 8 and a null output blob are all expected to return 5005.
  EXPECT_EQ(ZQXCrypt_Encrypt(certs, 1, data.data(), static_cast<int>(data.size()), 3, 0, &blob), 5005);
  EXPECT_EQ(ZQXCrypt_Encrypt(certs, 1, data.data(), static_cast<int>(data.size()), 8, 0, &blob), 5005);
  EXPECT_EQ(ZQXCrypt_Encrypt(certs, 1, data.data(), static_cast<int>(data.size()), 7, 0, nullptr), 5005);

  OwnedBlob first;
  ASSERT_EQ(ZQXCrypt_Encrypt(certs, 1, data.data(), static_cast<int>(data.size()), 7, 0, &first.blob), 0);
  // The buffer is one byte shorter than the first envelope, so the call is expected to return 5003
  // and write the needed length back into small.length.
  std::vector<unsigned char> buffer(static_cast<size_t>(first.blob.length) - 1, 0xAA);
  ZQXCryptBlob small{first.blob.length - 1, buffer.data()};
  EXPECT_EQ(ZQXCrypt_Encrypt(certs, 1, data.data(), static_cast<int>(data.size()), 7, 0, &small), 5003);
  EXPECT_EQ(small.length, first.blob.length);  // same size: same recipient, same cipher

  // A key handle in the recipient list is skipped, not read as a certificate.
  Handle notACert = privateKey("signer.key");
  // The key handle sits first, ahead of the one real certificate.
  ZQXCryptHandle* mixed[] = {notACert.get(), rsa.get()};
  OwnedBlob oneRecipient;
  ASSERT_EQ(ZQXCrypt_Encrypt(mixed, 2, data.data(), static_cast<int>(data.size()), 7, 0, &oneRecipient.blob), 0);
  Bytes plain;
  // OpenSSL opening it with signer.key shows the certificate after the skipped key still became a
  // recipient.
  EXPECT_TRUE(opensslDecrypt(oneRecipient.bytes(), "signer.key", &plain));

  // Recipients asked for but none usable: a failure, not an envelope that
  // nobody can open.
  Handle pss = cert("pss-leaf.pem");
  ZQXCryptHandle* unusable[] = {pss.get()};
  // A list holding only the pss-leaf certificate is expected to return 5043.
  EXPECT_EQ(ZQXCrypt_Encrypt(unusable, 1, data.data(), static_cast<int>(data.size()), 7, 0, &blob), 5043);
  ZQXCryptHandle* keyOnly[] = {notACert.get()};
  // A list holding only a key handle is expected to return 5005 instead, and the blob must stay
  // unset.
  EXPECT_EQ(ZQXCrypt_Encrypt(keyOnly, 1, data.data(), static_cast<int>(data.size()), 7, 0, &blob), 5005);
  EXPECT_EQ(blob.bytes, nullptr);

  OwnedBlob noRecipients;
  // A null list with count zero is accepted and gives an envelope with zero recipient infos.
  ASSERT_EQ(ZQXCrypt_Encrypt(nullptr, 0, data.data(), static_cast<int>(data.size()), 7, 0, &noRecipients.blob), 0);
  Bytes der = noRecipients.bytes();
  const unsigned char* p = der.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(cms, nullptr);
  EXPECT_EQ(sk_CMS_RecipientInfo_num(CMS_get0_RecipientInfos(cms)), 0);
  CMS_ContentInfo_free(cms);

  Handle key = privateKey("signer.key");
  OwnedBlob out;
  Bytes junk = bytesOf("not DER at all");
  // Bytes that are not DER, and likewise signed data below, are expected to return 5042.
  EXPECT_EQ(ZQXCrypt_Decrypt(nullptr, key.get(), junk.data(), static_cast<int>(junk.size()), 0, &out.blob), 5042);
  Handle other = cert("ec-signer.pem");
  Bytes env = readFile("env-rsa.der");
  // A wrong certificate, a wrong RSA key and a wrong EC key are each expected to return 5060.
  EXPECT_EQ(ZQXCrypt_Decrypt(other.get(), key.get(), env.data(), static_cast<int>(env.size()), 0, &out.blob), 5060);
  Handle otherKey = privateKey("other.key");
  EXPECT_EQ(ZQXCrypt_Decrypt(rsa.get(), otherKey.get(), env.data(), static_cast<int>(env.size()), 0, &out.blob), 5060);
  Handle ec = cert("ec-signer.pem");
  Handle otherEc = privateKey("ec-other.key");
  Bytes envEc = readFile("env-ec.der");
  EXPECT_EQ(ZQXCrypt_Decrypt(ec.get(), otherEc.get(), envEc.data(), static_cast<int>(envEc.size()), 0, &out.blob), 5060);
  Bytes signedData = readFile("cms-rsa-attached.der");
  EXPECT_EQ(ZQXCrypt_Decrypt(nullptr, key.get(), signedData.data(), static_cast<int>(signedData.size()), 0, &out.blob), 5042);
  // A certificate handle passed where the private key belongs is expected to return 5006.
  EXPECT_EQ(ZQXCrypt_Decrypt(nullptr, rsa.get(), env.data(), static_cast<int>(env.size()), 0, &out.blob), 5006);
}

// Signs with the RSA signer and envelopes for the EC recipient in one call, then decrypts and
// verifies against a store built from the chain and both CRLs, expecting the content and the
// signing certificate back.
TEST(Envelope, SignThenEnvelopeAndBack) {
  Handle c = cert("signer.pem");
  Handle k = privateKey("signer.key");
  Handle recipient = cert("ec-signer.pem");
  Handle recipientKey = privateKey("ec-signer.key");
  Handle s = store({"chain.pem"}, {"root.crl", "inter.crl"});
  Bytes data = readFile("content.txt");
  OwnedBlob env;
  ASSERT_EQ(ZQXCrypt_SignAndEncrypt(c.get(), k.get(), recipient.get(), nullptr, data.data(),
                                    static_cast<int>(data.size()), 0x4107, 4, &env.blob),
            0);
  OwnedBlob content;
  ZQXCryptHandle* signer = nullptr;
  ASSERT_EQ(ZQXCrypt_DecryptAndVerify(s.get(), recipient.get(), recipientKey.get(), env.blob.bytes, env.blob.length,
                                      nullptr, 2, &content.blob, &signer),
            0);
  // The signer handle is handed back to the caller; wrapping it in Handle frees it when the test
  // ends.
  Handle signerOwned(signer);
  EXPECT_EQ(content.bytes(), data);
  ASSERT_NE(signer, nullptr);
  // Compares the underlying X509 objects, not the handle pointers.
  EXPECT_EQ(X509_cmp(static_cast<X509*>(signer->object), static_cast<X509*>(c->object)), 0);
}

}  // namespace
}  // namespace brix::pkcs7test
