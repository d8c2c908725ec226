#include "xmldsig/XMLDSigTemplate.h"

#include <cstring>

#include "platform/codepage/CodePage.h"
#include "platform/xmldom/DomDocument.h"
#include "platform/xmldom/WorkBudget.h"
#include "xmldsig/XMLDSigAlgorithms.h"
#include "xmldsig/XMLDSigC14N.h"
#include "xmldsig/XMLDSigDigest.h"
#include "xmldsig/XMLDSigDomText.h"
#include "xmldsig/XMLDSigLoad.h"
#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigReaders.h"
#include "xmldsig/XMLDSigReferenceCost.h"
#include "xmldsig/XMLDSigText.h"
#include "xmldsig/XMLDSigWriters.h"

namespace xmldsig {
namespace {

using brix::xmldom::DomDocument;
using brix::xmldom::DomNode;

bool sameNamespace(const DomNode& e, const char* ns) {
  const std::u16string got = e.namespaceURI();
  return ns == nullptr ? got.empty() : got == wide(ns);
}

// Position of `target` among the elements with that local name and
// namespace, in document order, as the canonicaliser counts them.
bool positionOf(const DomNode& node, const DomNode& target, const char* ns, const std::u16string& localName,
                int& count) {
  for (DomNode n = node; n; n = n.nextSibling()) {
    if (n.nodeType() != brix::xmldom::kElement) continue;
    if (n.raw() == target.raw()) return true;
    if (n.baseName() == localName && sameNamespace(n, ns)) ++count;
    if (DomNode c = n.firstChild(); c && positionOf(c, target, ns, localName, count)) return true;
  }
  return false;
}

bool isCollected(const DomNode& n) { return isCollectedSignature(n.raw()); }

// The index-th Signature element as the loader's collector counts them.
DomNode nthCollected(DomNode node, int& index) {
  for (; node; node = node.nextSibling()) {
    if (isCollected(node)) {
      if (index-- == 0) return node;
      continue;
    }
    if (DomNode c = node.firstChild())
      if (DomNode found = nthCollected(c, index)) return found;
  }
  return {};
}

int findIn(XMLDSig_DOMContext* c, const char16_t* attr, const std::u16string& id, DomNode& result, int& index) {
  for (int i = 0; i < c->signatureDocumentCount; ++i) {
    if (c->signatureDocuments[i]->findByAttr(attr, id).empty()) continue;
    auto inWorking = c->workingDocument->findByAttr(attr, id);
    if (!inWorking.empty()) {
      result = inWorking.front();
      index = i;
      return kOk;
    }
  }
  return kNotFound;
}

int documentOf(XMLDSig_Document* d, XMLDSig_DOMContext*& c) {
  if (d == nullptr || d->type != XMLDSig_TypeDocument) return kBadObject;
  c = static_cast<XMLDSig_DOMContext*>(d->domContext);
  if (c == nullptr || c->type != XMLDSig_TypeDOMContext) return kBadObject;
  return kOk;
}

}  // namespace

int canonicalSignedInfo(XMLDSig_DOMContext* c, int method, bool fromWorking, std::string& out) {
  if (method != XMLDSig_C14N && method != XMLDSig_C14NWithComments) return kUnsupported;
  return guardDom([&] {
    // Template flows: the template's SignedInfo lives in the current
    // document. Verification: the signature read is looked up again in the
    // working document, where it stands with its namespace context.
    DomDocument doc;
    DomNode signedInfo;
    if (!fromWorking) {
      if (c->signatureDocument == nullptr || c->signedInfoElement == nullptr) return static_cast<int>(kDomError);
      doc = *c->signatureDocument;
      signedInfo = *c->signedInfoElement;
    } else {
      if (c->workingDocument == nullptr) return static_cast<int>(kDomError);
      doc = *c->workingDocument;
      int index = c->signatureIndex;
      DomNode signature = nthCollected(doc.documentElement(), index);
      if (!signature) return static_cast<int>(kDomError);
      signedInfo = signature.selectFirst(qualifiedName(c, "SignedInfo"));
    }
    if (!signedInfo) return static_cast<int>(kDomError);
    // A tree that reads back from its text alike is that text parsed again
    // already: its SignedInfo is canonicalised where it stands.
    if (doc.readsBackAlike()) return canonicalizeElement(method, doc, signedInfo, out);
    int position = 0;
    if (!positionOf(doc.documentElement(), signedInfo, c->namespaceName, u"SignedInfo", position))
      return static_cast<int>(kDomError);
    // Written out and parsed again: the elements written into the document
    // take the namespaces their text gives them, not those they were made
    // with. Always the UTF-8 form, the only one a verifier can reproduce.
    const std::string text = doc.xmlUtf8();
    return canonicalizeUtf8(method, std::string_view(text.c_str()), position, c->namespaceName, "SignedInfo", out);
  });
}

int signSignedInfo(XMLDSig_Signature* s, XMLDSig_DOMContext* c, const std::string* instead) {
  std::string bytes;
  if (const int rc = canonicalSignedInfo(c, s->c14nMethod, false, bytes); rc != kOk) return rc;
  if (instead != nullptr) bytes = *instead;
  const XMLDSig_CryptoCallbacks* cb = s->callbacks;
  if (cb == nullptr || cb->sign == nullptr) return kBadArgument;
  int length = 0;
  unsigned char* signature = nullptr;
  if (const int rc = cb->sign(s->signatureMethod, static_cast<int>(bytes.size()),
                              reinterpret_cast<const unsigned char*>(bytes.data()), &length, &signature);
      rc != kOk)
    return rc;
  char* b64 = XMLDSig_Base64Encode(signature, length, 0, nullptr);
  if (cb->free != nullptr) cb->free(signature);
  if (b64 == nullptr) return kNoMemory;
  const int rc = guardDom([&] {
    if (c->signatureValueElement == nullptr || !*c->signatureValueElement) return static_cast<int>(kDomError);
    c->signatureValueElement->setText(wide(b64));
    return static_cast<int>(kOk);
  });
  XMLDSig_Free(&b64);
  return rc;
}

int reloadCurrent(XMLDSig_DOMContext* c) {
  char* text = nullptr;
  if (const int rc = XMLDSig_SaveDocumentText(c->signatureDocument, &text); rc != kOk) return rc;
  const int rc = XMLDSig_LoadDOMContext(text, c);
  XMLDSig_Free(&text);
  return rc;
}

int digestTemplate(XMLDSig_Signature* s, XMLDSig_DOMContext* c, std::string* firstDigest) {
  std::uint64_t limit = 0;
  if (const int rc = guardDom([&] { return checkTemplateReferenceWork(s, c, firstDigest != nullptr, limit); });
      rc != kOk)
    return rc;
  const brix::xmldom::WorkBudget budget(limit);
  // Whatever failed once the budget is over (a parse stopped, an XPath
  // cut short) failed for it.
  const auto within = [&](int rc) { return budget.over() ? static_cast<int>(kDomError) : rc; };
  for (int i = 0; i < s->objectCount; ++i) {
    const XMLDSig_DsObject* o = s->objects[i];
    for (int m = 0; m < o->manifestCount; ++m) {
      const int rc = within(XMLDSig_DigestReferences(o->manifests[m]->referenceCount, o->manifests[m]->references,
                                                     s->referenceContextCount, s->referenceContexts, s->callbacks, c));
      if (rc != kOk) return rc;
    }
    if (const int rc = within(reloadCurrent(c)); rc != kOk) return rc;
  }
  if (firstDigest == nullptr)
    return within(XMLDSig_DigestReferences(s->referenceCount, s->references, s->referenceContextCount,
                                           s->referenceContexts, s->callbacks, c));
  unsigned char* digest = nullptr;
  int length = 0;
  const int rc = within(XMLDSig_DigestFirstReference(s->referenceCount, s->references, s->referenceContextCount,
                                                     s->referenceContexts, s->callbacks, c, &digest, &length));
  if (rc == kOk) firstDigest->assign(reinterpret_cast<const char*>(digest), static_cast<std::size_t>(length));
  XMLDSig_Free(&digest);
  return rc;
}

namespace {

// The template Signature stands in the working document, loaded from UTF-8
// text and written in UTF-8, and the engine changed only what lies below
// that Signature element: texts of its own making (base64) and elements it
// wrote that read back alike. Loading its text again would give the same
// tree, so it stays the working document as it is.
bool keepsWorking(XMLDSig_DOMContext* c) {
  if (c->codePage != brix::codepage::kUtf8 || c->signatureDocument == nullptr || c->workingDocument == nullptr)
    return false;
  const DomDocument& working = *c->workingDocument;
  // What changed lies below the template's Signature element, which the
  // signature-free copy never held.
  return working && *c->signatureDocument == working && working.readsBackAlike() &&
         working.savesAsUtf8() && c->signatureElement != nullptr && isCollected(*c->signatureElement);
}

}  // namespace

int commitTemplate(XMLDSig_Signature* s, XMLDSig_DOMContext* c, bool ownTextsOnly) {
  char* result = nullptr;
  const int kept = guardDom([&] { return static_cast<int>(ownTextsOnly && keepsWorking(c) ? kOk : kNotFound); });
  if (kept == kOk) {
    if (const int rc = XMLDSig_SaveDocumentText(c->workingDocument, &result); rc != kOk) return rc;
    // Only the template, inside a Signature element, changed: the
    // signature-free copy still holds.
    if (const int rc = XMLDSig_RecollectSignatures(c); rc != kOk) {
      XMLDSig_Free(&result);
      return rc;
    }
  } else {
    if (const int rc = reloadCurrent(c); rc != kOk) return rc;
    if (const int rc = XMLDSig_SaveDocumentText(c->workingDocument, &result); rc != kOk) return rc;
  }
  if (result[0] == '\0') {
    XMLDSig_Free(&result);
    return kNoMemory;
  }
  XMLDSig_Free(&s->resultText);
  s->resultText = result;
  return kOk;
}

}  // namespace xmldsig

