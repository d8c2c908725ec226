#include "xmldsig/XMLDSigReferenceCost.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "xmldsig/XMLDSigAlgorithms.h"
#include "xmldsig/XMLDSigResolve.h"

namespace xmldsig {
namespace {

bool hasTransform(const XMLDSig_Reference* r, int id) {
  for (int i = 0; i < r->transformCount; ++i)
    if (r->transforms[i]->algorithm == id) return true;
  return false;
}

class Meter {
 public:
  Meter(int contextCount, XMLDSig_ReferenceContext* const* contexts, XMLDSig_DOMContext* dom)
      : contextCount_(contextCount), contexts_(contexts) {
    // The document as the reference contexts hold it (the longest), or as
    // the DOM context has it loaded when none holds one.
    for (int i = 0; i < contextCount; ++i)
      if (contexts[i] != nullptr && contexts[i]->documentText != nullptr)
        document_ = std::max<std::uint64_t>(document_, std::strlen(contexts[i]->documentText));
    if (dom != nullptr && dom->workingDocument != nullptr && *dom->workingDocument && document_ == 0)
      document_ = dom->workingDocument->xmlUtf8().size();
    limit_ = kReferenceWorkPasses * std::max<std::uint64_t>(document_, kReferenceWorkFloor);
  }

  // False once over the bound.
  bool reference(const XMLDSig_Reference* r) { return add(std::max(referenceBytes(r), kReferenceLeastBytes)); }
  bool documentPasses(std::uint64_t passes) { return add(passes * document_); }

 private:
  bool add(std::uint64_t bytes) {
    spent_ += bytes;
    return spent_ <= limit_;
  }

  // What resolving and digesting the Reference reads: the document, a
  // multiple of it for a fragment, or the file it names in a reference
  // folder (anything else a reference context resolves is the document or
  // a fragment of it again).
  std::uint64_t referenceBytes(const XMLDSig_Reference* r) const {
    const char* uri = r->uri;
    if (uri == nullptr || uri[0] == '\0') return kWholeDocumentPasses * document_;
    const std::uint64_t fragment =
        (kFragmentPasses + (hasTransform(r, XMLDSig_EnvelopedSignature) ? kEnvelopedFragmentPasses : 0)) * document_;
    if (std::strchr(uri, '#') != nullptr) return fragment;
    std::uint64_t bytes = 0;
    bool found = false;
    for (int i = 0; i < contextCount_; ++i) {
      const XMLDSig_ReferenceContext* c = contexts_[i];
      if (c == nullptr) continue;
      for (int f = 0; f < c->folderCount; ++f) {
        std::uint64_t size = 0;
        if (folderFileSize(c->folders[f], uri, size)) {
          bytes = std::max(bytes, size);
          found = true;
        }
      }
    }
    return found ? bytes : fragment;
  }

  const int contextCount_;
  XMLDSig_ReferenceContext* const* const contexts_;
  std::uint64_t document_ = 0;
  std::uint64_t limit_ = 0;
  std::uint64_t spent_ = 0;
};

}  // namespace

int checkTemplateReferenceWork(const XMLDSig_Signature* s, XMLDSig_DOMContext* dom, bool firstOnly) {
  Meter meter(s->referenceContextCount, s->referenceContexts, dom);
  bool within = true;
  for (int i = 0; within && i < s->objectCount; ++i) {
    const XMLDSig_DsObject* o = s->objects[i];
    for (int m = 0; within && m < o->manifestCount; ++m)
      for (int r = 0; within && r < o->manifests[m]->referenceCount; ++r)
        within = meter.reference(o->manifests[m]->references[r]);
    within = within && meter.documentPasses(kObjectReloadPasses);
  }
  const int count = firstOnly ? std::min(s->referenceCount, 1) : s->referenceCount;
  for (int i = 0; within && i < count; ++i) within = meter.reference(s->references[i]);
  return within ? kOk : kDomError;
}

}  // namespace xmldsig
