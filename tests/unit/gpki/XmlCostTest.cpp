// What an XML document may cost before it is parsed: the text the loader
// will parse (DOCTYPE stripped) read by the XML grammar, attributes with
// the internal subset's defaults, namespace declarations in scope, depth,
// the sum of the per-element work, and the document's length.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "gpki_component/GpkiXmlCost.h"

namespace {

using brix::gpki::kMaxXmlAttributes;
using brix::gpki::kMaxXmlDepth;
using brix::gpki::kMaxXmlNamespaces;
using brix::gpki::xmlDocumentCost;

// Builds n attributes, each preceded by a space; n = 2 gives " a0='0' a1='1'". A prefix such as
// "p0:a" makes each attribute a qualified name.
std::string attributes(std::size_t n, const std::string& prefix = "a") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += " " + prefix + std::to_string(i) + "='" + std::to_string(i) + "'";
  return out;
}

// Builds n namespace declarations; n = 1 with prefix "p" gives " xmlns:p0='urn:p0'".
std::string namespaces(std::size_t n, const std::string& prefix) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += " xmlns:" + prefix + std::to_string(i) + "='urn:" + prefix + std::to_string(i) + "'";
  return out;
}

// One ATTLIST declaring n CDATA defaults on element; n = 2 with "a" gives "<!ATTLIST a d0 CDATA
// '0' d1 CDATA '1'>".
std::string defaults(const std::string& element, std::size_t n) {
  std::string out = "<!ATTLIST " + element;
  for (std::size_t i = 0; i < n; ++i) out += " d" + std::to_string(i) + " CDATA '" + std::to_string(i) + "'";
  return out + ">";
}

// Nests depth elements e0, e1 and so on, with open inside each start tag and inner at the bottom,
// closed in reverse order. Depth 2 gives "<e0 open><e1 open>inner</e1></e0>", with open written
// directly into each start tag.
std::string nested(std::size_t depth, const std::string& open, const std::string& inner) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "<e" + std::to_string(i) + open + ">";
  out += inner;
  for (std::size_t i = depth; i-- > 0;) out += "</e" + std::to_string(i) + ">";
  return out;
}

// Rewrites the settings file under the directory named by BRIX_WINDOWS_DIR. Tests call it first,
// with "" for the defaults, and those that set a limit reset it before they end, so no limit leaks
// into a later test.
void settings(const std::string& lines) {
  std::ofstream(std::string(std::getenv("BRIX_WINDOWS_DIR")) + "/BrixLumacrest.ini") << "[BrixLumacrest]\n" << lines;
}

// The XML declaration. A DOCTYPE that follows it directly is stripped, and a comment between them
// keeps the DOCTYPE.
const std::string kProlog = "<?xml version=\"1.0\"?>\n";

