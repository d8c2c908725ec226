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

std::string attributes(std::size_t n, const std::string& prefix = "a") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += " " + prefix + std::to_string(i) + "='" + std::to_string(i) + "'";
  return out;
}

std::string namespaces(std::size_t n, const std::string& prefix) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += " xmlns:" + prefix + std::to_string(i) + "='urn:" + prefix + std::to_string(i) + "'";
  return out;
}

std::string defaults(const std::string& element, std::size_t n) {
  std::string out = "<!ATTLIST " + element;
  for (std::size_t i = 0; i < n; ++i) out += " d" + std::to_string(i) + " CDATA '" + std::to_string(i) + "'";
  return out + ">";
}

std::string nested(std::size_t depth, const std::string& open, const std::string& inner) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "<e" + std::to_string(i) + open + ">";
  out += inner;
  for (std::size_t i = depth; i-- > 0;) out += "</e" + std::to_string(i) + ">";
  return out;
}

void settings(const std::string& lines) {
  std::ofstream(std::string(std::getenv("BRIX_WINDOWS_DIR")) + "/BrixLumacrest.ini") << "[BrixLumacrest]\n" << lines;
}

const std::string kProlog = "<?xml version=\"1.0\"?>\n";

TEST(XmlCost, TheParsedTextIsReadByTheGrammar) {
  settings("");
  const std::string many = attributes(kMaxXmlAttributes);
  const std::string tooMany = attributes(kMaxXmlAttributes + 1);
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
      {"defaults of another element", kProlog + "<!-- c --><!DOCTYPE a [" + defaults("b", kMaxXmlAttributes + 1) +
                                          "]><a/>",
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
  for (const auto& c : cases) EXPECT_EQ(xmlDocumentCost(c.xml), c.status) << c.what;
}

TEST(XmlCost, TheWorkOfAllElementsIsBounded) {
  settings("");
  // Elements of 1000 attributes each: every one within its own limit, the
  // document over the sum long before the body limit.
  const std::string element = "<b" + attributes(kMaxXmlAttributes) + "/>";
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
  EXPECT_EQ(xmlDocumentCost(big5 + "<a/>"), 0);
  EXPECT_EQ(xmlDocumentCost(big5 + "<a" + attributes(kMaxXmlAttributes + 1) + "/>"), 5080);
}

TEST(XmlCost, DocumentsOverTheBodyLimitAreRefused) {
  settings("Request Body Limit=100\n");
  const std::string limit = "<a>" + std::string(93, 'x') + "</a>";
  ASSERT_EQ(limit.size(), 100u);
  EXPECT_EQ(xmlDocumentCost(limit), 0);
  EXPECT_EQ(xmlDocumentCost(limit + " "), 5080);
  settings("");
  EXPECT_EQ(xmlDocumentCost(limit + std::string(1 << 20, ' ')), 0) << "the default limit is 16 MiB";
}

}  // namespace
