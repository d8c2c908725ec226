// OCSP status checks (RFC 6960): build the request, post it, check the
// answer's status, signature, responder and nonce, map the certificate's
// status to a result code.
#include "crypto/ZQXCryptOCSP.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptCoder.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCryptCertFields.h"
#include "crypto/ZQXCryptHttp.h"
#include "crypto/ZQXCryptPKCS7.h"
#include "crypto/ZQXCryptStore.h"
#include "crypto/openssl_modify.h"

namespace {

constexpr const char* kZqxSource = "ZQXCrypt";

using RequestPtr = std::unique_ptr<OCSP_REQUEST, decltype(&OCSP_REQUEST_free)>;
using ResponsePtr = std::unique_ptr<OCSP_RESPONSE, decltype(&OCSP_RESPONSE_free)>;
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, decltype(&OCSP_BASICRESP_free)>;
using BodyPtr = std::unique_ptr<unsigned char, decltype(&std::free)>;

// Owns one handle and releases it through ZQXCrypt_FreeHandle when the scope ends, so every early
// return frees the issuer or key handle it holds.
struct HandleGuard {
  ZQXCryptHandle* h = nullptr;
  ~HandleGuard() { ZQXCrypt_FreeHandle(h); }
};

// The digest for the CertID's name and key hashes: SHA-1, with MD5 only when SHA-1 cannot be
// fetched. Callers still refuse a null result with ZQX_E_UNAVAILABLE.
const EVP_MD* certIdDigest() {
  const EVP_MD* md = EVP_sha1();
  return md != nullptr ? md : EVP_md5();
}

// Only a successful answer gives ZQX_OK. Each other status of RFC 6960 has its own code, and any
// value outside them, such as an unassigned one, falls to ZQX_E_OCSP_OTHER.
int mapResponseStatus(int status) {
  switch (status) {
    case OCSP_RESPONSE_STATUS_SUCCESSFUL: return ZQX_OK;
    case OCSP_RESPONSE_STATUS_MALFORMEDREQUEST: return ZQX_E_OCSP_MALFORMED_REQUEST;
    case OCSP_RESPONSE_STATUS_INTERNALERROR: return ZQX_E_OCSP_INTERNAL_ERROR;
    case OCSP_RESPONSE_STATUS_TRYLATER: return ZQX_E_OCSP_TRY_LATER;
    case OCSP_RESPONSE_STATUS_SIGREQUIRED: return ZQX_E_OCSP_SIG_REQUIRED;
    case OCSP_RESPONSE_STATUS_UNAUTHORIZED: return ZQX_E_OCSP_UNAUTHORIZED;
    default: return ZQX_E_OCSP_OTHER;
  }
}

// A good status is ZQX_OK, and any status neither good nor revoked is ZQX_E_OCSP_UNKNOWN. A
// revoked certificate with an RFC 5280 reason code from 1 to 6 gives ZQX_E_REVOKED plus that code,
// so reason 1 gives ZQX_E_REVOKED + 1. Reason 8 gives ZQX_E_REVOKED_REMOVE, and an absent reason
// (still -1) or any other code gives plain ZQX_E_REVOKED.
int certStatusCode(OCSP_SINGLERESP* single) {
  int reason = -1;
  int status = OCSP_single_get0_status(single, &reason, nullptr, nullptr, nullptr);
  if (status == V_OCSP_CERTSTATUS_GOOD) return ZQX_OK;
  if (status != V_OCSP_CERTSTATUS_REVOKED) return ZQX_E_OCSP_UNKNOWN;
  if (reason >= 1 && reason <= 6) return ZQX_E_REVOKED + reason;
  if (reason == 8) return ZQX_E_REVOKED_REMOVE;
  return ZQX_E_REVOKED;
}

int verifyWithCert(OCSP_BASICRESP* basic, X509* cert) {
  // X509_get_pubkey hands back a reference of our own. It is freed here only when wrapping fails;
  // otherwise it is left with the guarded handle.
  EVP_PKEY* key = X509_get_pubkey(cert);
  if (key == nullptr) return ZQX_E_OPENSSL;
  HandleGuard handle;
  if (int rc = zqxCryptWrapKey(&handle.h, ZQX_TYPE_PUBLIC_KEY, key); rc != ZQX_OK) {
    EVP_PKEY_free(key);
    return rc;
  }
  return zqxCryptOCSPVerifyBasicResponse(basic, handle.h);
}

// Without a responder certificate the answer must be signed by the issuer
// itself or by a responder it delegated (RFC 6960 4.2.2.2: issued by it, with
// the OCSP-signing purpose). 0, 5411 no signer, 5061 not trusted or bad.
int verifyAgainstIssuer(OCSP_BASICRESP* basic, X509* issuer) {
  // A one-certificate stack that lets OCSP_resp_get0_signer look at the issuer besides the
  // answer's own certificates. Freeing the stack leaves the issuer itself untouched.
  STACK_OF(X509)* extra = sk_X509_new_null();
  if (extra == nullptr || sk_X509_push(extra, issuer) == 0) {
    sk_X509_free(extra);
    return ZQX_E_NO_MEMORY;
  }
  X509* signer = nullptr;
  int found = OCSP_resp_get0_signer(basic, &signer, extra);
  sk_X509_free(extra);
  // The signer is borrowed, either from the answer or the caller's issuer, so it is never freed
  // here.
  if (found != 1 || signer == nullptr) return ZQX_E_OCSP_NO_SIGNER;
  // A signer that is the issuer itself needs no delegation. Any other signer must name the issuer
  // as its issuer, carry the issuer's valid signature and hold an extended key usage that includes
  // OCSP signing.
  if (X509_cmp(signer, issuer) != 0) {
    EVP_PKEY* issuerKey = X509_get0_pubkey(issuer);
    const bool delegated = X509_check_issued(issuer, signer) == X509_V_OK && issuerKey != nullptr &&
                           X509_verify(signer, issuerKey) == 1 &&
                           (X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) != 0 &&
                           (X509_get_extended_key_usage(signer) & XKU_OCSP_SIGN) != 0;
    if (!delegated) {
      ZQX_LOG("responder certificate not delegated by the issuer");
      return ZQX_E_SIGN_FAILED;
    }
  }
  // The delegation checks only establish who may sign; this step checks the answer's own signature
  // with the chosen signer's key.
  return verifyWithCert(basic, signer);
}

// The issuer named by a CertID the caller asked about, among the answer's
// certificates: the one whose name and public key hash to the CertID's
// issuer hashes (RFC 6960 4.1.1), so its key is the issuer's own whatever
// else the answer says. Null when none does.
X509* issuerByCertId(OCSP_BASICRESP* basic, OCSP_CERTID* certId) {
  // Only the hash algorithm and the serial are read. The serial is put into each candidate's
  // CertID so that the issuer comparison ignores nothing but the name and key hashes.
  ASN1_OBJECT* hashAlgorithm = nullptr;
  ASN1_INTEGER* serial = nullptr;
  if (OCSP_id_get0_info(nullptr, &hashAlgorithm, nullptr, &serial, certId) != 1) return nullptr;
  const EVP_MD* md = EVP_get_digestbyobj(hashAlgorithm);
  if (md == nullptr) return nullptr;
  const STACK_OF(X509)* certs = OCSP_resp_get0_certs(basic);
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    X509* candidate = sk_X509_value(certs, i);
    // The candidate is hashed as though it were the issuer. OCSP_id_issuer_cmp then compares the
    // algorithm and both issuer hashes, so a match means this certificate's name and key are the
    // ones the caller's CertID was built from.
    OCSP_CERTID* id = OCSP_cert_id_new(md, X509_get_subject_name(candidate), X509_get0_pubkey_bitstr(candidate), serial);
    const bool same = id != nullptr && OCSP_id_issuer_cmp(id, certId) == 0;
    OCSP_CERTID_free(id);
    // The match is borrowed from the answer and stays valid only while the basic response lives.
    if (same) return candidate;
  }
  // Clears errors left by candidates whose CertID could not be built.
  ERR_clear_error();
  return nullptr;
}

