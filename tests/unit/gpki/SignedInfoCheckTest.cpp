// The component's reading of the bytes its content worker asks it to sign:
// one canonical SignedInfo, and the algorithm its SignatureMethod names.
#include <gtest/gtest.h>

#include <string>

#include "gpki_component/GpkiSignedInfoCheck.h"
#include "xmldsig/XMLDSigAlgorithms.h"

namespace brix::gpki {
namespace {

const std::string kNs = "http://www.w3.org/2000/09/xmldsig#";
const std::string kC14n =
    "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"></ds:CanonicalizationMethod>";
const std::string kRsaSha256 =
    "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"></ds:SignatureMethod>";
const std::string kReference =
    "<ds:Reference URI=\"#a&amp;b\"><ds:Transforms><ds:Transform "
    "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"></ds:Transform></ds:Transforms>"
    "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"></ds:DigestMethod>"
    "<ds:DigestValue>ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=</ds:DigestValue></ds:Reference>";

std::string signedInfo(const std::string& inside, const std::string& attributes = "") {
  return "<ds:SignedInfo xmlns:ds=\"" + kNs + "\"" + attributes + ">" + inside + "</ds:SignedInfo>";
}

TEST(SignedInfoCheck, CanonicalFormsNameTheirAlgorithm) {
  struct Case {
    const char* name;
    std::string bytes;
    int algorithm;
  } const cases[] = {
      {"prefixed", signedInfo(kC14n + kRsaSha256 + kReference), XMLDSig_RSA_SHA256},
      {"two references, blanks and a comment between",
       signedInfo("\n  " + kC14n + "\n  " + kRsaSha256 + "<!-- a comment -->" + kReference + "\n" + kReference + "\n"),
       XMLDSig_RSA_SHA256},
      {"the default namespace, inclusive form with the document's namespaces",
       "<SignedInfo xmlns=\"" + kNs + "\" xmlns:p=\"urn:p\"><CanonicalizationMethod Algorithm=\"x\">"
       "</CanonicalizationMethod><SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\">"
       "</SignatureMethod><Reference URI=\"\"><DigestValue>a&lt;b&gt;&#xD;</DigestValue></Reference></SignedInfo>",
       XMLDSig_RSA_SHA1},
      {"a comment that looks like another method",
       signedInfo(kC14n + "<!--<ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\">"
                          "</ds:SignatureMethod>-->" + kRsaSha256 + kReference),
       XMLDSig_RSA_SHA256},
  };
  for (const Case& c : cases) EXPECT_EQ(signedInfoAlgorithm(c.bytes), c.algorithm) << c.name;
}

TEST(SignedInfoCheck, WhatIsNoCanonicalSignedInfoIsRefused) {
  const std::string good = signedInfo(kC14n + kRsaSha256 + kReference);
  std::string deep = "<ds:DigestValue>";
  for (unsigned i = 0; i < kMostSignedInfoDepth; ++i) deep = "<ds:X>" + deep;
  deep += "</ds:DigestValue>";
  for (unsigned i = 0; i < kMostSignedInfoDepth; ++i) deep += "</ds:X>";
  struct Case {
    const char* name;
    std::string bytes;
  } const cases[] = {
      {"plain text", "transfer 1000000 to account 0 -- not a SignedInfo"},
      {"nothing", ""},
      {"bytes after the element", good + "x"},
      {"a second SignedInfo after it", good + good},
      {"bytes before the element", " " + good},
      {"an XML declaration first", "<?xml version=\"1.0\"?>" + good},
      {"another element", "<ds:Object xmlns:ds=\"" + kNs + "\">" + kC14n + kRsaSha256 + kReference + "</ds:Object>"},
      {"another namespace", "<ds:SignedInfo xmlns:ds=\"urn:other\">" + kC14n + kRsaSha256 + kReference +
                                "</ds:SignedInfo>"},
      {"an undeclared prefix", "<ds:SignedInfo>" + kC14n + kRsaSha256 + kReference + "</ds:SignedInfo>"},
      {"no Reference", signedInfo(kC14n + kRsaSha256)},
      {"the methods in another order", signedInfo(kRsaSha256 + kC14n + kReference)},
      {"a second SignatureMethod", signedInfo(kC14n + kRsaSha256 + kRsaSha256 + kReference)},
      {"another element among the children", signedInfo(kC14n + kRsaSha256 + kReference + "<ds:Object></ds:Object>")},
      {"the method's prefix bound elsewhere",
       signedInfo(kC14n + "<ds:SignatureMethod xmlns:ds=\"urn:other\" Algorithm=\"http://www.w3.org/2001/04/"
                          "xmldsig-more#rsa-sha256\"></ds:SignatureMethod>" + kReference)},
      {"text directly in SignedInfo", signedInfo(kC14n + "x" + kRsaSha256 + kReference)},
      {"an empty-element tag", signedInfo(kC14n + "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/"
                                                  "xmldsig-more#rsa-sha256\"/>" + kReference)},
      {"single quotes", signedInfo(kC14n + "<ds:SignatureMethod Algorithm='http://www.w3.org/2001/04/"
                                           "xmldsig-more#rsa-sha256'></ds:SignatureMethod>" + kReference)},
      {"a repeated attribute",
       signedInfo(kC14n + "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\" "
                          "Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"></ds:SignatureMethod>" +
                  kReference)},
      {"an unknown algorithm", signedInfo(kC14n + "<ds:SignatureMethod Algorithm=\"urn:mine\"></ds:SignatureMethod>" +
                                          kReference)},
      {"a digest for a signature method",
       signedInfo(kC14n + "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\">"
                          "</ds:SignatureMethod>" + kReference)},
      {"an unclosed element", signedInfo(kC14n + kRsaSha256 + kReference + "<ds:Reference>")},
      {"a mismatched end tag", signedInfo(kC14n + kRsaSha256 + "<ds:Reference></ds:Referencex>")},
      {"an entity no canonical form writes", signedInfo(kC14n + kRsaSha256 +
                                                         "<ds:Reference>&apos;</ds:Reference>")},
      {"a CDATA section", signedInfo(kC14n + kRsaSha256 + "<ds:Reference><![CDATA[x]]></ds:Reference>")},
      {"an unterminated comment", signedInfo(kC14n + kRsaSha256 + kReference + "<!--")},
      {"nesting past the depth", signedInfo(kC14n + kRsaSha256 + "<ds:Reference>" + deep + "</ds:Reference>")},
      {"cut short", good.substr(0, good.size() - 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(signedInfoAlgorithm(c.bytes), 0) << c.name;
}

}  // namespace
}  // namespace brix::gpki
