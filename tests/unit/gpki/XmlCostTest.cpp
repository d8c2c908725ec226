// What an XML document may cost before it is parsed: attributes per
// element, counted in markup only, and the document's length.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "gpki_component/GpkiXmlCost.h"
#include "platform/core/Utf16.h"

namespace {

using brix::gpki::kMaxXmlAttributes;
using brix::gpki::xmlDocumentCost;

std::string attributes(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
  return out;
}

void settings(const std::string& lines) {
  std::ofstream(std::string(std::getenv("BRIX_WINDOWS_DIR")) + "/BrixLumacrest.ini") << "[BrixLumacrest]\n" << lines;
}

TEST(XmlCost, AttributesOfOneElementAreCountedInMarkupOnly) {
  settings("");
  const std::string many = attributes(kMaxXmlAttributes);
  const std::string tooMany = attributes(kMaxXmlAttributes + 1);
  const std::string half = attributes(kMaxXmlAttributes / 2 + 1);
  const struct {
    const char* what;
    std::string xml;
    long status;
  } cases[] = {
      {"the limit on one element", "<?xml version=\"1.0\"?><a" + many + "/>", 0},
      {"one over on one element", "<a><b" + tooMany + "></b></a>", 5080},
      {"one over on a later element", "<a x='1'><b/><c" + tooMany + "/></a>", 5080},
      {"over the limit only in total", "<a" + half + "><b" + half + "/></a>", 0},
      {"'=' inside values", "<a v=\"" + std::string(5000, '=') + "\" w='==>='/>", 0},
      {"in a comment", "<a><!--<b" + tooMany + "/>--></a>", 0},
      {"in CDATA", "<a><![CDATA[<b" + tooMany + "/>]]></a>", 0},
      {"in a processing instruction", "<?pi " + tooMany + "?><a/>", 0},
      {"in the DOCTYPE's internal subset",
       "<!DOCTYPE a [<!ENTITY e '<b" + tooMany + "/>'>]><a/>", 0},
      {"an unclosed start tag", "<a" + tooMany, 5080},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xmlDocumentCost(c.xml), c.status) << c.what;
    EXPECT_EQ(xmlDocumentCost(brix::utf8ToUtf16(c.xml)), c.status) << c.what << " (text)";
  }
}

TEST(XmlCost, DocumentsOverTheBodyLimitAreRefused) {
  settings("Request Body Limit=100\n");
  const std::string limit = "<a>" + std::string(93, 'x') + "</a>";
  ASSERT_EQ(limit.size(), 100u);
  EXPECT_EQ(xmlDocumentCost(limit), 0);
  EXPECT_EQ(xmlDocumentCost(limit + " "), 5080);
  EXPECT_EQ(xmlDocumentCost(brix::utf8ToUtf16(limit + " ")), 5080);
  settings("");
  EXPECT_EQ(xmlDocumentCost(limit + std::string(1 << 20, ' ')), 0) << "the default limit is 16 MiB";
}

}  // namespace
