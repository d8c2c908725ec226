/*
 * Reads XML-Signature elements of a loaded DOM context into counted engine objects. Nested readers
 * descend from the Signature into SignedInfo, References and Transforms, KeyInfo and Objects
 * (SignatureProperties, Manifests). Each reader collects its children in an Owned list, passes
 * them to an XMLDSig_New* creator that takes its own references, and lets the list drop its
 * references. Failures travel as ReadFailure or DomError exceptions and become a result code in
 * XMLDSig_ReadSignatureElement. In read mode a new Signature is filled and holds the context; in
 * template mode the caller's Signature is written into the template, and the template's entries
 * are merged in front of the caller's.
 */
#include "xmldsig/XMLDSigReaders.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/xmldom/DomDocument.h"
#include "xmldsig/XMLDSigAlgorithms.h"
#include "xmldsig/XMLDSigDomText.h"
#include "xmldsig/XMLDSigLoad.h"
#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigObjects.h"
#include "xmldsig/XMLDSigWriters.h"

namespace xmldsig {
namespace {

using brix::xmldom::DomError;
using brix::xmldom::DomNode;

// A result code travelling out of nested readers as an exception, caught at
// the entry point; DOM errors travel as DomError.
struct ReadFailure {
  int code;
};

// Turns any code other than kOk into a ReadFailure, so nested readers need not pass results back
// by hand.
void check(int rc) {
  if (rc != kOk) throw ReadFailure{rc};
}

// Counted objects created by one reader call; released unless handed out.
template <typename T>
class Owned {
 public:
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  // On an exception, every object created so far is released here. After a parent is built, the
  // creator holds its own reference, so dropping the list's reference leaves the child alive.
  ~Owned() {
    for (T* o : items_) XMLDSig_Release(o);
  }
  void add(T* o) { items_.push_back(o); }
  int count() const { return static_cast<int>(items_.size()); }
  // Lends the pointers for a creator's array argument; the list keeps its references.
  T* const* data() const { return items_.data(); }
  // An engine-buffer array taking over the references.
  T** release() {
    // An empty list yields null, so a count of 0 always pairs with a null array.
    if (items_.empty()) return nullptr;
    auto** out = static_cast<T**>(XMLDSig_Alloc(items_.size() * sizeof(T*)));
    // On allocation failure items_ is untouched, so the destructor still releases every object.
    if (out == nullptr) throw ReadFailure{kNoMemory};
    for (std::size_t i = 0; i < items_.size(); ++i) out[i] = items_[i];
    // Clearing hands the references to the array; without it the destructor would release objects
    // the caller now owns.
    items_.clear();
    return out;
  }

