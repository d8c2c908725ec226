// Certificate stores: system-store folders with their properties, the
// add dispositions, store files in their three forms, and contexts that
// outlive their store.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/capi/Csp.h"
#include "platform/capi/Store.h"
#include "platform/core/Folders.h"
#include "platform/core/Utf16.h"

namespace {

using namespace brix::capi;
using Der = std::vector<unsigned char>;

// A self-signed P-256 certificate named `cn`.
X509* makeCert(const std::string& cn) {
  // Builds a one-day, self-signed certificate whose serial is the name's length plus 1000, so
  // "stored" gets serial 1006; the key is freed once signing is done, since the certificate keeps
  // its own copy of the public key.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The version field counts from zero, so 2 makes an X.509 v3 certificate.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(cn.size()) + 1000);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer and subject are the same name, which makes the certificate self-issued.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  EVP_PKEY_free(key);
  return x;
}

// i2d_X509 allocates the output when p starts null, so the bytes are copied into a vector and the
// buffer is released with OPENSSL_free.
Der derOf(X509* x) {
  unsigned char* p = nullptr;
  const int n = i2d_X509(x, &p);
  Der d(p, p + n);
  OPENSSL_free(p);
  return d;
}

// Collects every certificate's DER in enumeration order by feeding each context back in to get the
// next; callers compare whole vectors, so the order counts.
std::vector<Der> contents(HCERTSTORE s) {
  std::vector<Der> out;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(s, c)) != nullptr)
    out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  // A finished walk must leave CRYPT_E_NOT_FOUND as the last error, so a walk cut short by some
  // other failure fails the test.
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  return out;
}

// Opens a named system store in the current user's location unless the flags choose another, such
// as CERT_SYSTEM_STORE_LOCAL_MACHINE or an added CERT_STORE_READONLY_FLAG.
HCERTSTORE openSystem(const char16_t* name, DWORD flags = CERT_SYSTEM_STORE_CURRENT_USER) {
  return CertOpenStore(StoreProvider::System, X509_ASN_ENCODING, 0, flags, name);
}

