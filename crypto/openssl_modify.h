#pragma once
// Where OpenSSL 3 hides a structure's fields, these helpers reach the parts
// that signing needs through accessors and public ASN.1 templates: the
// to-be-signed encoder, the algorithm identifiers and the signature bit
// string of certificates, requests and CRLs, and the optional signature of
// an OCSP request.
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include "crypto/openssl_zqx.h"

struct ZQXCryptSignedParts {
  ZQXCryptEncodeFn encode;      // encodes the to-be-signed part anew (signing)
  ZQXCryptEncodeFn encodeAsRead;  // the to-be-signed bytes as read (verifying)
  const void* structure;        // what encode takes
  X509_ALGOR* innerAlgorithm;   // inside the to-be-signed part; null for requests
  X509_ALGOR* outerAlgorithm;   // beside the signature
  ASN1_BIT_STRING* signature;
};

// Fill parts for the object; false for a null object.
bool zqxCryptCertSignedParts(X509* cert, ZQXCryptSignedParts* parts);
bool zqxCryptReqSignedParts(X509_REQ* req, ZQXCryptSignedParts* parts);
bool zqxCryptCrlSignedParts(X509_CRL* crl, ZQXCryptSignedParts* parts);

// Signs an OCSP request (RFC 6960 4.1.1) through the key handle: a new
// optional signature replaces any existing one, its certificate list holds
// signer alone (with a reference taken) or is absent when signer is null.
// The request object is replaced by the signed one (the old one is freed).
// 0, 5002 (the signature structure cannot be made), 5061 (signing failed).
int zqxCryptOCSPReqSign(OCSP_REQUEST** req, X509* signer, ZQXCryptHandle* key, int digestCode);
// 1 when the request's signature verifies with the key, -1 when it does not,
// 0 when the request carries no signature.
int zqxCryptOCSPReqVerify(OCSP_REQUEST* req, ZQXCryptHandle* key);
// The certificates of the request's optional signature as a new stack with
// references taken (free with sk_X509_pop_free and X509_free), or null when there
// is no signature or no certificate.
STACK_OF(X509)* zqxCryptOCSPReqSignatureCerts(OCSP_REQUEST* req);
