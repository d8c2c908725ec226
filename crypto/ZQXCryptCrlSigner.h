#pragma once
// The signer of a CRL that its certificate's issuer did not sign with its
// own key (an indirect list, or a list of another key of the issuer's name:
// a dedicated CRL signer, a rolled-over key), found and validated as RFC
// 5280 section 6.3.3 (f) asks, once per certificate checked.

#include <openssl/x509.h>

#include "crypto/ZQXCryptCrlStatus.h"

enum class ZqxSignerVerdict {
  kTrusted,  // a certificate of the list's issuer name holds its key, may sign CRLs and validates
  kNone,     // none does: the list answers for nothing
  kOpen,     // validating one met the nesting limit or the list itself: whether the list may be read is unknown
};

// Signers are validated by walks of their own, which may meet such lists
// again. Within a signer's validation the lists of its issuer name signed
// by other keys (its sibling signers' lists) do not answer for its status,
// so however many signers a name has their validations do not nest in one
// another for that; a sibling's list that names the signer still counts,
// and only then is that sibling validated, inside the signer's validation.
// The nesting limit counts how deep the signer paths nest: a list whose
// signer would be validated through more than this many lists in
// validation (a signer's signer's signer), or a list met again while its
// own signer is validated, is not followed and leaves its verdict open.
constexpr std::size_t kZqxMaxSignerNames = 2;

// Keeps the signers' verdicts for the check of one certificate, nested
// walks included: each signer is validated once, by key holder and anchor.
// Scopes opened inside an open one share it.
class ZqxCrlSignerScope {
 public:
  ZqxCrlSignerScope();
  ~ZqxCrlSignerScope();
  ZqxCrlSignerScope(const ZqxCrlSignerScope&) = delete;
  ZqxCrlSignerScope& operator=(const ZqxCrlSignerScope&) = delete;

 private:
  bool owner_;
};

// Whether the lists of the name's keys other than its holder's answer for
// no status now: a list of the name is in validation, so its signer's path
// is being validated and its sibling signers may not vouch for it (their
// revocations of it still count).
bool zqxCryptCrlSiblingsSilent(const X509_NAME* name);

// The list's signer: each certificate of the list's issuer name that holds
// its key (a new key may be held by a self-signed certificate and by a
// cross-certificate from the old one) is tried; one qualifies when it may
// sign CRLs (its key usage, when it has one, includes cRLSign) and its path
// validates, built through the store's certificates, to the anchor of the
// certificate checked. With kTrusted, signer holds a new reference.
ZqxSignerVerdict zqxCryptCrlTrustedSigner(const ZqxCrlCheck& c, X509_CRL* crl, X509** signer);
