// An enveloped XML signature as a page asks for it: GPKI_XMLSignTemplate on
// the GPKI object, called as the adapter calls it (the page's UTF-8 text
// made a BSTR, the method's frame with its admission check and gate, the
// result BSTR turned back into UTF-8), with a software RSA-2048 key in place
// of the token. Beside it, in the same process, libxmlsec1 signs the same
// bytes with the same key and certificate (xmlReadMemory, xmlSecDSigCtxSign,
// xmlDocDumpMemory). The file form GPKI_XMLSignTemplateFile2File runs
// beside libxmlsec1 reading the same file and writing its result to one.
//
// Documents: order documents of 1 KiB, 64 KiB, 1 MiB, 10 MiB and 16 MiB
// (Chinese text, entities, comments, a small internal subset, the template
// at the end; argument plain 0), and plain orders of 64 KiB, 1 MiB and
// 10 MiB (elements and text only, no namespace but the signature's, no
// entity, comment or DOCTYPE; plain 1), which cost the peer far less.
// - BM_XmlSignTemplate: later calls of one session (one object), which
//   keeps its content worker between calls as in the service (and replaces
//   it after a call that left it large);
// - BM_XmlSignTemplateFirstCall: each round a new session (object, gate
//   opened before the round), whose first call takes the worker started
//   ahead; the session's end and the start of the next worker are charged
//   to our CPU, not to our wall time (they run beside the page's call);
// - BM_XmlSignTemplateFile2File: the file form, later calls.
// Our CPU is the whole process's (the thread that starts the next worker
// included) with every content worker's and the worker parent's; the peer
// runs on the calling thread alone. So at 1 KiB the ratio shows the cost of
// the round trip to the worker and of a worker's start.
// Rounds alternate which side goes first; see xmldsig/PeerRounds.h for the
// counters (ratio_median, ratio_min, ratio_max, ours_ms, peer_ms, the same
// of wall time, peaks).
// Both sides share glibc's default heap: a round that frees all it took
// lets the heap shrink, and the next round's tree faults its pages in
// again. Where page faults are dear (a loaded virtual machine) that, not
// the work, sets both sides' times; the ratio still compares like with
// like.
#include <libxml/parser.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>
#include <xmlsec/crypto.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/BenchCert.h"
#include "bench/xmldsig/PeerRounds.h"
#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "gpki_component/GpkiObject.h"
#include "gpki_component/GpkiWorker.h"
#include "platform/core/BoundedChild.h"
#include "platform/ole/Bstr.h"
#include "tests/integration/gpki/GpkiCalls.h"

