#pragma once
// Certificate stores: filling them, issuer and chain lookup, and chain
// verification with the library's own final walk (plain, or with a CRL check
// at every level).

#include <cstdint>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "crypto/ZQXCryptCrlIndex.h"
#include "crypto/ZQXCryptCrlIssuer.h"
#include "crypto/ZQXCryptTypes.h"

// The issuer walk of the chain builder ends after this many links.
constexpr int kZqxMaxChainLinks = 32;

extern "C" {

// Public functions.
int ZQXCrypt_LoadStore(ZQXCryptHandle** phStore, const char* certText, const char* crlText);
int ZQXCrypt_AddCertToStore(ZQXCryptHandle* hStore, ZQXCryptHandle* hCert);
int ZQXCrypt_AddCRLToStore(ZQXCryptHandle* hStore, ZQXCryptHandle* hCRL);
int ZQXCrypt_VerifyCertChain(ZQXCryptHandle* hCert, ZQXCryptHandle* hStore, uint32_t flags,
                             int32_t checkTime);
int ZQXCrypt_GetCertIssuer(ZQXCryptHandle* hSubject, ZQXCryptHandle* hStore,
                           ZQXCryptHandle** phIssuer);

}  // extern "C"

// Library-internal functions.
int zqxCryptBuildCertChain(X509_STORE* store, X509* cert, uint32_t flags, STACK_OF(X509) * *chain,
                           int* count);
int zqx_X509_STORE_add_cert(X509_STORE* store, X509* cert);
int zqx_X509_STORE_add_crl(X509_STORE* store, X509_CRL* crl);
X509_OBJECT* zqx_X509_OBJECT_retrieve_match(STACK_OF(X509_OBJECT) * list, X509_OBJECT* entry);
int zqx_internal_verify(X509_STORE_CTX* ctx);
int zqx_internal_verify_crl(X509_STORE_CTX* ctx);
int zqx_verify_cb(int ok, X509_STORE_CTX* ctx);

// Maps a verification error (OpenSSL's number or an extended revocation code)
// to a result code. removeFromCrl is what reason 8 maps to: chain
// verification gives it its own code, PKCS#7 verification counts it as
// plainly revoked.
int zqxCryptMapVerifyError(int error, int removeFromCrl);
