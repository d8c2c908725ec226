// The content worker's side: requests of one session read, served and
// answered one after another. The XML flows digest here and ask the
// component for the signature; the PFX signature is made here with the
// page's own file. Each request's buffers (a PFX file and its password
// among them) are wiped before the next is read.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCrypt.h"
#include "crypto/ZQXCryptP12.h"
#include "gpki_component/GpkiCertFieldWork.h"
#include "gpki_component/GpkiWorker.h"
#include "gpki_component/GpkiXmlEngine.h"
#include "gpki_component/GpkiXmlFlows.h"
#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigResolve.h"

namespace brix::gpki {
namespace {

constexpr int kMissing = 5005;
constexpr int kNoAnswer = 5001;

// The socket to the component, for the sign callback.
int gComponentFd = -1;

// The engine's sign callback: the component signs with its key.
int signByComponent(int algorithm, int length, const unsigned char* data, int* outLength, unsigned char** out) {
  if (outLength == nullptr || out == nullptr || length < 0) return kMissing;
  *outLength = 0;
  *out = nullptr;
  wire::Message ask;
  ask.kind = wire::Kind::Sign;
  ask.addNumber(algorithm);
  ask.add(data, static_cast<std::size_t>(length));
  wire::Message answer;
  if (!wire::send(gComponentFd, ask) || !wire::receive(gComponentFd, answer) ||
      answer.kind != wire::Kind::SignAnswer)
    return kNoAnswer;
  if (const int rc = static_cast<int>(answer.number(0, kNoAnswer)); rc != 0) return rc;
  const SecretBuffer empty;
  const SecretBuffer& signature = answer.fields.size() > 1 ? answer.fields[1] : empty;
  auto* copy = static_cast<unsigned char*>(XMLDSig_Alloc(signature.size() + 1));
  if (copy == nullptr) return kWorkerNoMemory;
  std::memcpy(copy, signature.data(), signature.size());
  *out = copy;
  *outLength = static_cast<int>(signature.size());
  return 0;
}

int serveXml(const wire::Message& request, SecretBuffer& result) {
  constexpr std::size_t kFirstFolder = 5;
  if (request.fields.size() < kFirstFolder) return kMissing;
  const auto flow = static_cast<XmlEngineFlow>(request.number(0));
  if (flow != XmlEngineFlow::Calc && flow != XmlEngineFlow::Sign && flow != XmlEngineFlow::SignDigest)
    return kMissing;
  std::vector<char*> folders;
  for (std::size_t i = kFirstFolder; i < request.fields.size(); ++i)
    folders.push_back(const_cast<char*>(request.text(i)));
  XMLDSig_CryptoCallbacks callbacks = xmlDigestCallbacks();
  if (flow != XmlEngineFlow::Calc) callbacks.sign = signByComponent;
  char* text = nullptr;
  const int rc = xmlEngineRun(flow, request.text(1), request.text(2), static_cast<std::uint32_t>(request.number(3)),
                              static_cast<int>(folders.size()), folders.data(), request.text(4), callbacks, &text);
  if (rc == 0 && text != nullptr) result.assign(text, std::strlen(text));
  XMLDSig_Free(&text);
  return rc;
}

int servePfx(const wire::Message& request, SecretBuffer& result) {
  if (request.fields.size() < 5) return kMissing;
  const SecretBuffer& pfx = request.fields[0];
  const SecretBuffer& data = request.fields[2];
  char* text = nullptr;
  const int rc = ZQXCrypt_P12Sign(pfx.data(), static_cast<int>(pfx.size()), request.text(1), data.data(),
                                  static_cast<int>(data.size()), static_cast<std::uint32_t>(request.number(3)),
                                  nullptr, static_cast<std::uint32_t>(request.number(4)), &text);
  if (rc == 0 && text != nullptr) result.assign(text, std::strlen(text));
  ZQXCrypt_Free(text);
  return rc;
}

// The reference files, as the component opens them for the worker: the
// descriptor it passes, with the size it gives.
pagefiles::File componentFile(const char* folder, const std::string& name) {
  wire::Message ask;
  ask.kind = wire::Kind::File;
  ask.add(folder != nullptr ? folder : "");
  ask.add(name);
  wire::Message answer;
  if (!wire::send(gComponentFd, ask) || !wire::receive(gComponentFd, answer) ||
      answer.kind != wire::Kind::FileAnswer || answer.number(0) != 0)
    return {};
  const int fd = wire::receiveDescriptor(gComponentFd);
  const std::int64_t size = answer.number(1);
  if (fd < 0) return {};
  return pagefiles::File::opened(fd, size >= 0 ? static_cast<std::uint64_t>(size) : 0);
}

}  // namespace

void useComponentFiles(int fd) {
  gComponentFd = fd;
  xmldsig::setFolderFileOpener(componentFile);
}

namespace {

// What an idle kept worker's calls freed goes back to the kernel, and
// stays there while it is idle:
// - Its heap is no longer asked to be backed by huge pages
//   (MADV_NOHUGEPAGE; glibc.malloc.hugetlb asked for them as the heap
//   grew): the kernel's background collapse (khugepaged) would otherwise
//   fill the pages given back below into whole huge pages again, zeros
//   counted as the worker's, within seconds of the trim. The heap's later
//   growth is asked for huge pages again as it is mapped.
// - The free chunks' pages and the top of the heap go back (malloc_trim).
// - With huge pages for the heap the allocator gives the top back only in
//   whole huge pages and keeps what is left below the last one mapped: up
//   to 2 MiB per worker that a large document touched. Those pages are
//   taken here as one block from the top, dropped (MADV_DONTNEED: read as
//   zeros and faulted in again when used) and freed, so the allocator never
//   sees its own memory changed. A free chunk larger than the block would
//   be handed out instead: its pages are free already, and dropping them
//   again costs nothing.
void giveBackFreedHeap() {
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return;
  const auto page = static_cast<std::uintptr_t>(pageSize);
  const std::uintptr_t mask = page - 1;
  // The allocator's heap ends at the break and holds what it took by it.
  const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  const std::size_t heap = ::mallinfo2().arena;
  if (end != static_cast<std::uintptr_t>(-1) && heap != 0 && heap <= end) {
    const std::uintptr_t from = (end - heap + mask) & ~mask;
    const std::uintptr_t to = (end + mask) & ~mask;
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_NOHUGEPAGE);
  }
  (void)::malloc_trim(0);
  const std::size_t top = ::mallinfo2().keepcost;
  // Below a few pages there is nothing worth a call; at or above the
  // mapping threshold the block would be mapped apart, not taken from the
  // top.
  if (top < 16 * page || top >= kKeptWorkerGrowthBytes / 2) return;
  const std::size_t bytes = top - 2 * page;
  void* const block = std::malloc(bytes);
  if (block == nullptr) return;
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(block) + mask) & ~mask;
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~mask;
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  std::free(block);
}

