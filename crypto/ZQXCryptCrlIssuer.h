#pragma once
// Which certificate issued a CRL (RFC 5280 section 5.2.1: by name and
// authority key identifier, or by name and signature where the list names
// no key), a store's lists for an issuer, and a certificate's entry on a
// list.

#include <string>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

// Verification results above OpenSSL's own numbers: a revoked certificate is
// reported as 4000 plus the CRL entry's reason (RFC 5280 CRLReason 0-6, 8).
constexpr int kZqxVerifyRevokedBase = 4000;

// 0 when the certificate can be the CRL's issuer, -1 otherwise: with
// checkName the names must match; a version 1 list, a certificate without a
// subject key identifier and a list without an authority key identifier fit
// by name; otherwise the identifier's key, serial number and issuer name,
// where given, must be the certificate's.
int zqx_check_crl_issuer(X509_CRL* crl, X509* cert, int checkName);
// Whether the CRL comes from the certificate's key: it fits the
// certificate (without the name check) and, when the list names no key
// identifier, its signature verifies with the certificate's key.
bool zqxCryptCrlFromKey(X509_CRL* crl, X509* cert);
// Whether the certificate may sign CRLs (RFC 5280 sections 4.2.1.3 and
// 6.3.3 (f)): its key usage, when it has one, includes cRLSign.
bool zqxCryptMaySignCrls(X509* cert);
// What tells the CRL's signer apart from other keys of its issuer's name:
// empty when the list names its key identifier, else the SHA-1 digest of
// the key of its issuer in the store (found by name and signature), or
// empty when the store holds none.
std::string zqxCryptCrlSignerKey(X509_STORE* store, X509_CRL* crl);
// The CRL's issuer among the store's certificates (a new reference): 1
// found, 0 not found, -1 lookup error.
int zqx_get_crl_issuer(X509** issuer, X509_STORE_CTX* ctx, X509_CRL* crl);
// The store's certificates of the CRL's issuer name that hold its key (by
// authority key identifier, or by signature where the list names no key),
// in the store's order, each with a reference of its own: a rolled-over
// key may be held by a self-signed certificate and by a cross-certificate.
// Null when memory runs out.
STACK_OF(X509) * zqxCryptCrlKeyHolders(X509_STORE* store, X509_CRL* crl);
// A CRL of the issuer among the store's lists (a new reference): 1 found, 0
// not found, -1 lookup error.
int zqx_get_crl(X509_CRL** crl, X509_STORE_CTX* ctx, X509* issuer);
// 0 when the certificate has no entry on the list, else 23 or 4000 plus the
// entry's reason; the entry's revocation date is copied to revocationDate.
int zqx_check_revoked(X509_CRL* crl, X509* cert, ASN1_TIME** revocationDate);
