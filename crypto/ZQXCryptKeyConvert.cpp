// PKCS#8 conversions (RFC 5208) and PKCS#12 files (RFC 7292) from key and
// certificate handles.
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCryptKeys.h"
#include "crypto/ZQXCryptKeyDecodeCost.h"

namespace {
constexpr const char* kZqxSource = "ZQXCrypt";

// Keeps only the low 12 bits of the packed error code; that is the reason number compared against
// the constants below.
int reasonOf(unsigned long code) { return static_cast<int>(code & 0xFFF); }

// Takes ownership of p8. On success the handle holds it, and on failure it is freed here, so
// callers never free it in either case.
int wrapPKCS8(PKCS8_PRIV_KEY_INFO* p8, ZQXCryptHandle** out) {
  int rc = zqxCryptCreateHandle(out, ZQX_TYPE_PKCS8, p8, zqxCryptPKCS8Method(), nullptr);
  if (rc != 0) PKCS8_PRIV_KEY_INFO_free(p8);
  return rc;
}
}  // namespace

int zqxCryptBuildPKCS12(EVP_PKEY* key, X509* cert, STACK_OF(X509) * caCerts, const char* password,
                        unsigned char** out, int* outLength) {
  // The algorithms and counts OpenSSL 1.0.2 chose by default; 3.0's
  // defaults differ and are named here so the files stay the same.
  ERR_clear_error();
  // A mac_iter of -1 leaves the MAC out, so PKCS12_set_mac can add it next with its own settings.
  // The friendly name is null.
  PKCS12* p12 = PKCS12_create(password, nullptr, key, cert, caCerts, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                              NID_pbe_WithSHA1And40BitRC2_CBC, PKCS12_DEFAULT_ITER, -1, 0);
  // The MAC uses the same password, a random salt (null, length 0), one iteration and SHA-1. If
  // the MAC cannot be set, the whole structure is dropped.
  if (p12 != nullptr &&
      PKCS12_set_mac(p12, password, -1, nullptr, 0, 1, EVP_sha1()) != 1) {
    PKCS12_free(p12);
    p12 = nullptr;
  }
  if (p12 == nullptr) {
    // Only the most recent error decides. A key that does not match the certificate gets its own
    // code, and anything else counts as a bad key.
    int reason = reasonOf(zqxCryptPopLastError());
    ERR_clear_error();
    return reason == X509_R_KEY_VALUES_MISMATCH ? ZQX_E_KEY_MISMATCH : ZQX_E_BAD_KEY;
  }
  BIO* mem = BIO_new(BIO_s_mem());
  int rc = mem != nullptr ? 0 : ZQX_E_NO_MEMORY;
  char* data = nullptr;
  long size = 0;
  // BIO_get_mem_data returns the length. The bytes still belong to mem, hence the copy below
  // before BIO_free.
  if (rc == 0 && (i2d_PKCS12_bio(mem, p12) != 1 || (size = BIO_get_mem_data(mem, &data)) <= 0)) rc = ZQX_E_BAD_KEY;
  // The copy comes from ZQXCrypt_Malloc, so the caller gets a buffer from the library's allocator,
  // not one owned by the BIO.
  unsigned char* copy = rc == 0 ? static_cast<unsigned char*>(ZQXCrypt_Malloc(size)) : nullptr;
  if (rc == 0 && copy == nullptr) rc = ZQX_E_NO_MEMORY;
  if (rc == 0) {
    std::memcpy(copy, data, size);
    *out = copy;
    *outLength = static_cast<int>(size);
  }
  BIO_free(mem);
  PKCS12_free(p12);
  return rc;
}

