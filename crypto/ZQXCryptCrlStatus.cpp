// The CRL step of the CRL walk: which lists of the store answer for a
// certificate, through which of its distribution points and for which
// reasons, with their deltas, and what they say (RFC 5280 section 6.3.3).

#include "crypto/ZQXCryptCrlStatus.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include <openssl/x509v3.h>

#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCryptCertFields.h"
#include "crypto/ZQXCryptCrlIndex.h"
#include "crypto/ZQXCryptCrlIssuer.h"
#include "crypto/ZQXCryptCrlScope.h"

namespace {

constexpr const char* kZqxSource = "ZQXCrypt";

struct CrlsFree {
  void operator()(STACK_OF(X509_CRL) * crls) const { sk_X509_CRL_pop_free(crls, X509_CRL_free); }
};
using Crls = std::unique_ptr<STACK_OF(X509_CRL), CrlsFree>;
using PointsPtr = std::unique_ptr<CRL_DIST_POINTS, decltype(&CRL_DIST_POINTS_free)>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;

// The signer of an indirect list, or of a list of another key of the
// issuer's name, is validated by a walk of its own, which may meet such
// lists again; past this depth they decide nothing. A list met again while
// its own signer is being validated never vouches for that signer.
constexpr std::size_t kMaxSignerNesting = 2;
thread_local std::vector<X509_CRL*> listsInValidation;

// The CRL and entry extensions the walk acts on: the issuer's key
// identifier and the CRL number pick the list, the issuing distribution
// point says which certificates and reasons it answers for, the delta CRL
// indicator names the complete list a delta belongs to, the reason code
// words the revocation and, on an indirect list, the certificate issuer
// names whose certificate an entry is. Anything else marked critical
// changes what the list means in a way the walk does not follow.
constexpr int kUnderstoodCrlExtensions[] = {NID_authority_key_identifier, NID_crl_number,
                                            NID_issuing_distribution_point, NID_delta_crl};
constexpr int kUnderstoodEntryExtensions[] = {NID_crl_reason, NID_certificate_issuer};

template <typename Object, std::size_t N>
bool unknownCritical(const Object* object, int (*count)(const Object*), X509_EXTENSION* (*get)(const Object*, int),
                     const int (&understood)[N], int notHere) {
  for (int i = 0; i < count(object); ++i) {
    X509_EXTENSION* ext = get(object, i);
    const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
    if (X509_EXTENSION_get_critical(ext) &&
        (nid == notHere || std::find(understood, understood + N, nid) == understood + N))
      return true;
  }
  return false;
}

// Whether a CRL may decide revocation (RFC 5280 5.2, 5.3 and 6.3.3 (f)): no
// critical extension the walk does not understand, on the list or on any of
// its entries (a certificate issuer only on an indirect list), and an
// issuer whose key usage, when it has one, includes cRLSign.
bool crlUsable(X509_CRL* crl, X509* issuer) {
  if ((X509_get_extension_flags(issuer) & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(issuer) & KU_CRL_SIGN) == 0)
    return false;
  if (unknownCritical<X509_CRL>(crl, X509_CRL_get_ext_count, X509_CRL_get_ext, kUnderstoodCrlExtensions, NID_undef))
    return false;
  const int notHere = zqxCryptCrlIsIndirect(crl) ? NID_undef : NID_certificate_issuer;
  STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl);
  for (int i = 0; i < sk_X509_REVOKED_num(entries); ++i) {
    if (unknownCritical<X509_REVOKED>(sk_X509_REVOKED_value(entries, i), X509_REVOKED_get_ext_count,
                                      X509_REVOKED_get_ext, kUnderstoodEntryExtensions, notHere))
      return false;
  }
  return true;
}

IntegerPtr integerExt(const X509_CRL* crl, int nid) {
  return IntegerPtr(static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, nid, nullptr, nullptr)), ASN1_INTEGER_free);
}

