// Canonical XML with comments of generated order documents (0.1, 1, 10 and
// 50 MB) in one process, against libxml2's own xmlReadMemory and
// xmlC14NDocDumpMemory on the same bytes:
// - BM_C14NUtf8: the engine's canonicaliser from UTF-8 text to UTF-8 text,
//   the work the reference digests do (like for like);
// - BM_C14NWide: the exported entry from UTF-16 text to UTF-16 text, which
//   adds the two conversions its callers ask for.
// Rounds alternate which side goes first; see PeerRounds.h for the counters.
#include <libxml/c14n.h>
#include <libxml/parser.h>

#include <map>
#include <string>

#include "bench/xmldsig/PeerRounds.h"
#include "xmldsig/XMLDSigC14N.h"
#include "xmldsig/XMLDSigMemory.h"

namespace {

// An order of `bytes` size: items with attributes in two namespaces, text
// with entities and Chinese, comments, and one signature template at the end.
std::string makeDocument(std::size_t bytes) {
  std::string d =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- order -->\n"
      "<Order xmlns=\"urn:bank:order\" xmlns:x=\"urn:bank:ext\" xml:lang=\"zh-TW\" Id=\"order1\">\n";
  for (int i = 0; d.size() < bytes; ++i) {
    d += "  <Item no=\"" + std::to_string(i) + "\" x:code=\"C" + std::to_string(i * 7) +
         "\" currency=\"TWD\"><Name>\xe4\xbb\x98\xe6\xac\xbe &amp; \xe8\xbd\x89\xe5\xb8\xb3 " +
         std::to_string(i) + "</Name><Amount>1000</Amount><!-- note --></Item>\n";
  }
  d += "  <ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig1\"><ds:SignedInfo>"
       "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
       "<ds:Reference URI=\"\"><ds:DigestValue></ds:DigestValue></ds:Reference></ds:SignedInfo>"
       "<ds:SignatureValue/></ds:Signature>\n</Order>\n";
  return d;
}

struct Input {
  std::string utf8;
  std::u16string wide;
};

const Input& input(std::size_t bytes) {
  static std::map<std::size_t, Input> cache;
  auto it = cache.find(bytes);
  if (it != cache.end()) return it->second;
  Input in{makeDocument(bytes), {}};
  char16_t* wide = nullptr;
  const int n = XMLDSig_UTF8ToWide(in.utf8.c_str(), -1, &wide);
  if (n > 0) in.wide.assign(wide, static_cast<std::size_t>(n - 1));
  XMLDSig_Free(&wide);
  return cache.emplace(bytes, std::move(in)).first->second;
}

bool peer(const std::string& text) {
  // The parse options the engine's canonicaliser uses.
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NOENT | XML_PARSE_DTDATTR | XML_PARSE_NONET);
  if (doc == nullptr) return false;
  xmlChar* out = nullptr;
  const int n = xmlC14NDocDumpMemory(doc, nullptr, XML_C14N_1_0, nullptr, 1, &out);
  xmlFree(out);
  xmlFreeDoc(doc);
  return n > 0;
}

bool oursUtf8(const std::string& text) {
  std::string out;
  return xmldsig::canonicalizeUtf8(52, text, 0, nullptr, nullptr, out) == 0 && !out.empty();
}

bool oursWide(const std::u16string& text) {
  int outLength = 0;
  char16_t* out = nullptr;
  const int rc = XMLDSig_Canonicalize(52, text.c_str(), static_cast<int>(text.size()), 0, nullptr, nullptr,
                                      &outLength, &out);
  XMLDSig_Free(&out);
  return rc == 0 && outLength > 1;
}

void BM_C14NUtf8(benchmark::State& state) {
  const Input& in = input(static_cast<std::size_t>(state.range(0)));
  brix::bench::alternateRounds(state, [&] { return oursUtf8(in.utf8); }, [&] { return peer(in.utf8); });
}

void BM_C14NWide(benchmark::State& state) {
  const Input& in = input(static_cast<std::size_t>(state.range(0)));
  brix::bench::alternateRounds(state, [&] { return oursWide(in.wide); }, [&] { return peer(in.utf8); });
}

}  // namespace

int main(int argc, char** argv) {
  xmlInitParser();
  brix::bench::registerBySize("BM_C14NUtf8", BM_C14NUtf8);
  brix::bench::registerBySize("BM_C14NWide", BM_C14NWide);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
