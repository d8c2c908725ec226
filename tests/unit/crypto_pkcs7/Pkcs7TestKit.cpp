/*
 * Turns fixture files from the folder named by BRIX_PKCS7_FIXTURES into library handles, raw
 * OpenSSL keys, certificate stores and parsed PKCS#7 objects for the tests. Every name resolves
 * through path and is read by readFile. Certificates, CRLs and PKCS#7 data go through
 * ZQXCrypt_DecodeObject, while keys are read with OpenSSL's PEM reader and then wrapped with
 * zqxCryptWrapKey. Failures are recorded as non-fatal gtest expectations, so a helper can return
 * empty bytes or a null handle and the test keeps running.
 */
#include "tests/unit/crypto_pkcs7/Pkcs7TestKit.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptStore.h"

namespace brix::pkcs7test {

namespace {
// OpenSSL's exit-time clean-up unloads the legacy provider module, whose
// own set-up then looks lost to the leak checker. The test process keeps
// OpenSSL loaded to the end instead (first OpenSSL call of the process).
const bool kNoExitCleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}  // namespace

std::string fixtureDir() {
  const char* dir = std::getenv("BRIX_PKCS7_FIXTURES");
  // An unset variable gives "", so a relative name resolves to "/name".
  return dir != nullptr ? dir : "";
}

// rfind('/', 0) only looks at position 0, which makes it a prefix test: "/tmp/a.pem" is kept as
// is, while "signer.pem" becomes fixtureDir() + "/signer.pem".
std::string path(const std::string& name) { return name.rfind('/', 0) == 0 ? name : fixtureDir() + "/" + name; }

Bytes readFile(const std::string& name) {
  std::ifstream in(path(name), std::ios::binary);
  // EXPECT rather than ASSERT, so a missing file yields empty Bytes and the caller goes on.
  EXPECT_TRUE(in.good()) << "missing fixture " << path(name);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readText(const std::string& name) {
  Bytes b = readFile(name);
  return std::string(b.begin(), b.end());
}

namespace {

Handle decode(uint32_t type, const Bytes& bytes, uint32_t flags) {
  ZQXCryptHandle* h = nullptr;
  int rc = ZQXCrypt_DecodeObject(&h, type, bytes.data(), static_cast<int>(bytes.size()), flags, nullptr);
  EXPECT_EQ(rc, 0) << "decoding type " << type;
  return Handle(h);
}

}  // namespace

// PEM input is decoded with flags 0x2000 and DER PKCS#7 input with 0.
Handle cert(const std::string& name) { return decode(ZQX_TYPE_CERT, readFile(name), 0x2000); }
Handle crl(const std::string& name) { return decode(ZQX_TYPE_CRL, readFile(name), 0x2000); }
Handle pkcs7(const Bytes& der) { return decode(ZQX_TYPE_PKCS7, der, 0); }
Handle pkcs7File(const std::string& name) { return pkcs7(readFile(name)); }

EVP_PKEY* readPkey(const std::string& name) {
  BIO* bio = BIO_new_file(path(name).c_str(), "r");
  EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  EXPECT_NE(key, nullptr) << name;
  return key;
}

namespace {

Handle wrap(uint32_t type, EVP_PKEY* key) {
  ZQXCryptHandle* h = nullptr;
  EXPECT_EQ(zqxCryptWrapKey(&h, type, key), 0);
  return Handle(h);
}

}  // namespace

Handle privateKey(const std::string& name) { return wrap(ZQX_TYPE_PRIVATE_KEY, readPkey(name)); }
// Reads the key with the same private-key PEM reader as privateKey and differs only in the type
// tag given to the wrapper.
Handle publicKey(const std::string& name) { return wrap(ZQX_TYPE_PUBLIC_KEY, readPkey(name)); }

int loadStore(const std::vector<std::string>& certFiles, const std::vector<std::string>& crlFiles,
              Handle* out) {
  std::string certs;
  std::string crls;
  // Files are joined as text, and an empty list leaves "" for that part.
  for (const auto& f : certFiles) certs += readText(f);
  for (const auto& f : crlFiles) crls += readText(f);
  ZQXCryptHandle* h = nullptr;
  int rc = ZQXCrypt_LoadStore(&h, certs.c_str(), crls.c_str());
  // The handle is stored even when rc is nonzero, so out holds whatever the load left, possibly
  // null.
  out->reset(h);
  return rc;
}

Handle store(const std::vector<std::string>& certFiles, const std::vector<std::string>& crlFiles) {
  Handle h;
  EXPECT_EQ(loadStore(certFiles, crlFiles, &h), 0);
  return h;
}

Bytes der(ZQXCryptHandle* p7) {
  auto* obj = static_cast<PKCS7*>(p7->object);
  unsigned char* buf = nullptr;
  int len = i2d_PKCS7(obj, &buf);
  // A length of zero or less gives empty Bytes, and buf is freed in both cases.
  Bytes out(buf, buf + (len > 0 ? len : 0));
  OPENSSL_free(buf);
  return out;
}

P7 parse(const Bytes& der) {
  const unsigned char* p = der.data();
  // Bad DER gives a null P7.
  return P7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

namespace {

long long timeOf(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  // timegm reads the tm as UTC, giving seconds since 1970.
  return static_cast<long long>(timegm(&tm));
}

long long certTime(const std::string& name, bool after) {
  BIO* bio = BIO_new_file(path(name).c_str(), "r");
  X509* x = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  // An unreadable file or certificate gives 0.
  long long t = x != nullptr ? timeOf(after ? X509_get0_notAfter(x) : X509_get0_notBefore(x)) : 0;
  X509_free(x);
  return t;
}

}  // namespace

long long notBefore(const std::string& certName) { return certTime(certName, false); }
long long notAfter(const std::string& certName) { return certTime(certName, true); }

}  // namespace brix::pkcs7test