namespace {

namespace fs = std::filesystem;
using brix::gpki::GpkiObject;
using brix::ole::LONG;

std::string gRoot;
std::string gCertPem;
std::string gKeyPem;
EVP_PKEY* gKey = nullptr;
X509* gCert = nullptr;
xmlSecKeyPtr gPeerKey = nullptr;

// The token side over the software key, like the peer's: the key and its
// certificate loaded once, each open handing out handles of its own over
// them (as xmlSecKeyDuplicate does for the peer).
class SoftKeys final : public brix::gpki::XmlSigningKeys {
 public:
  int open(bool, const char*, std::uint32_t, ZQXCryptHandle** certificate) override {
    *certificate = nullptr;
    if (X509_up_ref(gCert) != 1) return 5002;
    const int rc = zqxCryptCreateHandle(certificate, ZQX_TYPE_CERT, gCert, zqxCryptCertMethod(), nullptr);
    if (rc != 0) X509_free(gCert);
    return rc;
  }
  int sign(int signatureId, const brix::SecretBuffer& data, brix::SecretBuffer& signature) override {
    ZQXCryptHandle* key = nullptr;
    if (EVP_PKEY_up_ref(gKey) != 1) return 5002;
    int rc = zqxCryptWrapKey(&key, ZQX_TYPE_PRIVATE_KEY, gKey);
    if (rc != 0) EVP_PKEY_free(gKey);
    if (rc == 0) rc = brix::gpki::signXmlWithKey(key, signatureId, data, signature);
    ZQXCrypt_FreeHandle(key);
    return rc;
  }
  void close(bool) override {}
};

// The enveloped signature's template that closes each document.
constexpr char kTemplate[] =
    "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig1\"><ds:SignedInfo>"
    "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
    "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
    "<ds:Reference URI=\"\"><ds:Transforms><ds:Transform "
    "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></ds:Transforms>"
    "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue></ds:DigestValue>"
    "</ds:Reference></ds:SignedInfo><ds:SignatureValue/>"
    "<ds:KeyInfo><ds:X509Data><ds:X509Certificate/></ds:X509Data></ds:KeyInfo></ds:Signature>\n</Order>\n";

std::string orderDocument(std::size_t bytes) {
  std::string d =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- order -->\n"
      "<!DOCTYPE Order [<!ATTLIST Item currency CDATA \"TWD\">]>\n"
      "<Order xmlns=\"urn:bank:order\" xmlns:x=\"urn:bank:ext\" xml:lang=\"zh-TW\" Id=\"order1\">\n";
  const std::string tail = "  " + std::string(kTemplate);
  for (int i = 0; d.size() + tail.size() + 200 < bytes; ++i) {
    d += "  <Item no=\"" + std::to_string(i) + "\" x:code=\"C" + std::to_string(i * 7) +
         "\"><Name>\xe4\xbb\x98\xe6\xac\xbe &amp; \xe8\xbd\x89\xe5\xb8\xb3 &#x532f; " + std::to_string(i) +
         "</Name><Amount>1000</Amount><!-- note --></Item>\n";
  }
  d += tail;
  return d;
}

std::string plainDocument(std::size_t bytes) {
  std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order Id=\"order1\">\n";
  const std::string tail = kTemplate;
  for (int i = 0; d.size() + tail.size() + 200 < bytes; ++i)
    d += "<Item no=\"" + std::to_string(i) + "\"><Name>Payment " + std::to_string(i) +
         "</Name><Amount>1000</Amount></Item>\n";
  d += tail;
  return d;
}

// The document of the benchmark's arguments: its size and whether plain.
const std::string& document(const benchmark::State& state) {
  static std::map<std::pair<std::size_t, bool>, std::string> cache;
  const auto key = std::make_pair(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  return cache.emplace(key, key.second ? plainDocument(key.first) : orderDocument(key.first)).first->second;
}

std::string inputFile(std::size_t bytes) { return gRoot + "/pages/order-" + std::to_string(bytes) + ".xml"; }

// The run's own folders, the page folder among them, as the service gives
// the component.
bool setUpFolders() {
  char dir[] = "/tmp/brix-xml-sign-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  gRoot = dir;
  for (const char* sub : {"home", "windows", "pages", "temp", "data", "modules", "registry", "capi", "trust", "ipc"})
    fs::create_directories(gRoot + "/" + sub);
  setenv("HOME", (gRoot + "/home").c_str(), 1);
  setenv("BRIX_HOME_DIR", (gRoot + "/home").c_str(), 1);
  setenv("BRIX_WINDOWS_DIR", (gRoot + "/windows").c_str(), 1);
  setenv("BRIX_USER_TEMP", (gRoot + "/temp/").c_str(), 1);
  setenv("BRIX_COMMON_APPDATA", (gRoot + "/data").c_str(), 1);
  setenv("BRIX_MODULE_DIR", (gRoot + "/modules").c_str(), 1);
  setenv("BRIX_REGISTRY_DIR", (gRoot + "/registry").c_str(), 1);
  setenv("BRIX_CAPI_DIR", (gRoot + "/capi").c_str(), 1);
  setenv("BRIX_TRUST_DIR", (gRoot + "/trust").c_str(), 1);
  setenv("BRIX_IPC_DIR", (gRoot + "/ipc").c_str(), 1);
  setenv("BRIX_UI", "headless", 1);
  // The content worker lies in the build's program folder, not beside the
  // benchmark.
  setenv("BRIX_PROGRAM_DIR", BENCH_PROGRAM_DIR, 1);
  std::ofstream(gRoot + "/windows/BrixLumacrest.ini") << "[BrixLumacrest]\nPage File Folders=" << gRoot
                                                      << "/pages\n";
  return true;
}

// One RSA-2048 key and its certificate for both sides.
bool setUpKeys() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) return false;
  X509* cert = brix::bench::selfSignedCert(key, "xml sign bench");
  BIO* certBio = BIO_new(BIO_s_mem());
  BIO* keyBio = BIO_new(BIO_s_mem());
  bool ok = cert != nullptr && certBio != nullptr && keyBio != nullptr &&
            PEM_write_bio_X509(certBio, cert) == 1 &&
            PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (ok) {
    char* p = nullptr;
    long n = BIO_get_mem_data(certBio, &p);
    gCertPem.assign(p, static_cast<std::size_t>(n));
    n = BIO_get_mem_data(keyBio, &p);
    gKeyPem.assign(p, static_cast<std::size_t>(n));
  }
  BIO_free(certBio);
  BIO_free(keyBio);
  if (!ok) {
    X509_free(cert);
    EVP_PKEY_free(key);
    return false;
  }
  gKey = key;
  gCert = cert;
  gPeerKey = xmlSecCryptoAppKeyLoadMemory(reinterpret_cast<const xmlSecByte*>(gKeyPem.data()), gKeyPem.size(),
                                          xmlSecKeyDataFormatPem, nullptr, nullptr, nullptr);
  return gPeerKey != nullptr &&
         xmlSecCryptoAppKeyCertLoadMemory(gPeerKey, reinterpret_cast<const xmlSecByte*>(gCertPem.data()),
                                          gCertPem.size(), xmlSecKeyDataFormatPem) == 0;
}

