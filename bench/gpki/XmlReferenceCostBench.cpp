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
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/xmldsig/PeerRounds.h"
#include "gpki_component/GpkiXmlFlows.h"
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

}  // namespace

int main(int argc, char** argv) {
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