// Two absent strings are not equal, so a CertID with a missing field never matches anything.
bool sameBytes(const ASN1_STRING* a, const ASN1_STRING* b) {
  return a != nullptr && b != nullptr && ASN1_STRING_length(a) == ASN1_STRING_length(b) &&
         std::memcmp(ASN1_STRING_get0_data(a), ASN1_STRING_get0_data(b), static_cast<size_t>(ASN1_STRING_length(a))) ==
             0;
}

// The status of the subject from a parsed answer; certId null takes the
// first single response. The signer is the responder certificate the caller
// gave, else the issuer of the certificate asked about or a responder it
// delegated. The issuer comes from the caller's store, or from the answer's
// certificates when the caller's own CertID names it (issuerId). With
// neither, nothing vouches for the signature: 5061.
int checkAnswer(OCSP_RESPONSE* response, X509* responder, X509* issuer, OCSP_CERTID* issuerId,
                const unsigned char* nonce, int nonceLength, const OCSP_CERTID* certId) {
  // The steps run in a fixed order: response status, basic response, signature, responder identity
  // and nonce, then the single responses. No certificate status is read from an answer whose
  // signature has not been checked.
  if (int rc = mapResponseStatus(OCSP_response_status(response)); rc != ZQX_OK) return rc;
  OCSP_BASICRESP* raw = nullptr;
  int rc = zqxCryptOCSPGetBasicResponse(response, &raw);
  // The basic response is owned from here on, whether or not rc reports success.
  BasicPtr basic(raw, OCSP_BASICRESP_free);
  if (rc != ZQX_OK) return rc;
  if (responder != nullptr) {
    rc = verifyWithCert(basic.get(), responder);
  } else {
    // The answer's certificates are searched only when the caller has no issuer of its own and
    // gave a CertID to identify it.
    if (issuer == nullptr && issuerId != nullptr) issuer = issuerByCertId(basic.get(), issuerId);
    if (issuer != nullptr) {
      rc = verifyAgainstIssuer(basic.get(), issuer);
    } else {
      ZQX_LOG("no responder certificate and no issuer to check the answer's signer");
      rc = ZQX_E_SIGN_FAILED;
    }
  }
  if (rc != ZQX_OK) return rc;
  // With no responder certificate this step checks only the nonce.
  if (rc = zqxCryptOCSPCheckResponder(responder, basic.get(), nonce, nonceLength); rc != ZQX_OK) return rc;
  const int count = OCSP_resp_count(basic.get());
  for (int i = 0; i < count; ++i) {
    OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), i);
    // The first single response whose CertID matches wins. With certId null, the first single
    // response wins.
    if (certId == nullptr || zqxCryptOCSPCertIDCompare(OCSP_SINGLERESP_get0_id(single), certId) == 0)
      return certStatusCode(single);
  }
  return ZQX_E_OCSP_NO_STATUS;
}

