#pragma once
// The revocation status of one certificate of a chain from the CRLs of the
// store (RFC 5280 section 6.3.3), the CRL step of the CRL walk.

#include <cstdint>
#include <functional>

#include <openssl/x509_vfy.h>

enum class ZqxCrlVerdict {
  kNoList,        // no CRL of the certificate's issuer, nor of a CRL issuer its points name
  kUndetermined,  // lists exist, but together they do not answer for every reason
  kUnrevoked,
  kRevoked,       // the code holds 23 or 4000 plus the entry's reason
  kStopped,       // a reported CRL error ended the walk
};

struct ZqxCrlCheck {
  X509_STORE_CTX* ctx;
  X509* subject;
  X509* issuer;  // the subject's issuer in the chain
  X509* anchor;  // the top of the chain
  int64_t now;   // CRL times are compared with the current time
  bool useCheckTime;
  int64_t checkTime;  // revocations dated after it do not count yet
  // Reports a CRL error on the subject; false ends the walk.
  std::function<bool(int error)> report;
};

// The certificate's distribution points are taken in order, and for each
// the complete lists and partitions that answer for it through that point
// (newest first), until the certificate is revoked or every reason is
// answered for; lists of a scope already read (of another key of the name,
// or whose CRL numbers tie or are missing) are read too, and a revocation
// on any counts. A delta CRL is read with its complete list (same issuer,
// key and issuing distribution point, RFC 5280 section 5.2.4), never alone.
// The signer of an indirect list, or of a list of another key of the
// issuer's name, is found and validated once per certificate checked
// (zqxCryptCrlTrustedSigner); a list whose signer fails, or whose
// signer's validation met the nesting limit, answers for nothing: the
// status is open when the lists that remain leave a reason open, or when
// such a list at the limit lists the certificate.
// Lists that add no reason are skipped; a delta that may not be read or is
// out of its time is set aside alone, for an older one or none.
// Complete lists out of their time (not yet issued, or past their next
// update) are passed over while lists in their time may answer; only when
// those leave the status open are they read, and their times reported.
ZqxCrlVerdict zqxCryptCrlStatus(const ZqxCrlCheck& check, int* code);
