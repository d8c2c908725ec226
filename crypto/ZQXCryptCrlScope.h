#pragma once
// What a CRL answers for (RFC 5280 sections 5.2.4, 5.2.5 and 6.3.3): its
// issuing distribution point may name the distribution point it was
// published for, limit it to end-entity or to CA certificates, or to some
// revocation reasons, or mark it indirect; a delta CRL indicator makes it a
// list of changes to a complete CRL.

#include <openssl/x509.h>
#include <openssl/x509v3.h>

// RFC 5280 ReasonFlags as bits 1 (keyCompromise) to 8 (aACompromise); bit 0
// (unused) is no reason.
constexpr unsigned kZqxAllReasons = 0x1FE;

// The reasons for which the CRL answers for the certificate through one of
// its distribution points (the interim reasons mask of RFC 5280 section
// 6.3.3 (b) and (d)), 0 when it does not answer for it. A null point stands
// for a certificate that names none: it is served by its issuer's lists
// under the issuer's own name. A point with a cRLIssuer is served by an
// indirect CRL of that issuer only; a point without one by its certificate
// issuer's own direct lists only. A list for attribute certificates, or an
// issuing distribution point that does not decode, answers for nothing.
unsigned zqxCryptCrlReasonsFor(X509_CRL* crl, X509* cert, DIST_POINT* point);

// Whether the CRL carries a delta CRL indicator, critical or not: such a
// list never stands for the complete one.
bool zqxCryptCrlIsDelta(const X509_CRL* crl);
// Whether the CRL's issuing distribution point marks it indirect.
bool zqxCryptCrlIsIndirect(X509_CRL* crl);

// The CRL's entry for the certificate: the first with its serial number
// and, on an indirect CRL, its issuer (RFC 5280 section 5.3.3: an entry's
// certificate issuer extension names the issuer for it and the entries after
// it; before the first, the CRL's issuer stands). Null when none.
X509_REVOKED* zqxCryptCrlEntryFor(X509_CRL* crl, X509* cert);

// Whether two CRLs carry the same issuing distribution point, or none.
bool zqxCryptCrlSameIdp(const X509_CRL* a, const X509_CRL* b);

// Orders CRLs of the same issuer and key by scope: complete lists before
// deltas, then by the content of the issuing distribution point (none
// first), deltas then by the complete list they are based on. 0 when both
// answer for the same scope.
int zqxCryptCrlScopeCmp(const X509_CRL* a, const X509_CRL* b);

// Whether a CRL supersedes another of the same issuer, key and scope: both
// carry a CRL number and its number is the higher (RFC 5280 section 5.2.3:
// the number, not the issue date, orders one issuer's lists of one scope).
// Lists whose numbers tie or are missing supersede neither: an entry stays
// on a list until its certificate expires (section 3.3), so a revocation on
// either counts.
bool zqxCryptCrlSupersedes(const X509_CRL* crl, const X509_CRL* held);
// Whether a CRL was issued later than another, lists of any scope or key:
// a later lastUpdate, or the same lastUpdate and a higher CRL number. An
// unreadable lastUpdate is never later.
bool zqxCryptCrlIsLater(const X509_CRL* crl, const X509_CRL* other);
