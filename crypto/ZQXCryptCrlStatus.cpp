// The CRL step of the CRL walk: which lists of the store answer for a
// certificate, through which of its distribution points and for which
// reasons, with their deltas, and what they say (RFC 5280 section 6.3.3).

#include "crypto/ZQXCryptCrlStatus.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include <openssl/x509v3.h>

#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCryptCertFields.h"
#include "crypto/ZQXCryptCrlIdentity.h"
#include "crypto/ZQXCryptCrlIndex.h"
#include "crypto/ZQXCryptCrlIssuer.h"
#include "crypto/ZQXCryptCrlScope.h"
#include "crypto/ZQXCryptCrlSigner.h"

namespace {

constexpr const char* kZqxSource = "ZQXCrypt";

struct CrlsFree {
  void operator()(STACK_OF(X509_CRL) * crls) const { sk_X509_CRL_pop_free(crls, X509_CRL_free); }
};
using Crls = std::unique_ptr<STACK_OF(X509_CRL), CrlsFree>;
using PointsPtr = std::unique_ptr<CRL_DIST_POINTS, decltype(&CRL_DIST_POINTS_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Whether a CRL may decide revocation (RFC 5280 5.2, 5.3 and 6.3.3 (f)): no
// critical extension the walk does not understand, on the list or on any of
// its entries, and an issuer that may sign CRLs.
bool crlUsable(X509_CRL* crl, X509* issuer) { return zqxCryptMaySignCrls(issuer) && zqxCryptCrlIdentity(crl)->readable; }

// RFC 5280 section 5.3.1: a revocation other than certificateHold is final;
// a hold, and its removeFromCRL on a delta, may change with a newer list.
bool isFinal(int code) {
  return code != 0 && code != kZqxVerifyRevokedBase + 6 && code != kZqxVerifyRevokedBase + 8;
}

// Whether a list is in its time: issued before now and, when it names a
// next update, not past it.
bool current(const ZqxCrlCheck& c, const X509_CRL* crl) {
  if (zqxCryptCmpTime(X509_CRL_get0_lastUpdate(crl), c.now) >= 0) return false;
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  return next == nullptr || zqxCryptCmpTime(next, c.now) > 0;
}

// The delta to read with a complete list, among the lists of its issuer's
// name: same key and issuing distribution point, based on this list or an
// earlier one and newer than it (RFC 5280 section 5.2.4). The store keeps a
// delta per complete list it is based on; of those that combine with this
// list the usable one in its time with the highest number is read (section
// 6.3.3 (a)(2): the current delta). A delta that may not be read
// (crlUsable), or that is out of its time (issued ahead of the clock, or
// past its next update), is set aside alone and logged: it hides no older
// one, and with none left the complete list answers alone, its entries
// counting as ever (sections 5.2.4 and 6.3.3 (j)).
X509_CRL* deltaOf(const ZqxCrlCheck& c, X509_CRL* base, X509* signer, STACK_OF(X509_CRL) * family) {
  const ZqxCrlIdentityRef baseId = zqxCryptCrlIdentity(base);
  const ASN1_INTEGER* number = baseId->number;
  if (number == nullptr) return nullptr;
  X509_CRL* best = nullptr;
  ZqxCrlIdentityRef bestId;
  ZqxCrlIdentityRef passedOverId;  // the newest one set aside
  bool passedOverTime = false;     // that one is out of its time
  for (int i = 0; i < sk_X509_CRL_num(family); ++i) {
    X509_CRL* delta = sk_X509_CRL_value(family, i);
    const ZqxCrlIdentityRef id = zqxCryptCrlIdentity(delta);
    if (!zqxCryptCrlIsDelta(delta) || !zqxCryptCrlSameIdp(delta, base)) continue;
    if (id->base == nullptr || id->number == nullptr || ASN1_INTEGER_cmp(id->base, number) > 0 ||
        ASN1_INTEGER_cmp(id->number, number) <= 0)
      continue;
    if (bestId != nullptr && ASN1_INTEGER_cmp(id->number, bestId->number) <= 0) continue;
    if (!zqxCryptCrlFromKey(delta, signer)) continue;
    const bool usable = crlUsable(delta, signer);
    if (!usable || !current(c, delta)) {
      if (passedOverId == nullptr || ASN1_INTEGER_cmp(id->number, passedOverId->number) > 0) {
        passedOverId = id;
        passedOverTime = usable;
      }
      continue;
    }
    best = delta;
    bestId = id;
  }
  if (passedOverId != nullptr && (bestId == nullptr || ASN1_INTEGER_cmp(passedOverId->number, bestId->number) > 0)) {
    ZQX_LOG("Delta CRL number %ld set aside: %s; %s", ASN1_INTEGER_get(passedOverId->number),
            passedOverTime ? "it is out of its time" : "it carries what the check does not follow",
            best != nullptr ? "an older delta is read" : "the complete list answers alone");
  }
  return best;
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

// A complete list or partition that could serve a point, and whether the
// issuer's own key signed it.
struct Candidate {
  X509_CRL* crl;
  bool ownKey;
};

// What the walk knows of a list of another key: its signer, found and
// validated once per walk whatever the number of points that lead to it.
struct SignerState {
  ZqxSignerVerdict verdict = ZqxSignerVerdict::kNone;
  X509Ptr signer{nullptr, X509_free};
};

using NamePtr = std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)>;

// The lists of an issuer name that could serve a point: a point with a CRL
// issuer takes that issuer's lists, any other the subject's issuer's lists
// of its own key and of the name's other keys. Found, sorted and split once
// per certificate checked, however many walks (of signers' paths) nest in
// that check and meet them again; each walk keeps its own signers' states.
struct Family {
  X509_STORE* store;
  NamePtr name;
  X509Ptr keyHolder;
  Crls crls;
  Crls superseded;                 // superseded lists kept for their revocations
  bool setAside;                   // the store set a list of the name aside as it loaded
  std::vector<Candidate> lists;    // complete lists and partitions, newest first
  std::vector<Candidate> ownLists;  // those of them the key holder's key signed
  Crls deltas;                     // the name's deltas, for deltaOf
  std::vector<X509_CRL*> every;    // every list of the name: complete, partition, delta, superseded

  Family(X509_STORE* s, const X509_NAME* n, X509* holder)
      : store(s), name(X509_NAME_dup(n), X509_NAME_free), keyHolder(holder, X509_free),
        crls(zqxCryptCrlIndexFind(s, n)), superseded(zqxCryptCrlIndexFindSuperseded(s, n)),
        setAside(zqxCryptCrlIndexHasSetAside(s, n)), deltas(sk_X509_CRL_new_null()) {
    if (holder != nullptr) X509_up_ref(holder);
    for (STACK_OF(X509_CRL)* kept : {crls.get(), superseded.get()}) {
      for (int i = 0; i < sk_X509_CRL_num(kept); ++i) every.push_back(sk_X509_CRL_value(kept, i));
    }
    for (int i = 0; i < sk_X509_CRL_num(crls.get()); ++i) {
      X509_CRL* crl = sk_X509_CRL_value(crls.get(), i);
      if (!zqxCryptCrlIsDelta(crl)) {
        lists.push_back(Candidate{crl, holder != nullptr && zqxCryptCrlFromKey(crl, holder)});
      } else if (deltas != nullptr && sk_X509_CRL_push(deltas.get(), crl) > 0) {
        X509_CRL_up_ref(crl);
      }
    }
    std::stable_sort(lists.begin(), lists.end(),
                     [](const Candidate& a, const Candidate& b) { return zqxCryptCrlIsLater(a.crl, b.crl); });
    for (const Candidate& list : lists) {
      if (list.ownKey) ownLists.push_back(list);
    }
  }

  // Whether the name has a list, usable or not, for the check to meet.
  bool any() const { return crls != nullptr || superseded != nullptr || setAside; }
};

// The families of the certificate being checked, shared by the walks
// nested in its check; the outermost walk owns them.
thread_local std::deque<Family>* activeFamilies = nullptr;

// A complete list read in its time, with the delta read with it: its
// signer, and the number of the newest of the two.
struct Unit {
  X509_CRL* list;
  X509* signer;
  ZqxCrlIdentityRef newest;  // the delta's identity, or the list's without one
};

struct Walker {
  const ZqxCrlCheck& c;
  std::deque<Family>& families;  // stays in place as it grows
  std::map<const X509_CRL*, SignerState> signers;
  std::vector<Unit> units;  // the lists read in their time
  unsigned reasons = 0;     // answered for so far
  int code = 0;             // the entry on the lists read (a delta's first)
  int finalCode = 0;        // a revocation other than a hold on any authentic list of the scope
  int heldCode = 0;         // a hold no newer list in its time takes back
  bool anyList = false;
  // The first round reads only lists in their time; a list out of its time
  // decides in the second, when the current ones leave the status open.
  bool currentOnly = true;
  bool passedOver = false;  // some list was left for the second round
  // An authentic list names the certificate, but cannot be followed: its
  // signer met the nesting limit or is validated already, or it carries
  // what the check does not follow.
  bool open = false;

  bool decided() const { return code != 0 || reasons == kZqxAllReasons; }

  // The families that serve one point: a point with a CRL issuer that
  // issuer's lists, any other the subject's issuer's lists of its own key
  // and of the name's other keys. False when a reported error ends the walk.
  template <typename Serve>
  static bool forFamilies(const ZqxCrlCheck& c, DIST_POINT* point, Serve serve) {
    if (point != nullptr && point->CRLissuer != nullptr) {
      for (int i = 0; i < sk_GENERAL_NAME_num(point->CRLissuer); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(point->CRLissuer, i);
        if (gn->type == GEN_DIRNAME && !serve(gn->d.directoryName, nullptr)) return false;
      }
      return true;
    }
    return serve(X509_get_issuer_name(c.subject), c.issuer);
  }

  // One point: its lists in turn, while the certificate stands and some
  // reason is not answered for.
  bool servePoint(DIST_POINT* point) {
    return forFamilies(c, point, [&](const X509_NAME* name, X509* holder) { return serveFamily(point, name, holder); });
  }

  // One point again: every authentic list that answers for it and names
  // the certificate, in its time or not, superseded or not.
  void recallPoint(DIST_POINT* point) {
    forFamilies(c, point, [&](const X509_NAME* name, X509* holder) {
      recallFamily(point, name, holder);
      return true;
    });
  }

  Family& familyOf(const X509_NAME* name, X509* keyHolder) {
    X509_STORE* store = X509_STORE_CTX_get0_store(c.ctx);
    for (Family& f : families) {
      if (f.store == store && f.keyHolder.get() == keyHolder && f.name != nullptr && X509_NAME_cmp(f.name.get(), name) == 0)
        return f;
    }
    return families.emplace_back(store, name, keyHolder);
  }

  // The signer of a list of another key, found and validated once per walk.
  const SignerState& signerOf(X509_CRL* crl) {
    auto [at, added] = signers.try_emplace(crl);
    SignerState& state = at->second;
    if (added) {
      X509* signer = nullptr;
      state.verdict = zqxCryptCrlTrustedSigner(c, crl, &signer);
      state.signer.reset(signer);
    }
    return state;
  }

  bool serveFamily(DIST_POINT* point, const X509_NAME* name, X509* keyHolder) {
    Family& family = familyOf(name, keyHolder);
    anyList = anyList || family.any();
    // Within the validation of a signer of the name, lists of the name's
    // other keys do not answer for the status (zqxCryptCrlSiblingsSilent):
    // only the key holder's own lists do. Their revocations still count
    // (recallFamily).
    const bool ownOnly = zqxCryptCrlSiblingsSilent(name);
    for (const Candidate& list : ownOnly ? family.ownLists : family.lists) {
      if (decided()) return true;
      X509_CRL* crl = list.crl;
      const unsigned interim = zqxCryptCrlReasonsFor(crl, c.subject, point);
      if ((interim & ~reasons) == 0) continue;
      X509* signer = list.ownKey ? keyHolder : signerOf(crl).signer.get();
      if (signer == nullptr || !crlUsable(crl, signer)) continue;
      if (currentOnly && !current(c, crl)) {
        ZQX_LOG("CRL out of its time passed over while a current list may answer");
        passedOver = true;
        continue;
      }
      if (!reportTimes(c, crl)) return false;
      X509_CRL* delta = deltaOf(c, crl, signer, family.deltas.get());
      // RFC 5280 section 6.3.3 (h) and (i): the delta's entry first.
      code = delta != nullptr ? listedOn(c, delta) : 0;
      if (code == 0) code = listedOn(c, crl);
      reasons |= interim;
      if (currentOnly) {
        units.push_back(Unit{crl, signer, zqxCryptCrlIdentity(delta != nullptr ? delta : crl)});
      }
    }
    return true;
  }

  // Whether a list in its time that was read takes back a hold (or its
  // removal) on the list: one of the same issuer, key and point with a
  // higher CRL number (RFC 5280 sections 5.2.3, 5.3.1). A list without a
  // number is outnumbered by none.
  bool takenBack(X509_CRL* crl) const {
    const ZqxCrlIdentityRef id = zqxCryptCrlIdentity(crl);
    if (id->number == nullptr) return false;
    return std::any_of(units.begin(), units.end(), [&](const Unit& unit) {
      return unit.newest->number != nullptr && ASN1_INTEGER_cmp(unit.newest->number, id->number) > 0 &&
             X509_NAME_cmp(X509_CRL_get_issuer(unit.list), X509_CRL_get_issuer(crl)) == 0 &&
             zqxCryptCrlSameIdp(unit.list, crl) && zqxCryptCrlFromKey(crl, unit.signer);
    });
  }

  // A revocation on a list counts whatever the list's time, and whether or
  // not a newer list supersedes it (RFC 5280 section 5.3.1: a revocation
  // other than a hold is final), once the list is authentic: its signer is
  // the key holder or validates (zqxCryptCrlTrustedSigner) and may sign
  // CRLs. A list that names the certificate but cannot be followed (its
  // signer's validation met the nesting limit or the list itself, or it
  // carries what the check does not follow) leaves the status open.
  void recallFamily(DIST_POINT* point, const X509_NAME* name, X509* keyHolder) {
    Family& family = familyOf(name, keyHolder);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(c.subject);
    for (X509_CRL* crl : family.every) {
      if (finalCode != 0) return;
      if (!zqxCryptCrlMayName(crl, serial)) continue;
      const int listed = listedOn(c, crl);
      if (listed == 0 || zqxCryptCrlReasonsFor(crl, c.subject, point) == 0) continue;
      X509* signer = keyHolder != nullptr && zqxCryptCrlFromKey(crl, keyHolder) ? keyHolder : nullptr;
      if (signer == nullptr) {
        const SignerState& state = signerOf(crl);
        if (state.verdict == ZqxSignerVerdict::kOpen) {
          open = true;
          continue;
        }
        signer = state.signer.get();
      }
      if (signer == nullptr || !zqxCryptMaySignCrls(signer)) continue;
      if (!zqxCryptCrlIdentity(crl)->readable) {
        open = true;
      } else if (isFinal(listed)) {
        finalCode = listed;
      } else if (heldCode == 0 && !takenBack(crl)) {
        heldCode = listed;
      }
    }
  }

  // What the lists say: a final revocation on any list first, then the
  // entry of the lists read in their time, then a hold nothing took back.
  int revocation() const {
    if (finalCode != 0 && !isFinal(code)) return finalCode;
    return code != 0 ? code : heldCode;
  }
};

}  // namespace

ZqxCrlVerdict zqxCryptCrlStatus(const ZqxCrlCheck& check, int* code) {
  *code = 0;
  const ZqxCrlSignerScope signers;
  std::deque<Family> ownFamilies;
  std::deque<Family>* const outer = activeFamilies;
  if (outer == nullptr) activeFamilies = &ownFamilies;
  struct Restore {
    std::deque<Family>* outer;
    ~Restore() { activeFamilies = outer; }
  } restore{outer};
  Walker walker{check, *activeFamilies, {}, {}};
  int where = -1;
  PointsPtr points(
      static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(check.subject, NID_crl_distribution_points, &where, nullptr)),
      CRL_DIST_POINTS_free);
  const bool pointless = points == nullptr && where == -1;
  const int pointCount = pointless ? 1 : sk_DIST_POINT_num(points.get());
  const auto pointAt = [&](int i) { return pointless ? nullptr : sk_DIST_POINT_value(points.get(), i); };
  // Round one with the lists in their time, round two with all of them
  // when that leaves the status open. Points that do not decode serve
  // nothing; lists of the issuer still leave the status unknown.
  for (const bool currentOnly : {true, false}) {
    walker.currentOnly = currentOnly;
    if (walker.decided() || (!currentOnly && !walker.passedOver)) break;
    for (int i = 0; i < pointCount; ++i) {
      if (!walker.servePoint(pointAt(i))) return ZqxCrlVerdict::kStopped;
    }
  }
  // Whether the status is known now is the lists in their time's to say;
  // that the certificate was revoked is any authentic list's.
  if (!isFinal(walker.code)) {
    for (int i = 0; i < pointCount; ++i) walker.recallPoint(pointAt(i));
  }
  if (!pointless && !walker.anyList) {
    X509_STORE* store = X509_STORE_CTX_get0_store(check.ctx);
    const X509_NAME* issuer = X509_get_issuer_name(check.subject);
    Crls own(zqxCryptCrlIndexFind(store, issuer));
    walker.anyList = own != nullptr || zqxCryptCrlIndexHasSetAside(store, issuer);
  }
  *code = walker.revocation();
  if (*code != 0) return ZqxCrlVerdict::kRevoked;
  if (walker.reasons == kZqxAllReasons && !walker.open) return ZqxCrlVerdict::kUnrevoked;
  return walker.anyList ? ZqxCrlVerdict::kUndetermined : ZqxCrlVerdict::kNoList;
}
