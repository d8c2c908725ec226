#pragma once
// Unsigned certificates, requests, CRLs and OCSP requests for the signing
// tests, and signing of each through a key handle.
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include "crypto/ZQXCryptTypes.h"

namespace brix::test {

// A version 3 certificate for subjectKey named CN=<cn>, issued by issuerCn.
X509* newCert(EVP_PKEY* subjectKey, const char* cn, const char* issuerCn);
X509_REQ* newReq(EVP_PKEY* subjectKey, const char* cn);
// A CRL of issuerCn revoking serial 7.
X509_CRL* newCrl(const char* issuerCn);
// An OCSP request for cert issued by issuer, with a nonce.
OCSP_REQUEST* newOcspReq(X509* cert, X509* issuer);

// Sign through the key handle; true on success.
bool signCert(X509* cert, ZQXCryptHandle* key, int digestCode);
bool signReq(X509_REQ* req, ZQXCryptHandle* key, int digestCode);
bool signCrl(X509_CRL* crl, ZQXCryptHandle* key, int digestCode);

}  // namespace brix::test
