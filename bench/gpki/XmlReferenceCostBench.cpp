// The bound on the work of a signature's References: a template digest of
// a 16 MiB order document with as many References of one kind as the
// bound allows, beside the same document with one URI="" Reference (what
// a page signs most), in one process. The ratio is what the bound lets a
// template cost over the plain signature; bound is the number of
// References, refused_ms the CPU time of the refusal of one more.
//  - BM_ReferencesAtBound/whole: URI="" with the enveloped-signature
//    transform;
//  - BM_ReferencesAtBound/id: "#id" of the document's root element;
//  - BM_ReferencesAtBound/id-enveloped: the same with the transform;
//  - BM_ReferencesAtBound/file: a file of the document's size in a
//    reference folder.
// Rounds alternate which side goes first; see xmldsig/PeerRounds.h.
//  - BM_Shape/<name>: one template digest of a shape whose text is small
//    and whose work is not (entities and attribute defaults expanded, empty
//    Objects that reload the tree, XPointer strings of the whole document,
//    file names holding '#'), against the bound's own costliest small
//    template (a 1 MiB order of 16 URI="" References): cpu_ms of one
//    digest, ratio to that template's CPU, and rc (0 signed, 5080 refused).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/xmldsig/PeerRounds.h"
#include "gpki_component/GpkiXmlFlows.h"
#include "platform/core/BoundedChild.h"
#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigReferenceCost.h"

