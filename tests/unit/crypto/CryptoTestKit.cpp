/*
 * Shared fixtures for the crypto unit tests: RAII wrappers that release handles and blobs through
 * the library, and fixed keys generated once per process. The handle factories copy a key through
 * DER first, so each handle gets its own EVP_PKEY rather than the shared one. Also included are
 * digest and PSS verification helpers, and log setup that writes an ini file in the run directory
 * and later gathers the log text back from files named crypto_*.
 */
#include "tests/unit/crypto/CryptoTestKit.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "support/ZQLog.h"

namespace brix::test {

void HandleFree::operator()(ZQXCryptHandle* h) const { ZQXCrypt_FreeHandle(h); }

OwnedBlob::~OwnedBlob() { ZQXCrypt_FreeBlob(&blob); }

namespace {

// A nonzero bit count selects a sized key such as RSA; zero selects the named curve instead.
// Failure throws rather than returning null.
EVP_PKEY* generate(const char* type, int bitsOrZero, const char* curve) {
  EVP_PKEY* key = bitsOrZero != 0 ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, static_cast<size_t>(bitsOrZero))
                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve);
  if (key == nullptr) throw std::runtime_error("key generation failed");
  return key;
}

EVP_PKEY* copyPrivate(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key, &der);
  const unsigned char* p = der;
  EVP_PKEY* copy = d2i_AutoPrivateKey(nullptr, &p, len);
  // The DER form holds private key material, so it is cleared before being freed.
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return copy;
}

EVP_PKEY* copyPublic(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  const unsigned char* p = der;
  EVP_PKEY* copy = d2i_PUBKEY(nullptr, &p, len);
  OPENSSL_free(der);
  return copy;
}

Handle wrap(std::uint32_t type, EVP_PKEY* key) {
  ZQXCryptHandle* h = nullptr;
  // If the copy failed or the wrap is refused, the key is freed here before throwing; after a
  // successful wrap it is not freed here.
  if (key == nullptr || zqxCryptWrapKey(&h, type, key) != 0) {
    EVP_PKEY_free(key);
    throw std::runtime_error("wrap key");
  }
  return Handle(h);
}

}  // namespace

EVP_PKEY* rsaKey() {
  // Generated on the first call and then reused for the rest of the process; otherRsaKey is a
  // second, independent key for mismatch tests.
  static Pkey key(generate("RSA", 1024, nullptr));
  return key.get();
}
EVP_PKEY* otherRsaKey() {
  static Pkey key(generate("RSA", 1024, nullptr));
  return key.get();
}
EVP_PKEY* ecKey() {
  static Pkey key(generate("EC", 0, "P-256"));
  return key.get();
}

Handle privateHandle(EVP_PKEY* key) { return wrap(ZQX_TYPE_PRIVATE_KEY, copyPrivate(key)); }
Handle publicHandle(EVP_PKEY* key) { return wrap(ZQX_TYPE_PUBLIC_KEY, copyPublic(key)); }

Bytes digestOf(const char* name, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_get_digestbyname(name), nullptr) != 1) {
    throw std::runtime_error("digest");
  }
  // Trimmed from EVP_MAX_MD_SIZE to the real length, for example 32 bytes for SHA256.
  out.resize(len);
  return out;
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

bool verifyPss(EVP_PKEY* key, const EVP_MD* md, const unsigned char* sig, std::size_t sigLen,
               const Bytes& digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, EVP_MD_get_size(md)) == 1 &&
            EVP_PKEY_verify(ctx, sig, sigLen, digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

namespace {
std::string runDir() {
  const char* d = std::getenv("BRIX_TEST_RUN_DIR");
  return d != nullptr ? d : ".";
}
}  // namespace

void enableLog() {
  // Runs once per process; later calls do not rewrite the ini or initialise logging again.
  static bool done = [] {
    const std::string ini = runDir() + "/crypto-log.ini";
    std::ofstream(ini) << "[Crypto]\nLog File=" << runDir() << "/crypto.log\nLog Level=5\n";
    ZQLogInit("Crypto", ini.c_str());
    return true;
  }();
  (void)done;
}

std::string logText() {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(runDir())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("crypto_", 0) == 0) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      all += s.str();
    }
  }
  return all;
}

}  // namespace brix::test
