// URI resolution, fragment forms, blank-text dropping, reference digests and
// the sign/verify flows over recording callbacks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "xmldsig/XMLDSigAlgorithms.h"
#include "xmldsig/XMLDSigDigest.h"
#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigObjects.h"
#include "xmldsig/XMLDSigReaders.h"
#include "xmldsig/XMLDSigResolve.h"
#include "xmldsig/XMLDSigSign.h"
#include "xmldsig/XMLDSigText.h"
#include "xmldsig/XMLDSigXPointer.h"

namespace {

namespace fs = std::filesystem;

// Digest: the data itself (so tests see what was hashed); sign: the data;
// verify: equal bytes, else the mismatch code.
std::vector<std::string> gDigested, gSigned;
// Counts fakeVerify calls so a test can tell whether verification actually reached the callback.
int gVerifyCalls = 0;

// Copies length bytes into a new malloc buffer one byte larger; kFake lists std::free as its first
// callback, which matches this allocation.
int copyOut(int length, const unsigned char* data, int* outLength, unsigned char** out) {
  *out = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(length) + 1));
  std::memcpy(*out, data, static_cast<std::size_t>(length));
  *outLength = length;
  return 0;
}
// Records each input and returns the input itself as its "digest", so what lands in a DigestValue
// is the base64 of the bytes that were hashed.
int fakeDigest(int, int length, const unsigned char* data, int* outLength, unsigned char** out) {
  gDigested.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  return copyOut(length, data, outLength, out);
}
// Records each input and returns it unchanged as the signature value.
int fakeSign(int, int length, const unsigned char* data, int* outLength, unsigned char** out) {
  gSigned.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  return copyOut(length, data, outLength, out);
}
// Succeeds only when the data equals the signature bytes exactly, which holds for anything
// fakeSign produced from the same input; anything else gives 5036.
int fakeVerify(int, int length, const unsigned char* data, int signatureLength, const unsigned char* signature) {
  ++gVerifyCalls;
  return (length == signatureLength && std::memcmp(data, signature, static_cast<std::size_t>(length)) == 0) ? 0 : 5036;
}
const XMLDSig_CryptoCallbacks kFake{std::free, fakeDigest, fakeSign, fakeVerify};

template <typename T>
struct Obj {
  // Releases on scope exit, so an ASSERT that ends a test early leaks nothing; release of null is
  // a no-op.
  ~Obj() { XMLDSig_Release(p); }
  T* p = nullptr;
};

TEST(XmlResolve, FragmentForms) {
  using xmldsig::Fragment;
  // A bare name and xpointer(id(...)) with either quote style give kId; any other xpointer(...)
  // gives kXPath with its body kept verbatim, parentheses inside quotes included; an unclosed
  // parenthesis or quote gives kNone with empty text.
  const struct {
    const char* in;
    Fragment::Kind kind;
    const char* text;
  } cases[] = {
      {"abc", Fragment::kId, "abc"},
      {"xpointer(id(\"abc\"))", Fragment::kId, "abc"},
      {"xpointer(id('abc'))", Fragment::kId, "abc"},
      {"xpointer(/)", Fragment::kXPath, "/"},
      {"xpointer(//a[@n=\"(1)\"])", Fragment::kXPath, "//a[@n=\"(1)\"]"},
      {"xpointer(id(\"abc\")", Fragment::kNone, ""},
      {"xpointer(id(\"abc))", Fragment::kNone, ""},
      {"xpointer(/", Fragment::kNone, ""},
  };
  for (const auto& c : cases) {
    const Fragment f = xmldsig::parseFragment(c.in);
    EXPECT_EQ(f.kind, c.kind) << c.in;
    EXPECT_EQ(f.text, c.text) << c.in;
  }
}