// Status 0 means the document is accepted and 5080 means it is refused.
TEST(XmlCost, TheParsedTextIsReadByTheGrammar) {
  settings("");
  const std::string many = attributes(kMaxXmlAttributes);
  const std::string tooMany = attributes(kMaxXmlAttributes + 1);
  // Half the limit plus one attribute. Two such elements together exceed the limit, while each
  // alone stays within it.
  const std::string half = attributes(kMaxXmlAttributes / 2 + 1);
  const struct {
    const char* what;
    std::string xml;
    long status;
  } cases[] = {
      {"the limit on one element", kProlog + "<a" + many + "/>", 0},
      {"one over on one element", "<a><b" + tooMany + "></b></a>", 5080},
      {"one over on a later element", "<a x='1'><b/><c" + tooMany + "/></a>", 5080},
      {"over the limit only in total", "<a" + half + "><b" + half + "/></a>", 0},
      {"'=' and '>' inside values", "<a v=\"" + std::string(5000, '=') + "\" w='==>='/>", 0},
      {"in a comment", "<a><!--<b" + tooMany + "/>--></a>", 0},
      {"in CDATA", "<a><![CDATA[<b" + tooMany + "/>]]></a>", 0},
      {"in a processing instruction", "<?pi " + tooMany + "?><a/>", 0},
      // The parser reads a quote or a '[' in a comment of the internal
      // subset as comment text; a reading that takes them for markup skips
      // the element after the subset.
      {"a quote in a comment of the subset (stripped)",
       kProlog + "<!DOCTYPE a [ <!-- \" --> ]><a" + tooMany + "/>", 5080},
      {"a quote in a comment of the subset (kept)",
       kProlog + "<!-- c --><!DOCTYPE a [ <!-- ' --> ]><a" + tooMany + "/>", 5080},
      {"an unmatched '[' in a comment of the subset",
       kProlog + "<!DOCTYPE a [ <!-- [ --> ]><a" + tooMany + "/>", 5080},
      {"a '>' in an entity value", kProlog + "<!-- c --><!DOCTYPE a [<!ENTITY g '>'>]><a" + tooMany + "/>", 5080},
      // Defaults of a subset the parser sees are added to their element.
      {"declared defaults after a leading comment",
       kProlog + "<!-- c --><!DOCTYPE a [" + defaults("a", kMaxXmlAttributes + 1) + "]><a/>", 5080},
      {"defaults and attributes together over",
       kProlog + "<!-- c --><!DOCTYPE a [" + defaults("a", kMaxXmlAttributes / 2 + 1) + "]><a" + half + "/>",
       5080},
      {"defaults of another element", kProlog + "<!-- c --><!DOCTYPE a [" + defaults("b", kMaxXmlAttributes / 2 + 1) +
                                          "]><a" + half + "/>",
       0},
      {"defaults of a stripped DOCTYPE", kProlog + "<!DOCTYPE a [" + defaults("a", kMaxXmlAttributes + 1) + "]><a/>",
       0},
      {"namespace defaults count in scope",
       kProlog + "<!-- c --><!DOCTYPE a [<!ATTLIST b xmlns:p CDATA 'urn:p'>]><a" +
           namespaces(kMaxXmlNamespaces, "q") + "><b/></a>",
       5080},
      // Markup the parser reads that the text does not show.
      {"an entity with markup", kProlog + "<!-- c --><!DOCTYPE a [<!ENTITY e '<b" + tooMany + "/>'>]><a>&e;</a>",
       5080},
      {"an entity with markup as a reference",
       kProlog + "<!-- c --><!DOCTYPE a [<!ENTITY e '&#x3C;b/>'>]><a>&e;</a>", 5080},
      {"an entity of text", kProlog + "<!-- c --><!DOCTYPE a [<!ENTITY e 'text &#169;'>]><a>&e;</a>", 0},
      {"a parameter entity between declarations",
       kProlog + "<!-- c --><!DOCTYPE a [<!ENTITY % p 'x'> %p; ]><a/>", 5080},
      // Namespaces in scope and depth.
      {"namespace declarations in scope at the limit",
       "<a" + namespaces(kMaxXmlNamespaces / 2, "p") + "><b" + namespaces(kMaxXmlNamespaces / 2, "q") + "/></a>", 0},
      {"one more in scope",
       "<a" + namespaces(kMaxXmlNamespaces / 2, "p") + "><b" + namespaces(kMaxXmlNamespaces / 2 + 1, "q") + "/></a>",
       5080},
      {"40 levels of 999 declarations", nested(40, namespaces(999, "p"), "<x" + attributes(999, "p0:a") + "/>"),
       5080},
      {"siblings do not share their declarations",
       "<a><b" + namespaces(kMaxXmlNamespaces, "p") + "/><c" + namespaces(kMaxXmlNamespaces, "q") + "/></a>", 0},
      {"the parser's depth", nested(kMaxXmlDepth, "", ""), 0},
      {"one level deeper", nested(kMaxXmlDepth + 1, "", ""), 5080},
      // What the parser refuses is refused before it.
      {"an unclosed start tag", "<a" + tooMany, 5080},
      {"an unclosed comment", "<a><!-- </a>", 5080},
      {"an end tag of another element", "<a><b></a></b>", 5080},
      {"attributes without space between", "<a x='1'y='2'/>", 5080},
      {"'<' in a value", "<a x='<'/>", 5080},
      {"text after the root", "<a/>x", 5080},
  };
  // The case's description is printed with any mismatch, so a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(xmlDocumentCost(c.xml), c.status) << c.what;
}

