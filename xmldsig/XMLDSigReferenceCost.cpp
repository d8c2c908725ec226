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

// The document as the reference contexts hold it (the longest), or as the
// DOM context has it loaded when none holds one.
std::uint64_t documentBytes(int contextCount, XMLDSig_ReferenceContext* const* contexts, XMLDSig_DOMContext* dom) {
  std::uint64_t bytes = 0;
  for (int i = 0; i < contextCount; ++i)
    if (contexts[i] != nullptr && contexts[i]->documentText != nullptr)
      bytes = std::max<std::uint64_t>(bytes, std::strlen(contexts[i]->documentText));
  if (dom != nullptr && dom->workingDocument != nullptr && *dom->workingDocument && bytes == 0)
    bytes = dom->workingDocument->xmlUtf8().size();
  return bytes;
}

class Meter {
 public:
  Meter(int contextCount, XMLDSig_ReferenceContext* const* contexts, std::uint64_t document)
      : contextCount_(contextCount), contexts_(contexts), document_(document) {
    limit_ = kReferenceWorkPasses * std::max<std::uint64_t>(document_, kReferenceWorkFloor);
  }

  // False once over the bound. single: the older single-Reference form.
  bool reference(const XMLDSig_Reference* r, bool single = false) {
    return add(std::max(referenceBytes(r, single), kReferenceLeastBytes));
  }
  bool documentPasses(std::uint64_t passes) { return add(passes * document_); }

 private:
  bool add(std::uint64_t bytes) {
    spent_ += bytes;
    return spent_ <= limit_;
  }

  // What resolving and digesting the Reference reads, taken in the digest's
  // own order (XMLDSigDigest.cpp): the empty URI is the document, a '#' URI
  // a fragment of it (but in the single form), anything else whatever the
  // first reference context that resolves it reads, decided as the resolver
  // decides (uriTarget): the document, a fragment of it or a file of its
  // folders. One that resolves nowhere ends the digest there.
  std::uint64_t referenceBytes(const XMLDSig_Reference* r, bool single) const {
    const char* uri = r->uri;
    if (uri != nullptr && uri[0] == '\0') return kWholeDocumentPasses * document_;
    const std::uint64_t fragment =
        (kFragmentPasses + (hasTransform(r, XMLDSig_EnvelopedSignature) ? kEnvelopedFragmentPasses : 0)) * document_;
    if (!single && uri != nullptr && uri[0] == '#') return fragment;
    const int count = single ? std::min(contextCount_, 1) : contextCount_;
    for (int i = 0; i < count; ++i) {
      const UriTarget target = uriTarget(contexts_[i], uri);
      switch (target.kind) {
        case UriTarget::kDocument:
          return kWholeDocumentPasses * document_;
        case UriTarget::kFragment:
          return fragment;
        case UriTarget::kFile:
          return fileBytes(contexts_[i], target.rest);
        case UriTarget::kNothing:
          break;
      }
    }
    return 0;
  }

  // The file the resolver reads: from the first folder that has it.
  static std::uint64_t fileBytes(const XMLDSig_ReferenceContext* c, const char* name) {
    for (int f = 0; f < c->folderCount; ++f) {
      std::uint64_t size = 0;
      if (folderFileSize(c->folders[f], name, size)) return size;
    }
    return 0;
  }

  const int contextCount_;
  XMLDSig_ReferenceContext* const* const contexts_;
  const std::uint64_t document_;
  std::uint64_t limit_ = 0;
  std::uint64_t spent_ = 0;
};

}  // namespace

int checkTemplateReferenceWork(const XMLDSig_Signature* s, XMLDSig_DOMContext* dom, bool firstOnly,
                               std::uint64_t& budget) {
  const std::uint64_t document = documentBytes(s->referenceContextCount, s->referenceContexts, dom);
  budget = kReferenceBudgetPerByte * std::max<std::uint64_t>(document, kReferenceWorkFloor);
  Meter meter(s->referenceContextCount, s->referenceContexts, document);
  bool within = true;
  for (int i = 0; within && i < s->objectCount; ++i) {
    const XMLDSig_DsObject* o = s->objects[i];
    for (int m = 0; within && m < o->manifestCount; ++m)
      for (int r = 0; within && r < o->manifests[m]->referenceCount; ++r)
        within = meter.reference(o->manifests[m]->references[r]);
    within = within && meter.documentPasses(kObjectReloadPasses);
  }
  // The first Reference alone is digested in the single form.
  const int count = firstOnly ? std::min(s->referenceCount, 1) : s->referenceCount;
  for (int i = 0; within && i < count; ++i) within = meter.reference(s->references[i], firstOnly);
  return within ? kOk : kDomError;
}

}  // namespace xmldsig
