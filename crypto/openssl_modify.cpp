#include "crypto/openssl_modify.h"

#include <openssl/asn1t.h>
#include <openssl/err.h>

#include "crypto/ZQCryptLib.h"

// ---- OCSP request through public templates ---------------------------------
// OCSPRequest ::= SEQUENCE {                          (RFC 6960 4.1.1)
//     tbsRequest                  TBSRequest,
//     optionalSignature   [0]     EXPLICIT Signature OPTIONAL }
// Signature ::= SEQUENCE {
//     signatureAlgorithm      AlgorithmIdentifier,
//     signature               BIT STRING,
//     certs               [0] EXPLICIT SEQUENCE OF Certificate OPTIONAL }
// OpenSSL 3 keeps OCSP_REQUEST and OCSP_SIGNATURE opaque; this mirror of the
// same layout, with OpenSSL's own TBSRequest template inside, exposes the
// signature fields. Requests pass between the two forms by DER.

struct ZQXOcspSignature {
  X509_ALGOR* signatureAlgorithm;
  ASN1_BIT_STRING* signature;
  STACK_OF(X509)* certs;
};

struct ZQXOcspRequest {
  OCSP_REQINFO* tbsRequest;
  ZQXOcspSignature* optionalSignature;
};

ASN1_SEQUENCE(ZQXOcspSignature) = {
    ASN1_SIMPLE(ZQXOcspSignature, signatureAlgorithm, X509_ALGOR),
    ASN1_SIMPLE(ZQXOcspSignature, signature, ASN1_BIT_STRING),
    ASN1_EXP_SEQUENCE_OF_OPT(ZQXOcspSignature, certs, X509, 0),
} ASN1_SEQUENCE_END(ZQXOcspSignature)

ASN1_SEQUENCE(ZQXOcspRequest) = {
    ASN1_SIMPLE(ZQXOcspRequest, tbsRequest, OCSP_REQINFO),
    ASN1_EXP_OPT(ZQXOcspRequest, optionalSignature, ZQXOcspSignature, 0),
} ASN1_SEQUENCE_END(ZQXOcspRequest)

DECLARE_ASN1_FUNCTIONS(ZQXOcspSignature)
DECLARE_ASN1_FUNCTIONS(ZQXOcspRequest)
IMPLEMENT_ASN1_FUNCTIONS(ZQXOcspSignature)
IMPLEMENT_ASN1_FUNCTIONS(ZQXOcspRequest)

