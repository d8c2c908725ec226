// The CRL walk over chains and lists made by the openssl command line
// (make-crl-scope-fixtures.sh): a trust anchor that a root list does not cover,
// partitions and deltas in one store, delta indicators, distribution point
// reasons, indirect lists, URI forms, lists out of their time, lists
// without an authority key identifier, lists of another key of the issuer's
// name (three levels of them, one certified across roots, and up to 64
// sibling signers certified by their CA), unusable deltas and deltas out of
// their time, lists the store sets aside as it loads (no issuer, a bad
// signature), CRL numbers (tied and missing too) and odd text between the
// blocks of a store's texts, at each level of a
// three-level chain and for a root's own list in a two-level one. Each row's verdict is the
// one RFC 5280 section 6.3.3 gives; beside it stands what
// `openssl verify -crl_check_all -extended_crl` (with -use_deltas where the
// row says) answers on the same files, and where the two part ways, why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/ZQXCryptStore.h"
#include "tests/testkit/RunCapture.h"
#include "tests/unit/crypto_pkcs7/Pkcs7TestKit.h"

namespace brix::pkcs7test {
namespace {

struct ScopeRow {
  std::string target;
  std::string anchors;              // the trusted roots (openssl -CAfile)
  std::vector<std::string> others;  // further certificates of the store (openssl -untrusted)
  std::vector<std::string> crls;    // in the order the store takes them
  int rfc;                          // our result: the RFC's verdict
  std::string openssl;              // openssl's first error as "N@depth", "0" when it verifies
  std::string why;                  // where openssl's verdict is another one
  bool useDeltas = false;           // openssl reads deltas too (-use_deltas)
  // The texts hold more than the files' blocks: the store's certificate
  // text is the others alone, in order (the anchors' file among them), and
  // openssl reads each text whole, as one file, as the store does.
  bool wholeTexts = false;
};

std::ostream& operator<<(std::ostream& out, const ScopeRow& row) {
  out << row.target << " [";
  if (row.wholeTexts) {
    for (const std::string& c : row.others) out << " " << c;
    out << " ] [";
  }
  for (const std::string& c : row.crls) out << " " << c;
  return out << " ]";
}

// Why the rows part ways with openssl.
const char* const kAnchor =
    "openssl checks the root against the root's list, which does not cover it; the RFC validates the "
    "certificates below the trust anchor (RFC 5280 6.1)";
const char* const kFromTheTop =
    "both refuse the chain; the walk reports the first level that fails from the top (si's status is unknown)";
const char* const kDelta =
    "listed on the delta of the complete list (RFC 5280 5.2.4, 6.3.3 (h)); openssl reads deltas only with "
    "-use_deltas";
const char* const kPointOrder =
    "the indirect point comes first and its list revokes the certificate (RFC 5280 6.3.3: points in order); "
    "openssl takes the issuer's own complete list";
const char* const kNoCrlSign =
    "the list's issuer lacks cRLSign (RFC 5280 6.3.3 (f)), so nothing answers for the certificate; openssl uses "
    "the list";
const char* const kSignerPath =
    "openssl refuses the indirect list because its issuer's path meets the root list that does not cover the "
    "root; the RFC does not validate the anchor";
const char* const kSignerLoop =
    "the list's issuer's own status rests on that same list, so its path never validates (RFC 5280 6.3.3 (f)); "
    "openssl uses the list";
const char* const kUriCase = "scheme and host compare without case (RFC 5280 7.4); openssl compares the octets";
const char* const kRolledOver =
    "openssl takes the other key's list of the same name for the leaf's issuer's and fails its signature; the "
    "list of the leaf's issuer's key revokes it";
const char* const kOtherKey =
    "the list of another key of the issuer's name counts once its signer's path validates to the same anchor "
    "and it may sign CRLs (RFC 5280 5.2.1, 6.3.3 (f)); openssl does not follow the rolled-over key";
const char* const kOtherKeyBeside =
    "the issuer's own list and the list of another key of its name answer for the same scope and neither "
    "supersedes the other: the other key's revocation counts (RFC 5280 5.2.1, 6.3.3 (f)); openssl reads the "
    "issuer's own list only";
const char* const kNumber =
    "of two complete lists of one scope the higher CRL number is the newer (RFC 5280 5.2.3) and lists the "
    "certificate; openssl takes the list issued later";
const char* const kOtherKeyLoop =
    "the only list that answers for the CRL signer's own certificate is the one it signs, so its path never "
    "validates (RFC 5280 6.3.3 (f)) and nothing answers for the certificate";
const char* const kBadDelta =
    "the newest delta carries a critical extension nobody knows and is passed over; the older delta that "
    "combines with the complete list lists it (RFC 5280 5.2.4, 6.3.3 (h)); openssl reads deltas only with "
    "-use_deltas";
const char* const kNoNumber =
    "lists whose CRL numbers tie or are missing supersede none (RFC 5280 5.2.3) and an entry stays on a list "
    "until its certificate expires (RFC 5280 3.3): the revocation stands; openssl takes the list issued later";
const char* const kCrossSigned =
    "the CRL signer's path reaches the certificate's anchor sr through the cross-certificate sy-by-sr and its "
    "list counts (RFC 5280 6.3.3 (f)); openssl builds the signer's path to sy, another root, and refuses the list";
const char* const kFreshest =
    "the newest delta is out of its time and set aside alone; the older delta in its time lists the certificate "
    "(RFC 5280 5.2.4, 6.3.3 (a)(2)); openssl reads deltas only where the certificate or the complete list names a "
    "freshest CRL";
const char* const kBadSignature =
    "a list whose signature does not verify is set aside as the store loads and its issuer's good list answers "
    "(RFC 5280 6.3.3 (g)); openssl takes the bad one of the two lists of the issuer and fails its signature";
const char* const kLateDelta =
    "a delta out of its time says nothing of whether the status is known now, but its entry is the issuer's "
    "authentic word on the certificate and counts (RFC 5280 5.2.4, 5.3.1); openssl reads deltas only where the "
    "certificate or the complete list names a freshest CRL";
const char* const kFinal =
    "a revocation other than a hold is final (RFC 5280 5.3.1): the authentic list that names the certificate "
    "counts whatever its time and whether or not a newer list leaves the entry out";
const char* const kUnreadable =
    "a list that names the certificate carries a critical extension the check does not follow (RFC 5280 5.2): "
    "the status is unknown rather than cleared by the other list; openssl takes num-lo";
const char* const kSetAside =
    "the issuer's only list cannot be used (its signature fails), so the status is unknown (RFC 5280 6.3.3); "
    "openssl reports the list's signature";
const char* const kLaterPoint =
    "the indirect list of the certificate's second point names it, and a revocation on any authentic list of its "
    "points counts, where RFC 5280 6.3.3 stops once the first point answers for every reason, as openssl does";
const char* const kSibling =
    "kq-p2's list, whose signer validates, revokes kq-p1 (RFC 5280 6.3.3 (f)), so kq-p1's list, all that answers "
    "for the leaf, cannot be used; openssl uses it";
const char* const kBound =
    "kq-p3's list revokes kq-p2, whose list revokes kq-p1: following both nests past the bound on work, so the "
    "status stays open where RFC 5280 would use kq-p1's list; openssl uses it";
const char* const kCutBlock =
    "a BEGIN line without END is set aside alone and reading goes on at the next BEGIN line (RFC 7468 sections 2 "
    "and 3); openssl reads the next block's lines into the cut one and loses what follows";
const char* const kUndashedBegin =
    "a BEGIN line without its closing dashes is text, and CR alone ends its line (RFC 7468 sections 2 and 3); "
    "openssl takes the next line's BEGIN into the cut line and loses the block that follows";
const char* const kUriForm =
    "URIs compare in their normal form (RFC 5280 7.4, RFC 3986 6.2.2 and 6.2.3: escapes of unreserved characters, "
    "dot segments, the default port); openssl compares the octets";

// The file of an issuer's list of a kind; "s-..." names a list of the
// indirect issuer s-crls.
std::string listFile(const std::string& issuer, const std::string& kind) {
  return kind.rfind("s-", 0) == 0 ? kind + ".crl" : issuer + "-c-" + kind + ".crl";
}

// A row of the chain sr -> si -> si-VARIANT: the root's complete list and
// si's lists of the given kinds.
ScopeRow leafRow(const std::string& variant, const std::vector<std::string>& kinds, int rfc,
                 const std::string& openssl, const std::string& why = "",
                 const std::vector<std::string>& signers = {}, const std::string& anchors = "sr.pem") {
  ScopeRow row{"si-" + variant + ".pem", anchors, {"si.pem"}, {"sr-c-full.crl"}, rfc, openssl, why};
  for (const std::string& kind : kinds) row.crls.push_back(listFile("si", kind));
  row.others.insert(row.others.end(), signers.begin(), signers.end());
  return row;
}

// A row of the chain sr -> sr-VARIANT -> its leaf: the root's lists of the
// given kinds and the intermediate's own complete list.
ScopeRow interRow(const std::string& variant, const std::vector<std::string>& kinds, int rfc,
                  const std::string& openssl, const std::string& why = "",
                  const std::vector<std::string>& signers = {}, const std::string& anchors = "sr.pem") {
  ScopeRow row{"sr-" + variant + "-leaf.pem", anchors, {"sr-" + variant + ".pem"}, {}, rfc, openssl, why};
  for (const std::string& kind : kinds) row.crls.push_back(listFile("sr", kind));
  row.crls.push_back("sr-" + variant + ".crl");
  row.others.insert(row.others.end(), signers.begin(), signers.end());
  return row;
}

// The classes that read the same at both levels; openssl's answer is given
// for the leaf level and the intermediate level.
void bothLevels(std::vector<ScopeRow>& rows, const std::string& variant, const std::vector<std::string>& kinds,
                int rfc, const std::string& atLeaf, const std::string& atInter, const std::string& whyLeaf = "",
                const std::string& whyInter = "") {
  rows.push_back(leafRow(variant, kinds, rfc, atLeaf, whyLeaf));
  rows.push_back(interRow(variant, kinds, rfc, atInter, whyInter));
}

std::vector<ScopeRow> scopeRows() {
  std::vector<ScopeRow> rows = {
      // A root list that does not cover the root decides nothing about the
      // anchor. Three levels: si hangs from the root's point sr.crl, sr-rel
      // from the point relative to the root's name.
      {"si-plain.pem", "sr.pem", {"si.pem"}, {"sr-c-uri.crl", "si-c-full.crl"}, 0, "44@2", kAnchor},
      {"si-dp-revoked.pem", "sr.pem", {"si.pem"}, {"sr-c-uri.crl", "si-c-full.crl"}, 5021, "23@0", ""},
      {"sr-dp-leaf.pem", "sr.pem", {"sr-dp.pem"}, {"sr-c-uri.crl", "sr-dp.crl"}, 0, "44@2", kAnchor},
      {"sr-dp-revoked-leaf.pem", "sr.pem", {"sr-dp-revoked.pem"}, {"sr-c-uri.crl", "sr-dp-revoked.crl"}, 5021,
       "23@1", ""},
      {"sr-rel-leaf.pem", "sr.pem", {"sr-rel.pem"}, {"sr-c-rel.crl", "sr-rel.crl"}, 0, "44@2", kAnchor},
      {"sr-rel-revoked-leaf.pem", "sr.pem", {"sr-rel-revoked.pem"}, {"sr-c-rel.crl", "sr-rel-revoked.crl"}, 5021,
       "23@1", ""},
      // A root list for end-entity certificates only answers for no
      // intermediate.
      {"si-plain.pem", "sr.pem", {"si.pem"}, {"sr-c-user.crl", "si-c-full.crl"}, 5032, "44@1", ""},
      {"si-dp-revoked.pem", "sr.pem", {"si.pem"}, {"sr-c-user.crl", "si-c-full.crl"}, 5032, "23@0", kFromTheTop},
      // Two levels: leaves straight under the root name the root list's
      // point (by URI, relative to the root's name) or are end entities.
      {"sr-ee-dp.pem", "sr.pem", {}, {"sr-c-uri.crl"}, 0, "44@1", kAnchor},
      {"sr-ee-dp-revoked.pem", "sr.pem", {}, {"sr-c-uri.crl"}, 5021, "23@0", ""},
      {"sr-ee-rel.pem", "sr.pem", {}, {"sr-c-rel.crl"}, 0, "44@1", kAnchor},
      {"sr-ee-rel-revoked.pem", "sr.pem", {}, {"sr-c-rel.crl"}, 5021, "23@0", ""},
      {"sr-ee-dp.pem", "sr.pem", {}, {"sr-c-user.crl"}, 0, "44@1", kAnchor},
      {"sr-ee-dp-revoked.pem", "sr.pem", {}, {"sr-c-user.crl"}, 5021, "23@0", ""},
      {"sr-ee-rel.pem", "sr.pem", {}, {"sr-c-uri.crl"}, 5032, "44@0", ""},  // a list for another point
      {"sr-ee-dp.pem", "sr.pem", {}, {"sr-c-full.crl"}, 0, "0", ""},        // the complete list covers the root too
  };

  // One store, one list per scope: a newer partition does not replace the
  // complete list, nor one partition the other (p1 and p2 by point).
  bothLevels(rows, "p2", {"full-old", "p1"}, 0, "0", "0");
  bothLevels(rows, "p2-revoked", {"full-old", "p1"}, 5023, "23@0", "23@1");
  bothLevels(rows, "p1-revoked", {"full-old", "p1"}, 5021, "23@0", "23@1");
  bothLevels(rows, "p1", {"p1-old", "full"}, 0, "0", "0");
  bothLevels(rows, "p2-revoked", {"p1-old", "full"}, 5023, "23@0", "23@1");
  bothLevels(rows, "p1", {"p1-old", "p2"}, 0, "0", "44@2", "", kAnchor);
  bothLevels(rows, "p1-revoked", {"p1-old", "p2"}, 5021, "23@0", "23@1");
  bothLevels(rows, "p2-revoked", {"p2-old", "p1"}, 5023, "23@0", "23@1");
  bothLevels(rows, "p2", {"p1"}, 5032, "44@0", "44@1");
  // Partitions by reason: keyCompromise at its own point, the rest at the
  // main point; only both together answer for every reason.
  bothLevels(rows, "split", {"kc", "rest"}, 0, "0", "44@2", "", kAnchor);
  bothLevels(rows, "split-revoked", {"kc", "rest"}, 5021, "23@0", "23@1");
  bothLevels(rows, "split", {"kc"}, 5032, "3@0", "3@1");
  bothLevels(rows, "split", {"rest"}, 5032, "3@0", "3@1");
  bothLevels(rows, "dp", {"kc", "rest"}, 5032, "44@0", "44@1");
  // The certificate's own point reasons: a point for keyCompromise only
  // never learns the other reasons, whatever its list covers; a list that
  // names every reason is complete.
  bothLevels(rows, "kconly", {"uri"}, 5032, "3@0", "3@1");
  bothLevels(rows, "kconly-revoked", {"uri"}, 5021, "23@0", "23@1");
  bothLevels(rows, "dp", {"all"}, 0, "0", "44@2", "", kAnchor);
  bothLevels(rows, "dp-revoked", {"all"}, 5021, "23@0", "23@1");
  // A delta, with a critical and a non-critical indicator, is read with its
  // complete list and never alone, whichever the store takes first.
  bothLevels(rows, "plain", {"base", "delta"}, 0, "0", "0");
  bothLevels(rows, "base-revoked", {"base", "delta"}, 5025, "23@0", "23@1");
  bothLevels(rows, "delta-revoked", {"base", "delta"}, 5024, "0", "0", kDelta, kDelta);
  bothLevels(rows, "delta-revoked", {"base", "delta-nc"}, 5024, "0", "0", kDelta, kDelta);
  bothLevels(rows, "base-revoked", {"base", "delta-nc"}, 5025, "23@0", "23@1");
  bothLevels(rows, "delta-revoked", {"delta", "base"}, 5024, "0", "0", kDelta, kDelta);
  bothLevels(rows, "plain", {"delta"}, 5032, "3@0", "3@1");
  bothLevels(rows, "base-revoked", {"delta-nc"}, 5032, "3@0", "3@1");
  // Scheme and host of a URI compare without case, the path with it.
  bothLevels(rows, "case", {"uri"}, 0, "44@0", "44@1", kUriCase, kUriCase);
  bothLevels(rows, "case-revoked", {"uri"}, 5021, "44@0", "44@1", kUriCase, kUriCase);
  bothLevels(rows, "casepath", {"uri"}, 5032, "44@0", "44@1");
  // The certificate's point names p1.crl as p%31.crl, through x/../, or
  // with port 80; p1's own list names its point HTTP://CRL.Example/X-%70%31.crl.
  // An escaped slash is no slash: x%2F..%2F names another file.
  for (const std::string form : {"uripct", "uridot", "uriport"}) {
    rows.push_back(leafRow(form, {"p1"}, 0, "44@0", kUriForm));
    bothLevels(rows, form + "-revoked", {"p1"}, 5021, "44@0", "44@1", kUriForm, kUriForm);
  }
  bothLevels(rows, "uriesc", {"p1"}, 5032, "44@0", "44@1");
  rows.push_back(leafRow("p1", {"idpuri"}, 0, "44@0", kUriForm));
  bothLevels(rows, "p1-revoked", {"idpuri"}, 5021, "44@0", "44@1", kUriForm, kUriForm);
  // A list out of its time (issued hours ahead, or lapsed) is passed over
  // while a current list answers, and decides only when none does.
  bothLevels(rows, "p1-revoked", {"full", "p1-ahead"}, 5021, "23@0", "23@1");
  bothLevels(rows, "p1", {"full-old", "p1-lapsed"}, 0, "0", "0");
  rows.push_back(leafRow("p1", {"p1-ahead"}, 5031, "11@0"));
  rows.push_back(leafRow("p1", {"p1-lapsed"}, 5030, "12@0"));
  // A list without an authority key identifier is its issuer's (by name and
  // signature), wherever it stands in the store's text: the root's list
  // revokes an intermediate, si's list a leaf.
  bothLevels(rows, "dp-revoked", {"noaki"}, 5021, "23@0", "23@1");
  bothLevels(rows, "dp", {"noaki"}, 0, "0", "0");
  rows.push_back({"si-dp-revoked.pem", "sr.pem", {"si.pem"}, {"si-c-noaki.crl", "sr-c-full.crl"}, 5021, "23@0", ""});
  // Such lists of two keys of one name (rx rolled over from key a to b) are
  // told apart by their signatures: b's newer list neither replaces a's
  // nor answers for a's leaf.
  const ScopeRow rolled{"rx-leaf.pem", "rx-anchors.pem", {}, {}, 5021, "8@0", kRolledOver};
  for (const std::vector<std::string>& lists :
       std::vector<std::vector<std::string>>{{"rx-a-noaki.crl", "rx-b-noaki.crl"}, {"rx-b-noaki.crl", "rx-a-noaki.crl"}}) {
    rows.push_back(rolled);
    rows.back().crls = lists;
  }
  rows.push_back({"rx-leaf.pem", "rx-anchors.pem", {}, {"rx-a-noaki.crl"}, 5021, "23@0", ""});
  rows.push_back({"rx-leaf.pem", "rx-anchors.pem", {}, {"rx-b-noaki.crl"}, 5032, "8@0",
                  "openssl fails the signature of the other key's list; no list of the leaf's issuer's key is held"});
  // Lists of another key of the issuer's name: the dedicated CRL signer
  // X-signer (issued by sr, cRLSign only) revokes X-other-revoked, beside X's
  // own list or alone; a signer without cRLSign, or whose certificate sr
  // revoked, makes no list count. sr's signer is sr's own subject: its
  // status rests on sr's own list.
  const std::vector<std::string> siSigner = {"si-signer.pem"};
  rows.push_back(leafRow("other-revoked", {"full", "other"}, 5021, "0", kOtherKeyBeside, siSigner));
  rows.push_back(leafRow("other-revoked", {"other", "full"}, 5021, "0", kOtherKeyBeside, siSigner));
  rows.push_back(leafRow("other-revoked", {"other"}, 5021, "23@0", "", siSigner));
  rows.push_back(leafRow("plain", {"other"}, 0, "0", "", siSigner));
  rows.push_back(leafRow("other-revoked", {"other-nosign"}, 5032, "23@0", kNoCrlSign, {"si-signer-nosign.pem"}));
  rows.push_back(leafRow("other-revoked", {"full", "other-nosign"}, 0, "0", "", {"si-signer-nosign.pem"}));
  rows.push_back(leafRow("other-revoked", {"other-lost"}, 5032, "54@0", "", {"si-signer-lost.pem"}));
  rows.push_back(leafRow("other-revoked", {"full", "other-lost"}, 0, "0", "", {"si-signer-lost.pem"}));
  rows.push_back(interRow("other-revoked", {"full", "other"}, 5021, "0", kOtherKeyBeside, {"sr-signer.pem"}));
  rows.push_back(interRow("other-revoked", {"other"}, 5032, "54@1", kOtherKeyLoop, {"sr-signer.pem"}));
  rows.push_back(interRow("other-revoked", {"full", "other-nosign"}, 0, "0", "", {"sr-signer-nosign.pem"}));
  rows.push_back(interRow("other-revoked", {"other-nosign"}, 5032, "54@1", "", {"sr-signer-nosign.pem"}));
  // The root rx rolled over from key a to b: b reached through the
  // cross-certificate rx-b-by-a revokes a's leaf beside a's empty list; a
  // self-signed b alone chains to another anchor, and b's list alone is all
  // that answers for the cross-certificate.
  for (const std::vector<std::string>& lists :
       std::vector<std::vector<std::string>>{{"rx-a-empty.crl", "rx-b.crl"}, {"rx-b.crl", "rx-a-empty.crl"}}) {
    rows.push_back({"rx-leaf.pem", "rx-a.pem", {"rx-b-by-a.pem"}, lists, 5021, "0", kOtherKey});
    rows.push_back({"rx-leaf.pem", "rx-anchors.pem", {"rx-b-by-a.pem"}, lists, 5021, "0", kOtherKey});
    rows.push_back({"rx-leaf.pem", "rx-anchors.pem", {}, lists, 0, "0", ""});
  }
  rows.push_back({"rx-leaf.pem", "rx-a.pem", {"rx-b-by-a.pem"}, {"rx-b.crl"}, 5032, "54@0", kOtherKeyLoop});
  // A CRL signer of si's name issued by the root sy, which sr
  // cross-certifies: its path reaches sr through sy-by-sr, and its list
  // revokes the leaf, alone or beside si's own list.
  const std::vector<std::string> crossSigned = {"si.pem", "si-signer-y.pem", "sy-by-sr.pem"};
  rows.push_back({"si-other-revoked.pem", "sy-anchors.pem", crossSigned,
                  {"sr-c-full.crl", "sy.crl", "si-c-other-y.crl"}, 5021, "54@0", kCrossSigned});
  rows.push_back({"si-other-revoked.pem", "sy-anchors.pem", crossSigned,
                  {"sr-c-full.crl", "sy.crl", "si-c-full.crl", "si-c-other-y.crl"}, 5021, "0", kCrossSigned});
  // Three levels of CRL signers: nc's only list is signed by nc-signer,
  // whose status rests on nb's list for end entities signed by nb-signer,
  // which nr-signer's list revokes. nb-signer may not sign, so nothing
  // answers for nc-signer nor for the leaf; the check does not follow the
  // third level, which leaves the status open as well.
  const std::vector<std::string> nested = {"nc.pem", "nb.pem", "nc-signer.pem", "nb-signer.pem", "nr-signer.pem"};
  for (const std::vector<std::string>& lists : std::vector<std::vector<std::string>>{
           {"nr-own.crl", "nr-by-signer.crl", "nb-ca.crl", "nb-by-signer-user.crl", "nc-by-signer.crl"},
           {"nc-by-signer.crl", "nb-by-signer-user.crl", "nb-ca.crl", "nr-by-signer.crl", "nr-own.crl"}}) {
    rows.push_back({"nc-leaf.pem", "nr.pem", nested, lists, 5032, "54@0", ""});
  }
  // The newest delta that combines with the complete list may not be read:
  // the older one answers, and with none the complete list alone.
  bothLevels(rows, "delta-revoked", {"base", "delta", "delta-bad"}, 5024, "0", "0", kBadDelta, kBadDelta);
  bothLevels(rows, "delta-revoked", {"delta-bad", "delta", "base"}, 5024, "0", "0", kBadDelta, kBadDelta);
  bothLevels(rows, "base-revoked", {"base", "delta-bad"}, 5025, "23@0", "23@1");
  bothLevels(rows, "delta-revoked", {"base", "delta-bad"}, 0, "0", "0");
  // Successive deltas of one complete list share its number: a newer one
  // that may not be read neither replaces the readable one nor hides it.
  bothLevels(rows, "delta-revoked", {"base", "delta", "delta-samebad"}, 5024, "0", "0", kBadDelta, kBadDelta);
  bothLevels(rows, "delta-revoked", {"delta-samebad", "delta", "base"}, 5024, "0", "0", kBadDelta, kBadDelta);
  // Of two complete lists of one scope the higher numbered is the newer,
  // whatever their dates: num-lo, issued later, takes no entry back.
  bothLevels(rows, "num-revoked", {"num-hi", "num-lo"}, 5021, "0", "0", kNumber, kNumber);
  bothLevels(rows, "num-revoked", {"num-lo", "num-hi"}, 5021, "0", "0", kNumber, kNumber);
  // Lists whose numbers tie (num-twin) or are missing (nonum) supersede
  // none: num-hi's revocation stands, whatever arrives between and in
  // whichever order.
  bothLevels(rows, "num-revoked", {"num-hi", "nonum"}, 5021, "0", "0", kNoNumber, kNoNumber);
  bothLevels(rows, "num-revoked", {"nonum", "num-hi"}, 5021, "0", "0", kNoNumber, kNoNumber);
  bothLevels(rows, "num-revoked", {"num-hi", "nonum", "num-lo"}, 5021, "0", "0", kNoNumber, kNoNumber);
  bothLevels(rows, "num-revoked", {"num-lo", "nonum", "num-hi"}, 5021, "0", "0", kNoNumber, kNoNumber);
  bothLevels(rows, "num-revoked", {"num-hi", "num-twin"}, 5021, "0", "0", kNoNumber, kNoNumber);
  bothLevels(rows, "num-revoked", {"num-twin", "num-hi"}, 5021, "0", "0", kNoNumber, kNoNumber);
  // A complete list ahead of the clock sits beside the current one of its
  // scope, which answers, in either order.
  bothLevels(rows, "plain", {"full", "full-ahead"}, 0, "0", "0");
  bothLevels(rows, "dp-revoked", {"full-ahead", "full"}, 5021, "23@0", "23@1");
  // A newer delta on a complete list that is not held does not displace
  // the delta that combines with the one held, in either order.
  bothLevels(rows, "delta-revoked", {"base", "delta", "delta-far"}, 5024, "0", "0", kDelta, kDelta);
  bothLevels(rows, "delta-revoked", {"delta-far", "delta", "base"}, 5024, "0", "0", kDelta, kDelta);

  // Indirect lists: the certificate's point names s-crls as its CRL issuer,
  // before (indfirst) or after (indlast) the issuer's own point. The list's
  // first entry carries indfirst's serial under another issuer (sx); each
  // level's revocations name their issuer once, the entry after inherits
  // it. Its issuer must chain to the same root and may sign CRLs.
  const std::vector<std::string> signer = {"s-crls.pem"};
  const std::vector<std::string> noCrlSign = {"s-crls-nosign.pem"};
  const std::vector<std::string> foreign = {"s-crls-foreign.pem"};
  rows.push_back(leafRow("indfirst", {"full", "s-ind"}, 0, "0", "", signer));
  rows.push_back(leafRow("indfirst", {"s-ind"}, 0, "0", "", signer));
  rows.push_back(leafRow("indfirst-revoked", {"full", "s-ind"}, 5022, "0", kPointOrder, signer));
  rows.push_back(leafRow("indfirst-revoked", {"s-ind"}, 5022, "23@0", "", signer));
  rows.push_back(leafRow("indlast-revoked", {"full", "s-ind"}, 5022, "0", kLaterPoint, signer));
  rows.push_back(leafRow("indlast-revoked", {"s-ind"}, 5022, "23@0", "", signer));
  rows.push_back(leafRow("indfirst-revoked", {"s-ind-nosign"}, 5032, "23@0", kNoCrlSign, noCrlSign));
  rows.push_back(leafRow("indfirst-revoked", {"full", "s-ind-nosign"}, 0, "0", "", noCrlSign));
  rows.push_back(leafRow("indfirst-revoked", {"s-ind-foreign"}, 5032, "54@0", "", foreign, "s-anchors.pem"));
  rows.push_back(leafRow("indfirst-revoked", {"full", "s-ind-foreign"}, 0, "0", "", foreign, "s-anchors.pem"));
  // An issuer whose own point is served by its own indirect list: the
  // check of its path meets the list again, a bounded number of times.
  rows.push_back(leafRow("indfirst-revoked", {"s-ind-loop"}, 5032, "23@0", kSignerLoop, {"s-crls-loop.pem"}));
  // At the intermediate level the root's user-only list answers for s-crls
  // itself but not for the intermediates.
  rows.push_back(interRow("indfirst", {"user", "s-ind"}, 0, "54@1", kSignerPath, signer));
  rows.push_back(interRow("indfirst-revoked", {"user", "s-ind"}, 5022, "54@1", kSignerPath, signer));
  rows.push_back(interRow("indfirst-revoked", {"full", "s-ind"}, 5022, "0", kPointOrder, signer));
  rows.push_back(interRow("indlast-revoked", {"full", "s-ind"}, 5022, "0", kLaterPoint, signer));
  rows.push_back(interRow("indlast-revoked", {"user", "s-ind"}, 5022, "54@1", kSignerPath, signer));
  rows.push_back(interRow("indfirst-revoked", {"user", "s-ind-nosign"}, 5032, "54@1", "", noCrlSign));
  rows.push_back(interRow("indfirst-revoked", {"user", "s-ind-foreign"}, 5032, "54@1", "", foreign, "s-anchors.pem"));

  // A delta out of its time (issued hours ahead, or past its next update)
  // is set aside alone: its complete list still answers, with an older
  // delta in its time where the store holds one, and beside another list
  // that answers for the certificate a revocation on either counts.
  const std::size_t deltaRows = rows.size();
  for (const std::string late : {"delta-ahead", "delta-lapsed"}) {
    bothLevels(rows, "base-revoked", {"base", late}, 5025, "23@0", "23@1");
    bothLevels(rows, "base-revoked", {late, "base"}, 5025, "23@0", "23@1");
    bothLevels(rows, "delta-revoked", {"base", late}, 5024, "0", "0", kLateDelta, kLateDelta);
    bothLevels(rows, "delta-revoked", {"base", "delta", late}, 5024, "0", "0", kFreshest, kFreshest);
    rows.push_back(leafRow("base-revoked", {"base", late, "other"}, 5025, "23@0", "", siSigner));
    rows.push_back(interRow("base-revoked", {"base", late, "other"}, 5025, "23@1", "", {"sr-signer.pem"}));
    rows.push_back(leafRow("other-revoked", {"base", late, "other"}, 5021, "0", kOtherKeyBeside, siSigner));
  }
  for (std::size_t i = deltaRows; i < rows.size(); ++i) rows[i].useDeltas = true;

  // A list the store cannot take is set aside as the store loads and the
  // rest of the text answers: a list whose issuer is in no certificate of
  // the store (rx's), one whose signature does not verify, before or after
  // the good list of its issuer.
  bothLevels(rows, "dp-revoked", {"full-badsig", "full"}, 5021, "8@0", "8@1", kBadSignature, kBadSignature);
  bothLevels(rows, "dp", {"full-badsig", "full"}, 0, "8@0", "8@1", kBadSignature, kBadSignature);
  bothLevels(rows, "dp-revoked", {"full", "full-badsig"}, 5021, "23@0", "23@1");
  bothLevels(rows, "dp", {"full", "full-badsig"}, 0, "0", "0");
  for (const std::string variant : {"dp-revoked", "dp"}) {
    const bool revoked = variant == "dp-revoked";
    rows.push_back(leafRow(variant, {"full"}, revoked ? 5021 : 0, revoked ? "23@0" : "0"));
    rows.back().crls.insert(rows.back().crls.begin(), "rx-b.crl");
    rows.push_back(interRow(variant, {"full"}, revoked ? 5021 : 0, revoked ? "23@1" : "0"));
    rows.back().crls.push_back("rx-b-noaki.crl");
  }

  // Each level of nr -> nb -> nc keeps its own list, and dedicated CRL
  // signers beside them at one, two or all three levels (each certified by
  // the level above, nr's by nr) publish lists for every certificate. The
  // own lists answer for each level; the signers' lists are read beside
  // them, and past the nesting limit one that lists nothing changes
  // nothing. nc-signer's list revokes nc-leaf-revoked; nr-signer's own
  // list, which revokes nb-signer, makes nb-signer's list count for
  // nothing, and it lists nothing either.
  for (const std::vector<std::string>& levels :
       std::vector<std::vector<std::string>>{{"nc"}, {"nb", "nc"}, {"nr", "nb", "nc"}, {"nr", "nc"}}) {
    for (const bool revoked : {false, true}) {
      ScopeRow row{revoked ? "nc-leaf-revoked.pem" : "nc-leaf.pem", "nr.pem", {"nc.pem", "nb.pem"},
                   {"nr-own.crl", "nb-own.crl", "nc-own.crl"}, 0, "0", revoked ? kOtherKeyBeside : ""};
      for (const std::string& level : levels) {
        row.others.push_back(level + "-signer.pem");
        row.crls.push_back(level + (revoked && level == "nc" ? "-by-signer-revoking.crl" : "-by-signer-all.crl"));
      }
      if (revoked) row.rfc = 5021;
      rows.push_back(row);
    }
  }
  rows.push_back({"nc-leaf.pem", "nr.pem", {"nc.pem", "nb.pem", "nc-signer.pem", "nb-signer.pem", "nr-signer.pem"},
                  {"nr-own.crl", "nr-by-signer.crl", "nb-own.crl", "nb-by-signer-all.crl", "nc-own.crl",
                   "nc-by-signer-all.crl"},
                  0, "0", ""});

  // A revocation counts whatever its list's time, and whether or not a
  // newer list supersedes it (RFC 5280 5.3.1: a revocation other than a
  // hold is final): complete lists numbered above the current num-lo that
  // list the certificate, lapsed and issued ahead of the clock, and num-back,
  // numbered above num-hi and current, which leaves it out again.
  for (const std::string late : {"num-hi-lapsed", "num-hi-ahead"}) {
    bothLevels(rows, "num-revoked", {"num-lo", late}, 5021, "0", "0", kFinal, kFinal);
    bothLevels(rows, "num-revoked", {late, "num-lo"}, 5021, "0", "0", kFinal, kFinal);
  }
  bothLevels(rows, "num-revoked", {"num-hi", "num-back"}, 5021, "0", "0", kFinal, kFinal);
  bothLevels(rows, "num-revoked", {"num-back", "num-hi"}, 5021, "0", "0", kFinal, kFinal);
  // A hold is no final revocation: the next complete list takes it back
  // by leaving it out, and a delta in its time by removeFromCRL (5028, as
  // the reason maps); a hold on a delta out of its time numbered above the
  // lists in their time stands, and a removal on one takes none back.
  const std::size_t holdRows = rows.size();
  bothLevels(rows, "hold-revoked", {"hold-base", "hold-off"}, 0, "0", "0");
  bothLevels(rows, "hold-revoked", {"hold-off", "hold-base"}, 0, "0", "0");
  bothLevels(rows, "hold-revoked", {"base", "delta-hold-lapsed"}, 5026, "0", "0", kLateDelta, kLateDelta);
  bothLevels(rows, "hold-revoked", {"hold-base", "delta-remove"}, 5028, "23@0", "23@1");
  bothLevels(rows, "hold-revoked", {"hold-base", "delta-remove-lapsed"}, 5026, "23@0", "23@1");
  for (std::size_t i = holdRows; i < rows.size(); ++i) rows[i].useDeltas = true;
  // A list that names the certificate but carries a critical extension the
  // check does not follow cannot be read for what it says: beside num-lo,
  // which answers and leaves the certificate out, the status stays unknown.
  bothLevels(rows, "num-revoked", {"num-lo", "crit"}, 5032, "0", "0", kUnreadable, kUnreadable);

  // A list the store sets aside as it loads still stands for its issuer:
  // the certificates it would answer for have a list that cannot be used,
  // and their status is unknown at any level (RFC 5280 6.3.3: no usable
  // list answers), never "no list": the root's only list with a bad
  // signature, or by a key in no certificate of the store (sr-signer left
  // out), and the indirect list whose issuer is left out.
  for (const std::string variant : {"dp-revoked", "dp"}) {
    rows.push_back(interRow(variant, {"full-badsig"}, 5032, "8@1", kSetAside));
    rows.push_back(interRow(variant, {"other"}, 5032, "3@1"));
    rows.push_back(leafRow(variant, {"full-badsig"}, 5032, "8@0", kSetAside));
  }
  rows.push_back(interRow("indfirst-revoked", {"s-ind"}, 5032, "3@1"));
  rows.push_back(interRow("indfirst", {"s-ind"}, 5032, "3@1"));

  // Past the nesting limit a list's delta is read as the list is:
  // nr-signer's delta revokes nb-signer, whose list is all that answers for
  // nc-signer, whose list is all that answers for the leaf. Followed, the
  // revocation would count; not followed, the status stays open.
  for (const std::vector<std::string>& lists : std::vector<std::vector<std::string>>{
           {"nr-own.crl", "nr-by-signer-all.crl", "nr-by-signer-delta.crl", "nb-ca.crl", "nb-by-signer-user.crl",
            "nc-by-signer.crl"},
           {"nc-by-signer.crl", "nb-by-signer-user.crl", "nb-ca.crl", "nr-by-signer-delta.crl", "nr-by-signer-all.crl",
            "nr-own.crl"}}) {
    rows.push_back({"nc-leaf.pem", "nr.pem", nested, lists, 5032, "54@0", ""});
    rows.back().useDeltas = true;
  }

  // Sibling signers of kq's name: kq-p1's list is all that answers for
  // kq-pleaf, and kq-p2's list, for the signers' own point, revokes kq-p1:
  // kq-p1 is not used, inside its own validation too, and the leaf's status
  // is unknown. When kq-p3's list revokes kq-p2 in turn, following it would
  // nest past the bound on work: the status stays open.
  const std::vector<std::string> pointSigners = {"kq.pem", "kq-p1.pem", "kq-p2.pem", "kq-p3.pem"};
  const std::vector<std::string> pointLists = {"kr.crl", "kq-signers.crl", "kq-p1-leaf.crl"};
  rows.push_back({"kq-pleaf.pem", "kr.pem", pointSigners, pointLists, 0, "0", ""});
  for (const std::vector<std::string>& more : std::vector<std::vector<std::string>>{
           {"kq-p2-signers.crl"}, {"kq-p2-signers.crl", "kq-p3-signers.crl"}}) {
    ScopeRow row{"kq-pleaf.pem", "kr.pem", pointSigners, pointLists, 5032, "0", more.size() == 1 ? kSibling : kBound};
    row.crls.insert(row.crls.end(), more.begin(), more.end());
    rows.push_back(row);
    std::reverse(row.crls.begin(), row.crls.end());
    rows.push_back(row);
  }

  // Odd text in a store's texts (RFC 7468 sections 2 and 3): what stands
  // outside the blocks is passed over, a block that cannot be read is set
  // aside alone, and every block after it enters; before the first block,
  // between two, and after the last. The lists: si's full-old, which leaves
  // si-delta-revoked out, then si's newer full, which lists it (and at the
  // intermediate level the same of sr for sr-delta-revoked, then that
  // intermediate's own list). The certificates: si's dedicated CRL signer
  // after si, whose list alone revokes si-other-revoked, and beside si's own
  // list that leaves it out. Lost, the newer list or the signer would leave
  // the certificate valid, or its status unknown. A BEGIN line without its
  // closing dashes is text, and CR alone ends its line: it never takes the
  // next block's BEGIN line with it.
  for (const std::string odd : {"blank", "comment", "bom", "listing", "other", "empty", "begin", "badchar", "end",
                                 "undashed", "crbegin"}) {
    const bool common = odd == "blank" || odd == "comment" || odd == "bom";
    const std::string inLists = common ? "odd-" + odd + ".txt" : "odd-crl-" + odd + ".txt";
    const std::string inCerts = common ? "odd-" + odd + ".txt" : "odd-cert-" + odd + ".txt";
    for (const int at : {0, 1, 2}) {  // before the first block, between two, after the last
      // The odd text into the files: first, before the file `between`, or last.
      const auto place = [at](std::vector<std::string>& files, std::size_t between, const std::string& text) {
        files.insert(at == 0 ? files.begin() : at == 1 ? files.begin() + static_cast<long>(between) : files.end(), text);
      };
      const bool cut = (odd == "begin" || odd == "crbegin") && at == 1;
      const char* const cutWhy = odd == "begin" ? kCutBlock : kUndashedBegin;
      // The lists' rows at the leaf and the intermediate level: the store's
      // certificates, its lists, where "between" is, openssl's verdict.
      struct Lists {
        const char* target;
        std::vector<std::string> certs;
        std::vector<std::string> lists;
        std::size_t between;
        const char* openssl;
      };
      for (const Lists& l :
           {Lists{"si-delta-revoked.pem", {"sr.pem", "si.pem"}, {"sr-c-full.crl", "si-c-full-old.crl", "si-c-full.crl"},
                  2, "23@0"},
            Lists{"sr-delta-revoked-leaf.pem", {"sr.pem", "sr-delta-revoked.pem"},
                  {"sr-c-full-old.crl", "sr-c-full.crl", "sr-delta-revoked.crl"}, 1, "23@1"}}) {
        ScopeRow row{l.target, "sr.pem", l.certs, l.lists, 5024, cut ? "0" : l.openssl, cut ? cutWhy : ""};
        row.wholeTexts = true;
        place(row.crls, l.between, inLists);
        rows.push_back(row);
      }
      ScopeRow signer{"si-other-revoked.pem", "sr.pem", {"sr.pem", "si.pem", "si-signer.pem"},
                      {"sr-c-full.crl", "si-c-other.crl"}, 5021, cut ? "3@0" : "23@0", cut ? cutWhy : ""};
      signer.wholeTexts = true;
      place(signer.others, 2, inCerts);
      rows.push_back(signer);
      if (at == 1) {
        signer.crls = {"sr-c-full.crl", "si-c-full.crl", "si-c-other.crl"};
        signer.openssl = "0";
        signer.why = kOtherKeyBeside;
        rows.push_back(signer);
      }
    }
  }

  // K sibling CRL signers of kq's name, each certified by kq itself with a
  // list of its own, beside kq's own list: however many there are, their
  // validations do not nest in one another.
  for (const int siblings : {1, 16, 17, 18, 64}) {
    ScopeRow row{"kq-leaf.pem", "kr.pem", {"kq.pem"}, {"kr.crl", "kq.crl"}, 0, "0", ""};
    for (int i = 1; i <= siblings; ++i) {
      row.others.push_back("kq-s" + std::to_string(i) + ".pem");
      row.crls.push_back("kq-s" + std::to_string(i) + ".crl");
    }
    rows.push_back(row);
  }
  return rows;
}

class CrlScope : public ::testing::TestWithParam<ScopeRow> {};

// The table's files, in the folder its fixture step filled
// ($BRIX_CRL_SCOPE_FIXTURES).
std::string scopeFile(const std::string& name) {
  const char* dir = std::getenv("BRIX_CRL_SCOPE_FIXTURES");
  return std::string(dir != nullptr ? dir : ".") + "/" + name;
}

std::vector<std::string> scopeFiles(const std::vector<std::string>& names) {
  std::vector<std::string> files;
  for (const std::string& name : names) files.push_back(scopeFile(name));
  return files;
}

// The store's certificate text, file by file.
std::vector<std::string> certTextOf(const ScopeRow& row) {
  if (row.wholeTexts) return row.others;
  std::vector<std::string> certs = {row.anchors};
  certs.insert(certs.end(), row.others.begin(), row.others.end());
  return certs;
}

// The files joined into one, in the test's run folder.
std::string joined(const std::vector<std::string>& names, const std::string& as) {
  const char* run = std::getenv("BRIX_TEST_RUN_DIR");
  const std::string file = std::string(run != nullptr ? run : ".") + "/" + as;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (const std::string& name : names) {
    std::ifstream in(scopeFile(name), std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    out << in.rdbuf();
  }
  return file;
}

TEST_P(CrlScope, VerdictIsTheRfcs) {
  const ScopeRow& row = GetParam();
  const std::vector<std::string> certs = certTextOf(row);
  Handle s = store(scopeFiles(certs), scopeFiles(row.crls));
  Handle target = cert(scopeFile(row.target));
  EXPECT_EQ(ZQXCrypt_VerifyCertChain(target.get(), s.get(), 2, 0), row.rfc);
}

// What the outcome is: accepted, unknown status, revoked, or a list out of
// its time.
char outcomeOfOurs(int code) {
  if (code == 5030 || code == 5031) return 't';
  return code == 0 ? 'a' : (code == 5032 ? 'u' : (code / 10 == 502 ? 'r' : '?'));
}
char outcomeOfOpenssl(const std::string& answer) {
  const int error = std::atoi(answer.c_str());
  if (error == 0) return 'a';
  if (error == 23) return 'r';
  if (error == 11 || error == 12) return 't';
  return error == 3 || error == 44 || error == 54 ? 'u' : '?';
}

TEST_P(CrlScope, OpensslAnswersAsRecorded) {
  const ScopeRow& row = GetParam();
  std::vector<std::string> args = {"openssl", "verify", "-crl_check_all", "-extended_crl", "-CAfile",
                                   scopeFile(row.anchors)};
  if (row.wholeTexts) {
    args.insert(args.end(), {"-untrusted", joined(row.others, "crl-scope-certs.pem")});
  } else {
    for (const std::string& other : row.others) args.insert(args.end(), {"-untrusted", scopeFile(other)});
  }
  if (row.useDeltas) args.push_back("-use_deltas");
  if (row.wholeTexts) {
    args.insert(args.end(), {"-CRLfile", joined(row.crls, "crl-scope-crls.pem")});
  } else {
    for (const std::string& list : row.crls) args.insert(args.end(), {"-CRLfile", scopeFile(list)});
  }
  args.push_back(scopeFile(row.target));
  const char* run = std::getenv("BRIX_TEST_RUN_DIR");
  const std::string errors = std::string(run != nullptr ? run : ".") + "/crl-scope-openssl.err";
  const brix::testkit::Captured done = brix::testkit::runCapture(args, errors);
  ASSERT_GE(done.status, 0) << "openssl did not run";
  std::ifstream in(errors);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "error N at D depth lookup: ..." for the first error of the chain
  // (lines of a CRL issuer's own path begin "[CRL path]").
  std::string answer = done.status == 0 ? "0" : "failed";
  for (std::size_t line = 0; done.status != 0 && line < text.size();) {
    int error = 0;
    int depth = 0;
    if (std::sscanf(text.c_str() + line, "error %d at %d depth", &error, &depth) == 2) {
      answer = std::to_string(error) + "@" + std::to_string(depth);
      break;
    }
    const std::size_t next = text.find('\n', line);
    line = next == std::string::npos ? text.size() : next + 1;
  }
  EXPECT_EQ(answer, row.openssl) << text;
  if (outcomeOfOurs(row.rfc) != outcomeOfOpenssl(row.openssl)) {
    EXPECT_FALSE(row.why.empty()) << "the verdicts part ways: the row must say why";
  }
}

INSTANTIATE_TEST_SUITE_P(Store, CrlScope, ::testing::ValuesIn(scopeRows()));

}  // namespace
}  // namespace brix::pkcs7test
