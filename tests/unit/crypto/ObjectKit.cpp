/*
 * Builds unsigned X.509 certificates, certificate requests, CRLs and OCSP requests with OpenSSL,
 * and signs the first three through a library key handle. Each sign helper first asks the library
 * for the object's signed parts, then passes them with the handle and digest code to
 * zqxCrypt_ASN1_sign. It returns true only if both steps succeed. Callers build an object here,
 * sign it, and own and free it afterwards.
 */
#include "tests/unit/crypto/ObjectKit.h"

#include <openssl/x509v3.h>

#include <string_view>

#include "crypto/openssl_modify.h"
#include "crypto/openssl_zqx.h"

namespace brix::test {

namespace {

// Each name is C=TW followed by the given CN. The length -1 makes OpenSSL take strlen of the
// value.
X509_NAME* nameOf(const char* cn) {
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("TW"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return name;
}

// zqxCrypt_ASN1_sign signals success with a positive result, so 0 and negative values both map to
// false.
bool signParts(const ZQXCryptSignedParts& p, ZQXCryptHandle* key, int code) {
  return zqxCrypt_ASN1_sign(p.encode, p.innerAlgorithm, p.outerAlgorithm, p.signature, p.structure, key,
                            code) > 0;
}

}  // namespace

X509* newCert(EVP_PKEY* subjectKey, const char* cn, const char* issuerCn) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x1234);
  X509_NAME* subject = nameOf(cn);
  X509_NAME* issuer = nameOf(issuerCn);
  X509_set_subject_name(cert, subject);
  X509_set_issuer_name(cert, issuer);
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  // Valid from one hour ago to 30 days ahead, so checks made during the test run find the
  // certificate current.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 30);
  X509_set_pubkey(cert, subjectKey);
  // A certificate whose CN equals its issuer's is self-issued and gets a critical CA:TRUE basic
  // constraint, so it can act as the root that signs the others.
  if (std::string_view(cn) == issuerCn) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  return cert;
}

X509_REQ* newReq(EVP_PKEY* subjectKey, const char* cn) {
  X509_REQ* req = X509_REQ_new();
  X509_NAME* subject = nameOf(cn);
  X509_REQ_set_subject_name(req, subject);
  X509_NAME_free(subject);
  X509_REQ_set_pubkey(req, subjectKey);
  return req;
}

X509_CRL* newCrl(const char* issuerCn) {
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_NAME* issuer = nameOf(issuerCn);
  X509_CRL_set_issuer_name(crl, issuer);
  X509_NAME_free(issuer);
  // A single ASN1_TIME is reused for lastUpdate (one minute back), nextUpdate (seven days ahead)
  // and the revocation date (one day back). The set1 calls copy it, so it can be changed and freed
  // afterwards.
  ASN1_TIME* t = ASN1_TIME_adj(nullptr, time(nullptr), 0, -60);
  X509_CRL_set1_lastUpdate(crl, t);
  ASN1_TIME_adj(t, time(nullptr), 7, 0);
  X509_CRL_set1_nextUpdate(crl, t);
  X509_REVOKED* revoked = X509_REVOKED_new();
  ASN1_INTEGER* serial = ASN1_INTEGER_new();
  ASN1_INTEGER_set(serial, 7);
  X509_REVOKED_set_serialNumber(revoked, serial);
  ASN1_TIME_adj(t, time(nullptr), -1, 0);
  X509_REVOKED_set_revocationDate(revoked, t);
  X509_CRL_add0_revoked(crl, revoked);
  // The serial was copied into the revoked entry, so the local one is freed.
  ASN1_INTEGER_free(serial);
  ASN1_TIME_free(t);
  return crl;
}

OCSP_REQUEST* newOcspReq(X509* cert, X509* issuer) {
  OCSP_REQUEST* req = OCSP_REQUEST_new();
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), cert, issuer);
  // add0 hands ownership of id to req.
  OCSP_request_add0_id(req, id);
  // A null value asks OpenSSL to generate a random 16-byte nonce.
  OCSP_request_add1_nonce(req, nullptr, 16);
  return req;
}

bool signCert(X509* cert, ZQXCryptHandle* key, int digestCode) {
  ZQXCryptSignedParts parts{};
  // If the signed parts cannot be obtained, signing is skipped through short-circuiting.
  return zqxCryptCertSignedParts(cert, &parts) && signParts(parts, key, digestCode);
}

bool signReq(X509_REQ* req, ZQXCryptHandle* key, int digestCode) {
  ZQXCryptSignedParts parts{};
  return zqxCryptReqSignedParts(req, &parts) && signParts(parts, key, digestCode);
}

bool signCrl(X509_CRL* crl, ZQXCryptHandle* key, int digestCode) {
  ZQXCryptSignedParts parts{};
  return zqxCryptCrlSignedParts(crl, &parts) && signParts(parts, key, digestCode);
}

}  // namespace brix::test
