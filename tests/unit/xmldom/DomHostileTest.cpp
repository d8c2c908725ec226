// Page XML reaches nothing outside its text; internal DTD features work.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>

#include <libxml/parser.h>

#include "platform/xmldom/DomDocument.h"
#include "platform/xmldom/SafeParse.h"
#include "platform/xmldom/WorkBudget.h"

using brix::xmldom::DomDocument;

namespace {

bool loads(std::u16string_view text) { return DomDocument::create().loadXML(text); }

TEST(DomHostile, OutsideReferencesFailTheLoad) {
  const char16_t* cases[] = {
      u"<!DOCTYPE a [<!ENTITY e SYSTEM 'file:///etc/hostname'>]><a>&e;</a>",
      u"<?xml version='1.0'?>\n<!-- c -->\n<!DOCTYPE a [<!ENTITY e SYSTEM '/etc/hostname'>]>\n<a>&e;</a>",
      u"<!DOCTYPE a SYSTEM 'http://127.0.0.1:9/x.dtd'><a/>",
      u"<!DOCTYPE a PUBLIC '-//X//DTD X//EN' 'x.dtd'><a/>",
      u"<!DOCTYPE a [<!ENTITY % p SYSTEM 'file:///etc/hostname'> %p;]><a/>",
      u"<!DOCTYPE a [<!ENTITY e SYSTEM 'http://127.0.0.1:9/e'>]><a>&e;</a>",
  };
  for (const char16_t* c : cases) {
    SCOPED_TRACE(std::u16string(c).size());
    EXPECT_FALSE(loads(c));
  }
}

TEST(DomHostile, InternalEntitiesAndDefaultAttributesStillWork) {
  DomDocument d = DomDocument::create();
  ASSERT_TRUE(d.loadXML(u"<!DOCTYPE a [<!ENTITY e 'v&#38;#38;w'><!ATTLIST a k CDATA 'dflt'>]><a>&e;</a>"));
  EXPECT_EQ(d.documentElement().text(), u"v&w");
  EXPECT_EQ(d.documentElement().getAttribute(u"k"), std::u16string(u"dflt"));
}

long maxRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(DomHostile, BillionLaughsIsRefusedWithinAMemoryBound) {
  std::u16string doc = u"<!DOCTYPE lolz [<!ENTITY lol0 'lollollollollollollollollollol'>";
  for (int i = 1; i <= 9; ++i) {
    doc += u"<!ENTITY lol" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u" '";
    for (int k = 0; k < 10; ++k) doc += u"&lol" + std::u16string(1, static_cast<char16_t>(u'0' + i - 1)) + u";";
    doc += u"'>";
  }
  doc += u"]><lolz>&lol9;</lolz>";
  const long before = maxRssKb();
  EXPECT_FALSE(loads(doc));
  // Expanded it would be 3 GB of text; 256 MB of growth tells a refusal
  // from an expansion on any machine.
  EXPECT_LT(maxRssKb() - before, 256L * 1024);
}

TEST(DomHostile, DeepNestingIsRefused) {
  std::u16string deep;
  for (int i = 0; i < 5000; ++i) deep += u"<a>";
  for (int i = 0; i < 5000; ++i) deep += u"</a>";
  EXPECT_FALSE(loads(deep));
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Shapes whose parse costs far more than their length, given to the parser
// with nothing checked before it: the parse's own counts stop each, within
// some 80 MB of memory. Unbounded, the ID declarations take 9 minutes of
// CPU in a Release build, the copies of the default and of the entity
// 400 MB and 3 to 13 s, the prefixes 2 GB of allocations and 2 s (some
// 40 s in a sanitized build), and the empty elements or attributes at the
// request body limit a tree of 500 MB.
TEST(DomHostile, TheParseStopsOnceItsOwnWorkPassesItsBound) {
  std::string ids = "<!-- c --><!DOCTYPE A [<!ATTLIST A";
  for (int i = 0; i < 10000; ++i) ids += " i" + std::to_string(i) + " ID #IMPLIED";
  ids += ">]><A/>";
  const std::string mb(1 << 20, 'v');
  std::string prefixes = "<" + std::string(5000, 'E');
  for (int i = 0; i < 1000; ++i) prefixes += " p:x" + std::to_string(i) + "=''";
  prefixes += "/>";
  std::string attributes = "<a";
  for (int i = 0; i < 30; ++i) attributes += " a" + std::to_string(i) + "=''";
  attributes += "/>";
  constexpr std::size_t kBodyLimit = 16u << 20;
  const struct {
    const char* what;
    std::string xml;
  } cases[] = {
      // libxml2 looks for a second ID at each declaration and reports each
      // one it finds: 10 000 declarations raise 50 million errors.
      {"ID declarations", ids},
      {"a default of 1 MB on 400 elements",
       "<!-- c --><!DOCTYPE A [<!ATTLIST a x CDATA '" + mb + "'>]><A>" + repeat("<a/>", 400) + "</A>"},
      {"an entity of 1 MB in 400 attribute values",
       "<!-- c --><!DOCTYPE A [<!ENTITY e '" + mb + "'>]><A>" + repeat("<a x='&e;'/>", 400) + "</A>"},
      // Each attribute's unbound prefix raises an error that copies the
      // element's name twice: 2 GB for 1 MB of text.
      {"undeclared prefixes on a long name", "<A>" + repeat(prefixes, 70) + "</A>"},
      {"empty elements up to the body limit", "<A>" + repeat("<a/>", kBodyLimit / 4 - 2) + "</A>"},
      {"30 empty attributes per element up to the body limit",
       "<A>" + repeat(attributes, kBodyLimit / attributes.size() - 1) + "</A>"},
      // A text entity used in many elements: libxml2's own amplification
      // bound allows ten times the text, so each use is a new node.
      {"an entity of 10 KB in many elements",
       "<!DOCTYPE A [<!ENTITY e '" + std::string(10000, 'w') + "'>]><A>" + repeat("<a>&e;</a>", 1 << 20) + "</A>"},
  };
  brix::xmldom::QuietErrors quiet;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const long rss = maxRssKb();
    brix::xmldom::ParseUse use;
    EXPECT_EQ(brix::xmldom::parseUtf8(c.xml, brix::xmldom::parseBounds(c.xml.size()), &use), nullptr);
    EXPECT_TRUE(use.over) << "stopped by its bounds, not by libxml2";
    EXPECT_LE(use.heldBytes, brix::xmldom::kParseHeldCap + (16u << 20));
    // A sanitizer's red zones and quarantine come on top of what it holds.
    EXPECT_LT(maxRssKb() - rss, 512L * 1024);
  }
}

TEST(DomHostile, EachBoundStopsAPlainDocument) {
  std::string doc = "<!DOCTYPE a [<!ENTITY e 'x'><!ATTLIST b k CDATA 'v'>]><a>";
  for (int i = 0; i < 1000; ++i) doc += "<b n='" + std::to_string(i) + "'>&e; text</b>";
  doc += "</a>";
  using brix::xmldom::parseUtf8;
  const brix::xmldom::ParseBounds ample = brix::xmldom::parseBounds(doc.size());
  brix::xmldom::ParseUse use;
  EXPECT_NE(parseUtf8(doc), nullptr);
  ASSERT_NE(parseUtf8(doc, ample, &use), nullptr);
  EXPECT_FALSE(use.over);
  // libxml2's dictionaries hash with a random seed, so a parse's counts
  // vary a little from one run to the next.
  EXPECT_NE(parseUtf8(doc, {use.work * 2, use.heldBytes * 2}), nullptr);
  EXPECT_EQ(parseUtf8(doc, {use.work / 2, ample.heldBytes}), nullptr) << "work";
  EXPECT_EQ(parseUtf8(doc, {ample.work, use.heldBytes / 2}), nullptr) << "held";
}

// Uses of a text entity in one text: libxml2 would join each to the text
// before it by measuring and reallocating the whole, the square of the uses.
// The work stays linear, and the text is what libxml2 would make of it.
TEST(DomHostile, ManyUsesOfAnEntityInOneTextCostLinearWork) {
  for (const std::size_t uses : {std::size_t{1000}, std::size_t{10000}, std::size_t{100000}}) {
    SCOPED_TRACE(uses);
    const std::string doc =
        "<!-- c --><!DOCTYPE r [<!ENTITY e \"0123456789\">]><r>" + repeat("&e;", uses) + "</r>";
    brix::xmldom::ParseUse use;
    const brix::xmldom::XmlDocPtr parsed =
        brix::xmldom::parseUtf8(doc, brix::xmldom::parseBounds(doc.size()), &use);
    ASSERT_NE(parsed, nullptr);
    const xmlNode* root = xmlDocGetRootElement(parsed.get());
    ASSERT_NE(root->children, nullptr);
    EXPECT_EQ(root->children, root->last) << "one text";
    EXPECT_EQ(reinterpret_cast<const char*>(root->children->content), repeat("0123456789", uses));
    EXPECT_LT(use.work, 200 * uses + (1u << 20));
  }
}

// Once a bound is crossed inside an entity's first expansion (which
// libxml2 parses in a context of its own), the parse it stands in stops as
// well, however much text follows: the work counted stays near the bound,
// where it would otherwise grow with the rest of the text (its elements and
// the errors its unbound prefixes raise). So does a parse that the
// thread's work budget stops, at the budget rather than at its own bound.
TEST(DomHostile, AParseOverItsBoundsStopsWhereverItIs) {
  const std::string entity = "<!DOCTYPE A [<!ENTITY e '" + repeat("<b>bb</b>", 20000) + "'>]>";
  const std::string rest = repeat("<c/><p:x/>", 400000);
  const std::string doc = entity + "<A>&e;" + rest + "</A>";
  brix::xmldom::QuietErrors quiet;
  brix::xmldom::ParseUse whole;
  ASSERT_NE(brix::xmldom::parseUtf8(entity + "<A>&e;</A>", brix::xmldom::parseBounds(doc.size()), &whole), nullptr);
  // The bound falls inside the entity's expansion.
  const brix::xmldom::ParseBounds bounds{whole.work / 2, brix::xmldom::kParseHeldCap};
  brix::xmldom::ParseUse use;
  EXPECT_EQ(brix::xmldom::parseUtf8(doc, bounds, &use), nullptr);
  EXPECT_TRUE(use.over);
  EXPECT_LT(use.work, bounds.work + whole.work) << "the parse ran on after the entity";

  for (const std::uint64_t budget : {std::uint64_t{1} << 16, whole.work / 2}) {
    SCOPED_TRACE(budget);
    const brix::xmldom::WorkBudget work(budget);
    EXPECT_EQ(brix::xmldom::parseUtf8(doc, brix::xmldom::parseBounds(doc.size()), &use), nullptr);
    EXPECT_TRUE(use.over);
    EXPECT_TRUE(work.over());
    EXPECT_LT(use.work, budget + whole.work);
  }
}

std::string dump(xmlDoc* doc) {
  xmlChar* text = nullptr;
  int length = 0;
  xmlDocDumpMemory(doc, &text, &length);
  std::string out(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
  xmlFree(text);
  return out;
}

// Entity values handed over as text where plain and left to libxml2
// otherwise: the tree is the one libxml2 makes of the document by itself.
TEST(DomHostile, EntityTextMakesTheTreeLibxml2Makes) {
  const char* values[] = {"xyz", "x&#38;#38;y", "x&#13;y", "x]y", "\xe4\xbb\x98 t", "", " "};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    const std::string doc = std::string("<!DOCTYPE r [<!ENTITY e \"") + value +
                            "\">]><r k='&e;'>a&e;b&e;<i>&e;</i>&e;<!--c-->&e;&#10;&e;&amp;</r>";
    const brix::xmldom::XmlDocPtr parsed = brix::xmldom::parseUtf8(doc);
    ASSERT_NE(parsed, nullptr);
    xmlDoc* own = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, "UTF-8",
                                XML_PARSE_NOENT | XML_PARSE_DTDATTR | XML_PARSE_NONET);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(dump(parsed.get()), dump(own));
    xmlFreeDoc(own);
  }
}

// One text, attribute value or comment may be as long as libxml2 takes a
// single token: a text of any length (a base64 attachment) parses into one
// node; an attribute value or comment over 10 000 000 bytes fails.
TEST(DomHostile, OneLongTextParsesIntoOneNode) {
  const std::string payload(11u << 20, 'Q');
  const brix::xmldom::XmlDocPtr parsed = brix::xmldom::parseUtf8("<d><a>" + payload + "</a></d>");
  ASSERT_NE(parsed, nullptr);
  const xmlNode* a = xmlDocGetRootElement(parsed.get())->children;
  ASSERT_NE(a->children, nullptr);
  EXPECT_EQ(a->children, a->last);
  EXPECT_EQ(xmlStrlen(a->children->content), static_cast<int>(payload.size()));
  brix::xmldom::QuietErrors quiet;
  EXPECT_EQ(brix::xmldom::parseUtf8("<d a='" + payload + "'/>"), nullptr);
  EXPECT_EQ(brix::xmldom::parseUtf8("<d><!--" + payload + "--></d>"), nullptr);
}

}  // namespace