// DER of the request posted to the URL; 0 with the answer's body in *body.
int postRequest(OCSP_REQUEST* req, const char* url, BodyPtr* body, int* bodyLength) {
  unsigned char* der = nullptr;
  // A failed encoding returns before anything is allocated, so there is nothing to free.
  int derLength = i2d_OCSP_REQUEST(req, &der);
  if (derLength <= 0) return ZQX_E_OPENSSL;
  unsigned char* bytes = nullptr;
  int rc = zqxCryptOCSPPost(der, derLength, url, &bytes, bodyLength);
  // The request DER is freed whatever the post returned.
  OPENSSL_free(der);
  // The body is kept even when rc reports failure, so a caller can still hand the server's bytes
  // back.
  body->reset(bytes);
  return rc;
}

}  // namespace

OCSP_REQUEST* zqxCryptOCSPRequestNew(X509*, X509* issuer, X509* subject, const EVP_MD* digest,
                                     const unsigned char* nonce, int nonceLength, void*, OCSP_CERTID** certId) {
  // The request is freed by its owner on every early return; it is released to the caller only at
  // the end.
  RequestPtr req(OCSP_REQUEST_new(), OCSP_REQUEST_free);
  if (req == nullptr || issuer == nullptr || subject == nullptr) return nullptr;
  // The nonce is copied into the request, and the cast only fits OpenSSL's non-const parameter.
  if (nonce != nullptr && OCSP_request_add1_nonce(req.get(), const_cast<unsigned char*>(nonce), nonceLength) != 1)
    return nullptr;
  OCSP_CERTID* id = OCSP_cert_id_new(digest, X509_get_subject_name(issuer), X509_get0_pubkey_bitstr(issuer),
                                     X509_get0_serialNumber(subject));
  if (id == nullptr) return nullptr;
  // On success the request owns the CertID; on failure it is still ours and is freed here.
  if (OCSP_request_add0_id(req.get(), id) == nullptr) {
    OCSP_CERTID_free(id);
    return nullptr;
  }
  // The CertID handed back is borrowed from the request and must not outlive it.
  if (certId != nullptr) *certId = id;
  return req.release();
}

