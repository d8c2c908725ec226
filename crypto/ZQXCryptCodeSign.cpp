// Code-signing signatures over a file's hash, and SignedData around
// signatures made outside the library.

#include <cstring>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "crypto/ZQXCryptPKCS7Reasons.h"
#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCrypt.h"
#include "crypto/ZQXCryptPKCS7.h"
#include "crypto/ZQXCryptStore.h"

namespace {

using namespace brix::crypto::pkcs7;

constexpr const char* kZqxSource = "ZQXCrypt";

// Raised when the signature bytes cannot be stored as the signer info's encrypted digest.
constexpr int kReasonEncryptedDigest = 13;

// The indirect data content that a code signature's contentType names, and
// the identifiers registered beside it, in order.
constexpr const char* kIndirectDataContent = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* kCodeSigningIds[] = {"1.3.6.1.4.1.311.2.1.11", "1.3.6.1.4.1.311.15.1",
                                           "1.3.6.1.4.1.311.2.1.12"};


// Registers each identifier without names, each only when the one before is
// known. One already known (OpenSSL's own, or an earlier call's) counts as
// registered: OpenSSL 3 refuses to create it twice.
void registerCodeSigningIds() {
  for (const char* oid : kCodeSigningIds) {
    if (OBJ_txt2nid(oid) != NID_undef) continue;
    if (OBJ_create(oid, nullptr, nullptr) == NID_undef) {
      // The failed creation is cleared from OpenSSL's error queue, so a later read of the last
      // error does not report it for an unrelated failure.
      ERR_clear_error();
      return;
    }
  }
}

// Owns a PKCS7 until release() hands it to a caller, so each early return frees the half-built
// structure without a free call on every path.
struct Pkcs7Owner {
  PKCS7* p7 = nullptr;
  ~Pkcs7Owner() { PKCS7_free(p7); }
  PKCS7* release() {
    PKCS7* p = p7;
    p7 = nullptr;
    return p;
  }
};

}  // namespace

// Builds a SignedData with data content and one MD5 signer info for hKey, adds the contentType
// attribute, then hashes the data through the BIO chain and signs at the final step. The
// description, url and code arguments are not read. Returns the caller-owned PKCS7, or null,
// usually with a reason raised.
PKCS7* zqxCrypt_PKCS7_codeSign(X509* signer, ZQXCryptHandle* hKey, STACK_OF(X509) * certs, BIO* data, const char*,
                               const char*, int, int flags) {
  if (signer == nullptr || hKey == nullptr || data == nullptr) return nullptr;
  // The key must belong to the signer certificate; the raised mismatch reason is what
  // ZQXCrypt_CodeSignHash turns into ZQX_E_KEY_MISMATCH.
  if (zqxCrypt_CheckKeyPair(hKey, X509_get0_pubkey(signer)) != 0) {
    raise(kReasonKeyMismatch);
    return nullptr;
  }
  Pkcs7Owner owner;
  owner.p7 = PKCS7_new();
  if (owner.p7 == nullptr || PKCS7_set_type(owner.p7, NID_pkcs7_signed) != 1 ||
      PKCS7_content_new(owner.p7, NID_pkcs7_data) != 1) {
    raise(kReasonNoMemory);
    return nullptr;
  }
  PKCS7* p7 = owner.p7;
  registerCodeSigningIds();
  // The digest is always MD5 here, whatever the flags say; when it is unavailable, the failure is
  // reported as a failed signature addition.
  const EVP_MD* md = EVP_get_digestbyname("MD5");
  PKCS7_SIGNER_INFO* si = md != nullptr ? zqxCrypt_PKCS7_add_signature(p7, signer, hKey, md) : nullptr;
  if (si == nullptr || !zqxCryptSetSignerKeyAlgorithm(si, hKey)) {
    raise(kReasonAddSignature);
    return nullptr;
  }
  // The contentType attribute goes in at once, so the signature always
  // covers signed attributes.
  ASN1_OBJECT* indirect = OBJ_txt2obj(kIndirectDataContent, 1);
  if (indirect == nullptr ||
      PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, indirect) != 1) {
    ASN1_OBJECT_free(indirect);
    raise(kReasonNoMemory);
    return nullptr;
  }
  if ((flags & PKCS7_NOCERTS) == 0) {
    // The signer goes in first, then each chain certificate in order; the loop stops at the first
    // one that cannot be added.
    bool added = PKCS7_add_certificate(p7, signer) == 1;
    for (int i = 0; added && certs != nullptr && i < sk_X509_num(certs); ++i)
      added = PKCS7_add_certificate(p7, sk_X509_value(certs, i)) == 1;
    if (!added) return nullptr;
  }
  // Detached content only passes through the digest.
  if ((flags & PKCS7_DETACHED) != 0) PKCS7_ctrl(p7, PKCS7_OP_SET_DETACHED_SIGNATURE, 1, nullptr);
  // Data written into this chain passes through the signer's digest BIO before reaching the
  // content.
  BIO* chain = PKCS7_dataInit(p7, nullptr);
  if (chain == nullptr) {
    raise(kReasonNoMemory);
    return nullptr;
  }
  bool ok = SMIME_crlf_copy(data, chain, flags) == 1;
  // contentType = data takes the place of the indirect data content.
  ok = ok && zqxCryptAddDataAttributes(si, flags);
  // The final step signs with hKey, so the signature covers the signed attributes added above.
  if (ok && zqxCrypt_PKCS7_dataFinal(p7, chain, hKey) != 1) {
    raise(kReasonDataSign);
    ok = false;
  }
  // The chain is freed on success and failure alike; the data BIO is not part of it and stays the
  // caller's.
  BIO_free_all(chain);
  return ok ? owner.release() : nullptr;
}

