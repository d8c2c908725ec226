// The admission check of an XML method's document (what it may cost, read
// before the component's mutex) beside libxml2's own parse of the same
// bytes with the loader's options: a plain order document just under the
// default request body limit of 16 MiB, in one process. The check reads the
// whole text once; the parse builds the tree the flows then work on.
//
// BM_ParseBackstop: the loader's parse with its bounds checked (libxml2's
// allocator counted, the SAX callbacks checking allocations and CPU time)
// beside libxml2's own parse with the plain allocator; its ratio less one
// is what the bounds cost.
// Rounds alternate which side goes first; see xmldsig/PeerRounds.h.
#include <libxml/parser.h>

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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