int zqxCryptOCSPCertIDCompare(const OCSP_CERTID* a, const OCSP_CERTID* b) {
  ASN1_OCTET_STRING* nameA = nullptr;
  ASN1_OCTET_STRING* keyA = nullptr;
  ASN1_INTEGER* serialA = nullptr;
  ASN1_OCTET_STRING* nameB = nullptr;
  ASN1_OCTET_STRING* keyB = nullptr;
  ASN1_INTEGER* serialB = nullptr;
  // Gives -1 for a null or unreadable CertID, 0 when the name hash, key hash and serial are equal
  // byte for byte, and 1 otherwise. The hash algorithm is not compared.
  if (a == nullptr || b == nullptr ||
      OCSP_id_get0_info(&nameA, nullptr, &keyA, &serialA, const_cast<OCSP_CERTID*>(a)) != 1 ||
      OCSP_id_get0_info(&nameB, nullptr, &keyB, &serialB, const_cast<OCSP_CERTID*>(b)) != 1)
    return -1;
  return sameBytes(nameA, nameB) && sameBytes(keyA, keyB) && sameBytes(serialA, serialB) ? 0 : 1;
}

int zqxCryptOCSPCheckResponder(X509* responder, OCSP_BASICRESP* basic, const unsigned char* nonce, int nonceLength) {
  if (basic == nullptr) return ZQX_E_INVALID_ARG;
  // With no responder certificate the ResponderID is not checked, and only the nonce is.
  if (responder != nullptr) {
    const ASN1_OCTET_STRING* keyHash = nullptr;
    const X509_NAME* name = nullptr;
    if (OCSP_resp_get0_id(basic, &keyHash, &name) != 1) return ZQX_E_OPENSSL;
    if (keyHash != nullptr) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      const EVP_MD* sha1 = EVP_sha1();
      if (sha1 == nullptr) return ZQX_E_UNAVAILABLE;
      // A byKey ResponderID is the SHA-1 of the responder's public key. A mismatch gives
      // ZQX_E_SIGNATURE_MISMATCH, while a byName mismatch gives ZQX_E_OCSP_RESPONDER.
      if (X509_pubkey_digest(responder, sha1, digest, &length) != 1) return ZQX_E_OPENSSL;
      if (static_cast<int>(length) != ASN1_STRING_length(keyHash) ||
          std::memcmp(digest, ASN1_STRING_get0_data(keyHash), length) != 0)
        return ZQX_E_SIGNATURE_MISMATCH;
    } else if (name != nullptr) {
      if (X509_NAME_cmp(name, X509_get_subject_name(responder)) != 0) return ZQX_E_OCSP_RESPONDER;
    } else {
      return ZQX_E_OPENSSL;
    }
  }
  // No nonce was sent, so none is required back.
  if (nonce == nullptr) return ZQX_OK;
  if (OCSP_BASICRESP_get_ext_count(basic) <= 0) return ZQX_E_OCSP_NONCE;
  // An answer that omits the nonce fails in the same way as one whose nonce differs.
  int at = OCSP_BASICRESP_get_ext_by_NID(basic, NID_id_pkix_OCSP_Nonce, -1);
  if (at < 0) return ZQX_E_OCSP_NONCE;
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(OCSP_BASICRESP_get_ext(basic, at));
  // OpenSSL's form: the nonce inside an OCTET STRING (two header bytes).
  if (ASN1_STRING_length(value) != nonceLength + 2 ||
      std::memcmp(ASN1_STRING_get0_data(value) + 2, nonce, static_cast<size_t>(nonceLength)) != 0)
    return ZQX_E_OCSP_NONCE;
  return ZQX_OK;
}