TEST(CapiStore, SystemStoreKeepsCertificatesAndProperties) {
  X509* x = makeCert("stored");
  const Der der = derOf(x);
  X509_free(x);
  HCERTSTORE s = openSystem(u"AddressBook");
  ASSERT_NE(s, 0u);
  PCCERT_CONTEXT added = nullptr;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_NEW, &added));
  CRYPT_KEY_PROV_INFO info{const_cast<char16_t*>(u"a container"), const_cast<char16_t*>(u"a provider"),
                           PROV_RSA_AES, CRYPT_MACHINE_KEYSET, 0, nullptr, AT_SIGNATURE};
  // Links the certificate to a key container; these five fields are read back after the store is
  // closed and reopened, which shows the property is kept in the folder with the certificate.
  ASSERT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  // Dispositions: NEW refuses a second copy, USE_EXISTING gives the first.
  EXPECT_FALSE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
  PCCERT_CONTEXT existing = nullptr;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_USE_EXISTING, &existing));
  // USE_EXISTING hands back the very context pointer the first add produced, not a new one.
  EXPECT_EQ(existing, added);
  CertFreeCertificateContext(existing);
  CertFreeCertificateContext(added);
  CertCloseStore(s, 0);

  // Opened again: the certificate and its key link came from the folder.
  s = openSystem(u"addressbook");  // store names compare without case
  ASSERT_NE(s, 0u);
  // The test relies on AddressBook holding just this certificate, which the delete and empty
  // listing further down confirm.
  PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr);
  ASSERT_NE(c, nullptr);
  DWORD size = 0;
  // A null buffer asks only for the size, which is written into size.
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  std::vector<unsigned char> buf(size);
  // One byte short: the call fails with ERROR_MORE_DATA and writes the needed size back, so small
  // becomes size again.
  DWORD small = size - 1;
  EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &small));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(small, size);
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size));
  const auto* got = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
  EXPECT_EQ(std::u16string(got->pwszContainerName), u"a container");
  EXPECT_EQ(std::u16string(got->pwszProvName), u"a provider");
  EXPECT_EQ(got->dwProvType, PROV_RSA_AES);
  EXPECT_EQ(got->dwFlags, CRYPT_MACHINE_KEYSET);
  EXPECT_EQ(got->dwKeySpec, AT_SIGNATURE);
  // A context outlives its store.
  CertCloseStore(s, 0);
  // After CertCloseStore the context still yields its certificate.
  EXPECT_NE(certificateX509(c), nullptr);
  PCCERT_CONTEXT dup = CertDuplicateCertificateContext(c);
  // Deleting through a duplicate whose store is already closed reports success but leaves the
  // folder as it was; the reopen below still finds the certificate.
  ASSERT_TRUE(CertDeleteCertificateFromStore(dup));  // store closed: the files stay
  CertFreeCertificateContext(c);

  s = openSystem(u"AddressBook");
  c = CertEnumCertificatesInStore(s, nullptr);
  ASSERT_NE(c, nullptr);
  // With the store open the delete reaches the folder: this store lists nothing, and a fresh open
  // lists nothing either.
  ASSERT_TRUE(CertDeleteCertificateFromStore(c));
  EXPECT_TRUE(contents(s).empty());
  CertCloseStore(s, 0);
  s = openSystem(u"AddressBook");
  EXPECT_TRUE(contents(s).empty());
  CertCloseStore(s, 0);

  // An unknown system store name is not created on open; the call fails with ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(openSystem(u"NotAStore"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(CapiStore, UserRootShowsTheMachineRootToo) {
  X509* m = makeCert("machine root");
  X509* u = makeCert("user root");
  const Der machineDer = derOf(m), userDer = derOf(u);
  X509_free(m);
  X509_free(u);
  HCERTSTORE ms = openSystem(u"Root", CERT_SYSTEM_STORE_LOCAL_MACHINE);
  ASSERT_TRUE(CertAddEncodedCertificateToStore(ms, X509_ASN_ENCODING, machineDer.data(),
                                               static_cast<DWORD>(machineDer.size()), CERT_STORE_ADD_NEW, nullptr));
  CertCloseStore(ms, 0);
  HCERTSTORE us = openSystem(u"Root");
  ASSERT_TRUE(CertAddEncodedCertificateToStore(us, X509_ASN_ENCODING, userDer.data(),
                                               static_cast<DWORD>(userDer.size()), CERT_STORE_ADD_NEW, nullptr));
  CertCloseStore(us, 0);
  us = openSystem(u"Root");
  // The user's Root lists its own certificate and the machine's, while the machine Root below
  // lists only its own, so the sharing runs one way.
  EXPECT_EQ(contents(us).size(), 2u);
  CertCloseStore(us, 0);
  ms = openSystem(u"Root", CERT_SYSTEM_STORE_LOCAL_MACHINE);
  EXPECT_EQ(contents(ms), std::vector<Der>{machineDer});
  CertCloseStore(ms, 0);
  // A read-only store refuses additions.
  HCERTSTORE ro = openSystem(u"Root", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG);
  EXPECT_FALSE(CertAddEncodedCertificateToStore(ro, X509_ASN_ENCODING, userDer.data(),
                                                static_cast<DWORD>(userDer.size()), CERT_STORE_ADD_ALWAYS, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CertCloseStore(ro, 0);
}

TEST(CapiStore, StoreFileInEachForm) {
  X509* a = makeCert("file a");
  X509* b = makeCert("file b");
  const std::vector<Der> both = {derOf(a), derOf(b)};
  const std::string dir = brix::folders::userTempDir();
  // PEM bundle.
  {
    BIO* bio = BIO_new_file((dir + "zqys.st").c_str(), "w");
    PEM_write_bio_X509(bio, a);
    PEM_write_bio_X509(bio, b);
    BIO_free(bio);
  }
  // PKCS #7 certificate bag.
  {
    PKCS7* p7 = PKCS7_new();
    PKCS7_set_type(p7, NID_pkcs7_signed);
    // A signed-data structure with empty data content and no signers, serving only to carry the
    // two certificates.
    PKCS7_content_new(p7, NID_pkcs7_data);
    PKCS7_add_certificate(p7, a);
    PKCS7_add_certificate(p7, b);
    BIO* bio = BIO_new_file((dir + "bag.p7b").c_str(), "wb");
    i2d_PKCS7_bio(bio, p7);
    BIO_free(bio);
    PKCS7_free(p7);
  }
  // A bare DER file holding just the first certificate.
  std::ofstream(dir + "one.der", std::ios::binary).write(reinterpret_cast<const char*>(both[0].data()),
                                                         static_cast<std::streamsize>(both[0].size()));
  // zqys.st and junk.st share an extension, yet one is PEM and one is plain text, so the file's
  // content decides how it is read.
  std::ofstream(dir + "junk.st") << "not a certificate";
  X509_free(a);
  X509_free(b);

  // Each case gives a file, the DER list expected in order, and, when nonzero, the error
  // CertOpenStore must fail with instead of opening.
  struct Case {
    const char* file;
    std::vector<Der> expected;
    DWORD error;
  } cases[] = {
      {"zqys.st", both, 0}, {"bag.p7b", both, 0}, {"one.der", {both[0]}, 0},
      {"junk.st", {}, CRYPT_E_ASN1_BADTAG}, {"missing.st", {}, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    const std::u16string path = brix::utf8ToUtf16(dir + c.file);
    HCERTSTORE s = CertOpenStore(StoreProvider::File, X509_ASN_ENCODING, 0, CERT_STORE_READONLY_FLAG, path.c_str());
    // An expected error means the open returns 0 with that error set: text gives
    // CRYPT_E_ASN1_BADTAG and an absent file ERROR_FILE_NOT_FOUND.
    if (c.error != 0) {
      EXPECT_EQ(s, 0u) << c.file;
      EXPECT_EQ(GetLastError(), c.error) << c.file;
      continue;
    }
    ASSERT_NE(s, 0u) << c.file;
    EXPECT_EQ(contents(s), c.expected) << c.file;
    CertCloseStore(s, 0);
  }
}

TEST(CapiStore, MemoryStoreAndContextsWithoutOne) {
  X509* x = makeCert("memory");
  const Der der = derOf(x);
  X509_free(x);
  // A context made straight from DER, belonging to no store.
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(c, nullptr);
  unsigned char thumb[20];
  DWORD n = sizeof thumb;
  // The thumbprint property exists without ever being set and fills exactly 20 bytes.
  ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, thumb, &n));
  EXPECT_EQ(n, 20u);
  // No key link was set, so the property lookup fails with CRYPT_E_NOT_FOUND and acquiring the
  // private key fails with CRYPT_E_NO_KEY_PROPERTY.
  EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n));
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  HCRYPTPROV prov = 0;
  EXPECT_FALSE(CryptAcquireCertificatePrivateKey(c, 0, nullptr, &prov, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_NO_KEY_PROPERTY);
  HCERTSTORE mem = CertOpenStore(StoreProvider::Memory, X509_ASN_ENCODING, 0, 0, nullptr);
  // ADD_ALWAYS skips the duplicate check that ADD_NEW makes, so two adds of one context leave two
  // entries.
  ASSERT_TRUE(CertAddCertificateContextToStore(mem, c, CERT_STORE_ADD_ALWAYS, nullptr));
  ASSERT_TRUE(CertAddCertificateContextToStore(mem, c, CERT_STORE_ADD_ALWAYS, nullptr));
  EXPECT_EQ(contents(mem).size(), 2u);
  CertCloseStore(mem, 0);
  CertFreeCertificateContext(c);
  const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  // Five bytes that are not a certificate are refused with CRYPT_E_ASN1_BADTAG, the same code the
  // text store file gave.
  EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, junk, sizeof junk), nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
}

}  // namespace
