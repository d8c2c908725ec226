/*
 * Allocates and releases the two counted DOM-backed engine objects and replaces their handle
 * slots. An object starts with count 1, and each release takes one away. The last release frees
 * the texts, drops every document and element handle, and then releases the linked domContext. A
 * node reference therefore keeps its DOM context alive until it goes. setSlot builds the new
 * handle before it drops the old one.
 */
#include "xmldsig/XMLDSigDOMContext.h"

#include "xmldsig/XMLDSigMemory.h"

namespace {

// The slot is nulled even when the delete throws, so a later release never deletes the same handle
// twice.
template <typename T>
void drop(T*& handle) noexcept {
  // Handle destructors only drop shared references; a failure inside one
  // must not stop the rest of the release.
  try {
    delete handle;
  } catch (...) {
  }
  handle = nullptr;
}

}  // namespace

namespace xmldsig {

// The copy is made before the old handle is dropped. A value that is reachable only through the
// slot itself stays alive while it is copied, and a failing new leaves the slot unchanged.
void setSlot(brix::xmldom::DomDocument*& slot, const brix::xmldom::DomDocument& value) {
  auto* fresh = value ? new brix::xmldom::DomDocument(value) : nullptr;
  drop(slot);
  slot = fresh;
}

void setSlot(brix::xmldom::DomNode*& slot, const brix::xmldom::DomNode& value) {
  auto* fresh = value ? new brix::xmldom::DomNode(value) : nullptr;
  drop(slot);
  slot = fresh;
}

}  // namespace xmldsig

extern "C" {

int XMLDSig_AllocDOMContext(int type, XMLDSig_Object** out) {
  if (out == nullptr) return xmldsig::kBadArgument;
  *out = nullptr;
  std::size_t size = 0;
  if (type == XMLDSig_TypeDOMContext)
    size = sizeof(XMLDSig_DOMContext);
  else if (type == XMLDSig_TypeNodeRef)
    size = sizeof(XMLDSig_NodeRef);
  else
    return xmldsig::kNoMemory;
  auto* o = static_cast<XMLDSig_Object*>(XMLDSig_Alloc(size));
  if (o == nullptr) return xmldsig::kNoMemory;
  o->refCount = 1;
  o->type = type;
  *out = o;
  return xmldsig::kOk;
}

void XMLDSig_ReleaseDOMContext(XMLDSig_Object* context) {
  if (context == nullptr) return;
  if (context->type != XMLDSig_TypeDOMContext && context->type != XMLDSig_TypeNodeRef) return;
  // Only the release that brings the count to 0 frees anything; earlier ones just decrement.
  if (--context->refCount > 0) return;
  if (context->type == XMLDSig_TypeDOMContext) {
    auto* c = static_cast<XMLDSig_DOMContext*>(context);
    XMLDSig_Free(&c->prefix);
    XMLDSig_Free(&c->namespaceName);
    // Each held signature document is dropped before the array that holds the pointers is freed.
    for (int32_t i = 0; i < c->signatureDocumentCount; ++i) drop(c->signatureDocuments[i]);
    XMLDSig_Free(&c->signatureDocuments);
    c->signatureDocumentCount = 0;
    drop(c->signatureDocument);
    drop(c->workingDocument);
    drop(c->signatureFreeCopy);
    drop(c->signatureElement);
    drop(c->signedInfoElement);
    drop(c->signatureValueElement);
  } else {
    auto* r = static_cast<XMLDSig_NodeRef*>(context);
    drop(r->referenceElement);
    drop(r->digestValueElement);
  }
  // The linked context is released only after this object's own handles are gone; this is one more
  // counted release, not a forced free.
  if (context->domContext != nullptr) XMLDSig_ReleaseDOMContext(context->domContext);
  XMLDSig_Free(&context);
}

}  // extern "C"
