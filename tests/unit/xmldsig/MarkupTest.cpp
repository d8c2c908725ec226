// The grammar reader against the loader's own parse (libxml2 with the
// loader's options) on the same text: where a construct ends decides what
// the admission check counts, so the two must agree on which texts are
// documents at all, and on the attributes an element ends up with.
#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <string>

#include "platform/xmldom/SafeParse.h"
#include "xmldsig/XMLDSigMarkup.h"

namespace {

using xmldsig::MarkupResult;

// The attributes and namespace declarations of the root element.
struct RootCount final : xmldsig::MarkupEvents {
  // Attribute and namespace counts from the root's start tag.
  std::size_t attributes = 0;
  std::size_t namespaces = 0;
  // Counts ATTLIST definitions for a that carry a default value, which the loader adds to the
  // root.
  std::size_t defaults = 0;
  std::string root;
  // Only the first start tag, the root, is recorded; the counts of later tags are ignored.
  bool startTag(std::string_view name, std::size_t a, std::size_t n) override {
    if (root.empty()) {
      root = name;
      attributes = a;
      namespaces = n;
    }
    return true;
  }
  // Every other event returns true, so reading goes on to the end.
  bool endTag() override { return true; }
  bool attributeDefinition(const xmldsig::AttributeDefinition& d) override {
    if (d.element == "a" && d.hasDefault) ++defaults;
    return true;
  }
  bool declaration() override { return true; }
  bool attributeEntityReference(std::string_view) override { return true; }
  bool hiddenMarkup() override { return true; }
};

// Each text must be read by readMarkup exactly when the loader's parse produces a document. The
// cases put '>', ']' and quotes where a simple scan would end a construct early, and they include
// texts that neither side should accept.
TEST(Markup, ReadsAsTheLoaderParses) {
  const struct {
    const char* what;
    std::string xml;
  } cases[] = {
      {"plain", "<?xml version=\"1.0\"?><a x='1' y=\"2\"><b/>text &amp; more</a>"},
      {"'>' in values, text and a PI", "<a x='>' y=\"a>b\"><?pi a > b ?>x > y</a>"},
      {"quotes in a comment of the subset", "<!-- c --><!DOCTYPE a [ <!-- \" ' [ --> ]><a/>"},
      {"'>' and ']' in literals of the subset", "<!DOCTYPE a [<!ENTITY g '>]'><!ATTLIST a k CDATA ']>'>]><a/>"},
      {"a PI in the subset", "<!DOCTYPE a [<?pi ]> ?>]><a/>"},
      {"enumerated and notation types",
       "<!DOCTYPE a [<!NOTATION n SYSTEM 'n'><!ATTLIST a t (x|y) 'x' u NOTATION (n) #IMPLIED v CDATA #FIXED 'v'>]>"
       "<a/>"},
      {"an element declaration", "<!DOCTYPE a [<!ELEMENT a (b|c)*><!ELEMENT b EMPTY>]><a><b/></a>"},
      {"CDATA with brackets", "<a><![CDATA[ ]] ]> <b> ]]></a>"},
      {"white space in tags", "<a\n x = '1'\t></a >"},
      {"comments and PIs after the root", "<a/><!-- c --><?pi?>\n"},
      {"a double hyphen in a comment", "<a><!-- a -- b --></a>"},
      {"an unclosed comment", "<a><!-- </a>"},
      {"an unclosed CDATA section", "<a><![CDATA[ </a>"},
      {"an unclosed subset", "<!DOCTYPE a [<!ELEMENT a ANY><a/>"},
      {"a conditional section in the subset", "<!DOCTYPE a [<![INCLUDE[<!ELEMENT a ANY>]]>]><a/>"},
      {"a comment inside a declaration", "<!DOCTYPE a [<!ELEMENT a <!-- c --> ANY>]><a/>"},
      {"'<' in a value", "<a x='<'/>"},
      {"'<' in a default", "<!DOCTYPE a [<!ATTLIST a k CDATA '<'>]><a/>"},
      {"entity references in a value and a default",
       "<!DOCTYPE a [<!ENTITY e 'x'><!ATTLIST a k CDATA '&e;&amp;'>]><a x='&e;&#38;'/>"},
      {"'&' without ';' in a value", "<a x='&amp'/>"},
      {"no space between attributes", "<a x='1'y='2'/>"},
      {"an unquoted value", "<a x=1/>"},
      {"crossed end tags", "<a><b></a></b>"},
      {"two roots", "<a/><b/>"},
      {"text after the root", "<a/>x"},
      {"CDATA outside the root", "<![CDATA[x]]><a/>"},
      {"a DOCTYPE after the root", "<a/><!DOCTYPE a>"},
  };
  brix::xmldom::QuietErrors quiet;
  for (const auto& c : cases) {
    RootCount events;
    // The grammar reader's verdict on this text.
    const bool read = xmldsig::readMarkup(c.xml, events) == MarkupResult::kRead;
    const bool parsed = brix::xmldom::parseUtf8(c.xml) != nullptr;
    EXPECT_EQ(read, parsed) << c.what;
  }
}

TEST(Markup, AttributesWithDefaultsAreThoseTheLoaderAdds) {
  // d1 has a default, d2 is fixed with a value, d3 is implied without one, and xmlns:p defaults a
  // namespace declaration; b's list is not counted, since b is not the root.
  const std::string xml =
      "<!-- c --><!DOCTYPE a [<!ATTLIST a d1 CDATA '1' d2 CDATA #FIXED '2' d3 CDATA #IMPLIED xmlns:p CDATA 'urn:p'>"
      "<!ATTLIST b e CDATA 'e'>]><a x='1' xmlns:q='urn:q'><b/></a>";
  RootCount events;
  ASSERT_EQ(xmldsig::readMarkup(xml, events), MarkupResult::kRead);
  brix::xmldom::QuietErrors quiet;
  const brix::xmldom::XmlDocPtr doc = brix::xmldom::parseUtf8(xml);
  ASSERT_NE(doc, nullptr);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  std::size_t attributes = 0, namespaces = 0;
  // The loader's side counts attributes and namespace declarations separately, and their sum
  // includes x, xmlns:q and the defaults the parse added.
  for (const xmlAttr* a = root->properties; a != nullptr; a = a->next) ++attributes;
  for (const xmlNs* n = root->nsDef; n != nullptr; n = n->next) ++namespaces;
  EXPECT_EQ(events.root, "a");
  // The reader's written attributes, declarations included, plus the defaults it found must equal
  // the loader's total.
  EXPECT_EQ(events.attributes + events.defaults, attributes + namespaces);
  EXPECT_EQ(events.defaults, 3u) << "d1, d2 and xmlns:p; d3 has no value";
  // Only xmlns:q is written on the tag; xmlns:p comes from the ATTLIST default.
  EXPECT_EQ(events.namespaces, 1u);
}

}  // namespace