extern "C" {

int ZQXCrypt_PKCS8InfoToPrivateKey(ZQXCryptHandle* hP8Info, void*, ZQXCryptHandle** out) {
  ZQX_CHECK_HANDLE(hP8Info, ZQX_TYPE_PKCS8, "hP8Info");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  // Bounded before OpenSSL's decoder computes its public value.
  if (const int rc = zqxCryptCheckKeyCost(static_cast<const PKCS8_PRIV_KEY_INFO*>(hP8Info->object), nullptr); rc != 0)
    return rc;
  // The PKCS#8 structure stays with its handle; the new EVP_PKEY is separate and is either wrapped
  // or freed.
  EVP_PKEY* key = EVP_PKCS82PKEY(static_cast<PKCS8_PRIV_KEY_INFO*>(hP8Info->object));
  if (key == nullptr) {
    ERR_clear_error();
    return ZQX_E_OPENSSL;
  }
  int rc = zqxCryptWrapKey(out, ZQX_TYPE_PRIVATE_KEY, key);
  if (rc != 0) EVP_PKEY_free(key);
  return rc;
}

int ZQXCrypt_PrivateKeyToPKCS8Info(ZQXCryptHandle* hKey, void*, ZQXCryptHandle** out) {
  ZQX_CHECK_HANDLE(hKey, ZQX_TYPE_PRIVATE_KEY, "hKey");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(static_cast<EVP_PKEY*>(hKey->object));
  if (p8 == nullptr) {
    ERR_clear_error();  // e.g. a token key whose secret stays on the token
    return ZQX_E_OPENSSL;
  }
  return wrapPKCS8(p8, out);
}

int ZQXCrypt_PKCS8Encrypt(ZQXCryptHandle* hP8Info, const char* password, const unsigned char* salt, int saltLength,
                          int iterations, void*, ZQXCryptHandle** out) {
  ZQX_CHECK_HANDLE(hP8Info, ZQX_TYPE_PKCS8, "hP8Info");
  if (out == nullptr || password == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  // PBES1 pbeWithSHA1AndDES-CBC (PKCS #5); a null salt is random and a count
  // of 0 is OpenSSL's default of 2048.
  X509_SIG* sig = PKCS8_encrypt(NID_pbeWithSHA1AndDES_CBC, nullptr, password, static_cast<int>(std::strlen(password)),
                                const_cast<unsigned char*>(salt), saltLength, iterations,
                                static_cast<PKCS8_PRIV_KEY_INFO*>(hP8Info->object));
  if (sig == nullptr) {
    ERR_clear_error();
    return ZQX_E_OPENSSL;
  }
  // On success the new handle owns sig. On failure it is freed here.
  int rc = zqxCryptCreateHandle(out, ZQX_TYPE_ENCRYPTED_KEY, sig, zqxCryptEncryptedKeyMethod(), nullptr);
  if (rc != 0) X509_SIG_free(sig);
  return rc;
}

int ZQXCrypt_PKCS8Decrypt(ZQXCryptHandle* hP8, const char* password, void*, ZQXCryptHandle** out) {
  ZQX_CHECK_HANDLE(hP8, ZQX_TYPE_ENCRYPTED_KEY, "hP8");
  if (out == nullptr || password == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  // The queue is emptied first, so the error popped after a failure belongs to this decryption.
  ERR_clear_error();
  PKCS8_PRIV_KEY_INFO* p8 =
      PKCS8_decrypt(static_cast<X509_SIG*>(hP8->object), password, static_cast<int>(std::strlen(password)));
  if (p8 == nullptr) {
    unsigned long code = zqxCryptPopLastError();
    int reason = reasonOf(code);
    ZQX_LOG("PKCS8_decrypt %d '%s'", reason, ERR_reason_error_string(code) != nullptr ? ERR_reason_error_string(code) : "");
    ERR_clear_error();
    // 117 was "pkcs12 pbe crypt error"; OpenSSL 3 reports a wrong password
    // as 116, "pkcs12 cipherfinal error". About once in 256 a wrong password
    // gets past the padding check, and the garbage fails to parse as a
    // PrivateKeyInfo: "decode error", a wrong password all the same.
    bool wrongPassword = reason == 117 || reason == PKCS12_R_PKCS12_CIPHERFINAL_ERROR ||
                         (ERR_GET_LIB(code) == ERR_LIB_PKCS12 && reason == PKCS12_R_DECODE_ERROR);
    // Only the wrong-password reasons give ZQX_E_DECRYPT_FAILED, which lets a caller tell them
    // apart from other failures.
    return wrongPassword ? ZQX_E_DECRYPT_FAILED : ZQX_E_OPENSSL;
  }
  return wrapPKCS8(p8, out);
}

int ZQXCrypt_CreatePKCS12(ZQXCryptHandle* hKey, ZQXCryptHandle* hCert, ZQXCryptHandle** caCerts, int caCount,
                          unsigned char** out, int* outLength, const char* password) {
  ZQX_CHECK_HANDLE(hKey, ZQX_TYPE_PRIVATE_KEY, "hKey");
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  // caCerts may be null only when caCount is 0 or less.
  if (out == nullptr || outLength == nullptr || (caCount > 0 && caCerts == nullptr)) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  STACK_OF(X509)* cas = nullptr;
  if (caCount > 0) {
    cas = sk_X509_new_null();
    if (cas == nullptr) return ZQX_E_NO_MEMORY;
    for (int i = 0; i < caCount; ++i) {
      ZQXCryptHandle* h = caCerts[i];
      // Null, wrong-type and empty entries are skipped without an error, so the file carries only
      // the usable ones.
      if (h == nullptr || h->type != ZQX_TYPE_CERT || h->object == nullptr) continue;
      // The stack stores the pointers without taking references, so freeing it later releases only
      // the stack.
      if (sk_X509_push(cas, static_cast<X509*>(h->object)) <= 0) {
        sk_X509_free(cas);
        return ZQX_E_NO_MEMORY;
      }
    }
  }
  // cas is null when no CA certificates are given, and PKCS12_create then packs only the key and
  // certificate.
  int rc = zqxCryptBuildPKCS12(static_cast<EVP_PKEY*>(hKey->object), static_cast<X509*>(hCert->object), cas,
                               password, out, outLength);
  sk_X509_free(cas);  // the handles keep their certificates
  return rc;
}

}  // extern "C"