brix::ole::ServerModule& serverModule() {
  static brix::ole::ServerModule module;
  return module;
}

// A new session's object, its gate opened.
GpkiObject* openSession() {
  auto* made = new GpkiObject(serverModule(), std::make_unique<SoftKeys>());
  made->AddRef();
  if (!brix::gpki::openGate(made)) {
    std::fprintf(stderr, "xml sign bench: the gate did not open\n");
    std::exit(1);
  }
  return made;
}

// The object of the session whose later calls are timed.
GpkiObject* object() {
  static GpkiObject* o = openSession();
  return o;
}

// The page's call: UTF-8 in, UTF-8 out, as the adapter converts them.
bool oursText(const std::string& text, GpkiObject* session = object()) {
  brix::gpki::Arg pin("123456");
  brix::gpki::Arg xml(text);
  brix::gpki::Arg id("sig1");
  brix::gpki::Out out;
  session->GPKI_XMLSignTemplate(pin, xml, id, 0, out.put());
  const std::string result = out.text();
  const LONG status = brix::gpki::lastErrorOf(session);
  if (status != 0) std::fprintf(stderr, "GPKI_XMLSignTemplate: %d\n", static_cast<int>(status));
  return status == 0 && result.size() > text.size();
}

// libxmlsec1 signs the template of a parsed document.
bool peerSign(xmlDocPtr doc) {
  bool ok = false;
  xmlNodePtr node = xmlSecFindNode(xmlDocGetRootElement(doc), xmlSecNodeSignature, xmlSecDSigNs);
  xmlSecDSigCtxPtr ctx = node != nullptr ? xmlSecDSigCtxCreate(nullptr) : nullptr;
  if (ctx != nullptr) {
    ctx->signKey = xmlSecKeyDuplicate(gPeerKey);
    ok = ctx->signKey != nullptr && xmlSecDSigCtxSign(ctx, node) == 0;
    xmlSecDSigCtxDestroy(ctx);
  }
  return ok;
}

// The parse options the engine uses for documents it signs.
constexpr int kPeerOptions = XML_PARSE_NOENT | XML_PARSE_DTDATTR | XML_PARSE_NONET;

bool peerText(const std::string& text) {
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, kPeerOptions);
  if (doc == nullptr) return false;
  bool ok = peerSign(doc);
  if (ok) {
    xmlChar* out = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &out, &size);
    ok = out != nullptr && size > static_cast<int>(text.size());
    xmlFree(out);
  }
  xmlFreeDoc(doc);
  return ok;
}

// The file form: a page file in, a new page file out (an existing one is
// refused, so the last round's goes first).
bool oursFile(std::size_t bytes) {
  const std::string out = gRoot + "/pages/ours-out.xml";
  ::unlink(out.c_str());
  brix::gpki::Arg pin("123456");
  brix::gpki::Arg in(inputFile(bytes));
  brix::gpki::Arg outPath(out);
  brix::gpki::Arg id("sig1");
  brix::ole::INT rtn = -1;
  object()->GPKI_XMLSignTemplateFile2File(pin, in, outPath, id, 0, &rtn);
  if (rtn != 0) std::fprintf(stderr, "GPKI_XMLSignTemplateFile2File: %d\n", rtn);
  return rtn == 0 && fs::file_size(out) > bytes;
}

