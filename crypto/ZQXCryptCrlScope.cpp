// The scope of a CRL for one certificate, read from OpenSSL's decoding of
// the issuing distribution point and of the certificate's CRL distribution
// points (RFC 5280 sections 4.2.1.13, 5.2.5 and 6.3.3).

#include "crypto/ZQXCryptCrlScope.h"

#include <memory>

#include <openssl/x509v3.h>

namespace {

using IdpPtr = std::unique_ptr<ISSUING_DIST_POINT, decltype(&ISSUING_DIST_POINT_free)>;
using PointsPtr = std::unique_ptr<CRL_DIST_POINTS, decltype(&CRL_DIST_POINTS_free)>;

// DistributionPointName: fullName [0] or nameRelativeToCRLIssuer [1]. A
// relative name stands for the issuer's name with the fragment appended;
// DIST_POINT_set_dpname leaves that name in dpname.
constexpr int kRelativeName = 1;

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

// Whether two resolved distribution point names share a name.
bool sameName(const DIST_POINT_NAME* a, const DIST_POINT_NAME* b) {
  if (a->type == kRelativeName) return a->dpname != nullptr && namesName(b, a->dpname);
  if (b->type == kRelativeName) return b->dpname != nullptr && namesName(a, b->dpname);
  for (int i = 0; i < sk_GENERAL_NAME_num(a->name.fullname); ++i) {
    for (int j = 0; j < sk_GENERAL_NAME_num(b->name.fullname); ++j) {
      if (GENERAL_NAME_cmp(sk_GENERAL_NAME_value(a->name.fullname, i), sk_GENERAL_NAME_value(b->name.fullname, j)) == 0)
        return true;
    }
  }
  return false;
}

// RFC 5280 section 6.3.3 (b)(2)(i): the distribution point the CRL was
// published for must be one of the certificate's. A certificate that names
// none is served by its issuer's list under the issuer's own name. A point
// with a cRLIssuer is served by an indirect CRL (b)(1), which this list is
// not.
bool publishedFor(DIST_POINT_NAME* listPoint, X509_CRL* crl, X509* cert) {
  const X509_NAME* issuer = X509_CRL_get_issuer(crl);
  if (DIST_POINT_set_dpname(listPoint, issuer) != 1) return false;
  int where = -1;
  PointsPtr points(static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, &where, nullptr)),
                   CRL_DIST_POINTS_free);
  if (points == nullptr) return where == -1 && namesName(listPoint, issuer);
  for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
    DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
    if (point->CRLissuer != nullptr || point->distpoint == nullptr) continue;
    if (DIST_POINT_set_dpname(point->distpoint, X509_get_issuer_name(cert)) != 1) continue;
    if (sameName(listPoint, point->distpoint)) return true;
  }
  return false;
}

}  // namespace

ZqxCrlScope zqxCryptCrlScope(X509_CRL* crl, X509* cert) {
  int where = -1;
  IdpPtr idp(static_cast<ISSUING_DIST_POINT*>(X509_CRL_get_ext_d2i(crl, NID_issuing_distribution_point, &where, nullptr)),
             ISSUING_DIST_POINT_free);
  if (idp == nullptr) return where == -1 ? ZqxCrlScope::kComplete : ZqxCrlScope::kNotCovered;
  // Entries for other issuers' certificates, or attribute certificates only.
  if (idp->indirectCRL > 0 || idp->onlyattr > 0) return ZqxCrlScope::kNotCovered;
  const bool isCa = (X509_get_extension_flags(cert) & EXFLAG_CA) != 0;
  if ((idp->onlyuser > 0 && isCa) || (idp->onlyCA > 0 && !isCa)) return ZqxCrlScope::kNotCovered;
  if (idp->distpoint != nullptr && !publishedFor(idp->distpoint, crl, cert)) return ZqxCrlScope::kNotCovered;
  return idp->onlysomereasons != nullptr ? ZqxCrlScope::kPartial : ZqxCrlScope::kComplete;
}
