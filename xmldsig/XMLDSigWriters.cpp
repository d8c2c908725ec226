/*
 * Builds XML-Signature element trees inside a DOM context's current document and moves whole
 * documents between DOM and text. XMLDSig_NewDOMContext makes a context with its prefix, namespace
 * and an empty document. XMLDSig_WriteSignatureSkeleton then optionally loads the text to be
 * signed, adds Signature with SignedInfo and SignatureValue, and records these nodes in the
 * context's slots. The reference, key-info and object writers read those slots to know where to
 * attach, so they need the skeleton to exist first: a missing slot throws DomError inside their
 * guardDom call. Every element is created through makeElement, so all of them share the context's
 * qualified-name form and namespace.
 */
#include "xmldsig/XMLDSigWriters.h"

#include <cstring>
#include <string>

#include "platform/xmldom/DomDocument.h"
#include "xmldsig/XMLDSigAlgorithms.h"
#include "xmldsig/XMLDSigC14N.h"
#include "xmldsig/XMLDSigDomText.h"
#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigText.h"

namespace xmldsig {

// The buffer is size + 1 bytes from the engine allocator, and null is returned when that fails.
// memcpy is skipped for an empty view because its data pointer may be null, which memcpy does not
// allow even for zero bytes.
char* engineCopy(std::string_view text) {
  auto* out = static_cast<char*>(XMLDSig_Alloc(text.size() + 1));
  if (out != nullptr && !text.empty()) std::memcpy(out, text.data(), text.size());
  return out;
}

namespace {

using brix::xmldom::DomDocument;
using brix::xmldom::DomError;
using brix::xmldom::DomNode;

// A context without a document, or whose document handle is empty, throws instead of returning, so
// every caller must run inside guardDom.
DomDocument& currentDocument(XMLDSig_DOMContext* c) {
  if (c->signatureDocument == nullptr || !*c->signatureDocument) throw DomError("no current document");
  return *c->signatureDocument;
}

// The slot must both exist and hold a live node; either failure throws DomError, as
// currentDocument does.
DomNode& slotNode(DomNode* slot) {
  if (slot == nullptr || !*slot) throw DomError("empty slot");
  return *slot;
}

// The name is built by qualifiedName from the context, and the namespace comes from
// c->namespaceName. A context with a different prefix or namespace therefore changes every element
// these writers create.
DomNode makeElement(XMLDSig_DOMContext* c, std::string_view name) {
  return currentDocument(c).createElement(qualifiedName(c, name), wide(c->namespaceName));
}

// Id and Target: a present text, even an empty one, is written.
void setOptional(DomNode& e, const char16_t* name, const char* value) {
  if (value != nullptr) e.setAttribute(name, wide(value));
}

// A null URI leaves the attribute off. An empty string still writes URI, but through
// setEmptyAttribute rather than setAttribute with empty text.
void setUri(DomNode& e, const char* uri) {
  if (uri == nullptr) return;
  if (uri[0] == '\0')
    e.setEmptyAttribute(u"URI");
  else
    e.setAttribute(u"URI", wide(uri));
}

// A null text leaves the element empty. The node returned is the one appendChild gives back, and
// callers attach further children to that node.
DomNode appendText(XMLDSig_DOMContext* c, DomNode& parent, std::string_view name, const char* text) {
  DomNode e = makeElement(c, name);
  if (text != nullptr) e.setText(wide(text));
  return parent.appendChild(e);
}

// A well-formed text with one root element contributes that element;
// anything else becomes the element's text.
int appendContent(DomNode& element, const char* text) {
  // Parsing happens in a separate scratch document so that a failed parse cannot touch the
  // signature document. White space is preserved so the appended content keeps its exact text.
  DomDocument scratch = DomDocument::create();
  if (!scratch) return kNoMemory;
  scratch.setAsync(false);
  scratch.setPreserveWhiteSpace(true);
  try {
    if (scratch.loadXML(wide(text))) {
      if (DomNode root = scratch.documentElement()) {
        element.appendChild(root);
        return kOk;
      }
    }
  } catch (const DomError&) {
  }
  element.setText(wide(text));
  return kOk;
}

}  // namespace
}  // namespace xmldsig

