// Accessors of SignedData handles (signer infos, signatures, algorithms,
// signer certificates, content, certificate bag), composing a SignedData
// from a signer info signed elsewhere, and the basic response of an OCSP
// response.

#include <cstring>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ocsp.h>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCryptCertFields.h"
#include "crypto/ZQXCryptPKCS7.h"
#include "crypto/openssl_zqx.h"

namespace {

constexpr const char* kZqxSource = "ZQXCrypt";

// True for both signed and signed-and-enveloped messages, the two types whose bodies carry signer
// infos and a certificate bag.
bool isSignedLike(PKCS7* p7) { return PKCS7_type_is_signed(p7) || PKCS7_type_is_signedAndEnveloped(p7); }

// Borrows the certificate stack of either signed type. It returns nullptr for any other type or a
// missing body, and the caller must not free the stack.
STACK_OF(X509) * certBag(PKCS7* p7) {
  if (PKCS7_type_is_signed(p7)) return p7->d.sign != nullptr ? p7->d.sign->cert : nullptr;
  if (PKCS7_type_is_signedAndEnveloped(p7)) return p7->d.signed_and_enveloped != nullptr ? p7->d.signed_and_enveloped->cert : nullptr;
  return nullptr;
}

// A copy of a signer info made through its DER: 0, 5002 or 5045.
int copySignerInfo(PKCS7_SIGNER_INFO* si, PKCS7_SIGNER_INFO** copy) {
  // Encoding to DER and decoding again gives a signer info that shares nothing with the source, so
  // the caller owns the result outright; the DER buffer is freed on both outcomes.
  unsigned char* der = nullptr;
  int len = i2d_PKCS7_SIGNER_INFO(si, &der);
  if (len <= 0) return ZQX_E_BAD_ENCODING;
  const unsigned char* p = der;
  *copy = d2i_PKCS7_SIGNER_INFO(nullptr, &p, len);
  OPENSSL_free(der);
  return *copy != nullptr ? 0 : ZQX_E_BAD_ENCODING;
}

int newCertHandle(X509* cert, ZQXCryptHandle** out) {
  // The handle takes its own reference, so the certificate outlives the stack it was borrowed
  // from; if creating the handle fails, that reference is dropped again.
  if (X509_up_ref(cert) != 1) return ZQX_E_OPENSSL;
  int rc = zqxCryptCreateHandle(out, ZQX_TYPE_CERT, cert, zqxCryptCertMethod(), nullptr);
  if (rc != 0) X509_free(cert);
  return rc;
}

// Consumes p7 in every case: on success the handle owns it, on failure it is freed here.
int newPkcs7Handle(PKCS7* p7, ZQXCryptHandle** out) {
  int rc = zqxCryptCreateHandle(out, ZQX_TYPE_PKCS7, p7, zqxCryptPKCS7Method(), nullptr);
  if (rc != 0) PKCS7_free(p7);
  return rc;
}

}  // namespace

// Reports -1 for a message that is neither signed type, 0 for a signed message with no signer
// stack, otherwise the signer count; the call itself succeeds once the handle checks pass.
extern "C" int ZQXCrypt_PKCS7GetSignerInfoCount(ZQXCryptHandle* hSignature, int* count) {
  ZQX_CHECK_HANDLE(hSignature, ZQX_TYPE_PKCS7, "hSignature");
  if (count == nullptr) return ZQX_E_INVALID_ARG;
  auto* p7 = static_cast<PKCS7*>(hSignature->object);
  STACK_OF(PKCS7_SIGNER_INFO)* infos = isSignedLike(p7) ? PKCS7_get_signer_info(p7) : nullptr;
  *count = isSignedLike(p7) ? (infos != nullptr ? sk_PKCS7_SIGNER_INFO_num(infos) : 0) : -1;
  return 0;
}

extern "C" int ZQXCrypt_PKCS7GetSignerInfo(ZQXCryptHandle* hSignature, int index, ZQXCryptHandle** phSignerInfo) {
  ZQX_CHECK_HANDLE(hSignature, ZQX_TYPE_PKCS7, "hSignature");
  if (phSignerInfo == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  auto* p7 = static_cast<PKCS7*>(hSignature->object);
  STACK_OF(PKCS7_SIGNER_INFO)* infos = isSignedLike(p7) ? PKCS7_get_signer_info(p7) : nullptr;
  // An index outside 0..count-1, or a message with no signer stack, is reported as no such
  // certificate. For example, index 2 with two signers fails here.
  if (infos == nullptr || index < 0 || index >= sk_PKCS7_SIGNER_INFO_num(infos)) return ZQX_E_PKCS7_NO_SUCH_CERT;
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, index);
  // A signer info that cannot be encoded is reported the same way as a missing one rather than as
  // an encoding error.
  if (i2d_PKCS7_SIGNER_INFO(si, nullptr) <= 0) return ZQX_E_PKCS7_NO_SUCH_CERT;
  PKCS7_SIGNER_INFO* copy = nullptr;
  int rc = copySignerInfo(si, &copy);
  if (rc != 0) return rc;
  // The handle wraps a copy, so freeing it leaves the message's own signer info untouched; if
  // handle creation fails the copy is freed here.
  rc = zqxCryptCreateHandle(phSignerInfo, ZQX_TYPE_SIGNER_INFO, copy, zqxCryptSignerInfoMethod(), nullptr);
  if (rc != 0) PKCS7_SIGNER_INFO_free(copy);
  return rc;
}

