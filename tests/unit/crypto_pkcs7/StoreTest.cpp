// Certificate stores: loading, CRL checks on entry, chain verification with
// the plain and the CRL walk, issuer lookup and chain building.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "crypto/ZQCryptCoder.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptCertFields.h"
#include "crypto/ZQXCryptStore.h"
#include "tests/unit/crypto_pkcs7/Pkcs7TestKit.h"

namespace brix::pkcs7test {
namespace {

TEST(StoreLoad, RejectsTextsWithoutTheirBlocks) {
  Handle h;
  EXPECT_EQ(loadStore({"inter.crl"}, {}, &h), 5040);  // begins with a CRL block
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(loadStore({"chain.pem"}, {"chain.pem"}, &h), 5041);  // no CRL block at all
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(loadStore({"inter.pem"}, {"other-root.crl"}, &h), 5401);  // issuer missing
  EXPECT_EQ(loadStore({"chain.pem"}, {"forged.crl"}, &h), 5034);      // signed by another key
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(ZQXCrypt_LoadStore(nullptr, "", ""), 5005);

  // Texts in which nothing enters: only text outside the blocks, blocks of
  // the other label, blocks that cannot be read.
  const std::string chain = readText("chain.pem");
  const std::string cut = readText("root.crl").substr(0, 200);
  struct Case {
    const char* name;
    std::string certs;
    std::string crls;
    int rc;
  } cases[] = {
      {"certificates: a comment and a cut block", "# the chain\n" + readText("root.pem").substr(0, 200), "", 5040},
      {"certificates: an empty block and an END line",
       "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n-----END CERTIFICATE-----\n", "", 5040},
      {"lists: a comment", chain, "# no list yet\n", 5041},
      {"lists: a byte-order mark and a cut block", chain, "\xEF\xBB\xBF" + cut, 5041},
      {"lists: an empty block and an END line", chain,
       "-----BEGIN X509 CRL-----\n-----END X509 CRL-----\n-----END X509 CRL-----\n", 5041},
  };
  for (const Case& c : cases) {
    ZQXCryptHandle* raw = nullptr;
    EXPECT_EQ(ZQXCrypt_LoadStore(&raw, c.certs.c_str(), c.crls.c_str()), c.rc) << c.name;
    EXPECT_EQ(raw, nullptr) << c.name;
    Handle owned(raw);
  }
}

TEST(StoreLoad, SetsAsideTheListsItCannotTakeAndUsesTheRest) {
  // other-root.crl has no issuer among the chain's certificates,
  // forged.crl's signature does not verify and inter-pss-bad.crl's RSA-PSS
  // parameters name a digest nobody knows; the chain's own lists answer,
  // wherever the others stand in the text.
  const Handle leaf = cert("signer.pem");
  for (const std::vector<std::string>& lists : std::vector<std::vector<std::string>>{
           {"other-root.crl", "root.crl", "forged.crl", "inter.crl"},
           {"root.crl", "inter.crl", "forged.crl", "other-root.crl"},
           {"root.crl", "inter-pss-bad.crl", "inter.crl"}}) {
    Handle s;
    ASSERT_EQ(loadStore({"chain.pem"}, lists, &s), 0);
    EXPECT_EQ(ZQXCrypt_VerifyCertChain(leaf.get(), s.get(), 2, 0), 0);
  }
  // Nothing the store can take: refused with the first list's code.
  Handle h;
  EXPECT_EQ(loadStore({"chain.pem"}, {"forged.crl", "other-root.crl"}, &h), 5034);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(loadStore({"chain.pem"}, {"other-root.crl", "forged.crl"}, &h), 5401);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(loadStore({"chain.pem"}, {"inter-pss-bad.crl"}, &h), 5034);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(loadStore({"chain.pem"}, {"root-cut.crl"}, &h), 5041);  // no block decodes
  EXPECT_EQ(h, nullptr);
}

TEST(StoreLoad, CertificateTextStopsAtTheFirstOtherBlock) {
  // Two certificates, then a CRL block: the CRL is ignored, not an error.
  Handle s = store({"ca-all.pem"}, {});
  ASSERT_NE(s, nullptr);
  // Without the CRL in the store the CRL walk finds none for the leaf.
  Handle leaf = cert("signer.pem");
  EXPECT_EQ(ZQXCrypt_VerifyCertChain(leaf.get(), s.get(), 2, 0), 5032);
  EXPECT_EQ(ZQXCrypt_VerifyCertChain(leaf.get(), s.get(), 0, 0), 0);
}

TEST(StoreLoad, CertificateTextPassesOverListsBetweenCertificates) {
  // A certificate after a CRL block enters too: the chain is complete.
  Handle s = store({"root.pem", "root.crl", "inter.pem"}, {"root.crl", "inter.crl"});
  ASSERT_NE(s, nullptr);
  Handle leaf = cert("signer.pem");
  EXPECT_EQ(ZQXCrypt_VerifyCertChain(leaf.get(), s.get(), 2, 0), 0);
  Handle revoked = cert("revoked-kc.pem");
  EXPECT_EQ(ZQXCrypt_VerifyCertChain(revoked.get(), s.get(), 2, 0), 5021);
}

TEST(StoreLoad, AListBlockWithBytesAfterTheListIsSetAsideUnderItsIssuer) {
  // root.crl's DER and two bytes more: not one list, so not used, but its
  // issuer can be read: the root's certificates have a list that cannot
  // answer (openssl reads the list and ignores the bytes). Another root
  // list beside it answers.
  const std::string rootList = readText("root.crl");
  OwnedBlob der;
  ASSERT_EQ(ZQXCrypt_Decode(rootList.c_str(), static_cast<int>(rootList.size()), &der.blob, "X509 CRL"), 0);
  Bytes longer(der.blob.bytes, der.blob.bytes + der.blob.length);
  longer.insert(longer.end(), {0x05, 0x00});
  OwnedBlob pem;
  ASSERT_EQ(ZQXCrypt_Encode(longer.data(), static_cast<int>(longer.size()), &pem.blob, "X509 CRL"), 0);
  const std::string trailing(reinterpret_cast<const char*>(pem.blob.bytes), static_cast<std::size_t>(pem.blob.length));
  const std::string chain = readText("chain.pem");
  const Handle leaf = cert("signer.pem");
  for (const auto& [lists, expected] : std::vector<std::pair<std::string, int>>{
           {trailing + readText("inter.crl"), 5032}, {trailing + rootList + readText("inter.crl"), 0}}) {
    ZQXCryptHandle* raw = nullptr;
    ASSERT_EQ(ZQXCrypt_LoadStore(&raw, chain.c_str(), lists.c_str()), 0);
    Handle s(raw);
    EXPECT_EQ(ZQXCrypt_VerifyCertChain(leaf.get(), s.get(), 2, 0), expected);
  }
}

TEST(StoreLoad, AddCrlChecksItsIssuerAndKeepsOneCrlPerIdentity) {
  Handle s = store({"chain.pem"}, {});
  Handle forged = crl("forged.crl");
  EXPECT_EQ(ZQXCrypt_AddCRLToStore(s.get(), forged.get()), 5034);
  EXPECT_NE(forged->object, nullptr);  // stays with its handle
  Handle foreign = crl("other-root.crl");
  EXPECT_EQ(ZQXCrypt_AddCRLToStore(s.get(), foreign.get()), 5401);

  // An expired CRL, then a current one of the same issuer and key: the
  // second replaces the first.
  Handle old = crl("inter-expired.crl");
  ASSERT_EQ(ZQXCrypt_AddCRLToStore(s.get(), old.get()), 0);
  EXPECT_EQ(old->object, nullptr);
  Handle leaf = cert("signer.pem");
  Handle rootCrl = crl("root.crl");
  ASSERT_EQ(ZQXCrypt_AddCRLToStore(s.get(), rootCrl.get()), 0);
  EXPECT_EQ(ZQXCrypt_VerifyCertChain(leaf.get(), s.get(), 2, 0), 5030);
  Handle current = crl("inter.crl");
  ASSERT_EQ(ZQXCrypt_AddCRLToStore(s.get(), current.get()), 0);
  EXPECT_EQ(ZQXCrypt_VerifyCertChain(leaf.get(), s.get(), 2, 0), 0);
  // The older one again: taken from its handle, but the newer one stays.
  Handle older = crl("inter-expired.crl");
  ASSERT_EQ(ZQXCrypt_AddCRLToStore(s.get(), older.get()), 0);
  EXPECT_EQ(older->object, nullptr);
  EXPECT_EQ(ZQXCrypt_VerifyCertChain(leaf.get(), s.get(), 2, 0), 0);

  Handle dup = cert("signer.pem");
  EXPECT_EQ(ZQXCrypt_AddCertToStore(s.get(), dup.get()), 0);
  EXPECT_EQ(dup->object, nullptr);
  Handle again = cert("signer.pem");
  EXPECT_EQ(ZQXCrypt_AddCertToStore(s.get(), again.get()), 0);  // already there: still 0
}

struct ChainCase {
  const char* leaf;
  std::vector<std::string> certs;
  std::vector<std::string> crls;
  uint32_t flags;
  int32_t checkTime;
  int expected;
};

class ChainMatrix : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainMatrix, Verifies) {
  const ChainCase& c = GetParam();
  Handle s = store(c.certs, c.crls);
  Handle leaf = cert(c.leaf);
  std::string crls;
  for (const std::string& name : c.crls) crls += " " + name;
  EXPECT_EQ(ZQXCrypt_VerifyCertChain(leaf.get(), s.get(), c.flags, c.checkTime), c.expected) << c.leaf << crls;
}

const std::vector<std::string> kChain = {"chain.pem"};
const std::vector<std::string> kCrls = {"root.crl", "inter.crl"};

INSTANTIATE_TEST_SUITE_P(
    Store, ChainMatrix,
    ::testing::Values(ChainCase{"signer.pem", kChain, kCrls, 2, 0, 0},
                      ChainCase{"ec-signer.pem", kChain, kCrls, 2, 0, 0},
                      ChainCase{"expired.pem", kChain, kCrls, 2, 0, 5011},
                      ChainCase{"notyet.pem", kChain, kCrls, 2, 0, 5012},
                      ChainCase{"revoked.pem", kChain, kCrls, 2, 0, 5020},
                      ChainCase{"revoked-kc.pem", kChain, kCrls, 2, 0, 5021},
                      ChainCase{"revoked-rfc.pem", kChain, kCrls, 2, 0, 5028},
                      // revoked without a check time; a revocation dated
                      // after the check time does not count
                      ChainCase{"revoked-later.pem", kChain, kCrls, 2, 0, 5020},
                      ChainCase{"revoked-later.pem", kChain, kCrls, 2, static_cast<int32_t>(time(nullptr)), 0},
                      ChainCase{"revoked.pem", kChain, kCrls, 0, 0, 0},  // plain walk: no CRL
                      ChainCase{"signer.pem", kChain, {"root.crl", "inter-expired.crl"}, 2, 0, 5030},
                      ChainCase{"signer.pem", kChain, {"root.crl", "inter-notyet.crl"}, 2, 0, 5031},
                      ChainCase{"signer.pem", kChain, {"root.crl"}, 2, 0, 5032},  // leaf's issuer has no CRL
                      ChainCase{"signer.pem", kChain, {"inter.crl"}, 2, 0, 0},    // intermediate's issuer may lack one
                      // but not when its only list was set aside as the store
                      // loaded: RSA-PSS parameters that name an unknown
                      // digest, a block that does not decode (before or
                      // after the good one), a block whose base64 breaks off;
                      // the intermediate's status is unknown, and a good list
                      // beside the bad one answers
                      ChainCase{"signer.pem", kChain, {"root-pss-bad.crl", "inter.crl"}, 2, 0, 5032},
                      ChainCase{"signer.pem", kChain, {"root-pss-bad.crl", "root.crl", "inter.crl"}, 2, 0, 0},
                      ChainCase{"signer.pem", kChain, {"inter.crl", "root-cut.crl"}, 2, 0, 5032},
                      ChainCase{"signer.pem", kChain, {"root-cut.crl", "inter.crl"}, 2, 0, 5032},
                      ChainCase{"signer.pem", kChain, {"root-cut.crl", "root.crl", "inter.crl"}, 2, 0, 0},
                      ChainCase{"signer.pem", kChain, {"inter.crl", "root-garbled.crl"}, 2, 0, 5032},
                      ChainCase{"signer.pem", {"inter.pem"}, {}, 0, 0, 5015},     // root missing
                      ChainCase{"other-leaf.pem", kChain, {}, 0, 0, 5015},
                      ChainCase{"cycle-leaf.pem", {"cycle-store.pem"}, {}, 0, 0, 5001},
                      // validity times with a +0800 offset, an hour from now
                      ChainCase{"offset-valid.pem", kChain, {}, 0, 0, 0},
                      ChainCase{"offset-expired.pem", kChain, {}, 0, 0, 5011},
                      ChainCase{"offset-notyet.pem", kChain, {}, 0, 0, 5012},
                      // a long-form length inside the signed part
                      ChainCase{"ber-leaf.pem", kChain, kCrls, 2, 0, 0},
                      // CRLs that may not decide: an unknown critical
                      // extension, at the leaf's issuer or above it, and a
                      // CA whose key usage lacks cRLSign; the plain walk
                      // does not look at them
                      ChainCase{"signer.pem", kChain, {"root.crl", "inter-critical.crl"}, 2, 0, 5032},
                      ChainCase{"signer.pem", kChain, {"root-critical.crl", "inter.crl"}, 2, 0, 5032},
                      ChainCase{"revoked.pem", kChain, {"root.crl", "inter-critical.crl"}, 2, 0, 5032},
                      ChainCase{"signer.pem", kChain, {"root.crl", "inter-critical.crl"}, 0, 0, 0},
                      ChainCase{"nosign-leaf.pem", {"root.pem", "nosign.pem"}, {"root.crl", "nosign.crl"}, 2, 0, 5032},
                      ChainCase{"nosign-leaf.pem", {"root.pem", "nosign.pem"}, {"root.crl", "nosign.crl"}, 0, 0, 0},
                      // Issuing distribution points. The list's point must be
                      // one the certificate names (by URI, or relative to the
                      // issuer), or the issuer's own name when it names none;
                      // a list for user or CA certificates only answers for
                      // that kind, also when the extension is not marked
                      // critical. A list for some reasons only counts its
                      // entries but cannot clear a certificate; an indirect
                      // list (which serves only a point that names its
                      // issuer, CrlScopeTest), attribute-certificate lists
                      // and a point that does not decode decide nothing.
                      ChainCase{"dp-signer.pem", kChain, {"root.crl", "inter-idp-match.crl"}, 2, 0, 0},
                      ChainCase{"dp-revoked-kc.pem", kChain, {"root.crl", "inter-idp-match.crl"}, 2, 0, 5021},
                      ChainCase{"dp-signer.pem", kChain, {"root.crl", "inter-idp-other.crl"}, 2, 0, 5032},
                      ChainCase{"signer.pem", kChain, {"root.crl", "inter-idp-match.crl"}, 2, 0, 5032},
                      ChainCase{"signer.pem", kChain, {"root.crl", "inter-idp-issuer.crl"}, 2, 0, 0},
                      ChainCase{"dp-signer.pem", kChain, {"root.crl", "inter-idp-issuer.crl"}, 2, 0, 5032},
                      ChainCase{"dp-rel-signer.pem", kChain, {"root.crl", "inter-idp-relative.crl"}, 2, 0, 0},
                      ChainCase{"dp-signer.pem", kChain, {"root.crl", "inter-idp-relative.crl"}, 2, 0, 5032},
                      ChainCase{"signer.pem", kChain, {"root.crl", "inter-idp-user.crl"}, 2, 0, 0},
                      ChainCase{"revoked.pem", kChain, {"root.crl", "inter-idp-user.crl"}, 2, 0, 5020},
                      ChainCase{"signer.pem", kChain, {"root-idp-user.crl", "inter.crl"}, 2, 0, 5032},
                      ChainCase{"signer.pem", kChain, {"root-idp-ca.crl", "inter.crl"}, 2, 0, 0},
                      ChainCase{"signer.pem", kChain, {"root.crl", "inter-idp-ca.crl"}, 2, 0, 5032},
                      ChainCase{"signer.pem", kChain, {"root.crl", "inter-idp-ca-noncritical.crl"}, 2, 0, 5032},
                      ChainCase{"signer.pem", kChain, {"root.crl", "inter-idp-reasons.crl"}, 2, 0, 5032},
                      ChainCase{"dp-revoked-kc.pem", kChain, {"root.crl", "inter-idp-reasons.crl"}, 2, 0, 5021},
                      ChainCase{"signer.pem", kChain, {"root.crl", "inter-idp-indirect.crl"}, 2, 0, 5032},
                      ChainCase{"signer.pem", kChain, {"root.crl", "inter-idp-attr.crl"}, 2, 0, 5032},
                      ChainCase{"signer.pem", kChain, {"root.crl", "inter-idp-garbled.crl"}, 2, 0, 5032}));

TEST(StoreVerify, ZoneOffsetsAgreeWithTheValidityCheck) {
  // The oracle's instants (ASN1_TIME_to_tm applies the offset); the walk and
  // ValidateCertificate change their answer at the same second. Only bounds
  // inside the issuers' periods are tried (their notBefore is about now).
  Handle s = store(kChain, {});
  struct Case {
    const char* leaf;
    bool end;       // notAfter, else notBefore
    int offset;     // seconds from that bound
    int expected;
  };
  for (const Case& c : {Case{"offset-notyet.pem", false, -1, 5012}, Case{"offset-notyet.pem", false, 0, 0},
                        Case{"offset-valid.pem", true, -1, 0}, Case{"offset-valid.pem", true, 0, 5011}}) {
    Handle leaf = cert(c.leaf);
    const long long bound = c.end ? notAfter(c.leaf) : notBefore(c.leaf);
    ASSERT_LT(bound, 0x7FFFFFFFLL);
    auto at = static_cast<int32_t>(bound + c.offset);
    EXPECT_EQ(ZQXCrypt_VerifyCertChain(leaf.get(), s.get(), 0, at), c.expected) << c.leaf << " " << c.offset;
    EXPECT_EQ(ZQXCrypt_ValidateCertificate(leaf.get(), nullptr, at), c.expected) << c.leaf << " " << c.offset;
  }
}

TEST(StoreVerify, ValidityBoundsAndCheckTime) {
  // The leaf's period lies inside those of its issuers.
  Handle s = store(kChain, {});
  Handle leaf = cert("signer.pem");
  long long before = notBefore("signer.pem");
  long long after = notAfter("signer.pem");
  ASSERT_LT(after, 0x7FFFFFFFLL);
  EXPECT_EQ(ZQXCrypt_VerifyCertChain(leaf.get(), s.get(), 0, static_cast<int32_t>(before)), 0);
  EXPECT_EQ(ZQXCrypt_VerifyCertChain(leaf.get(), s.get(), 0, static_cast<int32_t>(before - 1)), 5012);
  EXPECT_EQ(ZQXCrypt_VerifyCertChain(leaf.get(), s.get(), 0, static_cast<int32_t>(after - 1)), 0);
  EXPECT_EQ(ZQXCrypt_VerifyCertChain(leaf.get(), s.get(), 0, static_cast<int32_t>(after)), 5011);
  Handle expired = cert("expired.pem");
  EXPECT_EQ(ZQXCrypt_VerifyCertChain(expired.get(), s.get(), 0, -1), 5011);  // -1: now
  EXPECT_EQ(ZQXCrypt_VerifyCertChain(expired.get(), s.get(), 0, 0), 5011);
}

TEST(StoreVerify, CachedSignatureNeverSkipsTheValidityCheck) {
  // The same certificate object passes once, then is checked at a time
  // after its end: the second walk must still see the expiry.
  Handle s = store(kChain, {});
  Handle leaf = cert("signer.pem");
  ASSERT_EQ(ZQXCrypt_VerifyCertChain(leaf.get(), s.get(), 0, 0), 0);
  long long after = notAfter("signer.pem");
  if (after < 0x7FFFFFFF) {
    EXPECT_EQ(ZQXCrypt_VerifyCertChain(leaf.get(), s.get(), 0, static_cast<int32_t>(after)), 5011);
  }
  // And one at a time before its start.
  EXPECT_EQ(ZQXCrypt_VerifyCertChain(leaf.get(), s.get(), 0, static_cast<int32_t>(notBefore("signer.pem") - 10)), 5012);
}

TEST(StoreVerify, TheWalkChoiceStaysWithTheStore) {
  Handle s = store(kChain, kCrls);
  Handle revoked = cert("revoked.pem");
  EXPECT_EQ(ZQXCrypt_VerifyCertChain(revoked.get(), s.get(), 2, 0), 5020);
  EXPECT_EQ(ZQXCrypt_VerifyCertChain(revoked.get(), s.get(), 0, 0), 0);
}

TEST(StoreVerify, HandleChecks) {
  Handle s = store(kChain, {});
  Handle leaf = cert("signer.pem");
  EXPECT_EQ(ZQXCrypt_VerifyCertChain(nullptr, s.get(), 0, 0), 5005);
  EXPECT_EQ(ZQXCrypt_VerifyCertChain(leaf.get(), leaf.get(), 0, 0), 5006);
  EXPECT_EQ(ZQXCrypt_VerifyCertChain(s.get(), s.get(), 0, 0), 5006);
}

TEST(StoreLookup, IssuerAndChain) {
  Handle s = store(kChain, {});
  Handle leaf = cert("signer.pem");
  ZQXCryptHandle* issuer = nullptr;
  ASSERT_EQ(ZQXCrypt_GetCertIssuer(leaf.get(), s.get(), &issuer), 0);
  Handle owned(issuer);
  EXPECT_EQ(issuer->type, ZQX_TYPE_CERT);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(static_cast<X509*>(issuer->object)),
                          X509_get_issuer_name(static_cast<X509*>(leaf->object))),
            0);
  Handle foreign = cert("other-leaf.pem");
  ZQXCryptHandle* none = nullptr;
  EXPECT_EQ(ZQXCrypt_GetCertIssuer(foreign.get(), s.get(), &none), 5015);
  EXPECT_EQ(ZQXCrypt_GetCertIssuer(leaf.get(), s.get(), nullptr), 5005);

  auto* x509Store = static_cast<X509_STORE*>(s->object);
  auto* x509 = static_cast<X509*>(leaf->object);
  STACK_OF(X509)* chain = nullptr;
  int count = 0;
  ASSERT_EQ(zqxCryptBuildCertChain(x509Store, x509, 0x200, &chain, &count), 0);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(count, 3);
  sk_X509_pop_free(chain, X509_free);

  Handle partial = store({"inter.pem"}, {});
  chain = nullptr;
  EXPECT_EQ(zqxCryptBuildCertChain(static_cast<X509_STORE*>(partial->object), x509, 0x200, &chain, nullptr), 0);
  EXPECT_EQ(chain, nullptr);
  EXPECT_EQ(zqxCryptBuildCertChain(static_cast<X509_STORE*>(partial->object), x509, 0, &chain, &count), 0);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(count, 2);
  sk_X509_pop_free(chain, X509_free);
}

TEST(StoreLookup, IssuerLoopIsBounded) {
  // cycle-a and cycle-b certify each other; no self-signed certificate ends
  // the walk.
  Handle s = store({"cycle-store.pem"}, {});
  Handle leaf = cert("cycle-leaf.pem");
  STACK_OF(X509)* chain = nullptr;
  int count = 0;
  auto* x509Store = static_cast<X509_STORE*>(s->object);
  EXPECT_EQ(zqxCryptBuildCertChain(x509Store, static_cast<X509*>(leaf->object), 0x200, &chain, &count), 0);
  EXPECT_EQ(chain, nullptr);
  ASSERT_EQ(zqxCryptBuildCertChain(x509Store, static_cast<X509*>(leaf->object), 0, &chain, &count), 0);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(count, 3);  // leaf, cycle-a, cycle-b; cycle-a again ends it
  sk_X509_pop_free(chain, X509_free);
}

}  // namespace
}  // namespace brix::pkcs7test