 private:
  std::vector<T*> items_;
};

// Frees an engine buffer at scope end; setting p to null first (as readSignature does with the id)
// passes ownership elsewhere.
struct Text {
  char* p = nullptr;
  ~Text() { XMLDSig_Free(&p); }
};

// The qualified name comes from context c, whose prefix and namespace readSignature sets from the
// signature document before any lookup.
std::vector<DomNode> children(const DomNode& parent, XMLDSig_DOMContext* c, const char* name) {
  return parent.select(qualifiedName(c, name));
}

DomNode child(const DomNode& parent, XMLDSig_DOMContext* c, const char* name) {
  return parent.selectFirst(qualifiedName(c, name));
}

// A missing element throws DomError naming it; child() instead returns a null node.
DomNode required(const DomNode& parent, XMLDSig_DOMContext* c, const char* name) {
  DomNode n = child(parent, c, name);
  if (!n) throw DomError(std::string("missing ") + name);
  return n;
}

// Only an absent attribute throws; a present but empty one yields "".
std::string requiredAttr(const DomNode& e, const char16_t* name) {
  auto v = e.getAttribute(name);
  if (!v) throw DomError("missing attribute");
  return narrow(*v);
}

std::string textOf(const DomNode& e) { return narrow(e.text()); }

// Null when the element has no usable id; callers hold the result in a Text.
char* readId(const DomNode& e) {
  char* id = nullptr;
  check(XMLDSig_ReadIdAttribute(&e, &id));
  return id;
}

// Without a Transforms element out stays empty. An Algorithm URI known in neither the transform
// nor the C14N family fails with kUnsupported.
void readTransforms(const DomNode& parent, XMLDSig_DOMContext* c, Owned<XMLDSig_Transform>& out) {
  DomNode list = child(parent, c, "Transforms");
  if (!list) return;
  for (const DomNode& t : children(list, c, "Transform")) {
    const std::string uri = requiredAttr(t, u"Algorithm");
    // Canonical XML serves both as a SignedInfo method and as a transform.
    int id = algorithmFromUri(AlgorithmFamily::Transform, uri.c_str());
    if (id == 0) id = algorithmFromUri(AlgorithmFamily::C14N, uri.c_str());
    if (id == 0) throw ReadFailure{kUnsupported};
    // Only XPath and XSLT take the element's text as a parameter; every other transform gets null.
    const std::string text = (id == XMLDSig_XPath || id == XMLDSig_XSLT) ? textOf(t) : std::string();
    XMLDSig_Transform* o = nullptr;
    check(XMLDSig_NewTransform(id, (id == XMLDSig_XPath || id == XMLDSig_XSLT) ? text.c_str() : nullptr, &o));
    out.add(o);
  }
}

// An absent Type gives XMLDSig_RefTypeNone; a Type URI that is not recognised fails instead of
// being ignored.
int refTypeOf(const DomNode& e) {
  auto v = e.getAttribute(u"Type");
  if (!v) return XMLDSig_RefTypeNone;
  const int id = algorithmFromUri(AlgorithmFamily::ReferenceType, narrow(*v).c_str());
  if (id == 0) throw ReadFailure{kUnsupported};
  return id;
}

// Template mode (SignedInfo and the Manifests of a template): DigestValue
// optional, elements kept in a node reference, so that the digest step can
// write each value; else DigestValue required and its text kept.
void readReferences(const DomNode& parent, XMLDSig_DOMContext* c, bool templateMode,
                    Owned<XMLDSig_Reference>& out) {
  for (const DomNode& e : children(parent, c, "Reference")) {
    Text id{readId(e)};
    auto uriAttr = e.getAttribute(u"URI");
    // An absent URI passes null at the creator and stays distinct from URI="", which the
    // reference-cost meter counts as the whole document.
    const std::string uri = uriAttr ? narrow(*uriAttr) : std::string();
    const int type = refTypeOf(e);
    DomNode method = required(e, c, "DigestMethod");
    const std::string digestUri = requiredAttr(method, u"Algorithm");
    int digest = algorithmFromUri(AlgorithmFamily::Digest, digestUri.c_str());
    // Documents in use name SHA-256 by the RSA-SHA256 signature identifier;
    // reading accepts it, writing never produces it.
    if (digest == 0 && algorithmFromUri(AlgorithmFamily::Signature, digestUri.c_str()) == XMLDSig_RSA_SHA256)
      digest = XMLDSig_SHA256;
    if (digest == 0) throw ReadFailure{kUnknownDigestMethod};
    DomNode value = child(e, c, "DigestValue");
    // In template mode DigestValue may be missing; value then stays a null node.
    if (!templateMode && !value) throw DomError("missing DigestValue");
    Owned<XMLDSig_Transform> transforms;
    readTransforms(e, c, transforms);
    XMLDSig_Reference* r = nullptr;
    // The creator takes a reference on each transform; the Owned list releases its own at the end
    // of the iteration.
    check(XMLDSig_NewReference(id.p, type, uriAttr ? uri.c_str() : nullptr, digest, transforms.count(),
                               transforms.data(), &r));
    out.add(r);
    // The node reference is attached right after creation, so if setSlot throws, releasing r
    // through out also frees the node reference.
    if (templateMode) {
      XMLDSig_NodeRef* node = nullptr;
      check(XMLDSig_NewNodeRef(&node));
      r->domContext = node;
      setSlot(node->referenceElement, e);
      setSlot(node->digestValueElement, value);
    } else {
      // The digest text is copied into an engine buffer; a null copy means allocation failed.
      r->digestValue = engineCopy(textOf(value));
      if (r->digestValue == nullptr) throw ReadFailure{kNoMemory};
    }
  }
}

// Returns null when the Signature has no KeyInfo. The children are gathered by kind in a fixed
// order (names, values, retrieval methods, X509Data), whatever their order in the document.
XMLDSig_KeyInfo* readKeyInfo(const DomNode& signature, XMLDSig_DOMContext* c) {
  DomNode k = child(signature, c, "KeyInfo");
  if (!k) return nullptr;
  Text id{readId(k)};
  Owned<XMLDSig_KeyName> names;
  for (const DomNode& e : children(k, c, "KeyName")) {
    XMLDSig_KeyName* o = nullptr;
    check(XMLDSig_NewKeyName(textOf(e).c_str(), &o));
    names.add(o);
  }
  Owned<XMLDSig_KeyValue> values;
  for (const DomNode& e : children(k, c, "KeyValue")) {
    Owned<XMLDSig_RSAKeyValue> rsa;
    // A KeyValue without RSAKeyValue children still becomes a KeyValue with count 0.
    for (const DomNode& r : children(e, c, "RSAKeyValue")) {
      XMLDSig_RSAKeyValue* o = nullptr;
      check(XMLDSig_NewRSAKeyValue(textOf(required(r, c, "Modulus")).c_str(),
                                   textOf(required(r, c, "Exponent")).c_str(), &o));
      rsa.add(o);
    }
    XMLDSig_KeyValue* o = nullptr;
    check(XMLDSig_NewKeyValue(rsa.count(), rsa.data(), &o));
    values.add(o);
  }
  Owned<XMLDSig_RetrievalMethod> methods;
  for (const DomNode& e : children(k, c, "RetrievalMethod")) {
    auto uri = e.getAttribute(u"URI");
    int type = XMLDSig_RetrievalNone;
    if (auto t = e.getAttribute(u"Type")) {
      type = algorithmFromUri(AlgorithmFamily::RetrievalType, narrow(*t).c_str());
      if (type == 0) throw ReadFailure{kUnsupported};
    }
    Owned<XMLDSig_Transform> transforms;
    readTransforms(e, c, transforms);
    XMLDSig_RetrievalMethod* o = nullptr;
    // The URI is optional; an absent one passes null.
    check(XMLDSig_NewRetrievalMethod(uri ? narrow(*uri).c_str() : nullptr, type, transforms.count(),
                                     transforms.data(), &o));
    methods.add(o);
  }
  Owned<XMLDSig_X509Data> data;
  for (const DomNode& e : children(k, c, "X509Data")) {
    Owned<XMLDSig_X509IssuerSerial> serials;
    for (const DomNode& s : children(e, c, "X509IssuerSerial")) {
      XMLDSig_X509IssuerSerial* o = nullptr;
      check(XMLDSig_NewX509IssuerSerial(textOf(required(s, c, "X509IssuerName")).c_str(),
                                        textOf(required(s, c, "X509SerialNumber")).c_str(), &o));
      serials.add(o);
    }
    Owned<XMLDSig_X509Item> items;
    // Indexed by kind - XMLDSig_X509SKI, so the loop relies on these four kinds being consecutive
    // in this order. Items end up grouped by kind, not in document order.
    static constexpr const char* kNames[] = {"X509SKI", "X509SubjectName", "X509Certificate", "X509CRL"};
    for (int kind = XMLDSig_X509SKI; kind <= XMLDSig_X509CRL; ++kind)
      for (const DomNode& i : children(e, c, kNames[kind - XMLDSig_X509SKI])) {
        XMLDSig_X509Item* o = nullptr;
        check(XMLDSig_NewX509Item(kind, textOf(i).c_str(), &o));
        items.add(o);
      }
    XMLDSig_X509Data* o = nullptr;
    check(XMLDSig_NewX509Data(serials.count(), serials.data(), items.count(), items.data(), &o));
    data.add(o);
  }
  XMLDSig_KeyInfo* out = nullptr;
  check(XMLDSig_NewKeyInfo(id.p, names.count(), names.data(), values.count(), values.data(), methods.count(),
                           methods.data(), data.count(), data.data(), &out));
  return out;
}

// Returns the first direct text child's text, or the text of the whole Object when it has none.
// Example: for <Object Id="a">hi<Manifest/></Object> the content is "hi".
std::optional<std::string> objectContent(const DomNode& o) {
  for (DomNode n = o.firstChild(); n; n = n.nextSibling())
    if (n.nodeType() == brix::xmldom::kText) return textOf(n);
  return textOf(o);
}

void readObjects(const DomNode& signature, XMLDSig_DOMContext* c, bool templateMode, Owned<XMLDSig_DsObject>& out) {
  for (const DomNode& e : children(signature, c, "Object")) {
    Text id{readId(e)};
    std::optional<std::string> content;
    // Only Objects with an id keep content; the others pass null.
    if (id.p != nullptr) content = objectContent(e);
    Owned<XMLDSig_SignatureProperties> props;
    for (const DomNode& p : children(e, c, "SignatureProperties")) {
      Text pid{readId(p)};
      Owned<XMLDSig_SignatureProperty> list;
      for (const DomNode& sp : children(p, c, "SignatureProperty")) {
        Text spid{readId(sp)};
        // Each SignatureProperty needs a Target attribute; its content is the element's whole
        // text.
        const std::string target = requiredAttr(sp, u"Target");
        XMLDSig_SignatureProperty* o = nullptr;
        check(XMLDSig_NewSignatureProperty(spid.p, target.c_str(), textOf(sp).c_str(), &o));
        list.add(o);
      }
      XMLDSig_SignatureProperties* o = nullptr;
      check(XMLDSig_NewSignatureProperties(pid.p, list.count(), list.data(), &o));
      props.add(o);
    }
    Owned<XMLDSig_Manifest> manifests;
    for (const DomNode& m : children(e, c, "Manifest")) {
      Text mid{readId(m)};
      Owned<XMLDSig_Reference> refs;
      readReferences(m, c, templateMode, refs);
      XMLDSig_Manifest* o = nullptr;
      check(XMLDSig_NewManifest(mid.p, refs.count(), refs.data(), &o));
      manifests.add(o);
    }
    XMLDSig_DsObject* o = nullptr;
    check(XMLDSig_NewDsObject(id.p, content ? content->c_str() : nullptr, props.count(), props.data(),
                              manifests.count(), manifests.data(), &o));
    out.add(o);
  }
}

// Template's list followed by the caller's (E entries already in the object).
template <typename T>
void mergeCallerList(Owned<T>& read, int32_t& count, T**& list) {
  // With no template entries the caller's array and count stay as they were. Example: template
  // [t0,t1] and caller [c0] give [t0,t1,c0] with count 3.
  const int n = read.count();
  if (n == 0) return;
  // The array is allocated before release() moves any references, so a failure here leaves read
  // still owning and releasing its objects.
  auto** merged = static_cast<T**>(XMLDSig_Alloc(static_cast<std::size_t>(n + count) * sizeof(T*)));
  if (merged == nullptr) throw ReadFailure{kNoMemory};
  T** mine = read.release();
  for (int i = 0; i < n; ++i) merged[i] = mine[i];
  for (int i = 0; i < count; ++i) merged[n + i] = list[i];
  // Only the two arrays are freed; their references now live in merged.
  XMLDSig_Free(&mine);
  XMLDSig_Free(&list);
  list = merged;
  count += n;
}

// A null value leaves the field null after freeing the old text.
void replaceText(char*& field, const char* value) {
  XMLDSig_Free(&field);
  if (value != nullptr) {
    field = XMLDSig_StrDup(value);
    if (field == nullptr) throw ReadFailure{kNoMemory};
  }
}

void readSignature(XMLDSig_DOMContext* c, int index, XMLDSig_Signature* s, bool templateMode) {
  // The index is recorded before the range check, even when the check then throws.
  c->signatureIndex = index;
  if (index < 0 || index >= c->signatureDocumentCount) throw DomError("no such signature document");
  const DomNode own = c->signatureDocuments[index]->documentElement();
  // In template mode the current document and element slots stay as the lookup set them.
  if (!templateMode) {
    setSlot(c->signatureDocument, *c->signatureDocuments[index]);
    setSlot(c->signatureElement, own);
  }
  const std::u16string prefix = own.prefix();
  const std::u16string ns = own.namespaceURI();
  // The old prefix and namespace are freed first, so an empty prefix or namespace leaves the field
  // null rather than stale.
  XMLDSig_Free(&c->prefix);
  XMLDSig_Free(&c->namespaceName);
  if (!prefix.empty() && (c->prefix = engineCopy(narrow(prefix))) == nullptr) throw ReadFailure{kNoMemory};
  if (!ns.empty() && (c->namespaceName = engineCopy(narrow(ns))) == nullptr) throw ReadFailure{kNoMemory};
  if (c->signatureElement == nullptr) throw DomError("no current Signature element");
  const DomNode signature = *c->signatureElement;
  setSlot(c->signedInfoElement, child(signature, c, "SignedInfo"));
  setSlot(c->signatureValueElement, child(signature, c, "SignatureValue"));
  // The id moves into s; the old id is freed and Text is emptied so the new one is not freed
  // twice.
  Text id{readId(signature)};
  XMLDSig_Free(&s->id);
  s->id = id.p;
  id.p = nullptr;
  if (c->signedInfoElement == nullptr) throw DomError("missing SignedInfo");
  const DomNode signedInfo = *c->signedInfoElement;
  s->c14nMethod = algorithmFromUri(AlgorithmFamily::C14N,
                                   requiredAttr(required(signedInfo, c, "CanonicalizationMethod"), u"Algorithm").c_str());
  if (s->c14nMethod == 0) throw ReadFailure{kUnknownC14N};
  s->signatureMethod = algorithmFromUri(AlgorithmFamily::Signature,
                                        requiredAttr(required(signedInfo, c, "SignatureMethod"), u"Algorithm").c_str());
  if (s->signatureMethod == 0) throw ReadFailure{kUnknownSignatureMethod};
  // Only read mode takes SignatureValue; a template has none to read yet.
  if (!templateMode) {
    if (c->signatureValueElement == nullptr) throw DomError("missing SignatureValue");
    replaceText(s->signatureValue, textOf(*c->signatureValueElement).c_str());
  }
  Owned<XMLDSig_Reference> refs;
  // The template's References are read before the caller's are written under SignedInfo, so the
  // written ones are never read back as template entries.
  readReferences(signedInfo, c, templateMode, refs);
  if (templateMode) {
    DomNode parent = signedInfo;
    check(XMLDSig_WriteReferences(s->referenceCount, s->references, &parent, c));
    mergeCallerList(refs, s->referenceCount, s->references);
  } else {
    s->referenceCount = refs.count();
    s->references = refs.release();
  }
  // A caller's KeyInfo is written into the template and the template's own is not read; otherwise
  // the template's KeyInfo, if any, is read.
  if (templateMode && s->keyInfo != nullptr) {
    check(XMLDSig_WriteKeyInfo(s->keyInfo, c, 1));
  } else {
    s->keyInfo = readKeyInfo(signature, c);
  }
  Owned<XMLDSig_DsObject> objects;
  readObjects(signature, c, templateMode, objects);
  if (templateMode) {
    check(XMLDSig_WriteObjects(s->objectCount, s->objects, c));
    mergeCallerList(objects, s->objectCount, s->objects);
  } else {
    s->objectCount = objects.count();
    s->objects = objects.release();
  }
  // A template's result text is set when its flow commits; until then (and
  // after a failure) it keeps what it had.
  if (templateMode) return;
  // Read mode stores the working document's text as the result; if saving fails the old text is
  // kept.
  char* text = nullptr;
  check(XMLDSig_SaveDocumentText(c->workingDocument, &text));
  XMLDSig_Free(&s->resultText);
  s->resultText = text;
}

// A load failure returns its code without running body; the context is released on every path
// after a successful create, and a Signature read inside holds its own count on it (see
// XMLDSig_ReadSignatureElement).
int withNewContext(const char* text, const auto& body) {
  XMLDSig_DOMContext* c = nullptr;
  if (const int rc = XMLDSig_NewDOMContext(&c); rc != kOk) return rc;
  int rc = XMLDSig_LoadDOMContext(text, c);
  if (rc == kOk) rc = body(c);
  XMLDSig_ReleaseDOMContext(c);
  return rc;
}

}  // namespace
}  // namespace xmldsig