extern "C" int ZQXCrypt_PKCS7GetEncryptedDigest(ZQXCryptHandle* hSignature, int index, ZQXCryptBlob* out) {
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  ZQXCryptHandle* info = nullptr;
  // Going through the signer-info accessor applies its handle check and index range, so the same
  // error codes come back for a bad index.
  int rc = ZQXCrypt_PKCS7GetSignerInfo(hSignature, index, &info);
  if (rc != 0) return rc;
  auto* si = static_cast<PKCS7_SIGNER_INFO*>(info->object);
  const ASN1_OCTET_STRING* sig = si->enc_digest;
  // A signer info without an encrypted digest yields a null pointer with length 0.
  rc = zqxCryptBlobPut(out, sig != nullptr ? sig->data : nullptr, sig != nullptr ? sig->length : 0, false);
  // The temporary signer-info handle is released on both the success and failure paths of the blob
  // write.
  ZQXCrypt_FreeHandle(info);
  return rc;
}

extern "C" int ZQXCrypt_SignatureGetAlgorithm(ZQXCryptHandle* hSignature, void*, int index, char** name) {
  ZQX_CHECK_HANDLE(hSignature, ZQX_TYPE_PKCS7, "hSignature");
  if (name == nullptr) return ZQX_E_INVALID_ARG;
  *name = nullptr;
  auto* p7 = static_cast<PKCS7*>(hSignature->object);
  // Only plain signed messages are accepted here, unlike the count accessor, which also takes
  // signed-and-enveloped ones.
  if (!PKCS7_type_is_signed(p7)) return ZQX_E_PKCS7_NOT_SIGNED;
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  int count = infos != nullptr ? sk_PKCS7_SIGNER_INFO_num(infos) : 0;
  // An empty signer list is reported as a library error before the index is checked.
  if (count == 0) return ZQX_E_OPENSSL;
  if (index < 0 || index >= count) return ZQX_E_INDEX;
  // The name returned is the short name of the signer's digest algorithm, not of its signature
  // algorithm.
  const char* sn = OBJ_nid2sn(OBJ_obj2nid(sk_PKCS7_SIGNER_INFO_value(infos, index)->digest_alg->algorithm));
  if (sn == nullptr) return ZQX_E_OPENSSL;
  size_t len = std::strlen(sn);
  // The buffer comes from ZQXCrypt_Malloc and becomes the caller's once stored in *name.
  auto* text = static_cast<char*>(ZQXCrypt_Malloc(len + 1));
  if (text == nullptr) return ZQX_E_NO_MEMORY;
  std::memcpy(text, sn, len);
  *name = text;
  return 0;
}

