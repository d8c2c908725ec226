// Canonicalisation of documents and of one element: the element choice, the
// subset's inherited namespaces and xml: attributes, and the refusals.
#include <gtest/gtest.h>
#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <string>

#include "platform/core/Utf16.h"
#include "xmldsig/XMLDSigC14N.h"
#include "xmldsig/XMLDSigMemory.h"

namespace {

constexpr char kDs[] = "http://www.w3.org/2000/09/xmldsig#";

// Carries a leading comment, a default namespace and xml:lang on Order, and two ds:Signature
// elements, so a subset can show what it inherits and whether comments survive.
const char16_t kOrder[] =
    u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    u"<!-- lead -->\n"
    u"<Order xmlns=\"urn:bank:order\" xml:lang=\"zh-TW\" Id=\"order1\">\n"
    u"  <Memo>\u4ed8\u6b3e &amp; <!-- inner --></Memo>\n"
    u"  <ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig1\">\n"
    u"    <ds:SignedInfo>\n"
    u"      <ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>\n"
    u"    </ds:SignedInfo>\n"
    u"  </ds:Signature>\n"
    u"  <ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig2\">"
    u"<ds:SignedInfo><!-- two --></ds:SignedInfo></ds:Signature>\n"
    u"</Order>";

// One call's outcome: the result code, the output as UTF-8 and the length the call reported.
struct Out {
  int rc = -1;
  std::string text;  // UTF-8 for comparisons
  int length = 0;
};

// Converts the output, then frees it through XMLDSig_Free, which takes the pointer's address; a
// null output leaves text empty, which the refusal checks rely on.
Out take(int rc, int length, char16_t* wide) {
  Out o;
  o.rc = rc;
  o.length = length;
  if (wide != nullptr) {
    o.text = brix::utf16ToUtf8(wide);
    XMLDSig_Free(&wide);
  }
  return o;
}

// Passes -1 as the input length for these nul-terminated texts; index, ns and name choose the
// element, as ElementChoice shows.
Out c14n(int method, const char16_t* text, int index, const char* ns, const char* name) {
  int n = 0;
  char16_t* out = nullptr;
  const int rc = XMLDSig_Canonicalize(method, text, -1, index, ns, name, &n, &out);
  return take(rc, n, out);
}

Out byId(int method, const char16_t* text, const char* id) {
  int n = 0;
  char16_t* out = nullptr;
  const int rc = XMLDSig_CanonicalizeById(method, text, -1, id, &n, &out);
  return take(rc, n, out);
}

// The same subset through libxml2's node-set form (the XPath of the W3C
// recommendation's document-subset examples), as an independent path.
std::string nodeSetForm(const char16_t* text, const std::string& xpathPredicate, int withComments) {
  const std::string utf8 = brix::utf16ToUtf8(text);
  xmlDocPtr doc = xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
                                XML_PARSE_NOENT | XML_PARSE_DTDATTR | XML_PARSE_NONET | XML_PARSE_IGNORE_ENC);
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  // For @Id='sig1' this keeps that Signature, its descendants, their attributes and every
  // namespace node in scope, including those declared on Order; the comment filter is added only
  // when comments are not wanted.
  const std::string expr = "(//. | //@* | //namespace::*)[ancestor-or-self::*[" + xpathPredicate + "]]" +
                           (withComments ? "" : "[not(self::comment())]");
  xmlXPathObjectPtr set = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr.c_str()), ctx);
  xmlChar* out = nullptr;
  const int n = xmlC14NDocDumpMemory(doc, set->nodesetval, XML_C14N_1_0, nullptr, withComments, &out);
  // A negative length becomes "<failed>", so the comparison fails visibly rather than matching an
  // empty output.
  std::string s = n >= 0 ? std::string(reinterpret_cast<char*>(out), n) : "<failed>";
  xmlFree(out);
  xmlXPathFreeObject(set);
  xmlXPathFreeContext(ctx);
  xmlFreeDoc(doc);
  return s;
}