// The first handle and the flags are not used. The request gets a fresh random nonce and a single
// CertID for the subject, and on success the new handle owns it.
int ZQXCrypt_CreateOCSPRequest(ZQXCryptHandle*, ZQXCryptHandle* hSubject, ZQXCryptHandle* hStore, const char* url,
                               std::uint32_t, ZQXCryptHandle** out) {
  zqxCryptEnsureInit();
  ZQX_CHECK_HANDLE(hSubject, ZQX_TYPE_CERT, "hSubject");
  if (out == nullptr || url == nullptr || url[0] == '\0') return ZQX_E_INVALID_ARG;
  const EVP_MD* digest = certIdDigest();
  if (digest == nullptr) return ZQX_E_UNAVAILABLE;
  HandleGuard issuer;
  // The issuer is needed only for the hashes that go into the CertID. Its handle is freed when the
  // function returns, after the request has been built.
  if (int rc = ZQXCrypt_GetCertIssuer(hSubject, hStore, &issuer.h); rc != ZQX_OK) return rc;
  unsigned char nonce[kZQXOcspNonceLength];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return ZQX_E_OPENSSL;
  OCSP_REQUEST* req = zqxCryptOCSPRequestNew(nullptr, static_cast<X509*>(issuer.h->object),
                                             static_cast<X509*>(hSubject->object), digest, nonce, sizeof nonce,
                                             nullptr, nullptr);
  if (req == nullptr) return ZQX_E_OPENSSL;
  if (zqxCryptCreateHandle(out, ZQX_TYPE_OCSP_REQUEST, req, zqxCryptOCSPReqMethod(), nullptr) != ZQX_OK) {
    OCSP_REQUEST_free(req);
    return ZQX_E_NO_MEMORY;
  }
  return ZQX_OK;
}