// The delta to read with a complete list, among the lists of its issuer's
// name: same key and issuing distribution point, based on this list or an
// earlier one and newer than it (RFC 5280 section 5.2.4). The store keeps a
// delta per complete list it is based on; of those that combine with this
// list the usable one with the highest number is read. A newer delta that
// may not be read (crlUsable) is passed over and logged: it hides no older
// one, and with none left the complete list answers alone.
X509_CRL* deltaOf(X509_CRL* base, X509* signer, STACK_OF(X509_CRL) * family) {
  IntegerPtr number = integerExt(base, NID_crl_number);
  if (number == nullptr) return nullptr;
  X509_CRL* best = nullptr;
  IntegerPtr bestNumber(nullptr, ASN1_INTEGER_free);
  IntegerPtr passedOver(nullptr, ASN1_INTEGER_free);  // the newest unusable one
  for (int i = 0; i < sk_X509_CRL_num(family); ++i) {
    X509_CRL* delta = sk_X509_CRL_value(family, i);
    if (!zqxCryptCrlIsDelta(delta) || !zqxCryptCrlSameIdp(delta, base)) continue;
    IntegerPtr baseNumber = integerExt(delta, NID_delta_crl);
    IntegerPtr deltaNumber = integerExt(delta, NID_crl_number);
    if (baseNumber == nullptr || deltaNumber == nullptr || ASN1_INTEGER_cmp(baseNumber.get(), number.get()) > 0 ||
        ASN1_INTEGER_cmp(deltaNumber.get(), number.get()) <= 0)
      continue;
    if (bestNumber != nullptr && ASN1_INTEGER_cmp(deltaNumber.get(), bestNumber.get()) <= 0) continue;
    if (!zqxCryptCrlFromKey(delta, signer)) continue;
    if (!crlUsable(delta, signer)) {
      if (passedOver == nullptr || ASN1_INTEGER_cmp(deltaNumber.get(), passedOver.get()) > 0)
        passedOver = std::move(deltaNumber);
      continue;
    }
    best = delta;
    bestNumber = std::move(deltaNumber);
  }
  if (passedOver != nullptr && (bestNumber == nullptr || ASN1_INTEGER_cmp(passedOver.get(), bestNumber.get()) > 0)) {
    ZQX_LOG("Delta CRL number %ld passed over: it carries what the check does not follow; %s",
            ASN1_INTEGER_get(passedOver.get()),
            best != nullptr ? "an older delta is read" : "the complete list answers alone");
  }
  return best;
}

// Whether a list is in its time: issued before now and, when it names a
// next update, not past it.
bool current(const ZqxCrlCheck& c, const X509_CRL* crl) {
  if (zqxCryptCmpTime(X509_CRL_get0_lastUpdate(crl), c.now) >= 0) return false;
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  return next == nullptr || zqxCryptCmpTime(next, c.now) > 0;
}

// Compares a list's times with now and reports what is wrong; false when
// the walk ends.
bool reportTimes(const ZqxCrlCheck& c, X509_CRL* crl) {
  int t = zqxCryptCmpTime(X509_CRL_get0_lastUpdate(crl), c.now);
  if (t == 0 && !c.report(X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD)) return false;
  if (t > 0 && !c.report(X509_V_ERR_CRL_NOT_YET_VALID)) return false;
  // A CRL without nextUpdate does not expire.
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  if (next == nullptr) return true;
  t = zqxCryptCmpTime(next, c.now);
  if (t == 0) return c.report(X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD);
  if (t < 0) return c.report(X509_V_ERR_CRL_HAS_EXPIRED);
  return true;
}

// The revocation code of the subject's entry on the list, 0 when it has
// none or one dated after the check time.
int listedOn(const ZqxCrlCheck& c, X509_CRL* crl) {
  ASN1_TIME* when = nullptr;
  const int r = zqx_check_revoked(crl, c.subject, &when);
  const bool counts = r != 0 && (!c.useCheckTime || when == nullptr || zqxCryptCmpTime(when, c.checkTime) <= 0);
  ASN1_TIME_free(when);
  return counts ? r : 0;
}

// Whether a certificate's key usage, when it has one, lets it sign CRLs.
bool maySignCrls(X509* cert) {
  return (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(cert) & KU_CRL_SIGN) != 0;
}

