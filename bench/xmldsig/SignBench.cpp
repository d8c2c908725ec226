// Enveloped RSA-SHA256 signing of generated order documents (0.1, 1, 10 and
// 50 MB) in one process: the engine (document text in, signed text out,
// OpenSSL behind its callbacks) against libxmlsec1 doing the same work
// (xmlReadMemory, xmlSecDSigCtxSign, xmlDocDumpMemory) with the same key.
// Rounds alternate which side goes first; see PeerRounds.h for the counters.
#include <libxml/parser.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <xmlsec/crypto.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "bench/xmldsig/PeerRounds.h"
#include "xmldsig/XMLDSigObjects.h"
#include "xmldsig/XMLDSigSign.h"

namespace {

// Our side's RSA key, used by signCb; it is set by setUpKeys and freed at the end of main.
// gPeerKey holds the same key loaded into libxmlsec1, and each peer round signs with a duplicate
// of it.
EVP_PKEY* gKey = nullptr;
xmlSecKeyPtr gPeerKey = nullptr;

// Appends whole Item elements until the text reaches `bytes`, so the result overshoots by up to
// one item plus the signature template. Each item carries an escaped ampersand and a comment,
// which the canonicalization on both sides must process.
std::string makeDocument(std::size_t bytes) {
  std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order xmlns=\"urn:bank:order\" Id=\"order1\">\n";
  for (int i = 0; d.size() < bytes; ++i)
    d += "  <Item no=\"" + std::to_string(i) + "\" currency=\"TWD\"><Name>\xe4\xbb\x98\xe6\xac\xbe &amp; " +
         std::to_string(i) + "</Name><Amount>1000</Amount><!-- note --></Item>\n";
  // The template goes last, with an empty DigestValue and SignatureValue for both sides to fill.
  // With Reference URI="" and the enveloped transform, the whole document except this Signature
  // element is digested.
  d += "  <ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig1\"><ds:SignedInfo>"
       "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
       "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
       "<ds:Reference URI=\"\"><ds:Transforms><ds:Transform "
       "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></ds:Transforms>"
       "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue></ds:DigestValue>"
       "</ds:Reference></ds:SignedInfo><ds:SignatureValue/></ds:Signature>\n</Order>\n";
  return d;
}

// Documents are built once per size, outside the timed rounds. std::map keeps references to its
// elements valid across later inserts, so the reference returned for an earlier size stays usable.
const std::string& document(std::size_t bytes) {
  static std::map<std::size_t, std::string> cache;
  auto it = cache.find(bytes);
  return it != cache.end() ? it->second : cache.emplace(bytes, makeDocument(bytes)).first->second;
}

// One RSA key for both sides: generated here, handed to libxmlsec1 as PEM.
bool setUpKeys() {
  gKey = EVP_RSA_gen(2048);
  if (gKey == nullptr) return false;
  // mkstemp replaces the Xs and creates the file. The file is removed whether or not libxmlsec1
  // loaded it, so the key is not left on disk.
  char path[] = "/tmp/brix-sign-key-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  std::FILE* f = fdopen(fd, "w");
  const bool written = f != nullptr && PEM_write_PrivateKey(f, gKey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (f != nullptr) std::fclose(f);
  if (written) gPeerKey = xmlSecCryptoAppKeyLoad(path, xmlSecKeyDataFormatPem, nullptr, nullptr, nullptr);
  std::remove(path);
  return gPeerKey != nullptr;
}

// Writes a SHA-256 digest into a new malloc'd buffer, which the engine releases through the
// std::free in kCallbacks. Any failure returns 5002.
int digestCb(int, int length, const unsigned char* data, int* outLength, unsigned char** out) {
  *out = static_cast<unsigned char*>(std::malloc(EVP_MAX_MD_SIZE));
  unsigned int n = 0;
  if (*out == nullptr || EVP_Digest(data, static_cast<size_t>(length), *out, &n, EVP_sha256(), nullptr) != 1)
    return 5002;
  *outLength = static_cast<int>(n);
  return 0;
}

// Signs with gKey in two passes. The first EVP_DigestSign call, with no output buffer, yields the
// size to allocate. The second writes the signature and sets n to its actual length.
int signCb(int, int length, const unsigned char* data, int* outLength, unsigned char** out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t n = 0;
  int ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, gKey) == 1 &&
           EVP_DigestSign(ctx, nullptr, &n, data, static_cast<size_t>(length)) == 1;
  *out = ok ? static_cast<unsigned char*>(std::malloc(n)) : nullptr;
  ok = ok && *out != nullptr && EVP_DigestSign(ctx, *out, &n, data, static_cast<size_t>(length)) == 1;
  EVP_MD_CTX_free(ctx);
  *outLength = static_cast<int>(n);
  return ok ? 0 : 5002;
}

// Frees with std::free, digests with SHA-256 and signs with gKey; the last slot is left empty.
const XMLDSig_CryptoCallbacks kCallbacks{std::free, digestCb, signCb, nullptr};

bool ours(const std::string& text) {
  XMLDSig_Document* d = nullptr;
  XMLDSig_ReferenceContext* ctx = nullptr;
  XMLDSig_Signature* s = nullptr;
  // Each step runs only if the previous one returned 0. The signed text in s->resultText must be
  // non-empty for the round to count as a success.
  int rc = XMLDSig_NewDocument(-1, text.c_str(), 0, &d);
  if (rc == 0) rc = XMLDSig_NewReferenceContext(0, "", text.c_str(), 0, nullptr, &ctx);
  if (rc == 0) rc = XMLDSig_SignTemplate("sig1", d, 0, nullptr, nullptr, 0, nullptr, 1, &ctx, &kCallbacks, &s);
  const bool ok = rc == 0 && s != nullptr && s->resultText != nullptr && s->resultText[0] != '\0';
  XMLDSig_Release(s);
  XMLDSig_Release(ctx);
  XMLDSig_Release(d);
  return ok;
}

// Parses, signs the dsig-namespace Signature node in place, then serializes the document, so the
// peer also pays for producing output text as ours does.
bool peer(const std::string& text) {
  // The parse options the engine uses for documents it signs.
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NOENT | XML_PARSE_DTDATTR | XML_PARSE_NONET);
  if (doc == nullptr) return false;
  bool ok = false;
  xmlNodePtr node = xmlSecFindNode(xmlDocGetRootElement(doc), xmlSecNodeSignature, xmlSecDSigNs);
  xmlSecDSigCtxPtr ctx = node != nullptr ? xmlSecDSigCtxCreate(nullptr) : nullptr;
  if (ctx != nullptr) {
    // xmlSecDSigCtxDestroy destroys the context's signKey, so each round hands it a duplicate and
    // gPeerKey survives for later rounds.
    ctx->signKey = xmlSecKeyDuplicate(gPeerKey);
    if (ctx->signKey != nullptr && xmlSecDSigCtxSign(ctx, node) == 0) {
      xmlChar* out = nullptr;
      int size = 0;
      xmlDocDumpMemory(doc, &out, &size);
      ok = out != nullptr && size > 0;
      xmlFree(out);
    }
    xmlSecDSigCtxDestroy(ctx);
  }
  xmlFreeDoc(doc);
  return ok;
}

void BM_SignEnveloped(benchmark::State& state) {
  // range(0) is the document size in bytes set by registerBySize.
  const std::string& text = document(static_cast<std::size_t>(state.range(0)));
  brix::bench::alternateRounds(state, [&] { return ours(text); }, [&] { return peer(text); });
}

}  // namespace

int main(int argc, char** argv) {
  xmlInitParser();
  // libxmlsec1 is initialized library first, then the crypto app, then the crypto layer, and shut
  // down in the reverse order below. Any failure ends the process before benchmarks are
  // registered.
  if (xmlSecInit() < 0 || xmlSecCryptoAppInit(nullptr) < 0 || xmlSecCryptoInit() < 0 || !setUpKeys()) {
    std::fprintf(stderr, "xmldsig_sign_bench: libxmlsec1 or the key could not be set up\n");
    return 1;
  }
  brix::bench::registerBySize("BM_SignEnveloped", BM_SignEnveloped);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The keys are destroyed only after all benchmarks have run, because every round uses them.
  xmlSecKeyDestroy(gPeerKey);
  EVP_PKEY_free(gKey);
  xmlSecCryptoShutdown();
  xmlSecCryptoAppShutdown();
  xmlSecShutdown();
  return 0;
}
