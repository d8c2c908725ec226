// CRL signers that are not the certificate's issuer's own key: their
// validation by a nested walk, its nesting limit, and the verdicts kept for
// the check of one certificate.

#include "crypto/ZQXCryptCrlSigner.h"

#include <algorithm>
#include <map>
#include <new>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <openssl/x509v3.h>

#include "crypto/ZQXCryptCrlIdentity.h"
#include "crypto/ZQXCryptCrlIssuer.h"

namespace {

using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;
struct CertsFree {
  void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};
using Certs = std::unique_ptr<STACK_OF(X509), CertsFree>;

enum class Validity { kValid, kInvalid, kOpen };

// What the check of one certificate keeps: the signers' verdicts, by key
// holder and anchor, the store's certificates that may stand between a
// signer and its anchor (its CA certificates but self-signed ones), and
// the store's certificates by subject key identifier, each gathered once.
struct Verdicts {
  std::map<std::pair<const X509*, const X509*>, Validity> byHolder;
  X509_STORE* store = nullptr;
  Certs intermediates;
  X509_STORE* keyStore = nullptr;
  Certs all;                                                // in the store's order
  std::unordered_map<std::string, std::vector<int>> bySki;  // positions in all
  std::vector<int> noSki;                                   // certificates without one
};

thread_local Verdicts* activeVerdicts = nullptr;
thread_local std::vector<X509_CRL*> listsInValidation;
// Counts lists left open at the limit: a validation during which it grows
// rests on one of them.
thread_local unsigned long openedAtLimit = 0;

// Whether following the list would go past the nesting limit: the lists
// held are the lists whose signers' paths nest in one another (a sibling
// signer's list is validated inside another's only where it names that
// signer).
bool pastLimit() { return listsInValidation.size() >= kZqxMaxSignerNames; }

// Whether the certificate's path validates, by the store's own walk, to
// the anchor of the certificate checked: that anchor is the only trusted
// certificate, the store's other CA certificates (but other self-signed
// roots) are the intermediates, so that a path through a cross-certificate
// from another root reaches it as the checked certificate's own path would.
Certs intermediatesOf(X509_STORE* store) {
  Certs all(X509_STORE_get1_all_certs(store));
  Certs intermediates(sk_X509_new_null());
  if (all == nullptr || intermediates == nullptr) return Certs();
  for (int i = 0; i < sk_X509_num(all.get()); ++i) {
    X509* other = sk_X509_value(all.get(), i);
    // Only a CA certificate can stand between a signer and its anchor
    // (RFC 5280 section 6.1.4 (k)); leaving out the rest (the signers
    // themselves among them) keeps each path search to the store's CAs.
    if (X509_self_signed(other, 0) == 1 || X509_check_ca(other) == 0) continue;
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

// The check's index of the store's certificates by subject key identifier,
// made on first use; null without a check's verdicts or when memory runs
// out.
Verdicts* keyIndex(X509_STORE* store) {
  Verdicts* v = activeVerdicts;
  if (v == nullptr) return nullptr;
  if (v->keyStore == store) return v;
  if (v->keyStore != nullptr) return nullptr;
  Certs all(X509_STORE_get1_all_certs(store));
  if (all == nullptr) return nullptr;
  for (int i = 0; i < sk_X509_num(all.get()); ++i) {
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(sk_X509_value(all.get(), i));
    if (ski == nullptr) {
      v->noSki.push_back(i);
    } else {
      v->bySki[std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                           static_cast<std::size_t>(ASN1_STRING_length(ski)))]
          .push_back(i);
    }
  }
  v->all = std::move(all);
  v->keyStore = store;
  return v;
}

// The store's certificates that hold the list's key (zqxCryptCrlKeyHolders),
// found through the check's index where the list names its key identifier:
// the certificates with that identifier or none, in the store's order.
Certs holdersOf(X509_STORE* store, X509_CRL* crl) {
  const ZqxCrlIdentityRef id = zqxCryptCrlIdentity(crl);
  const ASN1_OCTET_STRING* keyId = id->akid != nullptr ? id->akid->keyid : nullptr;
  Verdicts* v = keyId != nullptr ? keyIndex(store) : nullptr;
  if (v == nullptr) return Certs(zqxCryptCrlKeyHolders(store, crl));
  std::vector<int> at = v->noSki;
  const auto found = v->bySki.find(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(keyId)),
                                               static_cast<std::size_t>(ASN1_STRING_length(keyId))));
  if (found != v->bySki.end()) at.insert(at.end(), found->second.begin(), found->second.end());
  std::sort(at.begin(), at.end());
  Certs holders(sk_X509_new_null());
  const X509_NAME* name = X509_CRL_get_issuer(crl);
  for (std::size_t i = 0; holders != nullptr && i < at.size(); ++i) {
    X509* cert = sk_X509_value(v->all.get(), at[i]);
    if (X509_NAME_cmp(X509_get_subject_name(cert), name) != 0 || !zqxCryptCrlFromKey(crl, cert)) continue;
    if (sk_X509_push(holders.get(), cert) <= 0) return Certs();
    X509_up_ref(cert);
  }
  return holders;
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

bool zqxCryptCrlSiblingsSilent(const X509_NAME* name) {
  return std::any_of(listsInValidation.begin(), listsInValidation.end(),
                     [&](const X509_CRL* held) { return X509_NAME_cmp(X509_CRL_get_issuer(held), name) == 0; });
}

ZqxSignerVerdict zqxCryptCrlTrustedSigner(const ZqxCrlCheck& c, X509_CRL* crl, X509** signer) {
  *signer = nullptr;
  // The list met again while its own signer is validated: whether it may
  // be read is what is being found out.
  const bool again = std::find(listsInValidation.begin(), listsInValidation.end(), crl) != listsInValidation.end();
  if (again || pastLimit()) {
    ++openedAtLimit;
    return ZqxSignerVerdict::kOpen;
  }
  Certs holders(holdersOf(X509_STORE_CTX_get0_store(c.ctx), crl));
  bool open = false;
  listsInValidation.push_back(crl);
  for (int i = 0; *signer == nullptr && i < sk_X509_num(holders.get()); ++i) {
    X509* holder = sk_X509_value(holders.get(), i);
    if (!zqxCryptMaySignCrls(holder)) continue;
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