extern "C" {

using namespace xmldsig;
using brix::xmldom::DomDocument;
using brix::xmldom::DomNode;

// *out is cleared first, so every failure path leaves the caller holding null. Index and code page
// start at -1, the same "not yet known" value the skeleton writer stores.
int XMLDSig_NewDOMContext(XMLDSig_DOMContext** out) {
  if (out == nullptr) return kBadArgument;
  *out = nullptr;
  XMLDSig_Object* o = nullptr;
  if (XMLDSig_AllocDOMContext(XMLDSig_TypeDOMContext, &o) != kOk) return kNoMemory;
  auto* c = static_cast<XMLDSig_DOMContext*>(o);
  c->signatureIndex = -1;
  c->codePage = -1;
  c->prefix = XMLDSig_StrDup("ds");
  c->namespaceName = XMLDSig_StrDup(kDsigNamespace);
  const int rc = guardDom([&] {
    DomDocument d = DomDocument::create();
    if (!d) return static_cast<int>(kNoMemory);
    d.setAsync(false);
    setSlot(c->signatureDocument, d);
    return static_cast<int>(kOk);
  });
  // Failures of either StrDup are checked only here, after the document attempt. All three
  // resources are then released together through XMLDSig_ReleaseDOMContext.
  if (rc != kOk || c->prefix == nullptr || c->namespaceName == nullptr) {
    XMLDSig_ReleaseDOMContext(c);
    return kNoMemory;
  }
  *out = c;
  return kOk;
}

// *out receives o even when allocation fails, so it is null unless the allocator stored an object
// there. The allocator's code is returned unchanged.
int XMLDSig_NewNodeRef(XMLDSig_NodeRef** out) {
  if (out == nullptr) return kBadArgument;
  XMLDSig_Object* o = nullptr;
  const int rc = XMLDSig_AllocDOMContext(XMLDSig_TypeNodeRef, &o);
  *out = static_cast<XMLDSig_NodeRef*>(o);
  return rc;
}

// A null document, an empty handle or null text all give kDomError. So does text that parses but
// yields no document element.
int XMLDSig_LoadDocumentText(DomDocument* document, const char16_t* text) {
  return guardDom([&] {
    if (document == nullptr || !*document || text == nullptr) return static_cast<int>(kDomError);
    document->setAsync(false);
    document->setPreserveWhiteSpace(true);
    if (!document->loadXML(text) || !document->documentElement()) return static_cast<int>(kDomError);
    return static_cast<int>(kOk);
  });
}

// saveBytes hands the serialized form in two parts, head and body. They are joined into one engine
// buffer of head + body + 1 bytes. If the callback never runs or its allocation fails, *out stays
// null and the result is kNoMemory.
int XMLDSig_SaveDocumentText(DomDocument* document, char** out) {
  if (out == nullptr) return kBadArgument;
  *out = nullptr;
  return guardDom([&] {
    if (document == nullptr || !*document) return static_cast<int>(kDomError);
    document->saveBytes([&](std::string_view head, std::string_view body) {
      auto* text = static_cast<char*>(XMLDSig_Alloc(head.size() + body.size() + 1));
      if (text == nullptr) return;
      if (!head.empty()) std::memcpy(text, head.data(), head.size());
      if (!body.empty()) std::memcpy(text + head.size(), body.data(), body.size());
      *out = text;
    });
    return static_cast<int>(*out != nullptr ? kOk : kNoMemory);
  });
}

// With documentText, the encoding is detected and the text is converted to UTF-16 and loaded into
// the current document. Signature is then appended under the document element. Without text,
// Signature becomes the document's root.
int XMLDSig_WriteSignatureSkeleton(const char* id, const char* documentText, int c14nId, int signatureId,
                                   XMLDSig_DOMContext* context) {
  if (context == nullptr || context->type != XMLDSig_TypeDOMContext) return kBadObject;
  return guardDom([&] {
    DomDocument& doc = currentDocument(context);
    const bool withText = documentText != nullptr;
    if (withText) {
      context->codePage = XMLDSig_DetectEncoding(documentText);
      if (context->codePage == -1) return static_cast<int>(kUnknownEncoding);
      char16_t* w = nullptr;
      if (XMLDSig_MultiByteToWide(context->codePage, documentText, -1, &w) <= 0) return static_cast<int>(kDomError);
      const int rc = XMLDSig_LoadDocumentText(&doc, w);
      XMLDSig_Free(&w);
      if (rc != kOk) return rc;
    }
    // The count is taken from the serialized text before the new Signature is added, so it
    // reflects only signatures already present. When there is no document element, the index stays
    // -1.
    const std::u16string text = doc.documentElement() ? doc.xml() : std::u16string();
    context->signatureIndex =
        text.empty() ? -1
                     : XMLDSig_CountElements(text.c_str(), -1, context->namespaceName, "Signature");
    DomNode signature = makeElement(context, "Signature");
    setOptional(signature, u"Id", id);
    signature = withText ? doc.documentElement().appendChild(signature) : doc.appendChild(signature);
    setSlot(context->signatureElement, signature);
    DomNode signedInfo = signature.appendChild(makeElement(context, "SignedInfo"));
    setSlot(context->signedInfoElement, signedInfo);
    // Signature and SignedInfo are already attached and recorded in the slots when an unsupported
    // canonicalization id returns kUnsupported.
    const char* c14n = (c14nId == XMLDSig_C14N || c14nId == XMLDSig_C14NWithComments) ? algorithmUri(c14nId) : nullptr;
    if (c14n == nullptr) return static_cast<int>(kUnsupported);
    DomNode cm = makeElement(context, "CanonicalizationMethod");
    cm.setAttribute(u"Algorithm", wide(c14n));
    signedInfo.appendChild(cm);
    // Accepted ids are the contiguous range from DSA_SHA1 to RSA_MD5, so this check depends on the
    // order of those constants.
    const char* sm = (signatureId >= XMLDSig_DSA_SHA1 && signatureId <= XMLDSig_RSA_MD5) ? algorithmUri(signatureId)
                                                                                         : nullptr;
    if (sm == nullptr) return static_cast<int>(kUnknownSignatureMethod);
    DomNode smElement = makeElement(context, "SignatureMethod");
    smElement.setAttribute(u"Algorithm", wide(sm));
    signedInfo.appendChild(smElement);
    // The SignatureValue slot is also the anchor WriteKeyInfo inserts KeyInfo after.
    setSlot(context->signatureValueElement, signature.appendChild(makeElement(context, "SignatureValue")));
    return static_cast<int>(kOk);
  });
}

// A count of zero or less writes no Transforms element at all. Each Transform is attached before
// the next one is checked, so an unknown algorithm midway leaves the earlier ones in place.
int XMLDSig_WriteTransforms(int count, XMLDSig_Transform* const* transforms, DomNode* parent,
                            XMLDSig_DOMContext* context) {
  if (count <= 0) return kOk;
  return guardDom([&] {
    DomNode list = slotNode(parent).appendChild(makeElement(context, "Transforms"));
    for (int i = 0; i < count; ++i) {
      const XMLDSig_Transform* t = transforms[i];
      const int a = t->algorithm;
      const bool known = a == XMLDSig_Base64 || a == XMLDSig_C14N || a == XMLDSig_C14NWithComments ||
                         a == XMLDSig_EnvelopedSignature || a == XMLDSig_XPath || a == XMLDSig_XSLT;
      if (!known) return static_cast<int>(kUnsupported);
      DomNode e = makeElement(context, "Transform");
      e.setAttribute(u"Algorithm", wide(algorithmUri(a)));
      e = list.appendChild(e);
      // Only XPath and XSLT carry content. For them, a text that parses as XML contributes its
      // root element; any other text becomes the Transform's text.
      if (t->text != nullptr && (a == XMLDSig_XPath || a == XMLDSig_XSLT)) {
        const int rc = appendContent(e, t->text);
        if (rc != kOk) return rc;
      }
    }
    return static_cast<int>(kOk);
  });
}

// Each Reference gets a fresh NodeRef that records the Reference and DigestValue nodes. Transforms
// are written before DigestMethod and DigestValue, which keeps the child order Transforms?,
// DigestMethod, DigestValue.
int XMLDSig_WriteReferences(int count, XMLDSig_Reference* const* references, DomNode* parent,
                            XMLDSig_DOMContext* context) {
  return guardDom([&] {
    for (int i = 0; i < count; ++i) {
      XMLDSig_Reference* r = references[i];
      DomNode e = makeElement(context, "Reference");
      setOptional(e, u"Id", r->id);
      setUri(e, r->uri);
      // This check runs before anything is attached, so a bad type leaves no partial Reference in
      // the tree.
      if (r->refType < XMLDSig_RefTypeNone || r->refType > XMLDSig_RefTypeObject) return static_cast<int>(kUnsupported);
      if (r->refType != XMLDSig_RefTypeNone) e.setAttribute(u"Type", wide(algorithmUri(r->refType)));
      XMLDSig_NodeRef* node = nullptr;
      if (const int rc = XMLDSig_NewNodeRef(&node); rc != kOk) return rc;
      // If attaching throws, the new NodeRef is released before the exception is rethrown. Without
      // this it would be owned by nothing.
      try {
        e = slotNode(parent).appendChild(e);
        setSlot(node->referenceElement, e);
      } catch (...) {
        XMLDSig_ReleaseDOMContext(node);
        throw;
      }
      // A reference written twice drops its previous NodeRef, so it always points at its newest
      // element.
      if (r->domContext != nullptr) XMLDSig_ReleaseDOMContext(r->domContext);
      r->domContext = node;
      if (const int rc = XMLDSig_WriteTransforms(r->transformCount, r->transforms, node->referenceElement, context);
          rc != kOk)
        return rc;
      const char* dm = (r->digestMethod >= XMLDSig_SHA1 && r->digestMethod <= XMLDSig_SHA512)
                           ? algorithmUri(r->digestMethod)
                           : nullptr;
      if (dm == nullptr) return static_cast<int>(kUnsupported);
      DomNode method = makeElement(context, "DigestMethod");
      method.setAttribute(u"Algorithm", wide(dm));
      e.appendChild(method);
      setSlot(node->digestValueElement, e.appendChild(makeElement(context, "DigestValue")));
    }
    return static_cast<int>(kOk);
  });
}

int XMLDSig_WriteKeyInfo(XMLDSig_KeyInfo* k, XMLDSig_DOMContext* context, unsigned char replace) {
  if (k == nullptr) return kBadObject;
  return guardDom([&] {
    DomNode& signature = slotNode(context->signatureElement);
    const std::u16string name = qualifiedName(context, "KeyInfo");
    DomNode keyInfo;
    // With replace set, every KeyInfo child found under Signature is emptied, and the first one is
    // reused. Its existing Id stays unless k->id is non-null.
    if (replace != 0) {
      auto found = signature.select(name);
      for (auto& e : found)
        while (e.hasChildNodes()) e.removeChild(e.firstChild());
      if (!found.empty()) {
        keyInfo = found.front();
        setOptional(keyInfo, u"Id", k->id);
      }
    }
    if (!keyInfo) {
      keyInfo = makeElement(context, "KeyInfo");
      setOptional(keyInfo, u"Id", k->id);
      // XML-DSig (W3C, 4.1 The Signature element) orders a Signature's
      // children SignedInfo, SignatureValue, KeyInfo?, Object*: a
      // template's Objects stay after it.
      const DomNode* value = context->signatureValueElement;
      // When the SignatureValue slot is missing or empty, KeyInfo is appended at the end of
      // Signature instead.
      keyInfo = value != nullptr && *value ? signature.insertAfter(keyInfo, *value) : signature.appendChild(keyInfo);
    }
    // Children are written in a fixed group order: KeyName, KeyValue, RetrievalMethod, then
    // X509Data. This holds whatever order the caller filled them in.
    for (int i = 0; i < k->keyNameCount; ++i) appendText(context, keyInfo, "KeyName", k->keyNames[i]->name);
    for (int i = 0; i < k->keyValueCount; ++i) {
      DomNode kv = keyInfo.appendChild(makeElement(context, "KeyValue"));
      const XMLDSig_KeyValue* v = k->keyValues[i];
      for (int j = 0; j < v->rsaKeyValueCount; ++j) {
        DomNode rsa = kv.appendChild(makeElement(context, "RSAKeyValue"));
        if (v->rsaKeyValues[j]->modulus != nullptr) appendText(context, rsa, "Modulus", v->rsaKeyValues[j]->modulus);
        if (v->rsaKeyValues[j]->exponent != nullptr)
          appendText(context, rsa, "Exponent", v->rsaKeyValues[j]->exponent);
      }
    }
    for (int i = 0; i < k->retrievalMethodCount; ++i) {
      const XMLDSig_RetrievalMethod* m = k->retrievalMethods[i];
      // The range is checked before the element is made, so an unsupported type adds nothing for
      // this RetrievalMethod. Earlier children still stay attached.
      if (m->retrievalType < XMLDSig_RetrievalNone || m->retrievalType > XMLDSig_RetrievalMgmtData)
        return static_cast<int>(kUnsupported);
      DomNode e = makeElement(context, "RetrievalMethod");
      setUri(e, m->uri);
      if (m->retrievalType != XMLDSig_RetrievalNone) e.setAttribute(u"Type", wide(algorithmUri(m->retrievalType)));
      DomNode appended = keyInfo.appendChild(e);
      if (const int rc = XMLDSig_WriteTransforms(m->transformCount, m->transforms, &appended, context); rc != kOk)
        return rc;
    }
    for (int i = 0; i < k->x509DataCount; ++i) {
      const XMLDSig_X509Data* d = k->x509Data[i];
      DomNode data = keyInfo.appendChild(makeElement(context, "X509Data"));
      for (int j = 0; j < d->issuerSerialCount; ++j) {
        DomNode is = data.appendChild(makeElement(context, "X509IssuerSerial"));
        if (d->issuerSerials[j]->issuerName != nullptr)
          appendText(context, is, "X509IssuerName", d->issuerSerials[j]->issuerName);
        if (d->issuerSerials[j]->serialNumber != nullptr)
          appendText(context, is, "X509SerialNumber", d->issuerSerials[j]->serialNumber);
      }
      for (int j = 0; j < d->itemCount; ++j) {
        // The name is looked up at kind - XMLDSig_X509SKI. This requires the four kind constants
        // to be consecutive and in this order; for example XMLDSig_X509SKI + 2 gives
        // X509Certificate.
        static constexpr const char* kNames[] = {"X509SKI", "X509SubjectName", "X509Certificate", "X509CRL"};
        const int kind = d->items[j]->kind;
        if (kind < XMLDSig_X509SKI || kind > XMLDSig_X509CRL) return static_cast<int>(kUnsupported);
        appendText(context, data, kNames[kind - XMLDSig_X509SKI], d->items[j]->text);
      }
    }
    return static_cast<int>(kOk);
  });
}

// Each Object is filled with its content before it is appended at the end of Signature. Its
// manifests and properties are appended to the attached node afterwards.
int XMLDSig_WriteObjects(int count, XMLDSig_DsObject* const* objects, XMLDSig_DOMContext* context) {
  return guardDom([&] {
    for (int i = 0; i < count; ++i) {
      const XMLDSig_DsObject* o = objects[i];
      DomNode e = makeElement(context, "Object");
      setOptional(e, u"Id", o->id);
      if (o->content != nullptr)
        if (const int rc = appendContent(e, o->content); rc != kOk) return rc;
      e = slotNode(context->signatureElement).appendChild(e);
      for (int j = 0; j < o->manifestCount; ++j) {
        const XMLDSig_Manifest* m = o->manifests[j];
        DomNode me = makeElement(context, "Manifest");
        setOptional(me, u"Id", m->id);
        DomNode appended = e.appendChild(me);
        // The references inside a Manifest go through XMLDSig_WriteReferences. Each one therefore
        // gets its own NodeRef, just like references in SignedInfo.
        if (const int rc = XMLDSig_WriteReferences(m->referenceCount, m->references, &appended, context); rc != kOk)
          return rc;
      }
      for (int j = 0; j < o->propertiesCount; ++j) {
        const XMLDSig_SignatureProperties* ps = o->properties[j];
        DomNode pse = makeElement(context, "SignatureProperties");
        setOptional(pse, u"Id", ps->id);
        pse = e.appendChild(pse);
        for (int p = 0; p < ps->propertyCount; ++p) {
          const XMLDSig_SignatureProperty* sp = ps->properties[p];
          DomNode pe = makeElement(context, "SignatureProperty");
          setOptional(pe, u"Id", sp->id);
          setOptional(pe, u"Target", sp->target);
          // A SignatureProperty is attached only after its content succeeds. A failed property is
          // never attached, though the properties before it remain.
          if (sp->content != nullptr)
            if (const int rc = appendContent(pe, sp->content); rc != kOk) return rc;
          pse.appendChild(pe);
        }
      }
    }
    return static_cast<int>(kOk);
  });
}

}  // extern "C"