extern "C" int ZQXCrypt_PKCS7GetSignerCertificate(ZQXCryptHandle* hSignature, int index, ZQXCryptHandle** phCert) {
  ZQX_CHECK_HANDLE(hSignature, ZQX_TYPE_PKCS7, "hSignature");
  if (phCert == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  auto* p7 = static_cast<PKCS7*>(hSignature->object);
  if (!PKCS7_type_is_signed(p7)) return ZQX_E_BAD_PKCS7;
  // With no extra certificates and flags 0, signers are looked up only in the message's own
  // certificate bag. The returned stack is freed below without its certificates, which is why the
  // handle takes its own reference.
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
  if (signers == nullptr) {
    // A failed lookup leaves nothing on the error queue for later calls to trip over.
    ERR_clear_error();
    return ZQX_E_BAD_PKCS7;
  }
  int rc = ZQX_E_BAD_PKCS7;
  // An index outside the signer list leaves rc at the bad-message code.
  if (index >= 0 && index < sk_X509_num(signers)) rc = newCertHandle(sk_X509_value(signers, index), phCert);
  sk_X509_free(signers);
  return rc;
}

extern "C" int ZQXCrypt_PKCS7GetContent(ZQXCryptHandle* hSignature, ZQXCryptBlob* out) {
  ZQX_CHECK_HANDLE(hSignature, ZQX_TYPE_PKCS7, "hSignature");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  auto* p7 = static_cast<PKCS7*>(hSignature->object);
  // Only a signed message whose embedded content is of type data is accepted; detached content or
  // another inner type is reported as a bad message.
  if (!PKCS7_type_is_signed(p7) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr ||
      !PKCS7_type_is_data(p7->d.sign->contents))
    return ZQX_E_BAD_PKCS7;
  ASN1_OCTET_STRING* os = p7->d.sign->contents->d.data;
  if (os == nullptr) {
    // Content that is absent yields success with length 0; nothing else in the blob is set.
    out->length = 0;
    return 0;
  }
  // An allocated buffer carries one zero byte after the content.
  return zqxCryptBlobPut(out, os->data, os->length, true);
}

extern "C" int ZQXCrypt_PKCS7GetUserCertificate(ZQXCryptHandle* hCerts, ZQXCryptHandle** phCert) {
  ZQX_CHECK_HANDLE(hCerts, ZQX_TYPE_PKCS7, "hCerts");
  if (phCert == nullptr) return ZQX_E_INVALID_ARG;
  STACK_OF(X509)* certs = certBag(static_cast<PKCS7*>(hCerts->object));
  // A message with no certificate bag or an empty one is refused before any search.
  if (certs == nullptr || sk_X509_num(certs) == 0) return ZQX_E_BAD_PKCS7;
  X509* user = zqxCryptFindUserCert(certs);
  // No certificate chosen from a non-empty bag is also reported as a bad message.
  if (user == nullptr) return ZQX_E_BAD_PKCS7;
  return newCertHandle(user, phCert);
}

extern "C" int ZQXCrypt_PKCS7GetCertChain(ZQXCryptHandle* hCerts, ZQXCryptHandle** phChain) {
  ZQX_CHECK_HANDLE(hCerts, ZQX_TYPE_PKCS7, "hCerts");
  if (phChain == nullptr) return ZQX_E_INVALID_ARG;
  STACK_OF(X509)* certs = certBag(static_cast<PKCS7*>(hCerts->object));
  if (certs == nullptr || sk_X509_num(certs) == 0) return ZQX_E_BAD_PKCS7;
  // The result is a signed message with data content and no signers, carrying only the
  // certificates.
  PKCS7* chain = PKCS7_new();
  if (chain == nullptr) return ZQX_E_NO_MEMORY;
  if (PKCS7_set_type(chain, NID_pkcs7_signed) != 1 || PKCS7_content_new(chain, NID_pkcs7_data) != 1) {
    PKCS7_free(chain);
    return ZQX_E_OPENSSL;
  }
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    // Each certificate gets its own reference in the new message, so the source handle keeps its
    // bag.
    if (PKCS7_add_certificate(chain, sk_X509_value(certs, i)) != 1) {
      PKCS7_free(chain);
      return ZQX_E_NO_MEMORY;
    }
  }
  // Marked detached, so no content is encoded with the certificates; the control's result is not
  // checked.
  PKCS7_ctrl(chain, PKCS7_OP_SET_DETACHED_SIGNATURE, 1, nullptr);
  return newPkcs7Handle(chain, phChain);
}

extern "C" int ZQXCrypt_PKCS7AddSignerCertificate(ZQXCryptHandle* hSignature, ZQXCryptHandle* hCert) {
  ZQX_CHECK_HANDLE(hSignature, ZQX_TYPE_PKCS7, "hSignature");
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  // A failed add is cleared from the error queue and the call still returns 0.
  if (PKCS7_add_certificate(static_cast<PKCS7*>(hSignature->object), static_cast<X509*>(hCert->object)) != 1)
    ERR_clear_error();
  return 0;
}