namespace {

ZQXOcspRequest* toMirror(OCSP_REQUEST* req) {
  unsigned char* der = nullptr;
  int len = i2d_OCSP_REQUEST(req, &der);
  if (len <= 0) return nullptr;
  const unsigned char* p = der;
  ZQXOcspRequest* mirror = d2i_ZQXOcspRequest(nullptr, &p, len);
  OPENSSL_free(der);
  return mirror;
}

OCSP_REQUEST* fromMirror(ZQXOcspRequest* mirror) {
  unsigned char* der = nullptr;
  int len = i2d_ZQXOcspRequest(mirror, &der);
  if (len <= 0) return nullptr;
  const unsigned char* p = der;
  OCSP_REQUEST* req = d2i_OCSP_REQUEST(nullptr, &p, len);
  OPENSSL_free(der);
  return req;
}

// A field of an OpenSSL structure located through its public ASN.1 template
// (the templates follow the ASN.1 field order): the embedded field's address
// or the pointer stored in the field. Null when the template is not the
// expected one.
void* templateField(const ASN1_ITEM* item, void* object, long index, const ASN1_ITEM* expected) {
  if (item == nullptr || object == nullptr || index < 0 || index >= item->tcount) return nullptr;
  const ASN1_TEMPLATE& tt = item->templates[index];
  if ((tt.flags & (ASN1_TFLG_SK_MASK | ASN1_TFLG_ADB_MASK)) != 0) return nullptr;
  if (ASN1_ITEM_ptr(tt.item) != expected) return nullptr;
  char* field = static_cast<char*>(object) + tt.offset;
  if ((tt.flags & ASN1_TFLG_EMBED) != 0) return field;
  return *reinterpret_cast<void**>(field);
}

int encodeReqInfo(const void* info, unsigned char** out) {
  return i2d_OCSP_REQINFO(static_cast<OCSP_REQINFO*>(const_cast<void*>(info)), out);
}
int encodeCertTbs(const void* cert, unsigned char** out) {
  return i2d_re_X509_tbs(static_cast<X509*>(const_cast<void*>(cert)), out);
}
int encodeReqTbs(const void* req, unsigned char** out) {
  return i2d_re_X509_REQ_tbs(static_cast<X509_REQ*>(const_cast<void*>(req)), out);
}
int encodeCrlTbs(const void* crl, unsigned char** out) {
  return i2d_re_X509_CRL_tbs(static_cast<X509_CRL*>(const_cast<void*>(crl)), out);
}

// The to-be-signed part as it was read (the bytes the signature covers, BER
// included), or as last encoded once the library changed the object.
template <typename Info, int (*I2D)(const Info*, unsigned char**)>
int encodeTbsAsRead(const ASN1_ITEM* outer, const ASN1_ITEM* inner, const void* object, unsigned char** out) {
  void* info = templateField(outer, const_cast<void*>(object), 0, inner);
  return info != nullptr ? I2D(static_cast<const Info*>(info), out) : -1;
}
int encodeCertTbsAsRead(const void* cert, unsigned char** out) {
  return encodeTbsAsRead<X509_CINF, i2d_X509_CINF>(ASN1_ITEM_rptr(X509), ASN1_ITEM_rptr(X509_CINF), cert, out);
}
int encodeReqTbsAsRead(const void* req, unsigned char** out) {
  return encodeTbsAsRead<X509_REQ_INFO, i2d_X509_REQ_INFO>(ASN1_ITEM_rptr(X509_REQ), ASN1_ITEM_rptr(X509_REQ_INFO),
                                                           req, out);
}
int encodeCrlTbsAsRead(const void* crl, unsigned char** out) {
  return encodeTbsAsRead<X509_CRL_INFO, i2d_X509_CRL_INFO>(ASN1_ITEM_rptr(X509_CRL), ASN1_ITEM_rptr(X509_CRL_INFO),
                                                           crl, out);
}

}  // namespace

// The accessors hand out const pointers to fields the object owns; signing
// writes through them, as OpenSSL's own signing functions do.
bool zqxCryptCertSignedParts(X509* cert, ZQXCryptSignedParts* parts) {
  if (cert == nullptr || parts == nullptr) return false;
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* outer = nullptr;
  X509_get0_signature(&sig, &outer, cert);
  parts->encode = encodeCertTbs;
  parts->encodeAsRead = encodeCertTbsAsRead;
  parts->structure = cert;
  parts->innerAlgorithm = const_cast<X509_ALGOR*>(X509_get0_tbs_sigalg(cert));
  parts->outerAlgorithm = const_cast<X509_ALGOR*>(outer);
  parts->signature = const_cast<ASN1_BIT_STRING*>(sig);
  return true;
}

bool zqxCryptReqSignedParts(X509_REQ* req, ZQXCryptSignedParts* parts) {
  if (req == nullptr || parts == nullptr) return false;
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* outer = nullptr;
  X509_REQ_get0_signature(req, &sig, &outer);
  parts->encode = encodeReqTbs;
  parts->encodeAsRead = encodeReqTbsAsRead;
  parts->structure = req;
  parts->innerAlgorithm = nullptr;
  parts->outerAlgorithm = const_cast<X509_ALGOR*>(outer);
  parts->signature = const_cast<ASN1_BIT_STRING*>(sig);
  return true;
}

