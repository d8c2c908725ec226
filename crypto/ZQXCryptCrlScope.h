#pragma once
// What a CRL answers for (RFC 5280 sections 5.2.5 and 6.3.3): its issuing
// distribution point may name the distribution point it was published for,
// limit it to end-entity or to CA certificates, or to some revocation
// reasons.

#include <openssl/x509.h>

enum class ZqxCrlScope {
  kComplete,    // the certificate's status for every reason
  kPartial,     // its status for some reasons only (onlySomeReasons)
  kNotCovered,  // not this certificate, or a scope the walk does not follow
};

// The scope of a CRL of the certificate's issuer for that certificate. A CRL
// without an issuing distribution point is complete; an indirect CRL, one for
// attribute certificates only, and an issuing distribution point that does
// not decode (or occurs twice) cover nothing.
ZqxCrlScope zqxCryptCrlScope(X509_CRL* crl, X509* cert);