extern "C" int ZQXCrypt_ComposeSignature(ZQXCryptHandle* hCert, ZQXCryptHandle* hDigest, void*,
                                         ZQXCryptHandle** phSignature) {
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  ZQX_CHECK_HANDLE(hDigest, ZQX_TYPE_SIGNER_INFO, "hDigest");
  if (phSignature == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  PKCS7_SIGNER_INFO* copy = nullptr;
  // The message gets its own copy, so hDigest keeps its signer info and stays usable after this
  // call.
  int rc = copySignerInfo(static_cast<PKCS7_SIGNER_INFO*>(hDigest->object), &copy);
  if (rc != 0) return rc;
  PKCS7* p7 = PKCS7_new();
  if (p7 == nullptr) {
    PKCS7_SIGNER_INFO_free(copy);
    return ZQX_E_NO_MEMORY;
  }
  if (PKCS7_set_type(p7, NID_pkcs7_signed) != 1 || PKCS7_content_new(p7, NID_pkcs7_data) != 1 ||
      PKCS7_add_signer(p7, copy) != 1) {
    // PKCS7_add_signer may not have taken the copy when it fails, so the copy is freed separately
    // from p7.
    PKCS7_SIGNER_INFO_free(copy);
    PKCS7_free(p7);
    return ZQX_E_OPENSSL;
  }
  if (PKCS7_add_certificate(p7, static_cast<X509*>(hCert->object)) != 1) {
    // By now p7 holds the signer info, so freeing p7 releases it too.
    PKCS7_free(p7);
    return ZQX_E_NO_MEMORY;
  }
  // Detached: the composed message carries signer info and certificate but no content.
  PKCS7_ctrl(p7, PKCS7_OP_SET_DETACHED_SIGNATURE, 1, nullptr);
  return newPkcs7Handle(p7, phSignature);
}

// ---- OCSP basic responses ----------------------------------------------------

int zqxCryptOCSPGetBasicResponse(OCSP_RESPONSE* response, OCSP_BASICRESP** basic) {
  // *basic is cleared before decoding, so a failure never leaves a stale pointer.
  if (response == nullptr || basic == nullptr) return ZQX_E_INVALID_ARG;
  *basic = nullptr;
  // RFC 6960 section 4.2.1: responseBytes carries the type and the DER.
  OCSP_BASICRESP* decoded = OCSP_response_get1_basic(response);
  if (decoded == nullptr) {
    // The reason of the most recent queued error selects the code: no response data and a
    // non-basic response get their own codes, and anything else counts as unparsable.
    unsigned long err = zqxCryptPopLastError();
    int reason = ERR_GET_REASON(err);
    if (reason == OCSP_R_NO_RESPONSE_DATA) return ZQX_E_OCSP_NO_BYTES;
    if (reason == OCSP_R_NOT_BASIC_RESPONSE) return ZQX_E_OCSP_NOT_BASIC;
    return ZQX_E_OCSP_UNPARSABLE;
  }
  *basic = decoded;
  return 0;
}

int zqxCryptOCSPVerifyBasicResponse(OCSP_BASICRESP* basic, ZQXCryptHandle* hPubKey) {
  if (basic == nullptr) return ZQX_E_INVALID_ARG;
  const ASN1_OCTET_STRING* signature = OCSP_resp_get0_signature(basic);
  // A response with no signature, or one of length 0, is refused before any key is found.
  if (signature == nullptr || signature->length <= 0) return ZQX_E_OCSP_NOT_SIGNED;
  // A handle with no object counts as no key, so the signer is sought in the response's own
  // certificates.
  ZQXCryptHandle* key = hPubKey != nullptr && hPubKey->object != nullptr ? hPubKey : nullptr;
  ZQXCryptHandle* temporary = nullptr;
  if (key == nullptr) {
    const STACK_OF(X509)* certs = OCSP_resp_get0_certs(basic);
    X509* signer = certs != nullptr && sk_X509_num(certs) > 0
                       ? zqxCryptFindUserCert(const_cast<STACK_OF(X509)*>(certs))
                       : nullptr;
    if (signer == nullptr) return ZQX_E_OCSP_NO_SIGNER;
    EVP_PKEY* pkey = X509_get_pubkey(signer);
    // X509_get_pubkey returns a counted reference; if wrapping it fails, that reference is
    // released here.
    if (pkey == nullptr) return ZQX_E_OPENSSL;
    int rc = zqxCryptWrapKey(&temporary, ZQX_TYPE_PUBLIC_KEY, pkey);
    if (rc != 0) {
      EVP_PKEY_free(pkey);
      return rc;
    }
    key = temporary;
  }
  // RFC 6960 section 4.2.1: the signature covers tbsResponseData.
  auto encode = reinterpret_cast<ZQXCryptEncodeFn>(i2d_OCSP_RESPDATA);
  int verified = zqxCrypt_ASN1_verify(encode, OCSP_resp_get0_tbs_sigalg(basic), signature,
                                      OCSP_resp_get0_respdata(basic), key);
  ZQXCrypt_FreeHandle(temporary);
  // Only a positive verifier result counts as verified; 0 or negative both map to a signing
  // failure.
  return verified > 0 ? 0 : ZQX_E_SIGN_FAILED;
}

// Decodes and then verifies. The basic response is handed out only when verification succeeded and
// basic is non-null, and in every other case it is freed, so passing nullptr just checks.
int zqxCryptOCSPGetVerifiedBasicResponse(OCSP_RESPONSE* response, ZQXCryptHandle* hPubKey, OCSP_BASICRESP** basic) {
  OCSP_BASICRESP* decoded = nullptr;
  int rc = zqxCryptOCSPGetBasicResponse(response, &decoded);
  if (rc != 0) return rc;
  rc = zqxCryptOCSPVerifyBasicResponse(decoded, hPubKey);
  if (rc == 0 && basic != nullptr) {
    *basic = decoded;
  } else {
    OCSP_BASICRESP_free(decoded);
  }
  return rc;
}