// Signs the hash bytes as detached binary content with hCert and hKey, placing the certificates of
// the chain built from hStore beside the signer. Returns a new PKCS7 handle through phSignature.
extern "C" int ZQXCrypt_CodeSignHash(ZQXCryptHandle* hCert, ZQXCryptHandle* hKey, ZQXCryptHandle* hStore,
                                     const unsigned char* hash, int hashLength, void*, const char* description,
                                     const char* url, uint32_t code, ZQXCryptHandle** phSignature) {
  ZQX_CHECK_HANDLE(hStore, ZQX_TYPE_STORE, "hStore");
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  ZQX_CHECK_HANDLE(hKey, ZQX_TYPE_PRIVATE_KEY, "hKey");
  if (phSignature == nullptr || hashLength < 0 || (hash == nullptr && hashLength > 0)) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  // A zero-length hash still gets a non-null buffer pointer of length 0.
  BIO* data = BIO_new_mem_buf(hash != nullptr ? hash : reinterpret_cast<const unsigned char*>(""), hashLength);
  if (data == nullptr) return ZQX_E_NO_MEMORY;
  auto* cert = static_cast<X509*>(hCert->object);
  STACK_OF(X509)* chain = nullptr;
  int rc = zqxCryptBuildCertChain(static_cast<X509_STORE*>(hStore->object), cert, 0x200, &chain, nullptr);
  if (rc != 0) {
    BIO_free(data);
    return rc;
  }
  // The shifted certificate is dropped because zqxCrypt_PKCS7_codeSign adds the signer itself, and
  // keeping it would store it twice.
  if (chain != nullptr) X509_free(sk_X509_shift(chain));  // the signer itself
  PKCS7* p7 = zqxCrypt_PKCS7_codeSign(cert, hKey, chain, data, description, url, static_cast<int>(code),
                                      PKCS7_BINARY | PKCS7_DETACHED | PKCS7_NOATTR);
  // Both are freed here on every path; zqxCrypt_PKCS7_codeSign frees neither.
  BIO_free(data);
  sk_X509_pop_free(chain, X509_free);
  if (p7 == nullptr) {
    // The low 12 bits of the last error carry the reason raised above, so only memory and key
    // mismatch get their own codes.
    switch (static_cast<int>(zqxCryptPopLastError() & 0xFFF)) {
      case kReasonNoMemory: return ZQX_E_NO_MEMORY;
      case kReasonKeyMismatch: return ZQX_E_KEY_MISMATCH;
      default: return ZQX_E_SIGN_FAILED;
    }
  }
  rc = zqxCryptCreateHandle(phSignature, ZQX_TYPE_PKCS7, p7, zqxCryptPKCS7Method(), nullptr);
  if (rc != 0) {
    // The handle did not take p7, so it is freed here.
    PKCS7_free(p7);
    return ZQX_E_NO_MEMORY;
  }
  return 0;
}