// One request served and answered; false when none came (the component
// closed its end or ended) or the answer could not go.
bool serveOne(int fd) {
  wire::Message request;
  if (!wire::receive(fd, request)) return false;
  SecretBuffer result;
  int rc = kMissing;
  switch (request.kind) {
    case wire::Kind::Xml: rc = serveXml(request, result); break;
    case wire::Kind::Pfx: rc = servePfx(request, result); break;
    case wire::Kind::Ready: warmUpWorkerWork(); rc = 0; break;
    case wire::Kind::CertField: rc = serveCertField(request, result); break;
    case wire::Kind::Trim: giveBackFreedHeap(); rc = 0; break;
    default: break;
  }
  wire::Message answer;
  answer.kind = wire::Kind::Result;
  answer.addNumber(rc);
  answer.fields.push_back(std::move(result));
  return wire::send(fd, answer);
}

// The warm-up's signature: as long as an RSA-2048 one, made of nothing.
int warmUpSign(int, int length, const unsigned char*, int* outLength, unsigned char** out) {
  constexpr int kSignatureBytes = 256;
  if (outLength == nullptr || out == nullptr || length < 0) return kMissing;
  *out = static_cast<unsigned char*>(XMLDSig_Alloc(kSignatureBytes));
  if (*out == nullptr) return kWorkerNoMemory;
  std::memset(*out, 0, kSignatureBytes);
  *outLength = kSignatureBytes;
  return 0;
}

}  // namespace

void warmUpWorkerWork() {
  // A small order under an enveloped signature's template, signed as a
  // call signs it but with a signature made here: the parser,
  // canonicalisation, the digest's implementation fetched from its
  // provider, the KeyInfo, the signature's base64, serialisation.
  static constexpr char kOrder[] =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order no=\"1\"><Amount>1000</Amount>"
      "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"s1\"><ds:SignedInfo>"
      "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
      "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
      "<ds:Reference URI=\"\"><ds:Transforms><ds:Transform "
      "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></ds:Transforms>"
      "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue/></ds:Reference>"
      "</ds:SignedInfo><ds:SignatureValue/></ds:Signature></Order>\n";
  static constexpr char kCertificate[] = "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA";
  XMLDSig_CryptoCallbacks callbacks = xmlDigestCallbacks();
  callbacks.sign = warmUpSign;
  char* text = nullptr;
  (void)xmlEngineRun(XmlEngineFlow::Sign, "s1", kOrder, 0, 0, nullptr, kCertificate, callbacks, &text);
  XMLDSig_Free(&text);
}

int serveWorkerRequest(int fd) {
  gComponentFd = fd;
  // What a call freed stays the worker's for its session's next call
  // rather than going back to the kernel, to be faulted in again page by
  // page: up to what the component lets a kept worker grow by (it replaces
  // one that holds more after a call).
  (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptWorkerGrowthBytes));
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kKeptWorkerGrowthBytes / 2));
  while (serveOne(fd)) {
  }
  return 0;
}

}  // namespace brix::gpki
