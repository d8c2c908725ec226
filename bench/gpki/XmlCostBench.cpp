// The admission check of an XML method's document (what it may cost, read
// before the component's mutex) beside libxml2's own parse of the same
// bytes with the loader's options: a plain order document just under the
// default request body limit of 16 MiB, in one process. The check reads the
// whole text once; the parse builds the tree the flows then work on.
//
// BM_ParseBackstop: the loader's parse with its bounds checked (libxml2's
// allocator counted, the SAX callbacks weighing their work) beside
// libxml2's own parse with the plain allocator; its ratio less one is what
// the bounds cost.
// Rounds alternate which side goes first; see xmldsig/PeerRounds.h.
//
// Before the rounds, the parse's counts (platform/xmldom/ParseMeter.h) per
// byte of text for the documents pages send and for hostile shapes, from
// 1 KB to the body limit, beside the bounds: counts, so the same on every
// machine and in every build but for the C library's block sizes.
#include <libxml/parser.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/xmldsig/PeerRounds.h"
#include "gpki_component/GpkiXmlCost.h"
#include "platform/xmldom/SafeParse.h"

namespace {

constexpr std::size_t kBytes = (16u << 20) - 4096;

// Items with attributes in two namespaces, Chinese text, entities and
// comments, a small internal subset, and the signature template at the end.
std::string orderDocument(std::size_t bytes) {
  std::string d =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- order -->\n"
      "<!DOCTYPE Order [<!ATTLIST Item currency CDATA \"TWD\">]>\n"
      "<Order xmlns=\"urn:bank:order\" xmlns:x=\"urn:bank:ext\" xml:lang=\"zh-TW\" Id=\"order1\">\n";
  const std::string tail =
      "  <ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig1\"><ds:SignedInfo>"
      "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
      "<ds:Reference URI=\"\"><ds:DigestValue></ds:DigestValue></ds:Reference></ds:SignedInfo>"
      "<ds:SignatureValue/></ds:Signature>\n</Order>\n";
  for (int i = 0; d.size() + tail.size() + 200 < bytes; ++i) {
    d += "  <Item no=\"" + std::to_string(i) + "\" x:code=\"C" + std::to_string(i * 7) +
         "\"><Name>\xe4\xbb\x98\xe6\xac\xbe &amp; \xe8\xbd\x89\xe5\xb8\xb3 " + std::to_string(i) +
         "</Name><Amount>1000</Amount><!-- note --></Item>\n";
  }
  return d + tail;
}

const std::string& document() {
  static const std::string d = orderDocument(kBytes);
  return d;
}

bool admission() { return brix::gpki::xmlDocumentCost(document()) == 0; }

// libxml2's allocator: the loader's counted one, or the C library's.
struct Allocator {
  xmlFreeFunc free = nullptr;
  xmlMallocFunc malloc = nullptr;
  xmlReallocFunc realloc = nullptr;
  xmlStrdupFunc strdup = nullptr;
  void use() const { xmlMemSetup(free, malloc, realloc, strdup); }
};
Allocator counted;
const Allocator plain{std::free, std::malloc, std::realloc, ::strdup};

bool parse() {
  plain.use();
  // The options of the engine's loader (platform/xmldom/SafeParse.cpp).
  xmlDocPtr doc = xmlReadMemory(document().data(), static_cast<int>(document().size()), nullptr, "UTF-8",
                                XML_PARSE_NOENT | XML_PARSE_DTDATTR | XML_PARSE_NONET | XML_PARSE_IGNORE_ENC |
                                    XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  const bool ok = doc != nullptr && xmlDocGetRootElement(doc) != nullptr;
  xmlFreeDoc(doc);
  return ok;
}

bool boundedParse() {
  counted.use();
  return brix::xmldom::parseUtf8(document()) != nullptr;
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Items of Chinese text, then a note of base64 lines, as the large
// document tests send.
std::string itemsDocument(std::size_t bytes) {
  std::string d = "<Order xmlns=\"urn:bank:order\">\n";
  const std::string tail = "<Note>" + repeat(std::string(64, 'Q') + "\n", 40) + "</Note>\n</Order>\n";
  const std::string item = "<Item><Name>\xe4\xbb\x98\xe6\xac\xbe &amp; \xe8\xbd\x89\xe5\xb8\xb3</Name></Item>\n";
  while (d.size() + item.size() + tail.size() <= bytes) d += item;
  return d + tail;
}
std::string attachmentDocument(std::size_t bytes) {
  return "<Doc><Attachment>" + repeat(std::string(76, 'Q') + "\n", bytes / 77) + "</Attachment></Doc>";
}
std::string smallElements(std::size_t bytes) {
  std::string d = "<r>";
  for (int i = 0; d.size() + 20 < bytes; ++i) d += "<v>" + std::to_string(i % 1000) + "</v>";
  return d + "</r>";
}
std::string emptyElements(std::size_t bytes) { return "<r>" + repeat("<a/>", bytes / 4) + "</r>"; }
std::string emptyAttributes(std::size_t bytes) {
  std::string e = "<a";
  for (int i = 0; i < 30; ++i) e += " a" + std::to_string(i) + "=''";
  e += "/>";
  return "<r>" + repeat(e, bytes / e.size()) + "</r>";
}
std::string entityUses(std::size_t bytes) {
  return "<!-- c --><!DOCTYPE r [<!ENTITY e \"0123456789\">]><r>" + repeat("&e;", bytes / 3) + "</r>";
}

void printCounts() {
  const struct {
    const char* shape;
    std::string (*make)(std::size_t);
  } shapes[] = {{"order", orderDocument},      {"items+note", itemsDocument},   {"attachment", attachmentDocument},
                {"small elements", smallElements}, {"empty elements", emptyElements}, {"30 attributes", emptyAttributes},
                {"entity uses", entityUses}};
  std::printf("%-16s %10s %8s %8s %8s %8s %s\n", "shape", "bytes", "work/B", "bound", "held/B", "bound", "parsed");
  for (const auto& s : shapes) {
    for (const std::size_t bytes : {std::size_t{1024}, std::size_t{1} << 20, std::size_t{11010048}, kBytes}) {
      const std::string doc = s.make(bytes);
      const brix::xmldom::ParseBounds bounds = brix::xmldom::parseBounds(doc.size());
      brix::xmldom::ParseUse use;
      const bool parsed = brix::xmldom::parseUtf8(doc, {~0ull, ~0ull}, &use) != nullptr;
      const double n = static_cast<double>(doc.size());
      std::printf("%-16s %10zu %8.1f %8.1f %8.1f %8.1f %s\n", s.shape, doc.size(), use.work / n, bounds.work / n,
                  use.heldBytes / n, bounds.heldBytes / n,
                  !parsed ? "fails" : brix::xmldom::parseUtf8(doc) != nullptr ? "yes" : "refused");
    }
  }
}

void BM_XmlAdmission(benchmark::State& state) { brix::bench::alternateRounds(state, admission, parse); }
void BM_ParseBackstop(benchmark::State& state) { brix::bench::alternateRounds(state, boundedParse, parse); }

}  // namespace

int main(int argc, char** argv) {
  brix::xmldom::initXml();
  xmlMemGet(&counted.free, &counted.malloc, &counted.realloc, &counted.strdup);
  const struct {
    const char* name;
    void (*fn)(benchmark::State&);
  } benches[] = {{"BM_XmlAdmission", BM_XmlAdmission}, {"BM_ParseBackstop", BM_ParseBackstop}};
  for (const auto& b : benches)
    benchmark::RegisterBenchmark(b.name, b.fn)
        ->Arg(static_cast<int64_t>(kBytes))
        ->Iterations(9)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  counted.use();
  printCounts();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