TEST(XmlResolve, UriForms) {
  const char* doc = "<r><a Id=\"abc\">1</a><b id=\"low\">2</b></r>";
  struct Case {
    const char* base;
    const char* uri;
    int code;
    const char* text;
  };
  // Notable cases: "#low" matches a lowercase id attribute; xpointer(/) returns the document
  // followed by CRLF; an XPath yielding no node, a number or a string, a syntax error, a non-core
  // function or a variable all give 5050; with base "doc.xml" only that same name resolves and the
  // empty URI fails; a null base fails for any URI.
  const Case cases[] = {
      {"", "", 0, doc},
      {"", "#abc", 0, "<a Id=\"abc\">1</a>"},
      {"", "#low", 0, "<b id=\"low\">2</b>"},
      {"", "#xpointer(id(\"abc\"))", 0, "<a Id=\"abc\">1</a>"},
      {"", "#missing", 5050, nullptr},
      // Any other xpointer(...) is XPath over the document; its first node.
      {"", "#xpointer(/)", 0, "<r><a Id=\"abc\">1</a><b id=\"low\">2</b></r>\r\n"},
      {"", "#xpointer(//b)", 0, "<b id=\"low\">2</b>"},
      {"", "#xpointer(/r/*[@Id='abc'] | //b)", 0, "<a Id=\"abc\">1</a>"},
      {"", "#xpointer(//z)", 5050, nullptr},
      {"", "#xpointer(count(//a))", 5050, nullptr},
      {"", "#xpointer(string(//a))", 5050, nullptr},
      {"", "#xpointer(//a[)", 5050, nullptr},
      // Only XPath 1.0's core functions: no XPointer, XSLT or extension
      // functions, no variables.
      {"", "#xpointer(here())", 5050, nullptr},
      {"", "#xpointer(document('doc.xml'))", 5050, nullptr},
      {"", "#xpointer(//a[fn:escape-uri('x', true())])", 5050, nullptr},
      {"", "#xpointer($x)", 5050, nullptr},
      {"doc.xml", "doc.xml#abc", 0, "<a Id=\"abc\">1</a>"},
      {"doc.xml", "other.xml", 5050, nullptr},
      {"doc.xml", "doc.xml", 0, doc},
      {"doc.xml", "", 5050, nullptr},
      {nullptr, "x", 5050, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // Each case gets a fresh context, so no state carries over between URIs.
    Obj<XMLDSig_ReferenceContext> ctx;
    ASSERT_EQ(XMLDSig_NewReferenceContext(0, c.base, doc, 0, nullptr, &ctx.p), 0);
    char* text = nullptr;
    // length starts at -1 so a success must overwrite it with exactly strlen of the expected text.
    int length = -1;
    EXPECT_EQ(XMLDSig_ResolveURI(ctx.p, c.uri, &text, &length), c.code);
    if (c.text != nullptr) {
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text, c.text);
      EXPECT_EQ(length, static_cast<int>(std::strlen(c.text)));
    } else {
      EXPECT_EQ(text, nullptr);
    }
  }
  Obj<XMLDSig_ReferenceContext> fetch;
  // With a first argument of 3, an http URI is refused with 5004 instead of being resolved against
  // the document.
  ASSERT_EQ(XMLDSig_NewReferenceContext(3, "", doc, 0, nullptr, &fetch.p), 0);
  char* text = nullptr;
  EXPECT_EQ(XMLDSig_ResolveURI(fetch.p, "http://example.invalid/x", &text, nullptr), 5004);
}

TEST(XmlResolve, FilesComeFromTheFirstFolderHoldingThem) {
  const char* run = std::getenv("BRIX_TEST_RUN_DIR");
  const std::string base = std::string(run != nullptr ? run : fs::temp_directory_path().c_str()) + "/resolve";
  // Removing earlier leftovers first means only the file written below can satisfy the lookup.
  fs::remove_all(base);
  fs::create_directories(base + "/one");
  fs::create_directories(base + "/two/sub");
  std::ofstream(base + "/two/sub/f.bin", std::ios::binary) << std::string("a\0b", 3);
  std::string one = base + "/one", two = base + "/two";
  // Folders are tried in order; f.bin exists only under the second, so the lookup must pass over
  // the first.
  char* folders[] = {one.data(), two.data()};
  Obj<XMLDSig_ReferenceContext> ctx;
  ASSERT_EQ(XMLDSig_NewReferenceContext(0, "", "<r/>", 2, folders, &ctx.p), 0);
  char* text = nullptr;
  int length = 0;
  ASSERT_EQ(XMLDSig_ResolveURI(ctx.p, "sub/f.bin", &text, &length), 0);
  // The file holds an embedded NUL, so the three bytes are compared through the returned length,
  // not as a C string.
  EXPECT_EQ(std::string(text, static_cast<std::size_t>(length)), std::string("a\0b", 3));
  // A folder, a missing name, a drive-style path, a UNC-style path and a path through ".." are all
  // refused with 5902, the last even though it would name the existing file.
  for (const char* uri : {"sub", "missing", "C:x", "\\\\host\\share\\f", "sub/../sub/f.bin"})
    EXPECT_EQ(XMLDSig_ResolveURI(ctx.p, uri, &text, &length), 5902) << uri;
}