bool peerFile(std::size_t bytes) {
  const std::string out = gRoot + "/pages/peer-out.xml";
  ::unlink(out.c_str());
  // The file's bytes read here: the component's refusing entity loader,
  // installed for the process, would refuse libxml2's own file reading.
  std::ifstream file(inputFile(bytes), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, kPeerOptions);
  if (doc == nullptr) return false;
  const bool ok = peerSign(doc) && xmlSaveFile(out.c_str(), doc) > static_cast<int>(bytes);
  xmlFreeDoc(doc);
  return ok;
}

// What our call leaves to be done beside it: the worker started ahead, if
// the call took it, is started again.
void settle() { brix::gpki::awaitSpareWorker(); }

void BM_XmlSignTemplate(benchmark::State& state) {
  const std::string& text = document(state);
  brix::bench::alternateRounds(state, [&] { return oursText(text); }, [&] { return peerText(text); }, settle);
}

void BM_XmlSignTemplateFirstCall(benchmark::State& state) {
  const std::string& text = document(state);
  // A session per round, opened before the rounds, and one for the peak
  // memory's run after them.
  std::vector<GpkiObject*> sessions;
  for (benchmark::IterationCount i = 0; i <= state.max_iterations; ++i) sessions.push_back(openSession());
  std::size_t next = 0;
  brix::bench::alternateRounds(
      state, [&] { return oursText(text, sessions[next]); }, [&] { return peerText(text); },
      [&] {
        // The session ends.
        sessions[next++]->Release();
        settle();
      });
  for (; next < sessions.size(); ++next) sessions[next]->Release();
}

void BM_XmlSignTemplateFile2File(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  std::ofstream(inputFile(bytes), std::ios::binary) << document(state);
  brix::bench::alternateRounds(state, [&] { return oursFile(bytes); }, [&] { return peerFile(bytes); }, settle);
}

}  // namespace

int main(int argc, char** argv) {
  if (!setUpFolders()) {
    std::fprintf(stderr, "xml sign bench: no run folder\n");
    return 1;
  }
  xmlInitParser();
  if (xmlSecInit() < 0 || xmlSecCryptoAppInit(nullptr) < 0 || xmlSecCryptoInit() < 0 || !setUpKeys()) {
    std::fprintf(stderr, "xml sign bench: libxmlsec1 or the key could not be set up\n");
    return 1;
  }
  object();
  brix::bench::gWholeProcess = true;
  brix::bench::gBoundedChildrenUs = brix::process::boundedChildrenCpuUs;
  // Many rounds: the machine may be shared, and the median needs them.
  for (const int64_t bytes :
       {int64_t{1} << 10, int64_t{64} << 10, int64_t{1} << 20, int64_t{10} << 20, int64_t{16} << 20}) {
    const int rounds = bytes <= (1 << 20) ? 31 : 15;
    for (auto* b : {benchmark::RegisterBenchmark("BM_XmlSignTemplate", BM_XmlSignTemplate),
                    benchmark::RegisterBenchmark("BM_XmlSignTemplateFirstCall", BM_XmlSignTemplateFirstCall),
                    benchmark::RegisterBenchmark("BM_XmlSignTemplateFile2File", BM_XmlSignTemplateFile2File)})
      b->Args({bytes, 0})->ArgNames({"bytes", "plain"})->Iterations(rounds)->UseManualTime()->Unit(
          benchmark::kMillisecond);
  }
  for (const int64_t bytes : {int64_t{64} << 10, int64_t{1} << 20, int64_t{10} << 20}) {
    const int rounds = bytes <= (1 << 20) ? 31 : 15;
    for (auto* b : {benchmark::RegisterBenchmark("BM_XmlSignTemplate", BM_XmlSignTemplate),
                    benchmark::RegisterBenchmark("BM_XmlSignTemplateFirstCall", BM_XmlSignTemplateFirstCall)})
      b->Args({bytes, 1})->ArgNames({"bytes", "plain"})->Iterations(rounds)->UseManualTime()->Unit(
          benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  object()->Release();
  xmlSecKeyDestroy(gPeerKey);
  EVP_PKEY_free(gKey);
  X509_free(gCert);
  xmlSecCryptoShutdown();
  xmlSecCryptoAppShutdown();
  xmlSecShutdown();
  std::error_code ec;
  fs::remove_all(gRoot, ec);
  return 0;
}