extern "C" {

using namespace xmldsig;

int XMLDSig_FindTemplateSignature(const char* id, XMLDSig_DOMContext* c, XMLDSig_Signature* s) {
  if (c == nullptr || c->type != XMLDSig_TypeDOMContext || s == nullptr) return kBadObject;
  if (id == nullptr) return kNotFound;
  DomNode result;
  int index = -1;
  int rc = guardDom([&] {
    if (c->workingDocument == nullptr) return static_cast<int>(kDomError);
    const std::u16string wid = wide(id);
    int r = findIn(c, u"Id", wid, result, index);
    if (r == kNotFound) r = findIn(c, u"id", wid, result, index);
    if (r != kOk) return r;
    setSlot(c->signatureDocument, *c->workingDocument);
    setSlot(c->signatureElement, result);
    return static_cast<int>(kOk);
  });
  if (rc != kOk) return rc;
  rc = XMLDSig_ReadSignatureElement(c, index, &s, 1);
  if (rc != kOk) return rc;
  if (s->domContext != c) {
    if (s->domContext != nullptr) XMLDSig_ReleaseDOMContext(s->domContext);
    ++c->refCount;
    s->domContext = c;
  }
  return kOk;
}

int XMLDSig_DoCalcTemplateDigest(XMLDSig_Signature* s, XMLDSig_Document* d) {
  XMLDSig_DOMContext* c = nullptr;
  if (const int rc = documentOf(d, c); rc != kOk) return rc;
  if (const int rc = XMLDSig_FindTemplateSignature(s->id, c, s); rc != kOk) return rc;
  if (const int rc = digestTemplate(s, c); rc != kOk) return rc;
  return commitTemplate(s, c);
}

int XMLDSig_DoSignTemplateDigest(XMLDSig_Signature* s, XMLDSig_Document* d) {
  XMLDSig_DOMContext* c = nullptr;
  if (const int rc = documentOf(d, c); rc != kOk) return rc;
  if (const int rc = XMLDSig_FindTemplateSignature(s->id, c, s); rc != kOk) return rc;
  if (const int rc = signSignedInfo(s, c); rc != kOk) return rc;
  return commitTemplate(s, c);
}

int XMLDSig_DoGetSignedInfoC14N(XMLDSig_Signature* s, XMLDSig_Document* d, char** out, int* length) {
  if (out == nullptr || length == nullptr) return kBadArgument;
  *out = nullptr;
  XMLDSig_DOMContext* c = nullptr;
  if (const int rc = documentOf(d, c); rc != kOk) return rc;
  if (const int rc = XMLDSig_FindTemplateSignature(s->id, c, s); rc != kOk) return rc;
  std::string bytes;
  if (const int rc = canonicalSignedInfo(c, s->c14nMethod, false, bytes); rc != kOk) return rc;
  *out = engineCopy(bytes);
  if (*out == nullptr) return kNoMemory;
  *length = static_cast<int>(bytes.size());
  return kOk;
}

int XMLDSig_DoSetSignatureValue(XMLDSig_Signature* s, XMLDSig_Document* d, const char* value) {
  XMLDSig_DOMContext* c = nullptr;
  if (const int rc = documentOf(d, c); rc != kOk) return rc;
  if (const int rc = XMLDSig_FindTemplateSignature(s->id, c, s); rc != kOk) return rc;
  const int rc = guardDom([&] {
    if (c->signatureValueElement == nullptr || !*c->signatureValueElement) return static_cast<int>(kDomError);
    c->signatureValueElement->setText(wide(value));
    return static_cast<int>(kOk);
  });
  if (rc != kOk) return rc;
  // The caller's value is checked by loading the text again.
  return commitTemplate(s, c, false);
}

}  // extern "C"