TEST(XmlDigest, DropBlankTextKeepsTextThatIsNotOnlyWhiteSpace) {
  // Only runs of whitespace between two tags are dropped; text with any other character, and text
  // before the first tag or after the last, is kept; input that has a single tag comes back
  // unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"<a>\n  <b> x </b>\n</a>", "<a><b> x </b></a>"},
      {"lead <a> <b/>\t</a> tail", "lead <a><b/></a> tail"},
      {"no tags", "no tags"},
      {"<a>", "<a>"},
  };
  for (const auto& [in, out] : cases) {
    // The result is a new allocation, freed here through XMLDSig_Free.
    char* got = XMLDSig_DropBlankText(in);
    EXPECT_STREQ(got, out);
    XMLDSig_Free(&got);
  }
  EXPECT_EQ(XMLDSig_DropBlankText(nullptr), nullptr);
}

// Signature "a" has an empty-URI Reference with an empty DigestValue and a "#e1" Reference with a
// stored one; "b" has no Reference. The comments let tests see which steps drop them.
const char* kTwoSignatures =
    "<r><!--c--><d Id=\"e1\">v<!--in--></d>"
    "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"a\"><ds:SignedInfo>"
    "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
    "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>"
    "<ds:Reference URI=\"\"><ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
    "<ds:DigestValue/></ds:Reference>"
    "<ds:Reference URI=\"#e1\"><ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
    "<ds:DigestValue>c3RvcmVk</ds:DigestValue></ds:Reference>"
    "</ds:SignedInfo><ds:SignatureValue/></ds:Signature>"
    "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"b\"><ds:SignedInfo>"
    "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
    "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>"
    "</ds:SignedInfo><ds:SignatureValue/></ds:Signature></r>";

// rc holds the first failing step's code or the signing result; text is filled only when signing
// succeeded.
struct Signed {
  int rc = -1;
  std::string text;
};

// single: the single-Reference form (XMLDSig_SignTemplateEx).
Signed signTemplate(const char* text, const char* id, int flags = 0, bool single = false) {
  // Clearing the recorders makes each call's digests and signatures the only ones a test sees.
  gDigested.clear();
  gSigned.clear();
  Signed out;
  XMLDSig_Document* d = nullptr;
  out.rc = XMLDSig_NewDocument(-1, text, flags, &d);
  if (out.rc != 0) return out;
  XMLDSig_ReferenceContext* ctx = nullptr;
  // The reference context reads the same text the document was parsed from.
  XMLDSig_NewReferenceContext(0, "", text, 0, nullptr, &ctx);
  XMLDSig_Signature* s = nullptr;
  out.rc = (single ? XMLDSig_SignTemplateEx : XMLDSig_SignTemplate)(id, d, 0, nullptr, nullptr, 0, nullptr, 1, &ctx,
                                                                   &kFake, &s);
  // The result text is copied into a std::string because s is released just below.
  if (out.rc == 0) out.text = s->resultText;
  XMLDSig_Release(s);
  XMLDSig_Release(ctx);
  XMLDSig_Release(d);
  return out;
}

TEST(XmlDigest, EmptyUriCoversTheDocumentWithoutAnySignatureAndFragmentsTheirElement) {
  // Digests follow Reference order: the empty URI gives the whole document without both Signature
  // elements and without comments, then "#e1" gives its element.
  const Signed s = signTemplate(kTwoSignatures, "a");
  ASSERT_EQ(s.rc, 0);
  ASSERT_EQ(gDigested.size(), 2u);
  EXPECT_EQ(gDigested[0], "<r><d Id=\"e1\">v</d></r>");
  EXPECT_EQ(gDigested[1], "<d Id=\"e1\">v</d>");
  ASSERT_EQ(gSigned.size(), 1u);
  // The SignedInfo signed is the one of signature "a", not of "b".
  EXPECT_NE(gSigned[0].find("URI=\"#e1\""), std::string::npos);
  // Signature "b" has no Reference, so the single signing call receives a SignedInfo that contains
  // none.
  const Signed b = signTemplate(kTwoSignatures, "b");
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(gSigned[0].find("Reference"), std::string::npos);
}