extern "C" {

using namespace xmldsig;

int XMLDSig_ReadIdAttribute(const brix::xmldom::DomNode* element, char** text) {
  if (text == nullptr) return kBadArgument;
  *text = nullptr;
  // A null or empty node is not an error; it yields null and kOk.
  if (element == nullptr || !*element) return kOk;
  return guardDom([&] {
    // The first present attribute decides. Example: with id="" and Id="x" the result is null,
    // because the loop stops at the empty id.
    for (const char16_t* name : {u"id", u"Id", u"ID"}) {
      if (auto v = element->getAttribute(name)) {
        if (v->empty()) return static_cast<int>(kOk);
        *text = engineCopy(narrow(*v));
        return static_cast<int>(*text != nullptr ? kOk : kNoMemory);
      }
    }
    return static_cast<int>(kOk);
  });
}

int XMLDSig_ReadSignatureElement(XMLDSig_DOMContext* context, int index, XMLDSig_Signature** signature,
                                 int templateMode) {
  if (context == nullptr || context->type != XMLDSig_TypeDOMContext) return kBadObject;
  XMLDSig_Signature* s = nullptr;
  if (templateMode != 0) {
    // Template mode fills the caller's existing Signature; read mode allocates a new one.
    if (signature == nullptr || *signature == nullptr) return kBadObject;
    s = *signature;
  } else {
    XMLDSig_Object* o = nullptr;
    if (XMLDSig_AllocObject(XMLDSig_TypeSignature, &o) != kOk) return kNoMemory;
    s = static_cast<XMLDSig_Signature*>(o);
  }
  // ReadFailure is caught inside the guard so that its code is returned; DomError is left to
  // guardDom.
  const int rc = guardDom([&] {
    try {
      readSignature(context, index, s, templateMode != 0);
    } catch (const ReadFailure& f) {
      return f.code;
    }
    return static_cast<int>(kOk);
  });
  // In template mode nothing is released; after a failure the caller's Signature may be partly
  // updated.
  if (templateMode != 0) return rc;
  // domContext is not yet set, so releasing the failed Signature does not touch the context.
  if (rc != kOk) {
    XMLDSig_Release(s);
    return rc;
  }
  // The context count is taken only on success, together with the Signature's pointer to it.
  ++context->refCount;
  s->domContext = context;
  // With a null output the Signature is read and then discarded.
  if (signature != nullptr)
    *signature = s;
  else
    XMLDSig_Release(s);
  return kOk;
}

// count stays 0 on any failure.
int XMLDSig_CountSignatures(const char* text, int* count) {
  if (count == nullptr) return kBadArgument;
  *count = 0;
  return withNewContext(text, [&](XMLDSig_DOMContext* c) {
    *count = c->signatureDocumentCount;
    return static_cast<int>(kOk);
  });
}

int XMLDSig_ReadSignature(const char* text, int number, XMLDSig_Signature** out) {
  if (out == nullptr) return kBadArgument;
  *out = nullptr;
  if (number < 1) return kBadArgument;
  return withNewContext(text, [&](XMLDSig_DOMContext* c) {
    // Past the count the result is kBadArgument, before any element is read.
    if (number > c->signatureDocumentCount) return static_cast<int>(kBadArgument);
    return XMLDSig_ReadSignatureElement(c, number - 1, out, 0);
  });
}

// Each signature is read from its own new context, so the text is loaded n+1 times. Example: for 3
// signatures, one load counts them and three more read them.
int XMLDSig_ReadAllSignatures(const char* text, int* count, XMLDSig_Signature*** out) {
  if (count == nullptr || out == nullptr) return kBadArgument;
  *count = 0;
  *out = nullptr;
  int n = 0;
  if (const int rc = XMLDSig_CountSignatures(text, &n); rc != kOk) return rc;
  // No signatures is kNotFound rather than an empty success.
  if (n == 0) return kNotFound;
  auto** list = static_cast<XMLDSig_Signature**>(XMLDSig_Alloc(static_cast<std::size_t>(n) * sizeof(void*)));
  if (list == nullptr) return kNoMemory;
  for (int i = 0; i < n; ++i) {
    // One failed read releases every Signature already read and frees the list, so the caller gets
    // nothing.
    if (const int rc = XMLDSig_ReadSignature(text, i + 1, &list[i]); rc != kOk) {
      for (int j = 0; j < i; ++j) XMLDSig_Release(list[j]);
      XMLDSig_Free(&list);
      return rc;
    }
  }
  *count = n;
  *out = list;
  return kOk;
}

}  // extern "C"
