// CRL signers that are not the certificate's issuer's own key: their
// validation by a nested walk, its nesting limit, and the verdicts kept for
// the check of one certificate.

#include "crypto/ZQXCryptCrlSigner.h"

#include <algorithm>
#include <map>
#include <new>
#include <memory>
#include <utility>
#include <vector>

#include <openssl/x509v3.h>

#include "crypto/ZQXCryptCrlIssuer.h"

namespace {

using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;
struct CertsFree {
  void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};
using Certs = std::unique_ptr<STACK_OF(X509), CertsFree>;

enum class Validity { kValid, kInvalid, kOpen };

// What the check of one certificate keeps: the signers' verdicts, by key
// holder and anchor, and the store's certificates that may stand between a
// signer and its anchor (all but self-signed ones), gathered once.
struct Verdicts {
  std::map<std::pair<const X509*, const X509*>, Validity> byHolder;
  X509_STORE* store = nullptr;
  Certs intermediates;
};

thread_local Verdicts* activeVerdicts = nullptr;
thread_local std::vector<X509_CRL*> listsInValidation;
// Counts lists left open at the limit: a validation during which it grows
// rests on one of them.
thread_local unsigned long openedAtLimit = 0;

// Whether following the list would go past the nesting limit: each list in
// validation is of another issuer name (siblingInValidation), so the lists
// held are the names the signer paths nest through.
bool pastLimit() { return listsInValidation.size() >= kZqxMaxSignerNames; }

// Whether a list of another key of the list's issuer name is in
// validation: the list comes from a sibling of the signer being validated.
bool siblingInValidation(const X509_CRL* crl) {
  const X509_NAME* name = X509_CRL_get_issuer(crl);
  return std::any_of(listsInValidation.begin(), listsInValidation.end(),
                     [&](const X509_CRL* held) { return X509_NAME_cmp(X509_CRL_get_issuer(held), name) == 0; });
}

bool maySignCrls(X509* cert) {
  return (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(cert) & KU_CRL_SIGN) != 0;
}

// Whether the certificate's path validates, by the store's own walk, to
// the anchor of the certificate checked: that anchor is the only trusted
// certificate, the store's others (but other self-signed roots) are the
// intermediates, so that a path through a cross-certificate from another
// root reaches it as the checked certificate's own path would.
Certs intermediatesOf(X509_STORE* store) {
  Certs all(X509_STORE_get1_all_certs(store));
  Certs intermediates(sk_X509_new_null());
  if (all == nullptr || intermediates == nullptr) return Certs();
  for (int i = 0; i < sk_X509_num(all.get()); ++i) {
    X509* other = sk_X509_value(all.get(), i);
    if (X509_self_signed(other, 0) == 1) continue;
    if (sk_X509_push(intermediates.get(), other) <= 0) return Certs();
    X509_up_ref(other);
  }
  return intermediates;
}

bool validatesToAnchor(const ZqxCrlCheck& c, X509* cert) {
  X509_STORE* store = X509_STORE_CTX_get0_store(c.ctx);
  Certs own;  // without a check's verdicts to keep them in
  STACK_OF(X509)* intermediates = nullptr;
  if (activeVerdicts != nullptr && activeVerdicts->store == store && activeVerdicts->intermediates != nullptr) {
    intermediates = activeVerdicts->intermediates.get();
  } else {
    own = intermediatesOf(store);
    intermediates = own.get();
    if (activeVerdicts != nullptr && own != nullptr && activeVerdicts->intermediates == nullptr) {
      activeVerdicts->store = store;
      activeVerdicts->intermediates = std::move(own);
    }
  }
  Certs anchors(sk_X509_new_null());
  if (intermediates == nullptr || anchors == nullptr || sk_X509_push(anchors.get(), c.anchor) <= 0) return false;
  X509_up_ref(c.anchor);
  StoreCtxPtr sub(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (sub == nullptr || X509_STORE_CTX_init(sub.get(), store, cert, intermediates) != 1) return false;
  X509_STORE_CTX_set0_trusted_stack(sub.get(), anchors.get());
  if (c.useCheckTime) X509_STORE_CTX_set_time(sub.get(), 0, static_cast<time_t>(c.checkTime));
  const int verified = X509_verify_cert(sub.get());
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(sub.get());
  const int n = chain != nullptr ? sk_X509_num(chain) : 0;
  return verified > 0 && n > 0 && X509_cmp(sk_X509_value(chain, n - 1), c.anchor) == 0;
}

// A key holder's validity, from the verdicts kept or by a walk of its own
// (with the list on the stack of lists in validation).
Validity validity(const ZqxCrlCheck& c, X509* holder) {
  const std::pair<const X509*, const X509*> key{holder, c.anchor};
  if (activeVerdicts != nullptr) {
    const auto kept = activeVerdicts->byHolder.find(key);
    if (kept != activeVerdicts->byHolder.end()) return kept->second;
  }
  const unsigned long opened = openedAtLimit;
  Validity v = Validity::kValid;
  if (!validatesToAnchor(c, holder)) v = openedAtLimit != opened ? Validity::kOpen : Validity::kInvalid;
  if (activeVerdicts != nullptr) activeVerdicts->byHolder.emplace(key, v);
  return v;
}

}  // namespace

ZqxCrlSignerScope::ZqxCrlSignerScope() : owner_(activeVerdicts == nullptr) {
  if (owner_) activeVerdicts = new (std::nothrow) Verdicts;
}

ZqxCrlSignerScope::~ZqxCrlSignerScope() {
  if (!owner_) return;
  delete activeVerdicts;
  activeVerdicts = nullptr;
}

ZqxSignerVerdict zqxCryptCrlTrustedSigner(const ZqxCrlCheck& c, X509_CRL* crl, X509** signer) {
  *signer = nullptr;
  if (siblingInValidation(crl)) return ZqxSignerVerdict::kNone;
  if (pastLimit()) {
    ++openedAtLimit;
    return ZqxSignerVerdict::kOpen;
  }
  Certs holders(zqxCryptCrlKeyHolders(X509_STORE_CTX_get0_store(c.ctx), crl));
  bool open = false;
  listsInValidation.push_back(crl);
  for (int i = 0; *signer == nullptr && i < sk_X509_num(holders.get()); ++i) {
    X509* holder = sk_X509_value(holders.get(), i);
    if (!maySignCrls(holder)) continue;
    const Validity v = validity(c, holder);
    if (v == Validity::kValid) {
      X509_up_ref(holder);
      *signer = holder;
    }
    open = open || v == Validity::kOpen;
  }
  listsInValidation.pop_back();
  if (*signer != nullptr) return ZqxSignerVerdict::kTrusted;
  if (!open) return ZqxSignerVerdict::kNone;
  // Walks that rely on this one rest on the limit too.
  ++openedAtLimit;
  return ZqxSignerVerdict::kOpen;
}