TEST(XmlC14N, SubsetCarriesInheritedNamespacesAndXmlAttributes) {
  // With method 51 on the first SignedInfo, Order's default namespace and xml:lang appear on the
  // subset's top element beside the ds declaration, and the empty element becomes a start and end
  // tag pair.
  const Out o = c14n(51, kOrder, 0, kDs, "SignedInfo");
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.text,
            "<ds:SignedInfo xmlns=\"urn:bank:order\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" "
            "xml:lang=\"zh-TW\">\n"
            "      <ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\">"
            "</ds:CanonicalizationMethod>\n"
            "    </ds:SignedInfo>");
  // The reported length counts UTF-16 units plus one, so it includes a terminator.
  EXPECT_EQ(o.length, static_cast<int>(brix::utf8ToUtf16(o.text).size()) + 1);
}

TEST(XmlC14N, CallbackSubsetEqualsTheNodeSetForm) {
  struct Case {
    int index;
    const char* predicate;
  };
  for (const Case& c : {Case{0, "@Id='sig1'"}, Case{1, "@Id='sig2'"}}) {
    SCOPED_TRACE(c.predicate);
    // Method 52 is checked against the form with comments, and 51 against the form without them.
    for (int method : {51, 52}) {
      const Out o = c14n(method, kOrder, c.index, kDs, "Signature");
      ASSERT_EQ(o.rc, 0);
      EXPECT_EQ(o.text, nodeSetForm(kOrder, c.predicate, method == 52));
    }
  }
  const Out memo = byId(52, kOrder, "order1");
  // order1 is the root, so this is the whole document less what lies outside Order, such as the
  // leading comment.
  EXPECT_EQ(memo.text, nodeSetForm(kOrder, "@Id='order1'", 1).substr(0));
}

TEST(XmlC14N, ElementChoice) {
  // Method 52 with no name canonicalises the whole document, leading comment included; the cases
  // that fall back compare against this.
  const std::string whole = c14n(52, kOrder, 0, nullptr, nullptr).text;
  ASSERT_NE(whole.find("<!-- lead -->"), std::string::npos);
  struct Case {
    const char* name;
    int method;
    int index;
    const char* ns;
    const char* local;
    std::string expected;
  };
  // The index picks among matches in document order, and a negative index counts as the first. A
  // method other than 51 keeps comments as 52 does, and any choice that matches nothing falls back
  // to the whole document.
  const Case cases[] = {
      {"second SignedInfo", 52, 1, kDs, "SignedInfo",
       "<ds:SignedInfo xmlns=\"urn:bank:order\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" "
       "xml:lang=\"zh-TW\"><!-- two --></ds:SignedInfo>"},
      {"comments dropped by 51", 51, 1, kDs, "SignedInfo",
       "<ds:SignedInfo xmlns=\"urn:bank:order\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" "
       "xml:lang=\"zh-TW\"></ds:SignedInfo>"},
      {"negative index is the first", 52, -5, "urn:bank:order", "Memo",
       "<Memo xmlns=\"urn:bank:order\" xml:lang=\"zh-TW\">\xe4\xbb\x98\xe6\xac\xbe &amp; <!-- inner --></Memo>"},
      {"any other method keeps comments", 99, 0, "urn:bank:order", "Memo",
       "<Memo xmlns=\"urn:bank:order\" xml:lang=\"zh-TW\">\xe4\xbb\x98\xe6\xac\xbe &amp; <!-- inner --></Memo>"},
      {"wrong namespace: whole document", 52, 0, "urn:other", "Memo", whole},
      {"index past the last: whole document", 52, 2, kDs, "SignedInfo", whole},
      {"no name: whole document", 52, 0, kDs, nullptr, whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Out o = c14n(c.method, kOrder, c.index, c.ns, c.local);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.text, c.expected);
  }
  // With 51 even the whole document loses every comment, including those outside the root.
  EXPECT_EQ(c14n(51, kOrder, 0, nullptr, nullptr).text.find("<!--"), std::string::npos);
}