// Whether the certificate's path validates, by the store's own walk, to
// the same anchor as the certificate checked.
bool validatesToAnchor(const ZqxCrlCheck& c, X509* cert) {
  StoreCtxPtr sub(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (sub == nullptr || X509_STORE_CTX_init(sub.get(), X509_STORE_CTX_get0_store(c.ctx), cert, nullptr) != 1)
    return false;
  if (c.useCheckTime) X509_STORE_CTX_set_time(sub.get(), 0, static_cast<time_t>(c.checkTime));
  const int verified = X509_verify_cert(sub.get());
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(sub.get());
  const int n = chain != nullptr ? sk_X509_num(chain) : 0;
  return verified > 0 && n > 0 && X509_cmp(sk_X509_value(chain, n - 1), c.anchor) == 0;
}

// RFC 5280 section 6.3.3 (f): the signer of a list that is not the
// certificate's issuer's own (an indirect list, or a list of another key
// of the issuer's name: a dedicated CRL signer, a rolled-over key) is a
// certificate of the list's issuer name holding its key that may sign CRLs
// and whose path validates to the same anchor as the certificate. Each
// holder of the key is tried (a new key may be held by a self-signed
// certificate and by a cross-certificate from the old one). Null when none
// qualifies.
X509Ptr trustedSigner(const ZqxCrlCheck& c, X509_CRL* crl) {
  X509Ptr signer(nullptr, X509_free);
  if (listsInValidation.size() >= kMaxSignerNesting ||
      std::find(listsInValidation.begin(), listsInValidation.end(), crl) != listsInValidation.end())
    return signer;
  STACK_OF(X509)* holders = zqxCryptCrlKeyHolders(X509_STORE_CTX_get0_store(c.ctx), crl);
  listsInValidation.push_back(crl);
  for (int i = 0; signer == nullptr && i < sk_X509_num(holders); ++i) {
    X509* holder = sk_X509_value(holders, i);
    if (!maySignCrls(holder) || !validatesToAnchor(c, holder)) continue;
    X509_up_ref(holder);
    signer.reset(holder);
  }
  listsInValidation.pop_back();
  sk_X509_pop_free(holders, X509_free);
  return signer;
}

// A complete list or partition that could serve a point, with its signer
// once known: the issuer's own key needs no further check; any other
// signer is found and validated once per check, whatever the number of
// points that lead to the list.
struct Candidate {
  X509_CRL* crl;
  bool ownKey;
  bool signerKnown = false;
  X509Ptr signer{nullptr, X509_free};
};

// The lists of an issuer name that could serve a point: a point with a CRL
// issuer takes that issuer's lists, any other the subject's issuer's lists
// of its own key and of the name's other keys. Complete lists and
// partitions only, newest first.
std::vector<Candidate> candidates(STACK_OF(X509_CRL) * family, X509* keyHolder) {
  std::vector<Candidate> lists;
  for (int i = 0; i < sk_X509_CRL_num(family); ++i) {
    X509_CRL* crl = sk_X509_CRL_value(family, i);
    if (!zqxCryptCrlIsDelta(crl)) lists.push_back(Candidate{crl, keyHolder != nullptr && zqxCryptCrlFromKey(crl, keyHolder)});
  }
  std::stable_sort(lists.begin(), lists.end(),
                   [](const Candidate& a, const Candidate& b) { return zqxCryptCrlIsLater(a.crl, b.crl); });
  return lists;
}

// A name's lists as the walk reads them, found once per check whatever
// the number of points that lead to them.
struct Family {
  const X509_NAME* name;
  X509* keyHolder;
  Crls crls;
  std::vector<Candidate> lists;  // candidates(), newest first
};

// A list the walk has read, with the key that signed it.
struct ReadList {
  X509_CRL* crl;
  X509* signer;
};

struct Walker {
  const ZqxCrlCheck& c;
  std::deque<Family> families;  // stays in place as it grows
  std::vector<ReadList> read;
  unsigned reasons = 0;  // answered for so far
  int code = 0;          // revocation found
  bool anyList = false;
  // The first round reads only lists in their time; a list out of its time
  // decides in the second, when the current ones leave the status open.
  bool currentOnly = true;
  bool passedOver = false;  // some list was left for the second round

  bool decided() const { return code != 0 || reasons == kZqxAllReasons; }

  // One point: its lists in turn, while the certificate stands and some
  // reason is not answered for, or a list of a scope already read comes
  // from another key. False when a reported error ends the walk.
  bool servePoint(DIST_POINT* point) {
    if (point != nullptr && point->CRLissuer != nullptr) {
      for (int i = 0; i < sk_GENERAL_NAME_num(point->CRLissuer); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(point->CRLissuer, i);
        if (gn->type == GEN_DIRNAME && !serveFamily(point, gn->d.directoryName, nullptr)) return false;
      }
      return true;
    }
    return serveFamily(point, X509_get_issuer_name(c.subject), c.issuer);
  }

  Family& familyOf(const X509_NAME* name, X509* keyHolder) {
    for (Family& f : families) {
      if (f.keyHolder == keyHolder && X509_NAME_cmp(f.name, name) == 0) return f;
    }
    Family& f = families.emplace_back(
        Family{name, keyHolder, Crls(zqxCryptCrlIndexFind(X509_STORE_CTX_get0_store(c.ctx), name)), {}});
    if (f.crls != nullptr) f.lists = candidates(f.crls.get(), keyHolder);
    return f;
  }

  X509* signerOf(Candidate& list, X509* keyHolder) {
    if (list.ownKey) return keyHolder;
    if (!list.signerKnown) {
      list.signer = trustedSigner(c, list.crl);
      list.signerKnown = true;
    }
    return list.signer.get();
  }

  // Whether a list read already answers for the same scope under another
  // key of the same name: neither list supersedes the other, so a
  // revocation on either one counts.
  bool otherKeyOfScopeRead(X509_CRL* crl) const {
    for (const ReadList& r : read) {
      if (r.crl == crl) return false;
    }
    for (const ReadList& r : read) {
      if (X509_NAME_cmp(X509_CRL_get_issuer(r.crl), X509_CRL_get_issuer(crl)) == 0 &&
          zqxCryptCrlScopeCmp(r.crl, crl) == 0 && !zqxCryptCrlFromKey(crl, r.signer))
        return true;
    }
    return false;
  }

  bool serveFamily(DIST_POINT* point, const X509_NAME* name, X509* keyHolder) {
    Family& family = familyOf(name, keyHolder);
    anyList = anyList || family.crls != nullptr;
    for (Candidate& list : family.lists) {
      if (code != 0) return true;
      X509_CRL* crl = list.crl;
      const unsigned interim = zqxCryptCrlReasonsFor(crl, c.subject, point);
      if (interim == 0 || ((interim & ~reasons) == 0 && !otherKeyOfScopeRead(crl))) continue;
      X509* signer = signerOf(list, keyHolder);
      if (signer == nullptr || !crlUsable(crl, signer)) continue;
      X509_CRL* delta = deltaOf(crl, signer, family.crls.get());
      if (currentOnly && (!current(c, crl) || (delta != nullptr && !current(c, delta)))) {
        ZQX_LOG("CRL out of its time passed over while a current list may answer");
        passedOver = true;
        continue;
      }
      if (!reportTimes(c, crl) || (delta != nullptr && !reportTimes(c, delta))) return false;
      // RFC 5280 section 6.3.3 (h) and (i): the delta's entry first.
      code = delta != nullptr ? listedOn(c, delta) : 0;
      if (code == 0) code = listedOn(c, crl);
      reasons |= interim;
      read.push_back(ReadList{crl, signer});
    }
    return true;
  }
};

}  // namespace

