// Load and save: the declaration is kept verbatim, the body is written in
// the declared encoding, and xml() drops the encoding as the DOM does.
#include <gtest/gtest.h>

#include <string>

#include "platform/codepage/CodePage.h"
#include "platform/xmldom/DomDocument.h"

using brix::xmldom::DomDocument;
using brix::xmldom::DomNode;

namespace {

DomDocument load(int codePage, const std::string& bytes) {
  auto text = brix::codepage::toUtf16(codePage, bytes, brix::codepage::Mode::Strict);
  EXPECT_TRUE(text.has_value());
  DomDocument d = DomDocument::create();
  d.setAsync(false);
  d.setPreserveWhiteSpace(true);
  EXPECT_TRUE(d.loadXML(*text));
  return d;
}

struct RoundTrip {
  const char* name;
  int codePage;
  std::string declaration;
  std::string memo;  // "付款 &amp; 轉帳" in the page
};

// Bytes from iconv -t CP950 / CP936.
const RoundTrip kRoundTrips[] = {
    {"utf8", 65001, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
     "\xe4\xbb\x98\xe6\xac\xbe &amp; \xe8\xbd\x89\xe5\xb8\xb3"},
    {"big5", 950, "<?xml version=\"1.0\" encoding=\"Big5\"?>", "\xa5\x49\xb4\xda &amp; \xc2\xe0\xb1\x62"},
    {"gb2312", 936, "<?xml version='1.0' encoding='gb2312' standalone='yes'?>",
     "\xb8\xb6\xbf\xee &amp; \xd7\xaa\xd5\xca"},
};

TEST(DomLoadSave, RoundTripKeepsDeclarationAndEncoding) {
  for (const auto& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    const std::string body =
        "<!-- lead -->\n<Order xmlns=\"urn:bank:order\" Id=\"o1\">\n  <Memo>" + c.memo +
        "</Memo><![CDATA[a<b]]>\n  <ds:X xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"/>\n</Order>\n";
    const std::string source = c.declaration + "\r\n" + body;
    DomDocument d = load(c.codePage, source);
    EXPECT_EQ(d.saveBytes(), source);
  }
}

// The copy of a loaded tree writes what the tree writes: declaration,
// internal subset with its entity and default attribute, namespaces the
// inner elements inherit, xml: attributes and the nodes around the root.
TEST(DomLoadSave, CopyOfALoadedTreeWritesTheSameBytes) {
  for (const auto& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    const std::string source =
        c.declaration + "\r\n<!DOCTYPE Order [\n<!ENTITY bank \"Bank &amp; Co\">\n<!ATTLIST Memo kind CDATA "
        "\"plain\">\n]>\n<!-- lead -->\n<Order xmlns=\"urn:bank:order\" xmlns:x=\"urn:x\" xml:space=\"preserve\">"
        "<Memo>&bank; " + c.memo + "</Memo><x:In xml:base=\"a/\"><x:Deep x:n=\"1\"/></x:In></Order>\n<?tail?>\n";
    DomDocument d = load(c.codePage, source);
    DomDocument copy = DomDocument::create();
    ASSERT_TRUE(copy.loadCopyOf(d));
    EXPECT_EQ(copy.saveBytes(), d.saveBytes());
    EXPECT_EQ(copy.xmlUtf8(), d.xmlUtf8());
    EXPECT_EQ(copy.savesAsUtf8(), c.codePage == 65001);
  }
}

// A tree reads back alike while loading its written text again would give
// every element and attribute the namespace it has: changed texts and
// attributes and appended elements whose namespaces their text names keep
// that; an element whose text would land it in another namespace ends it.
TEST(DomLoadSave, ReadsBackAlikeUntilAnAppendedElementWouldNot) {
  DomDocument d = load(65001, "<Order xmlns=\"urn:bank:order\"><Memo>x</Memo></Order>");
  EXPECT_TRUE(d.readsBackAlike());
  d.documentElement().firstChild().setText(u"changed");
  d.documentElement().setAttribute(u"a", u"1");
  EXPECT_TRUE(d.readsBackAlike());
  struct Case {
    const char* name;
    std::u16string qname;
    std::u16string ns;
    bool alike;
  };
  const Case cases[] = {
      {"prefixed, declaring its namespace", u"ds:X", u"http://www.w3.org/2000/09/xmldsig#", true},
      {"in the default namespace in scope", u"Item", u"urn:bank:order", true},
      {"another default namespace, declared on it", u"Item", u"urn:other", true},
      {"in no namespace below a default one", u"Item", u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DomDocument t = load(65001, "<Order xmlns=\"urn:bank:order\"><Memo>x</Memo></Order>");
    DomNode e = t.documentElement().appendChild(t.createElement(c.qname, c.ns));
    EXPECT_EQ(t.readsBackAlike(), c.alike);
    // What the flag claims: the element comes back in the namespace it has.
    DomDocument again = load(65001, t.xmlUtf8());
    DomNode last = again.documentElement().firstChild();
    while (last.nextSibling()) last = last.nextSibling();
    EXPECT_EQ(last.namespaceURI() == e.namespaceURI(), c.alike);
  }
  // An element below an appended one counts too.
  DomDocument t = load(65001, "<Order xmlns=\"urn:bank:order\"/>");
  DomNode outer = t.createElement(u"ds:KeyInfo", u"http://www.w3.org/2000/09/xmldsig#");
  outer.appendChild(t.createElement(u"Name", u""));
  EXPECT_TRUE(t.readsBackAlike()) << "not yet in the tree";
  t.documentElement().appendChild(outer);
  EXPECT_FALSE(t.readsBackAlike());
  DomDocument copy = DomDocument::create();
  ASSERT_TRUE(copy.loadCopyOf(load(65001, "<a/>")));
  EXPECT_TRUE(copy.readsBackAlike());
}

TEST(DomLoadSave, XmlPropertyDropsTheEncoding) {
  DomDocument d = load(950, "<?xml version=\"1.0\" encoding=\"big5\" standalone=\"no\"?>\n<a>\xa5\x49</a>\n");
  EXPECT_EQ(d.xml(), u"<?xml version=\"1.0\" standalone=\"no\"?>\r\n<a>\u4ed8</a>\r\n");
  DomDocument bom = DomDocument::create();
  ASSERT_TRUE(bom.loadXML(u"\ufeff<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>"));
  EXPECT_EQ(bom.saveBytes(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<a/>\n");
  DomDocument bare = load(65001, "<a/>");
  EXPECT_EQ(bare.xml(), u"<a/>\r\n");
  EXPECT_EQ(bare.saveBytes(), "<a/>\n");
}

TEST(DomLoadSave, CharactersTheEncodingLacksBecomeReferences) {
  DomDocument d = load(950, "<?xml version=\"1.0\" encoding=\"big5\"?>\n<a/>\n");
  d.documentElement().setText(u"\u4ed8\U0001F600");
  EXPECT_EQ(d.saveBytes(), "<?xml version=\"1.0\" encoding=\"big5\"?>\r\n<a>\xa5\x49&#128512;</a>\n");
}

TEST(DomLoadSave, FailedLoadLeavesAnEmptyDocument) {
  DomDocument d = load(65001, "<a/>");
  for (const char16_t* bad : {u"", u"<a>", u"<?xml version=\"1.0\"?>", u"<a></b>"}) {
    EXPECT_FALSE(d.loadXML(bad));
    EXPECT_FALSE(d.documentElement());
  }
}

TEST(DomLoadSave, LoadIgnoresTheDeclaredEncodingOfUnicodeText) {
  // The text is already Unicode: a GB2312 declaration must not re-decode it.
  DomDocument d = DomDocument::create();
  ASSERT_TRUE(d.loadXML(u"<?xml version=\"1.0\" encoding=\"GB2312\"?><a>\u4ed8\u6b3e</a>"));
  EXPECT_EQ(d.documentElement().text(), u"\u4ed8\u6b3e");
}

TEST(DomLoadSave, OnlySynchronousWhiteSpaceKeepingLoads) {
  DomDocument d = DomDocument::create();
  EXPECT_THROW(d.setAsync(true), brix::xmldom::DomError);
  EXPECT_THROW(d.setPreserveWhiteSpace(false), brix::xmldom::DomError);
  ASSERT_TRUE(d.loadXML(u"<a>\n  <b/>\n</a>"));
  EXPECT_EQ(d.documentElement().firstChild().nodeType(), brix::xmldom::kText);
}

}  // namespace
