#pragma once
// The revocation status of one certificate of a chain from the CRLs of the
// store (RFC 5280 section 6.3.3), the CRL step of the CRL walk.

#include <cstdint>
#include <functional>

#include <openssl/x509_vfy.h>

enum class ZqxCrlVerdict {
  kNoList,        // no CRL of the certificate's issuer, nor of a CRL issuer its points name, not even one set aside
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

// Whether the status is known now: the certificate's distribution points
// are taken in order, and for each the complete lists and partitions in
// their time that answer for it through that point (newest first), until
// the certificate is listed or every reason is answered for. A delta CRL
// is read with its complete list (same issuer, key and issuing
// distribution point, RFC 5280 section 5.2.4), never alone; a delta that
// may not be read or is out of its time is set aside alone, for an older
// one or none. The signer of an indirect list, or of a list of another key
// of the issuer's name, is found and validated once per certificate
// checked (zqxCryptCrlTrustedSigner); a list whose signer fails, or whose
// signer's validation met the nesting limit, answers for nothing. Complete
// lists out of their time (not yet issued, or past their next update)
// decide only when the lists in their time leave the status open, and
// then their times are reported.
// Whether the certificate was revoked: every authentic list that answers
// for one of its points says so, in its time or not, complete or delta,
// superseded or not (RFC 5280 section 5.3.1: a revocation other than a
// hold is final; a hold stands until a newer list in its time of the same
// scope and key takes it back). One that names the certificate and cannot
// be followed (the nesting limit, a critical extension the check does not
// follow) leaves the status open. A list the store set aside as it loaded
// leaves its issuer's certificates with a list, never "no list".
ZqxCrlVerdict zqxCryptCrlStatus(const ZqxCrlCheck& check, int* code);