// One Reference with its transforms over a document with comments: the
// bytes handed to the digest callback.
TEST(XmlDigest, FragmentsAndCanonicalisationChains) {
  constexpr const char* kC14N = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
  const std::string kWithComments = std::string(kC14N) + "#WithComments";
  const std::string kEnveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
  struct Case {
    const char* uri;
    std::vector<std::string> transforms;
    const char* digested;
  };
  // A later transform sees only what the one before left, so once a plain C14N step has dropped
  // the comments, no later step brings them back. The "&quot;" entities in the URI are decoded
  // before the XPath runs.
  const Case cases[] = {
      {"#e1", {kC14N}, "<d Id=\"e1\">v</d>"},
      {"#e1", {kWithComments}, "<d Id=\"e1\">v<!--in--></d>"},
      // Each canonicalisation works on the output of the one before: once
      // the comments are gone, none comes back.
      {"#e1", {kC14N, kWithComments}, "<d Id=\"e1\">v</d>"},
      {"#e1", {kWithComments, kC14N}, "<d Id=\"e1\">v</d>"},
      {"#e1", {kWithComments, kWithComments}, "<d Id=\"e1\">v<!--in--></d>"},
      {"", {kEnveloped, kC14N, kWithComments}, "<r><d Id=\"e1\">v</d><e></e></r>"},
      {"#xpointer(id('e1'))", {kWithComments}, "<d Id=\"e1\">v<!--in--></d>"},
      {"#xpointer(//*[@Id=&quot;e1&quot;])", {}, "<d Id=\"e1\">v</d>"},
      {"#xpointer(//d/text() | //e)", {}, "v<e></e>"},
      // The whole document, comments and all, without its signature.
      {"#xpointer(/)", {kEnveloped, kWithComments}, "<!--c-->\n<r><d Id=\"e1\">v<!--in--></d><e></e></r>"},
      {"#xpointer(/)", {kEnveloped}, "<r><d Id=\"e1\">v</d><e></e></r>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uri) + " " + std::to_string(c.transforms.size()));
    // Each document puts a comment before the root and an empty <e/> after d, then one Signature
    // whose one Reference carries the case's URI and transforms.
    std::string t = std::string("<!--c--><r><d Id=\"e1\">v<!--in--></d><e/>"
                                "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"s\"><ds:SignedInfo>"
                                "<ds:CanonicalizationMethod Algorithm=\"") +
                    kC14N +
                    "\"/><ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>"
                    "<ds:Reference URI=\"" +
                    c.uri + "\">";
    if (!c.transforms.empty()) {
      t += "<ds:Transforms>";
      for (const auto& a : c.transforms) t += "<ds:Transform Algorithm=\"" + a + "\"/>";
      t += "</ds:Transforms>";
    }
    t += "<ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/><ds:DigestValue/></ds:Reference>"
         "</ds:SignedInfo><ds:SignatureValue/></ds:Signature></r>";
    ASSERT_EQ(signTemplate(t.c_str(), "s").rc, 0);
    ASSERT_EQ(gDigested.size(), 1u);
    // With one Reference, the one digest call receives exactly that Reference's bytes after its
    // transforms.
    EXPECT_EQ(gDigested[0], c.digested);
  }
}

// The whole document leaves out every element collected as a signature
// (any letter case, any namespace) with all below it, and nothing else.
TEST(XmlDigest, EmptyUriLeavesOutEveryCollectedSignatureElement) {
  const std::string t =
      "<r xmlns:x=\"urn:x\">a<x:SIGNATURE><k/></x:SIGNATURE>b<?signature pi?><q><signature>biz</signature></q>"
      "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"s\"><ds:SignedInfo>"
      "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
      "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>"
      "<ds:Reference URI=\"\"><ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
      "<ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue/></ds:Signature>c</r>";
  ASSERT_EQ(signTemplate(t.c_str(), "s").rc, 0);
  ASSERT_EQ(gDigested.size(), 1u);
  // Both signature-named elements, whatever their case or namespace, go with their children, while
  // the processing instruction named signature and the text a, b and c stay.
  EXPECT_EQ(gDigested[0], "<r xmlns:x=\"urn:x\">ab<?signature pi?><q></q>c</r>");
}

TEST(XmlDigest, StoredDigestsAreKeptWithTheMark) {
  // With the mark flag the "#e1" Reference keeps its stored DigestValue and is not digested again,
  // so only the empty-URI Reference reaches the digest callback.
  const Signed s = signTemplate(kTwoSignatures, "a", XMLDSig_FlagMark);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(gDigested.size(), 1u);
  EXPECT_NE(s.text.find("<ds:DigestValue>c3RvcmVk</ds:DigestValue>"), std::string::npos);
}

TEST(XmlDigest, FailuresOfReferences) {
  struct Case {
    const char* uri;
    const char* transform;
    int code;
  };
  // An unknown Id, an XPath that finds no node or yields no node set, and a non-core function give
  // 5050; a base64 or XSLT transform gives 5004; a relative file with no folders gives 5902.
  const Case cases[] = {
      {"#nowhere", nullptr, 5050},
      {"#xpointer(id('nowhere'))", nullptr, 5050},
      {"#xpointer(//nowhere)", nullptr, 5050},
      {"#xpointer(here())", nullptr, 5050},
      {"#xpointer(count(/))", nullptr, 5050},
      {"", "http://www.w3.org/2000/09/xmldsig#base64", 5004},
      {"", "http://www.w3.org/TR/1999/REC-xslt-19991116", 5004},
      {"file.txt", nullptr, 5902},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    std::string t = std::string("<r><ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"s\"><ds:SignedInfo>"
                                "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
                                "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"/>"
                                "<ds:Reference URI=\"") +
                    c.uri + "\">";
    if (c.transform != nullptr)
      t += std::string("<ds:Transforms><ds:Transform Algorithm=\"") + c.transform + "\"/></ds:Transforms>";
    t += "<ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/><ds:DigestValue/></ds:Reference>"
         "</ds:SignedInfo><ds:SignatureValue/></ds:Signature></r>";
    EXPECT_EQ(signTemplate(t.c_str(), "s").rc, c.code);
  }
  // Asking to sign an Id that no Signature carries gives 5050.
  EXPECT_EQ(signTemplate(kTwoSignatures, "zz").rc, 5050);
  XMLDSig_Document* d = nullptr;
  // A first argument of 0 is refused with 5090 and no document is written.
  EXPECT_EQ(XMLDSig_NewDocument(0, "<r/>", 0, &d), 5090);
  EXPECT_EQ(d, nullptr);
}

TEST(XmlSign, SingleReferenceFormSignsTheFirstReferenceDigest) {
  const Signed s = signTemplate(kTwoSignatures, "a", 0, true);
  ASSERT_EQ(s.rc, 0);
  ASSERT_EQ(gDigested.size(), 1u);
  EXPECT_EQ(gDigested[0], "<r><d Id=\"e1\">v</d></r>");
  // The digest bytes are signed (the fake digest is the data itself).
  ASSERT_EQ(gSigned.size(), 1u);
  // In this form the digest bytes themselves are signed; because the fake digest is its own input,
  // the signed bytes equal the digested ones.
  EXPECT_EQ(gSigned[0], gDigested[0]);
  char* b64 = XMLDSig_Base64Encode(reinterpret_cast<const unsigned char*>(gDigested[0].data()),
                                   static_cast<int>(gDigested[0].size()), 0, nullptr);
  // The first DigestValue is the base64 of the digest the callback returned.
  EXPECT_NE(s.text.find(std::string("<ds:DigestValue>") + b64 + "</ds:DigestValue>"), std::string::npos) << s.text;
  XMLDSig_Free(&b64);
  // The second Reference keeps what it had.
  EXPECT_NE(s.text.find("<ds:DigestValue>c3RvcmVk</ds:DigestValue>"), std::string::npos);

  // A "#" URI goes to the reference context like any other: the element as
  // the context gives it, not canonicalised (its comment stays).
  std::string fragmentFirst = kTwoSignatures;
  // Six characters is exactly the length of URI="", so only the first Reference's URI changes.
  fragmentFirst.replace(fragmentFirst.find("URI=\"\""), 6, "URI=\"#e1\"");
  ASSERT_EQ(signTemplate(fragmentFirst.c_str(), "a", 0, true).rc, 0);
  ASSERT_EQ(gDigested.size(), 1u);
  // The comment inside d survives, which shows the element is taken as the context returns it,
  // with no canonicalisation.
  EXPECT_NE(gDigested[0].find("<!--in-->"), std::string::npos) << gDigested[0];
  // A file that no folder holds ends in 5050 here, not 5902.
  std::string fileFirst = kTwoSignatures;
  fileFirst.replace(fileFirst.find("URI=\"\""), 6, "URI=\"absent.txt\"");
  // The same missing file gives 5902 through the multi-Reference signing path above.
  EXPECT_EQ(signTemplate(fileFirst.c_str(), "a", 0, true).rc, 5050);
}

TEST(XmlVerify, VerifiesOnceAndNamesTheFailingReference) {
  const Signed s = signTemplate(kTwoSignatures, "a");
  ASSERT_EQ(s.rc, 0);
  std::string text = s.text;
  Obj<XMLDSig_Signature> sig;
  ASSERT_EQ(XMLDSig_ReadSignatureById(text.c_str(), "a", &sig.p), 0);
  // lastFailedReference starts at -7 to prove success leaves it untouched; referenceResults is
  // allocated by Verify and freed by the caller.
  XMLDSig_VerifyResult result{-7, nullptr};
  gVerifyCalls = 0;
  EXPECT_EQ(XMLDSig_Verify(sig.p, 0, nullptr, 0, nullptr, &kFake, &result), 0);
  EXPECT_EQ(result.lastFailedReference, -7);
  ASSERT_NE(result.referenceResults, nullptr);
  EXPECT_EQ(result.referenceResults[0], 0);
  std::free(result.referenceResults);
  EXPECT_EQ(gVerifyCalls, 1);
  // The signature already carries its verified state, so a second Verify returns 0 without calling
  // the verify callback.
  EXPECT_EQ(XMLDSig_Verify(sig.p, 0, nullptr, 0, nullptr, &kFake, &result), 0);
  EXPECT_EQ(gVerifyCalls, 1);  // verified flag: no second call

  std::string tampered = text;
  // Both References cover d, so both digests mismatch; lastFailedReference names the later one, 2,
  // which shows References are counted from 1.
  tampered.replace(tampered.find(">v<"), 3, ">w<");
  Obj<XMLDSig_Signature> bad;
  ASSERT_EQ(XMLDSig_ReadSignatureById(tampered.c_str(), "a", &bad.p), 0);
  XMLDSig_VerifyResult r2{0, nullptr};
  EXPECT_EQ(XMLDSig_Verify(bad.p, 0, nullptr, 0, nullptr, &kFake, &r2), 5909);
  EXPECT_EQ(r2.lastFailedReference, 2);
  std::free(r2.referenceResults);
}

TEST(XmlSign, CreateAndSignBuildsASignatureThatVerifies) {
  const char* doc = "<?xml version=\"1.0\"?>\n<r>\n  <d Id=\"x\">v</d>\n</r>";
  Obj<XMLDSig_ReferenceContext> ctx;
  ASSERT_EQ(XMLDSig_NewReferenceContext(0, "", doc, 0, nullptr, &ctx.p), 0);
  Obj<XMLDSig_Transform> env;
  ASSERT_EQ(XMLDSig_NewTransform(XMLDSig_EnvelopedSignature, nullptr, &env.p), 0);
  Obj<XMLDSig_Reference> whole, frag;
  // The whole-document Reference carries the enveloped transform, so the new Signature's own text
  // is left out of its digest.
  ASSERT_EQ(XMLDSig_NewReference(nullptr, 0, "", XMLDSig_SHA256, 1, &env.p, &whole.p), 0);
  ASSERT_EQ(XMLDSig_NewReference(nullptr, 0, "#x", XMLDSig_SHA256, 0, nullptr, &frag.p), 0);
  XMLDSig_Reference* refs[] = {whole.p, frag.p};
  Obj<XMLDSig_Signature> s;
  ASSERT_EQ(XMLDSig_CreateAndSign("new", XMLDSig_C14N, XMLDSig_RSA_SHA256, 2, refs, nullptr, 0, nullptr, 1, &ctx.p,
                                  &kFake, &s.p),
            0);
  const std::string text = s.p->resultText;
  EXPECT_NE(text.find("<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"new\">"), std::string::npos)
      << text;
  Obj<XMLDSig_Signature> back;
  // Reading the result back and verifying it with the same callbacks shows the digests and
  // signature written are the ones recomputed.
  ASSERT_EQ(XMLDSig_ReadSignature(text.c_str(), 1, &back.p), 0);
  XMLDSig_VerifyResult result{0, nullptr};
  EXPECT_EQ(XMLDSig_Verify(back.p, 0, nullptr, 0, nullptr, &kFake, &result), 0);
  std::free(result.referenceResults);
  char* unsignedText = nullptr;
  // Reserialising drops the signature entirely, so no "Signature" text remains in the output,
  // which the caller frees.
  ASSERT_EQ(XMLDSig_ReserializeXML(text.c_str(), &unsignedText), 0);
  EXPECT_EQ(std::string(unsignedText).find("Signature"), std::string::npos);
  std::free(unsignedText);
}

}  // namespace
