// The scope of a CRL for one certificate, read from OpenSSL's decoding of
// the issuing distribution point and of the certificate's CRL distribution
// points (RFC 5280 sections 4.2.1.13, 5.2.5 and 6.3.3).

#include "crypto/ZQXCryptCrlScope.h"

#include <cstdint>
#include <memory>
#include <string_view>

#include "crypto/ZQXCryptCrlIdentity.h"
#include "crypto/ZQXCryptCrlUri.h"

namespace {

using IdpPtr = std::unique_ptr<ISSUING_DIST_POINT, decltype(&ISSUING_DIST_POINT_free)>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;

// DistributionPointName: fullName [0] or nameRelativeToCRLIssuer [1]. A
// relative name stands for the issuer's name with the fragment appended;
// DIST_POINT_set_dpname leaves that name in dpname.
constexpr int kRelativeName = 1;

IdpPtr decodeIdp(X509_CRL* crl, int* where) {
  return IdpPtr(static_cast<ISSUING_DIST_POINT*>(X509_CRL_get_ext_d2i(crl, NID_issuing_distribution_point, where,
                                                                      nullptr)),
                ISSUING_DIST_POINT_free);
}

std::string_view textOf(const ASN1_STRING* s) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s))};
}

// RFC 5280 section 7.4: URIs compare in their normal form.
bool sameUri(std::string_view a, std::string_view b) { return zqxCryptUriSame(a, b); }

bool sameGeneralName(GENERAL_NAME* a, GENERAL_NAME* b) {
  if (a->type == GEN_URI && b->type == GEN_URI)
    return sameUri(textOf(a->d.uniformResourceIdentifier), textOf(b->d.uniformResourceIdentifier));
  return GENERAL_NAME_cmp(a, b) == 0;
}

bool anyDirectoryName(GENERAL_NAMES* names, const X509_NAME* name) {
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DIRNAME && X509_NAME_cmp(gn->d.directoryName, name) == 0) return true;
  }
  return false;
}

// Whether a resolved distribution point name stands for the given name.
bool namesName(const DIST_POINT_NAME* point, const X509_NAME* name) {
  if (point->type == kRelativeName) return point->dpname != nullptr && X509_NAME_cmp(point->dpname, name) == 0;
  return anyDirectoryName(point->name.fullname, name);
}

// Whether a resolved distribution point name has the general name among
// its names.
bool hasName(const DIST_POINT_NAME* point, GENERAL_NAME* name) {
  if (point->type == kRelativeName) return name->type == GEN_DIRNAME && namesName(point, name->d.directoryName);
  for (int i = 0; i < sk_GENERAL_NAME_num(point->name.fullname); ++i) {
    if (sameGeneralName(sk_GENERAL_NAME_value(point->name.fullname, i), name)) return true;
  }
  return false;
}

// Whether two resolved distribution point names share a name.
bool sameName(const DIST_POINT_NAME* a, const DIST_POINT_NAME* b) {
  if (a->type == kRelativeName) return a->dpname != nullptr && namesName(b, a->dpname);
  for (int i = 0; i < sk_GENERAL_NAME_num(a->name.fullname); ++i) {
    if (hasName(b, sk_GENERAL_NAME_value(a->name.fullname, i))) return true;
  }
  return false;
}

// The name a relative distribution point name of the certificate hangs
// from: the point's CRL issuer when it names one, else the certificate's
// issuer.
const X509_NAME* relativeBase(const DIST_POINT* point, X509* cert) {
  for (int i = 0; point->CRLissuer != nullptr && i < sk_GENERAL_NAME_num(point->CRLissuer); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(point->CRLissuer, i);
    if (gn->type == GEN_DIRNAME) return gn->d.directoryName;
  }
  return X509_get_issuer_name(cert);
}

// RFC 5280 section 6.3.3 (b)(2)(i): the distribution point the list was
// published for must be the certificate's point, or one of the point's CRL
// issuer names when the point has no name of its own. A certificate that
// names no point is served under its issuer's name.
bool publishedFor(const DIST_POINT_NAME* listPoint, X509* cert, DIST_POINT* point) {
  if (point == nullptr) return namesName(listPoint, X509_get_issuer_name(cert));
  if (point->distpoint != nullptr) {
    return DIST_POINT_set_dpname(point->distpoint, relativeBase(point, cert)) == 1 &&
           sameName(listPoint, point->distpoint);
  }
  for (int i = 0; point->CRLissuer != nullptr && i < sk_GENERAL_NAME_num(point->CRLissuer); ++i) {
    if (hasName(listPoint, sk_GENERAL_NAME_value(point->CRLissuer, i))) return true;
  }
  return false;
}

unsigned reasonBits(const ASN1_BIT_STRING* bits) {
  unsigned mask = 0;
  for (int bit = 1; bit <= 8; ++bit) {
    if (ASN1_BIT_STRING_get_bit(bits, bit)) mask |= 1U << bit;
  }
  return mask;
}

const ASN1_OCTET_STRING* idpContent(const X509_CRL* crl) {
  const int at = X509_CRL_get_ext_by_NID(crl, NID_issuing_distribution_point, -1);
  return at < 0 ? nullptr : X509_EXTENSION_get_data(X509_CRL_get_ext(crl, at));
}

// Orders by the issuing distribution point's encoding, none first.
int idpCmp(const X509_CRL* a, const X509_CRL* b) {
  const ASN1_OCTET_STRING* idpA = idpContent(a);
  const ASN1_OCTET_STRING* idpB = idpContent(b);
  if (idpA == nullptr || idpB == nullptr) return idpA != nullptr ? 1 : (idpB != nullptr ? -1 : 0);
  return ASN1_OCTET_STRING_cmp(idpA, idpB);
}

}  // namespace

