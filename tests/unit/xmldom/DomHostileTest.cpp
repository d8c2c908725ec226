// Page XML reaches nothing outside its text; internal DTD features work.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>

#include <string>

#include "platform/xmldom/DomDocument.h"
#include "platform/xmldom/SafeParse.h"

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

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Shapes whose parse costs far more than their length, given to the parser
// with nothing checked before it: the parse's own bounds end each within
// about 1 s of CPU in this build and some 80 MB of memory. Unbounded, the
// ID declarations take 9 minutes of CPU in a Release build, the copies of
// the default and of the entity 400 MB and 3 to 13 s, and the prefixes
// 2 GB of allocations and 2 s (some 40 s in a sanitized build).
TEST(DomHostile, TheParseStopsOnceItsOwnWorkPassesItsBound) {
  std::string ids = "<!-- c --><!DOCTYPE A [<!ATTLIST A";
  for (int i = 0; i < 10000; ++i) ids += " i" + std::to_string(i) + " ID #IMPLIED";
  ids += ">]><A/>";
  const std::string mb(1 << 20, 'v');
  std::string prefixes = "<" + std::string(5000, 'E');
  for (int i = 0; i < 1000; ++i) prefixes += " p:x" + std::to_string(i) + "=''";
  prefixes += "/>";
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
  };
  brix::xmldom::QuietErrors quiet;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const long rss = maxRssKb();
    const double cpu = threadCpuSeconds();
    EXPECT_EQ(brix::xmldom::parseUtf8(c.xml), nullptr);
    EXPECT_LT(threadCpuSeconds() - cpu, 4.0);
    EXPECT_LT(maxRssKb() - rss, 256L * 1024);
  }
}

TEST(DomHostile, EachBoundStopsAPlainDocument) {
  std::string doc = "<!DOCTYPE a [<!ENTITY e 'x'><!ATTLIST b k CDATA 'v'>]><a>";
  for (int i = 0; i < 1000; ++i) doc += "<b n='" + std::to_string(i) + "'>&e; text</b>";
  doc += "</a>";
  using brix::xmldom::parseUtf8;
  const brix::xmldom::ParseBounds ample = brix::xmldom::parseBounds(doc.size());
  EXPECT_NE(parseUtf8(doc), nullptr);
  EXPECT_NE(parseUtf8(doc, ample), nullptr);
  EXPECT_EQ(parseUtf8(doc, {4096, ample.cpuNs}), nullptr) << "allocation";
  EXPECT_EQ(parseUtf8(doc, {ample.allocatedBytes, 0}), nullptr) << "CPU time";
}

}  // namespace