namespace {

constexpr std::size_t kBytes = (16u << 20) - 65536;
constexpr const char* kC14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
constexpr const char* kEnveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";

struct Kind {
  const char* name;
  const char* uri;
  bool enveloped;
  std::uint64_t passes;  // of the document, per Reference
};

const Kind kKinds[] = {
    {"whole", "", true, xmldsig::kWholeDocumentPasses},
    {"id", "#order1", false, xmldsig::kFragmentPasses},
    {"id-enveloped", "#order1", true, xmldsig::kFragmentPasses + xmldsig::kEnvelopedFragmentPasses},
    {"file", "data.bin", false, 1},
};

std::string reference(const Kind& k) {
  std::string r = std::string("<ds:Reference URI=\"") + k.uri + "\">";
  if (k.enveloped) r += std::string("<ds:Transforms><ds:Transform Algorithm=\"") + kEnveloped + "\"/></ds:Transforms>";
  return r + "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue/></ds:Reference>";
}

// An order document of about kBytes whose template holds `refs`.
std::string document(const std::string& refs) {
  static const std::string items = [] {
    std::string s;
    for (int i = 0; s.size() < kBytes; ++i)
      s += "  <Item no=\"" + std::to_string(i) + "\"><Name>\xe4\xbb\x98\xe6\xac\xbe " + std::to_string(i) +
           "</Name><Amount>1000</Amount></Item>\n";
    return s;
  }();
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order xmlns=\"urn:bank:order\" Id=\"order1\">\n" + items +
         "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig1\"><ds:SignedInfo>"
         "<ds:CanonicalizationMethod Algorithm=\"" + kC14n +
         "\"/><ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>" + refs +
         "</ds:SignedInfo><ds:SignatureValue/></ds:Signature>\n</Order>\n";
}

std::string times(int n, const std::string& s) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string& folder() {
  static const std::string dir = [] {
    const std::string d = std::filesystem::temp_directory_path().string() + "/brix-bench-refs-" + std::to_string(getpid());
    std::filesystem::create_directories(d);
    std::ofstream(d + "/data.bin", std::ios::binary) << std::string(kBytes, 'd');
    return d;
  }();
  return dir;
}

int digest(const std::string& xml) {
  char* folders[] = {const_cast<char*>(folder().c_str())};
  char* result = nullptr;
  const int rc = brix::gpki::ZQGPKI_XMLCalcTemplateDigest("sig1", xml.c_str(), 1, folders, &result);
  XMLDSig_Free(&result);
  return rc;
}

void BM_ReferencesAtBound(benchmark::State& state, const Kind* k) {
  const int bound = static_cast<int>(xmldsig::kReferenceWorkPasses / k->passes);
  const std::string ours = document(times(bound, reference(*k)));
  const std::string over = document(times(bound + 1, reference(*k)));
  const std::string peer = document(reference(kKinds[0]));
  brix::bench::roundsAtBound(
      state, [&] { return digest(ours) == 0; }, [&] { return digest(peer) == 0; },
      [&] { return digest(over) == 5080; }, bound);
}

// A document of `body` after an optional internal subset, whose template
// holds `refs` then `objects`.
std::string shapeDocument(const std::string& subset, const std::string& body, const std::string& refs,
                          const std::string& objects = "") {
  return "<!-- c -->" + subset + "<Order Id=\"r\">" + body +
         "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig1\"><ds:SignedInfo>"
         "<ds:CanonicalizationMethod Algorithm=\"" + std::string(kC14n) +
         "\"/><ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>" + refs +
         "</ds:SignedInfo><ds:SignatureValue/>" + objects + "</ds:Signature></Order>";
}

std::string uriReference(const std::string& uri, bool enveloped) {
  return reference(Kind{"", uri.c_str(), enveloped, 0});
}

struct Shape {
  const char* name;
  std::string (*xml)();
};

const std::string& entitySubset() {
  static const std::string s = "<!DOCTYPE Order [<!ENTITY e \"" + std::string(8192, 'x') + "\">]>";
  return s;
}
const std::string& entityBody() {
  static const std::string s = times(4000, "<a>&e;</a>");
  return s;
}

const Shape kShapes[] = {
    {"entity-200-whole", [] { return shapeDocument(entitySubset(), entityBody(), times(200, uriReference("", false))); }},
    {"default-280-whole",
     [] {
       return shapeDocument("<!DOCTYPE Order [<!ATTLIST a d CDATA \"" + std::string(16000, 'v') + "\">]>",
                            times(1000, "<a/>"), times(280, uriReference("", false)));
     }},
    {"entity-110-objects",
     [] {
       return shapeDocument(entitySubset(), entityBody(), uriReference("", false), times(110, "<ds:Object/>"));
     }},
    {"entity-35-root-enveloped",
     [] { return shapeDocument(entitySubset(), entityBody(), times(35, uriReference("#r", true))); }},
    {"xpointer-18-string",
     [] {
       return shapeDocument("", std::string(100000, 't') + times(20000, "<a/>"),
                            times(18, uriReference("#xpointer(//a[string-length(string(/))>0])", false)));
     }},
    {"file-hash-200", [] { return shapeDocument("", "", times(200, uriReference("big#1.xml", false))); }},
};

double onceMs(const std::string& xml, int& rc) {
  const double start = brix::bench::threadSeconds();
  rc = digest(xml);
  return (brix::bench::threadSeconds() - start) * 1e3;
}

// The bound's own costliest small template: 16 URI="" on a 1 MiB order.
double boundShapeMs() {
  static const double ms = [] {
    std::string items;
    for (int i = 0; items.size() < (1u << 20); ++i)
      items += "<Item no=\"" + std::to_string(i) + "\"><Amount>1000</Amount></Item>\n";
    int rc = 0;
    const double t = onceMs(shapeDocument("", items, times(16, uriReference("", true))), rc);
    return rc == 0 ? t : -1.0;
  }();
  return ms;
}

void BM_Shape(benchmark::State& state, const Shape* shape) {
  {
    // The file the '#' names refer to, as large as a page file may be.
    std::ofstream(folder() + "/big#1.xml", std::ios::binary) << std::string(16u << 20, 'b');
  }
  const std::string xml = shape->xml();
  const double bound = boundShapeMs();
  double ms = 0;
  int rc = 0;
  for (auto _ : state) {
    ms = onceMs(xml, rc);
    state.SetIterationTime(ms / 1e3);
  }
  state.counters["cpu_ms"] = ms;
  state.counters["bound_shape_ms"] = bound;
  state.counters["ratio"] = bound > 0 ? ms / bound : -1;
  state.counters["rc"] = rc;
  state.counters["text_bytes"] = static_cast<double>(xml.size());
}

}  // namespace

int main(int argc, char** argv) {
  // The content worker lies in the build's program folder; its CPU is the
  // digest's.
  setenv("BRIX_PROGRAM_DIR", BENCH_PROGRAM_DIR, 1);
  brix::bench::gBoundedChildrenUs = brix::process::boundedChildrenCpuUs;
  for (const Shape& s : kShapes)
    benchmark::RegisterBenchmark((std::string("BM_Shape/") + s.name).c_str(), BM_Shape, &s)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  for (const Kind& k : kKinds)
    benchmark::RegisterBenchmark((std::string("BM_ReferencesAtBound/") + k.name).c_str(), BM_ReferencesAtBound, &k)
        ->Arg(static_cast<std::int64_t>(kBytes))
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(folder());
  return 0;
}