ZqxCrlVerdict zqxCryptCrlStatus(const ZqxCrlCheck& check, int* code) {
  *code = 0;
  Walker walker{check, {}, {}};
  int where = -1;
  PointsPtr points(
      static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(check.subject, NID_crl_distribution_points, &where, nullptr)),
      CRL_DIST_POINTS_free);
  const bool pointless = points == nullptr && where == -1;
  // Round one with the lists in their time, round two with all of them
  // when that leaves the status open.
  for (const bool currentOnly : {true, false}) {
    walker.currentOnly = currentOnly;
    if (walker.decided() || (!currentOnly && !walker.passedOver)) break;
    if (pointless) {
      // No points: the issuer's lists under the issuer's own name.
      if (!walker.servePoint(nullptr)) return ZqxCrlVerdict::kStopped;
      continue;
    }
    // Points that do not decode serve nothing; lists of the issuer still
    // leave the status unknown.
    for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
      if (!walker.servePoint(sk_DIST_POINT_value(points.get(), i))) return ZqxCrlVerdict::kStopped;
    }
  }
  if (!pointless && !walker.anyList) {
    Crls own(zqxCryptCrlIndexFind(X509_STORE_CTX_get0_store(check.ctx), X509_get_issuer_name(check.subject)));
    walker.anyList = own != nullptr;
  }
  if (walker.code != 0) {
    *code = walker.code;
    return ZqxCrlVerdict::kRevoked;
  }
  if (walker.reasons == kZqxAllReasons) return ZqxCrlVerdict::kUnrevoked;
  return walker.anyList ? ZqxCrlVerdict::kUndetermined : ZqxCrlVerdict::kNoList;
}