TEST(XmlC14N, ById) {
  const std::u16string longId(1000, u'x');
  // a has both spellings of the attribute with different values; c's Id holds a quote; d's Id is
  // 1000 characters long.
  const std::u16string doc = u"<r><a id='k' Id='other'/><b id='k'/><c Id='k\"q'/><d Id='" + longId + u"'/></r>";
  EXPECT_EQ(byId(52, doc.c_str(), "k").text, "<b id=\"k\"></b>");  // Id takes precedence over id on <a>
  // The quote is matched literally and escaped as &quot; in the output.
  EXPECT_EQ(byId(52, doc.c_str(), "k\"q").text, "<c Id=\"k&quot;q\"></c>");
  // A long identifier is compared whole, never cut short.
  EXPECT_EQ(byId(52, doc.c_str(), std::string(1000, 'x').c_str()).text, "<d Id=\"" + std::string(1000, 'x') + "\"></d>");
  // A 999-character prefix of d's Id matches nothing, so the whole document comes back, starting
  // with <r>.
  EXPECT_EQ(byId(52, doc.c_str(), std::string(999, 'x').c_str()).text.substr(0, 3), "<r>");
}

TEST(XmlC14N, Refusals) {
  struct Case {
    const char* name;
    const char16_t* text;
    int rc;
  };
  // A relative namespace URI gets its own code; every other refusal here, including both external
  // references and the empty input, gives 5002.
  const Case cases[] = {
      {"relative namespace URI", u"<a xmlns:r='rel'><r:b/></a>", 5080},
      {"not well-formed", u"<a><b></a>", 5002},
      {"external entity", u"<!DOCTYPE a [<!ENTITY e SYSTEM 'file:///etc/hostname'>]><a>&e;</a>", 5002},
      {"external DTD", u"<!DOCTYPE a SYSTEM 'http://127.0.0.1:9/x.dtd'><a/>", 5002},
      {"empty", u"", 5002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Out o = c14n(52, c.text, 0, nullptr, nullptr);
    EXPECT_EQ(o.rc, c.rc);
    // Each refusal reports a zero length and no output text.
    EXPECT_EQ(o.length, 0);
    EXPECT_TRUE(o.text.empty());
  }
  // Sentinels: on failure both must be overwritten, with null and zero.
  char16_t* out = reinterpret_cast<char16_t*>(1);
  int n = 5;
  EXPECT_EQ(XMLDSig_Canonicalize(52, u"\xd800", 1, 0, nullptr, nullptr, &n, &out), 5002);  // lone surrogate
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(n, 0);
}

TEST(XmlC14N, DeclaredGb2312TextIsReadAsTheUnicodeItIs) {
  const char16_t doc[] = u"<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<a>\u4ed8\u6b3e</a>";
  // The declaration names another encoding, but the input is already UTF-16, so the characters
  // pass through unchanged and come out as UTF-8.
  const Out o = c14n(52, doc, 0, nullptr, nullptr);
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.text, "<a>\xe4\xbb\x98\xe6\xac\xbe</a>");
}

TEST(XmlC14N, InternalEntitiesAndDefaultAttributes) {
  const char16_t doc[] = u"<!DOCTYPE a [<!ENTITY e 'v'><!ATTLIST a k CDATA 'd'>]><a>&e;<![CDATA[<&>]]></a>";
  // The internal entity is expanded, the ATTLIST default is added as k, and the CDATA becomes
  // escaped text.
  EXPECT_EQ(c14n(52, doc, 0, nullptr, nullptr).text, "<a k=\"d\">v&lt;&amp;&gt;</a>");
}

TEST(XmlC14N, CountElements) {
  // Counts every element with this namespace and local name at any depth, here both SignedInfo
  // elements.
  EXPECT_EQ(XMLDSig_CountElements(kOrder, -1, kDs, "SignedInfo"), 2);
  EXPECT_EQ(XMLDSig_CountElements(kOrder, -1, "urn:bank:order", "Memo"), 1);
  // A null namespace matches only elements in no namespace, and Memo is in Order's default
  // namespace, so the count is zero.
  EXPECT_EQ(XMLDSig_CountElements(kOrder, -1, nullptr, "Memo"), 0);
  // Two roots do not form a document, so the result is -1.
  EXPECT_EQ(XMLDSig_CountElements(u"<a/><b/>", -1, nullptr, "a"), -1);
  // The processing instruction named Signature is not an element and is not counted.
  EXPECT_EQ(XMLDSig_CountElements(u"<a><?Signature x?><Signature/></a>", -1, nullptr, "Signature"), 1);
  // A null local name is refused with -1.
  EXPECT_EQ(XMLDSig_CountElements(kOrder, -1, kDs, nullptr), -1);
}

}  // namespace