bool zqxCryptCrlSignedParts(X509_CRL* crl, ZQXCryptSignedParts* parts) {
  if (crl == nullptr || parts == nullptr) return false;
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* outer = nullptr;
  X509_CRL_get0_signature(crl, &sig, &outer);
  parts->encode = encodeCrlTbs;
  parts->encodeAsRead = encodeCrlTbsAsRead;
  parts->structure = crl;
  // CertificateList: tbsCertList is field 0; TBSCertList: signature is
  // field 1 (RFC 5280 5.1). OpenSSL 3.0 has no accessor for it.
  void* info = templateField(ASN1_ITEM_rptr(X509_CRL), crl, 0, ASN1_ITEM_rptr(X509_CRL_INFO));
  parts->innerAlgorithm = static_cast<X509_ALGOR*>(
      templateField(ASN1_ITEM_rptr(X509_CRL_INFO), info, 1, ASN1_ITEM_rptr(X509_ALGOR)));
  if (parts->innerAlgorithm == nullptr) return false;
  parts->outerAlgorithm = const_cast<X509_ALGOR*>(outer);
  parts->signature = const_cast<ASN1_BIT_STRING*>(sig);
  return true;
}

int zqxCryptOCSPReqSign(OCSP_REQUEST** req, X509* signer, ZQXCryptHandle* key, int digestCode) {
  if (req == nullptr || *req == nullptr || key == nullptr) return ZQX_E_INVALID_ARG;
  ZQXOcspRequest* mirror = toMirror(*req);
  if (mirror == nullptr) return ZQX_E_NO_MEMORY;
  ZQXOcspSignature* sig = ZQXOcspSignature_new();
  if (sig == nullptr) {
    ZQXOcspRequest_free(mirror);
    return ZQX_E_NO_MEMORY;
  }
  ZQXOcspSignature_free(mirror->optionalSignature);
  mirror->optionalSignature = sig;
  if (signer != nullptr) {
    sig->certs = sk_X509_new_null();
    if (sig->certs == nullptr || !X509_up_ref(signer)) {
      ZQXOcspRequest_free(mirror);
      return ZQX_E_NO_MEMORY;
    }
    if (sk_X509_push(sig->certs, signer) <= 0) {
      X509_free(signer);
      ZQXOcspRequest_free(mirror);
      return ZQX_E_NO_MEMORY;
    }
  }
  int rc = ZQX_OK;
  if (zqxCrypt_ASN1_sign(encodeReqInfo, sig->signatureAlgorithm, nullptr, sig->signature,
                         mirror->tbsRequest, key, digestCode) <= 0) {
    rc = ZQX_E_SIGN_FAILED;
  } else if (OCSP_REQUEST* signedReq = fromMirror(mirror)) {
    OCSP_REQUEST_free(*req);
    *req = signedReq;
  } else {
    rc = ZQX_E_SIGN_FAILED;
  }
  ZQXOcspRequest_free(mirror);
  return rc;
}

int zqxCryptOCSPReqVerify(OCSP_REQUEST* req, ZQXCryptHandle* key) {
  if (req == nullptr) return -1;
  ZQXOcspRequest* mirror = toMirror(req);
  if (mirror == nullptr) return -1;
  int result = 0;
  if (ZQXOcspSignature* sig = mirror->optionalSignature) {
    result = zqxCrypt_ASN1_verify(encodeReqInfo, sig->signatureAlgorithm, sig->signature,
                                  mirror->tbsRequest, key);
  }
  ZQXOcspRequest_free(mirror);
  return result;
}

STACK_OF(X509)* zqxCryptOCSPReqSignatureCerts(OCSP_REQUEST* req) {
  if (req == nullptr) return nullptr;
  ZQXOcspRequest* mirror = toMirror(req);
  if (mirror == nullptr) return nullptr;
  STACK_OF(X509)* certs = nullptr;
  if (mirror->optionalSignature != nullptr && mirror->optionalSignature->certs != nullptr &&
      sk_X509_num(mirror->optionalSignature->certs) > 0) {
    certs = mirror->optionalSignature->certs;
    mirror->optionalSignature->certs = nullptr;  // hand the references over
  }
  ZQXOcspRequest_free(mirror);
  return certs;
}