int ZQXCrypt_OCSPVerifyCert(ZQXCryptHandle* hSignerCert, ZQXCryptHandle* hSignerKey, ZQXCryptHandle* hSubject,
                            ZQXCryptHandle* hStore, ZQXCryptHandle* hResponder, const char* url, std::uint32_t,
                            ZQXCryptBlob* response) {
  zqxCryptEnsureInit();
  ZQX_CHECK_HANDLE(hSubject, ZQX_TYPE_CERT, "hSubject");
  if (url == nullptr || url[0] == '\0') return ZQX_E_INVALID_ARG;
  const EVP_MD* digest = certIdDigest();
  if (digest == nullptr) return ZQX_E_UNAVAILABLE;
  HandleGuard issuer;
  if (int rc = ZQXCrypt_GetCertIssuer(hSubject, hStore, &issuer.h); rc != ZQX_OK) return rc;
  auto* issuerCert = static_cast<X509*>(issuer.h->object);
  // The nonce comes from OpenSSL's generator, not from the C library's.
  unsigned char nonce[kZQXOcspNonceLength];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return ZQX_E_OPENSSL;
  OCSP_CERTID* certId = nullptr;
  OCSP_REQUEST* raw = zqxCryptOCSPRequestNew(nullptr, issuerCert, static_cast<X509*>(hSubject->object), digest, nonce,
                                             sizeof nonce, nullptr, &certId);
  if (raw == nullptr) return ZQX_E_OPENSSL;
  // Signing is done only when a key object is present, and it then requires the signer certificate
  // as well.
  if (hSignerKey != nullptr && hSignerKey->object != nullptr) {
    // A signer key needs its certificate: the request carries it.
    if (hSignerCert == nullptr || hSignerCert->object == nullptr) {
      OCSP_REQUEST_free(raw);
      return ZQX_E_INVALID_ARG;
    }
    if (int rc = zqxCryptOCSPReqSign(&raw, static_cast<X509*>(hSignerCert->object), hSignerKey, ZQX_DIGEST_SHA1);
        rc != ZQX_OK) {
      OCSP_REQUEST_free(raw);
      return rc;
    }
    // Signing takes the request by address and may replace it, so the CertID is read again from
    // the signed request's first entry instead of reusing the earlier pointer.
    certId = OCSP_onereq_get0_id(OCSP_request_onereq_get0(raw, 0));
  }
  RequestPtr req(raw, OCSP_REQUEST_free);
  BodyPtr bodyGuard(nullptr, std::free);
  int bodyLength = 0;
  int rc = postRequest(req.get(), url, &bodyGuard, &bodyLength);
  const unsigned char* body = bodyGuard.get();
  // The server's body is returned Base64-encoded before any status is checked, so the caller also
  // gets the bytes of a failed or unreadable exchange.
  if (response != nullptr && body != nullptr && bodyLength > 0) {
    if (int b = zqxCryptBase64EncodeNoWrap(body, bodyLength, response); b != ZQX_OK) return b;
  }
  // A failed post returns here, after the body has been handed back.
  if (rc != ZQX_OK) return rc;
  const unsigned char* p = body;
  ResponsePtr parsed(d2i_OCSP_RESPONSE(nullptr, &p, bodyLength), OCSP_RESPONSE_free);
  if (parsed == nullptr) return ZQX_E_OCSP_UNPARSABLE;
  X509* responder = hResponder != nullptr ? static_cast<X509*>(hResponder->object) : nullptr;
  // The issuer from the caller's store checks the signer directly, so no issuer CertID is passed.
  return checkAnswer(parsed.get(), responder, issuerCert, nullptr, nonce, sizeof nonce, certId);
}

int ZQXCrypt_OCSPVerifyResponse(ZQXCryptHandle* hResponder, int length, const unsigned char* der) {
  zqxCryptEnsureInit();
  if (der == nullptr || length <= 0) return ZQX_E_OCSP_UNPARSABLE;
  const unsigned char* p = der;
  ResponsePtr parsed(d2i_OCSP_RESPONSE(nullptr, &p, length), OCSP_RESPONSE_free);
  // This answer was never requested here, so there is no nonce to match and no CertID to select a
  // response. The first single response is used, and without a responder certificate the result is
  // ZQX_E_SIGN_FAILED.
  if (parsed == nullptr) return ZQX_E_OCSP_UNPARSABLE;
  X509* responder = hResponder != nullptr ? static_cast<X509*>(hResponder->object) : nullptr;
  // Nothing but a responder certificate can vouch for an answer read on its
  // own: its CertIDs are the answer's word.
  return checkAnswer(parsed.get(), responder, nullptr, nullptr, nullptr, 0, nullptr);
}

