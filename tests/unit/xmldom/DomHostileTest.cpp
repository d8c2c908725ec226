// Page XML reaches nothing outside its text; internal DTD features work.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "platform/xmldom/DomDocument.h"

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

}  // namespace