// The internal subset of a DOCTYPE that reaches the parser (a comment
// before it): what libxml2 does per declaration, per enumerated value and
// per copy of a default or an entity into an attribute.
TEST(XmlCost, TheInternalSubsetIsBounded) {
  // The subset cases rely on the default body limit, so any earlier setting is cleared.
  settings("");
  using brix::gpki::kMaxXmlDeclarations;
  using brix::gpki::kMaxXmlDeclaredValues;
  // Puts a comment before the DOCTYPE so the subset is kept and reaches the parser.
  const auto subset = [](const std::string& declarations, const std::string& body) {
    return kProlog + "<!-- c --><!DOCTYPE A [" + declarations + "]>" + body;
  };
  // Declares n ID attributes on element A in a single ATTLIST.
  const auto ids = [](std::size_t n) {
    std::string out = "<!ATTLIST A";
    for (std::size_t i = 0; i < n; ++i) out += " i" + std::to_string(i) + " ID #IMPLIED";
    return out + ">";
  };
  // One attribute x on A with n enumerated values; n = 3 gives "<!ATTLIST A x (v0|v1|v2)
  // #IMPLIED>". The "one value more" case removes the first 11 characters, "<!ATTLIST A", and
  // reuses the rest on element B.
  const auto enumeration = [](std::size_t n) {
    std::string out = "<!ATTLIST A x (v0";
    for (std::size_t i = 1; i < n; ++i) out += "|v" + std::to_string(i);
    return out + ") #IMPLIED>";
  };
  // Declares n general entities e0, e1 and so on, each with the value 'x'.
  const auto entities = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "<!ENTITY e" + std::to_string(i) + " 'x'>";
    return out;
  };
  const auto repeat = [](const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // A 1 MiB default value. Copying it onto 400 elements is refused, and onto 10 elements is
  // accepted.
  const std::string mb(1 << 20, 'v');
  const struct {
    const char* what;
    std::string xml;
    long status;
  } cases[] = {
      {"declarations at the limit", subset(entities(kMaxXmlDeclarations / 2) + defaults("B", kMaxXmlDeclarations / 2),
                                           "<A/>"),
       0},
      {"one declaration more",
       subset(entities(kMaxXmlDeclarations / 2 + 1) + defaults("B", kMaxXmlDeclarations / 2), "<A/>"), 5080},
      {"an ID attribute on each of two elements", subset("<!ATTLIST A i ID #IMPLIED><!ATTLIST B j ID #IMPLIED>",
                                                          "<A i='x'/>"),
       0},
      {"a second ID attribute of an element", subset(ids(1) + "<!ATTLIST A j ID #IMPLIED>", "<A/>"), 5080},
      {"10 000 ID attributes of an element", subset(ids(10000), "<A/>"), 5080},
      {"enumerated values at the limit", subset(enumeration(kMaxXmlDeclaredValues), "<A/>"), 0},
      {"one value more", subset(enumeration(kMaxXmlDeclaredValues / 2) +
                                    "<!ATTLIST B" + enumeration(kMaxXmlDeclaredValues / 2 + 1).substr(11),
                                "<A/>"),
       5080},
      {"50 000 enumerated values", subset(enumeration(50000), "<A/>"), 5080},
      {"a default of 1 MB on 400 elements", subset("<!ATTLIST a x CDATA '" + mb + "'>", "<A>" + repeat("<a/>", 400) + "</A>"),
       5080},
      {"a default of 1 MB on 10 elements", subset("<!ATTLIST a x CDATA '" + mb + "'>", "<A>" + repeat("<a/>", 10) + "</A>"),
       0},
      {"a default of 1 MB on an element not used",
       subset("<!ATTLIST b x CDATA '" + mb + "'>", "<A>" + repeat("<a/>", 400) + "</A>"), 0},
      // Entities in attributes are refused outright, wherever they point.
      {"an entity of 1 MB in 400 attribute values",
       subset("<!ENTITY e '" + mb + "'>", "<A>" + repeat("<a x='&e;'/>", 400) + "</A>"), 5080},
      {"an entity in one attribute value", subset("<!ENTITY e 'x'>", "<A x='a&e;b'/>"), 5080},
      {"an entity in a default", subset("<!ENTITY e 'x'><!ATTLIST A x CDATA '&e;'>", "<A/>"), 5080},
      {"an entity in text", subset("<!ENTITY e 'x'>", "<A>&e;</A>"), 0},
      {"predefined entities and character references in attributes",
       subset("<!ATTLIST A d CDATA '&amp;&#38;&#x26;'>", "<A x='&lt;&gt;&amp;&apos;&quot;&#60;'/>"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlDocumentCost(c.xml), c.status) << c.what;
}

// A 100-byte default copied onto 20 <b/> elements is 2000 bytes, exactly the limit set here. A
// 21st element makes 2100 bytes and is refused.
TEST(XmlCost, DefaultsCopyAtMostTheBodyLimit) {
  settings("Request Body Limit=2000\n");
  const std::string head = kProlog + "<!-- c --><!DOCTYPE A [<!ATTLIST b x CDATA '" + std::string(100, 'x') + "'>]><A>";
  std::string body;
  for (int i = 0; i < 20; ++i) body += "<b/>";
  EXPECT_EQ(xmlDocumentCost(head + body + "</A>"), 0) << "2000 bytes copied";
  EXPECT_EQ(xmlDocumentCost(head + body + "<b/></A>"), 5080) << "2100 bytes copied";
  // Restores the default limits for the tests that follow.
  settings("");
}

TEST(XmlCost, TheWorkOfAllElementsIsBounded) {
  settings("");
  // Elements of 1000 attributes each: every one within its own limit, the
  // document over the sum long before the body limit.
  const std::string element = "<b" + attributes(kMaxXmlAttributes) + "/>";
  // The number of full-limit elements that fit in the work budget, found by integer division. One
  // element more must push the document over that budget.
  const std::size_t within = brix::gpki::kMaxXmlWork / brix::gpki::xmlElementWork(kMaxXmlAttributes, 0);
  std::string xml = "<a>";
  for (std::size_t i = 0; i < within; ++i) xml += element;
  EXPECT_EQ(xmlDocumentCost(xml + "</a>"), 0) << within << " elements";
  EXPECT_EQ(xmlDocumentCost(xml + element + "</a>"), 5080) << within + 1 << " elements";
}

TEST(XmlCost, TheTextIsReadInItsCodePage) {
  settings("");
  // 0xA4 0x5D is one Big5 character whose second byte is ']': read byte by
  // byte it would end the internal subset early and the kept DOCTYPE
  // would hide the element after it.
  const std::string big5 = "<?xml version=\"1.0\" encoding=\"Big5\"?><!-- c --><!DOCTYPE a [<!ATTLIST \xA4\x5D x CDATA '1'>]>";
  // With the Big5 character read whole, the element after the subset is seen. A plain element is
  // accepted, and the next line shows that its attributes are counted.
  EXPECT_EQ(xmlDocumentCost(big5 + "<a/>"), 0);
  EXPECT_EQ(xmlDocumentCost(big5 + "<a" + attributes(kMaxXmlAttributes + 1) + "/>"), 5080);
}

TEST(XmlCost, DocumentsOverTheBodyLimitAreRefused) {
  settings("Request Body Limit=100\n");
  // The body is 3 + 93 + 4 = 100 bytes, exactly the limit set above, so one trailing space is
  // refused.
  const std::string limit = "<a>" + std::string(93, 'x') + "</a>";
  ASSERT_EQ(limit.size(), 100u);
  EXPECT_EQ(xmlDocumentCost(limit), 0);
  EXPECT_EQ(xmlDocumentCost(limit + " "), 5080);
  // Back at the defaults, where about 1 MiB of padding is accepted.
  settings("");
  EXPECT_EQ(xmlDocumentCost(limit + std::string(1 << 20, ' ')), 0) << "the default limit is 16 MiB";
}

TEST(XmlCost, OnlySmallDocumentsOfLittleWorkAreRatedCheap) {
  settings("");
  using brix::gpki::kCheapXmlBytes;
  // A small order document, well under both the size and work bounds.
  const std::string order = kProlog + "<Order no='1'><Amount>1000</Amount></Order>";
  // Padding in a comment: the size alone, no work.
  const auto sized = [&](std::size_t bytes) {
    // The padding is sized so the whole document is exactly bytes long. The 11 covers "-->" and
    // "</Order>", so bytes must be at least the head's length plus 11.
    const std::string head = kProlog + "<Order><!--";
    return head + std::string(bytes - head.size() - 11, 'x') + "--></Order>";
  };
  // Elements of attributes: work (1 + attributes)^2 each, little text.
  const auto worked = [&](std::size_t elements, std::size_t attributesEach) {
    // By the work rule above, one element of 1000 attributes costs 1001² = 1002001 and is not
    // rated cheap, while one of 400 costs 401² = 160801 and is.
    std::string xml = kProlog + "<a>";
    for (std::size_t i = 0; i < elements; ++i) xml += "<b" + attributes(attributesEach) + "/>";
    return xml + "</a>";
  };
  const struct {
    const char* what;
    std::string xml;
    bool cheap;
  } cases[] = {
      {"a small order", order, true},
      {"at the size bound", sized(kCheapXmlBytes), true},
      {"a byte over it", sized(kCheapXmlBytes + 1), false},
      {"under the size, one element of 1000 attributes: over the work bound", worked(1, 1000), false},
      {"under the size and the work bound", worked(1, 400), true},
      {"refused by the estimate", kProlog + "<a" + attributes(kMaxXmlAttributes + 1) + "/>", false},
      {"not well-formed", kProlog + "<a><b></a>", false},
  };
  // Both the description and the document's length are printed with any mismatch, so the
  // size-bound cases can be checked.
  for (const auto& c : cases)
    EXPECT_EQ(brix::gpki::xmlRatedCheap(c.xml), c.cheap) << c.what << " (" << c.xml.size() << " bytes)";
}

}  // namespace