int ZQXCrypt_OCSPVerifyCertByOCSPReq(ZQXCryptHandle* hOCSPReq, ZQXCryptHandle* hSignerCert,
                                     ZQXCryptHandle* hSignerKey, ZQXCryptHandle* hResponder, const char* url,
                                     std::uint32_t, ZQXCryptHandle** out) {
  zqxCryptEnsureInit();
  ZQX_CHECK_HANDLE(hOCSPReq, ZQX_TYPE_OCSP_REQUEST, "hOCSPReq");
  if (out == nullptr || url == nullptr || url[0] == '\0') return ZQX_E_INVALID_ARG;
  ZQXCryptBlob nonceExt{0, nullptr};
  // The nonce extension's value is read from the request. The guard below frees the blob on every
  // return, and the nonce pointer depends on it until checkAnswer has finished.
  if (int rc = ZQXCrypt_OCSPReqGetReqExtension(hOCSPReq, "OCSP Nonce", 0, &nonceExt, nullptr); rc != ZQX_OK)
    return rc;
  std::unique_ptr<ZQXCryptBlob, void (*)(ZQXCryptBlob*)> nonceGuard(&nonceExt, ZQXCrypt_FreeBlob);
  // The nonce inside the extension value, after its OCTET STRING header.
  const unsigned char* nonce = nonceExt.length > 2 ? nonceExt.bytes + 2 : nullptr;
  const int nonceLength = nonceExt.length > 2 ? nonceExt.length - 2 : 0;
  // The slot is the handle's own object, so a signature that replaces the request also updates the
  // handle.
  auto** slot = reinterpret_cast<OCSP_REQUEST**>(&hOCSPReq->object);
  if (hSignerKey != nullptr && hSignerKey->object != nullptr) {
    if (hSignerCert == nullptr || hSignerCert->object == nullptr) return ZQX_E_INVALID_ARG;
    if (int rc = zqxCryptOCSPReqSign(slot, static_cast<X509*>(hSignerCert->object), hSignerKey, ZQX_DIGEST_SHA1);
        rc != ZQX_OK)
      return rc;
  }
  OCSP_ONEREQ* one = OCSP_request_onereq_count(*slot) > 0 ? OCSP_request_onereq_get0(*slot, 0) : nullptr;
  // A request with no one-request has no CertID to ask about, so it is refused before anything is
  // posted.
  if (one == nullptr) return ZQX_E_OCSP_NO_STATUS;
  BodyPtr body(nullptr, std::free);
  int bodyLength = 0;
  if (int rc = postRequest(*slot, url, &body, &bodyLength); rc != ZQX_OK) return rc;
  const unsigned char* p = body.get();
  ResponsePtr parsed(d2i_OCSP_RESPONSE(nullptr, &p, bodyLength), OCSP_RESPONSE_free);
  if (parsed == nullptr) return ZQX_E_OCSP_UNPARSABLE;
  // An unsuccessful status returns before a handle exists, and the parsed response is then freed
  // by its owner.
  if (int status = mapResponseStatus(OCSP_response_status(parsed.get())); status != ZQX_OK) return status;
  OCSP_RESPONSE* response = parsed.get();
  // If the handle cannot be created, the response is still owned by the parsed pointer and is
  // freed there.
  if (zqxCryptCreateHandle(out, ZQX_TYPE_OCSP_RESPONSE, response, zqxCryptOCSPRspMethod(), nullptr) != ZQX_OK)
    return ZQX_E_NO_MEMORY;
  parsed.release();
  // Without a responder certificate the issuer is known only by the hashes
  // in the request's CertID.
  X509* responder = hResponder != nullptr ? static_cast<X509*>(hResponder->object) : nullptr;
  OCSP_CERTID* asked = OCSP_onereq_get0_id(one);
  // The request's CertID both identifies the issuer among the answer's certificates and selects
  // the single response. The CertID belongs to the request in the handle, which is still alive.
  return checkAnswer(response, responder, nullptr, asked, nonce, nonceLength, asked);
}
