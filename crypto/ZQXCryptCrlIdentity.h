#pragma once
// What tells one CRL apart from another and orders lists of one scope,
// decoded once per list and kept with it (in its extra data): the
// authority key identifier (RFC 5280 section 5.2.1), the CRL number
// (5.2.3), the number of the complete list a delta is based on (5.2.4), the
// issue date, whether every critical extension on the list and its
// entries is one the check follows (5.2, 5.3), and the serial numbers its
// entries name (5.1.2.6), so that a walk asks each list cheaply whether it
// may name a certificate.

#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

struct ZqxCrlIdentity {
  AUTHORITY_KEYID* akid = nullptr;  // null when the list names none or it does not decode
  ASN1_INTEGER* number = nullptr;   // CRL number, null when missing or unreadable
  ASN1_INTEGER* base = nullptr;     // delta CRL indicator, null on a complete list
  bool issuedKnown = false;
  int64_t issued = 0;  // lastUpdate, seconds since the epoch
  bool readable = false;
  bool serialsKnown = false;      // false only where memory ran out
  std::vector<uint64_t> serials;  // a digest of each entry's serial number, sorted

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

// Whether the list may have an entry for the serial number: false when
// none of its entries carries it (zqxCryptCrlEntryFor tells for sure).
bool zqxCryptCrlMayName(const X509_CRL* crl, const ASN1_INTEGER* serial);

// Orders two optional integers, a missing one first.
int zqxCryptOptionalIntegerCmp(const ASN1_INTEGER* a, const ASN1_INTEGER* b);
