#pragma once
// What tells one CRL apart from another and orders lists of one scope,
// decoded once per list and kept with it (in its extra data): the
// authority key identifier (RFC 5280 section 5.2.1), the CRL number
// (5.2.3), the number of the complete list a delta is based on (5.2.4), the
// issue date, and whether every critical extension on the list and its
// entries is one the check follows (5.2, 5.3).

#include <cstdint>
#include <memory>
#include <memory>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

struct ZqxCrlIdentity {
  AUTHORITY_KEYID* akid = nullptr;  // null when the list names none or it does not decode
  ASN1_INTEGER* number = nullptr;   // CRL number, null when missing or unreadable
  ASN1_INTEGER* base = nullptr;     // delta CRL indicator, null on a complete list
  bool issuedKnown = false;
  int64_t issued = 0;  // lastUpdate, seconds since the epoch
  bool readable = false;

  ZqxCrlIdentity() = default;
  ZqxCrlIdentity(const ZqxCrlIdentity&) = delete;
  ZqxCrlIdentity& operator=(const ZqxCrlIdentity&) = delete;
  ~ZqxCrlIdentity();
};

using ZqxCrlIdentityRef = std::shared_ptr<const ZqxCrlIdentity>;

// The list's identity: the one kept while a store's index holds the list,
// else decoded now. When memory runs out, that of a list that names no key,
// carries no number and may not be read. Never null.
ZqxCrlIdentityRef zqxCryptCrlIdentity(const X509_CRL* crl);

// A store's index takes the list: its identity is decoded once and kept
// until each index that took it has let it go (zqxCryptCrlIdentityRelease,
// before the index drops its reference on the list). May throw bad_alloc,
// and then nothing is kept.
void zqxCryptCrlIdentityHold(const X509_CRL* crl);
void zqxCryptCrlIdentityRelease(const X509_CRL* crl) noexcept;

// Orders two optional integers, a missing one first.
int zqxCryptOptionalIntegerCmp(const ASN1_INTEGER* a, const ASN1_INTEGER* b);