// Wraps a signature made outside the library in SignedData for hCert, hashing the given content.
// No private key is used and no signed attributes are added.
extern "C" int zqxCrypt_GeneratePKCS7WithHandle(const unsigned char* signature, int signatureLength,
                                                ZQXCryptHandle* hCert, const unsigned char* content,
                                                int contentLength, uint32_t flags, uint32_t code,
                                                ZQXCryptHandle** phSignature) {
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  if (phSignature == nullptr || signature == nullptr || signatureLength <= 0 || contentLength < 0 ||
      (content == nullptr && contentLength > 0))
    return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  auto* cert = static_cast<X509*>(hCert->object);
  Pkcs7Owner owner;
  owner.p7 = PKCS7_new();
  if (owner.p7 == nullptr || PKCS7_set_type(owner.p7, NID_pkcs7_signed) != 1 ||
      PKCS7_content_new(owner.p7, NID_pkcs7_data) != 1) {
    raise(kReasonNoMemory);
    return ZQX_E_NO_MEMORY;
  }
  PKCS7* p7 = owner.p7;
  // Only the digest bits of code pick the digest; a value above ZQX_DIGEST_MAX yields no digest
  // and ZQX_E_OPENSSL.
  uint32_t digestCode = code & ZQX_DIGEST_MASK;
  const EVP_MD* md = digestCode <= ZQX_DIGEST_MAX ? EVP_get_digestbyname(zqxCryptDigestName(static_cast<int>(digestCode)))
                                                  : nullptr;
  if (md == nullptr) {
    raise(kReasonBadDigest);
    return ZQX_E_OPENSSL;
  }
  // The signer info by hand: it holds no key, so the final step keeps the
  // signature given, and it carries no signed attributes.
  PKCS7_SIGNER_INFO* si = PKCS7_SIGNER_INFO_new();
  EVP_PKEY* publicKey = X509_get0_pubkey(cert);
  bool ok = si != nullptr && publicKey != nullptr && ASN1_INTEGER_set(si->version, 1) == 1 &&
            X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(cert)) == 1;
  if (ok) {
    // The serial is duplicated so the signer info owns its own copy, replacing the one it was
    // created with.
    ASN1_INTEGER* serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert));
    ok = serial != nullptr;
    if (ok) {
      ASN1_INTEGER_free(si->issuer_and_serial->serial);
      si->issuer_and_serial->serial = serial;
    }
  }
  if (ok && ASN1_STRING_set(si->enc_digest, signature, signatureLength) != 1) {
    raise(kReasonEncryptedDigest);
    ok = false;
  }
  // The digest algorithm comes from md and the signature algorithm from the certificate key's base
  // type, each with NULL parameters. A successful PKCS7_add_signer passes si to p7.
  ok = ok && X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr) == 1 &&
       X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(EVP_PKEY_get_base_id(publicKey)), V_ASN1_NULL, nullptr) == 1 &&
       PKCS7_add_signer(p7, si) == 1;
  if (!ok) {
    PKCS7_SIGNER_INFO_free(si);
    return ZQX_E_OPENSSL;
  }
  // From here on, si belongs to p7, so owner alone frees it on each early return.
  if ((flags & ZQX_SIGN_NO_CERTS) == 0 && PKCS7_add_certificate(p7, cert) != 1) return ZQX_E_OPENSSL;
  BIO* chain = PKCS7_dataInit(p7, nullptr);
  if (chain == nullptr) {
    raise(kReasonNoMemory);
    return ZQX_E_OPENSSL;
  }
  // A zero-length content skips the write; any other length must be written in full.
  ok = contentLength == 0 || BIO_write(chain, content, contentLength) == contentLength;
  (void)BIO_flush(chain);
  // Marked detached only after the content has gone through the digest and before the final step.
  if ((flags & ZQX_SIGN_DETACHED) != 0) PKCS7_ctrl(p7, PKCS7_OP_SET_DETACHED_SIGNATURE, 1, nullptr);
  if (ok && zqxCrypt_PKCS7_dataFinal(p7, chain, nullptr) != 1) {
    raise(kReasonDataSign);
    ok = false;
  }
  BIO_free_all(chain);
  if (!ok) return ZQX_E_OPENSSL;
  int rc = zqxCryptCreateHandle(phSignature, ZQX_TYPE_PKCS7, p7, zqxCryptPKCS7Method(), nullptr);
  // Ownership passes to the handle only on success; otherwise owner frees p7.
  if (rc == 0) owner.release();
  return rc;
}

// Decodes the certificate text into a temporary handle, builds the SignedData through
// zqxCrypt_GeneratePKCS7WithHandle, and returns its result or the decode error.
extern "C" int zqxCrypt_GeneratePKCS7WithCertText(const unsigned char* signature, int signatureLength,
                                                  const char* certText, int certTextLength,
                                                  const unsigned char* content, int contentLength, uint32_t flags,
                                                  uint32_t code, ZQXCryptHandle** phSignature) {
  if (certText == nullptr || certTextLength <= 0) return ZQX_E_INVALID_ARG;
  ZQXCryptHandle* cert = nullptr;
  int rc = ZQXCrypt_DecodeObject(&cert, ZQX_TYPE_CERT, reinterpret_cast<const unsigned char*>(certText),
                                 certTextLength, ZQX_FLAG_TEXT_INPUT, nullptr);
  if (rc == 0)
    rc = zqxCrypt_GeneratePKCS7WithHandle(signature, signatureLength, cert, content, contentLength, flags, code,
                                          phSignature);
  // The temporary certificate handle is released whether decoding and signing succeeded or not.
  ZQXCrypt_FreeHandle(cert);
  return rc;
}