unsigned zqxCryptCrlReasonsFor(X509_CRL* crl, X509* cert, DIST_POINT* point) {
  int where = -1;
  IdpPtr idp = decodeIdp(crl, &where);
  if (idp == nullptr && where != -1) return 0;
  const X509_NAME* crlIssuer = X509_CRL_get_issuer(crl);
  const bool indirect = idp != nullptr && idp->indirectCRL > 0;
  // (b)(1): a point with a CRL issuer is served by that issuer's indirect
  // list; any other by a direct list of the certificate's own issuer.
  if (point != nullptr && point->CRLissuer != nullptr) {
    if (!indirect || !anyDirectoryName(point->CRLissuer, crlIssuer)) return 0;
  } else if (indirect || X509_NAME_cmp(crlIssuer, X509_get_issuer_name(cert)) != 0) {
    return 0;
  }
  unsigned reasons = kZqxAllReasons;
  if (idp != nullptr) {
    if (idp->onlyattr > 0) return 0;
    const bool isCa = (X509_get_extension_flags(cert) & EXFLAG_CA) != 0;
    if ((idp->onlyuser > 0 && isCa) || (idp->onlyCA > 0 && !isCa)) return 0;
    if (idp->distpoint != nullptr &&
        (DIST_POINT_set_dpname(idp->distpoint, crlIssuer) != 1 || !publishedFor(idp->distpoint, cert, point)))
      return 0;
    if (idp->onlysomereasons != nullptr) reasons &= reasonBits(idp->onlysomereasons);
  }
  // (d): the point's own reasons narrow what the list can answer for it.
  if (point != nullptr && point->reasons != nullptr) reasons &= reasonBits(point->reasons);
  return reasons;
}

bool zqxCryptCrlIsDelta(const X509_CRL* crl) { return X509_CRL_get_ext_by_NID(crl, NID_delta_crl, -1) >= 0; }

bool zqxCryptCrlIsIndirect(X509_CRL* crl) {
  int where = -1;
  IdpPtr idp = decodeIdp(crl, &where);
  return idp != nullptr && idp->indirectCRL > 0;
}

X509_REVOKED* zqxCryptCrlEntryFor(X509_CRL* crl, X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  if (serial == nullptr) return nullptr;
  const bool indirect = zqxCryptCrlIsIndirect(crl);
  const X509_NAME* certIssuer = X509_get_issuer_name(cert);
  NamesPtr named(nullptr, GENERAL_NAMES_free);  // null: the CRL's issuer
  bool unreadable = false;
  STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl);
  for (int i = 0; i < sk_X509_REVOKED_num(entries); ++i) {
    X509_REVOKED* entry = sk_X509_REVOKED_value(entries, i);
    if (indirect) {
      int where = -1;
      auto* names =
          static_cast<GENERAL_NAMES*>(X509_REVOKED_get_ext_d2i(entry, NID_certificate_issuer, &where, nullptr));
      if (names != nullptr || where != -1) {
        named.reset(names);
        // An issuer that cannot be read could be anyone's: its entries
        // count for every issuer.
        unreadable = names == nullptr;
      }
    }
    if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(entry), serial) != 0) continue;
    if (!indirect || unreadable) return entry;
    if (named == nullptr ? X509_NAME_cmp(X509_CRL_get_issuer(crl), certIssuer) == 0
                         : anyDirectoryName(named.get(), certIssuer))
      return entry;
  }
  return nullptr;
}

bool zqxCryptCrlSameIdp(const X509_CRL* a, const X509_CRL* b) { return idpCmp(a, b) == 0; }

int zqxCryptCrlScopeCmp(const X509_CRL* a, const X509_CRL* b) {
  const bool deltaA = zqxCryptCrlIsDelta(a);
  const bool deltaB = zqxCryptCrlIsDelta(b);
  if (deltaA != deltaB) return deltaA ? 1 : -1;
  const int r = idpCmp(a, b);
  // Deltas on other complete lists are other lists: each can be combined
  // with its own base only.
  if (r != 0 || !deltaA) return r;
  const ZqxCrlIdentityRef idA = zqxCryptCrlIdentity(a);
  const ZqxCrlIdentityRef idB = zqxCryptCrlIdentity(b);
  return zqxCryptOptionalIntegerCmp(idA->base, idB->base);
}

bool zqxCryptCrlSupersedes(const X509_CRL* crl, const X509_CRL* held) {
  const ZqxCrlIdentityRef mine = zqxCryptCrlIdentity(crl);
  const ZqxCrlIdentityRef theirs = zqxCryptCrlIdentity(held);
  return mine->number != nullptr && theirs->number != nullptr && ASN1_INTEGER_cmp(mine->number, theirs->number) > 0;
}

bool zqxCryptCrlIsLater(const X509_CRL* crl, const X509_CRL* other) {
  const ZqxCrlIdentityRef mine = zqxCryptCrlIdentity(crl);
  const ZqxCrlIdentityRef theirs = zqxCryptCrlIdentity(other);
  if (!mine->issuedKnown) return false;
  if (!theirs->issuedKnown) return true;
  if (mine->issued != theirs->issued) return mine->issued > theirs->issued;
  return mine->number != nullptr && theirs->number != nullptr && ASN1_INTEGER_cmp(mine->number, theirs->number) > 0;
}
