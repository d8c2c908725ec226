/*
 * Reference-counted XMLDSig object model behind a C interface. XMLDSig_AllocObject makes a
 * zero-filled block sized by type id with one reference. Each creator then runs through create, or
 * the same steps written out, storing copied texts and taking one extra reference on every child
 * it lists. Getters hand back the stored pointers without copying or adding references.
 * XMLDSig_Release drops one reference; at zero it frees owned texts, releases listed children and
 * any DOM context, then frees the block. Callbacks, folder arrays and "Over" document text are
 * borrowed and never freed here.
 */
#include "xmldsig/XMLDSigObjects.h"

#include <cstddef>

#include "xmldsig/XMLDSigDOMContext.h"
#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigResult.h"

namespace {

using namespace xmldsig;

// Sizes by type id (index 0 unused).
constexpr std::size_t kSizes[] = {
    0,
    sizeof(XMLDSig_Transform),
    sizeof(XMLDSig_Reference),
    sizeof(XMLDSig_Manifest),
    sizeof(XMLDSig_SignatureProperty),
    sizeof(XMLDSig_SignatureProperties),
    sizeof(XMLDSig_KeyInfo),
    sizeof(XMLDSig_KeyName),
    sizeof(XMLDSig_RetrievalMethod),
    sizeof(XMLDSig_KeyValue),
    sizeof(XMLDSig_RSAKeyValue),
    sizeof(XMLDSig_X509Data),
    sizeof(XMLDSig_X509IssuerSerial),
    sizeof(XMLDSig_X509Item),
    sizeof(XMLDSig_DsObject),
    sizeof(XMLDSig_Signature),
    sizeof(XMLDSig_ReferenceContext),
    sizeof(XMLDSig_Document),
};
// This is the upper bound that AllocObject and Release check before indexing kSizes or trusting a
// type.
constexpr int kLastType = XMLDSig_TypeDocument;

template <typename T>
int allocAs(int type, T** out) {
  XMLDSig_Object* o = nullptr;
  // On failure XMLDSig_AllocObject leaves o null, so *out ends up null along with the error code.
  const int rc = XMLDSig_AllocObject(type, &o);
  *out = static_cast<T*>(o);
  return rc;
}

// Copies a text argument; false when a given text could not be copied.
bool copyText(const char* in, char*& field) {
  // A null argument leaves the field null and counts as success; only a failed copy of a real text
  // returns false.
  if (in == nullptr) return true;
  field = XMLDSig_StrDup(in);
  return field != nullptr;
}

// Stores a list, taking one reference on each element; false when the array
// cannot be allocated (nothing stored then).
template <typename T>
bool copyList(int count, T* const* items, int32_t& outCount, T**& outItems) {
  // A non-positive count or a null array stores nothing, so the object keeps a zero count and a
  // null list.
  if (count <= 0 || items == nullptr) return true;
  auto** array = static_cast<T**>(XMLDSig_Alloc(static_cast<std::size_t>(count) * sizeof(T*)));
  if (array == nullptr) return false;
  for (int i = 0; i < count; ++i) {
    array[i] = items[i];
    // Null entries are stored as they are and skipped when counting; releaseList skips them the
    // same way.
    if (items[i] != nullptr) ++items[i]->refCount;
  }
  // The count and array are written only after the loop, so a failed allocation leaves both fields
  // untouched for destroyFields.
  outItems = array;
  outCount = count;
  return true;
}

// XMLDSig_Free takes the field's address, which also resets the field to null.
void freeText(char*& text) { XMLDSig_Free(&text); }

template <typename T>
void releaseList(int32_t& count, T**& items) {
  // Each element releases the reference copyList took. The array itself goes afterwards, and the
  // count resets to 0.
  for (int32_t i = 0; i < count; ++i)
    if (items[i] != nullptr) XMLDSig_Release(items[i]);
  XMLDSig_Free(&items);
  count = 0;
}

// Finishes a creator: on failure the half-built object goes (its children
// keep their own counts) and the output stays null.
template <typename T>
int finish(bool ok, T* object, T** out) {
  if (!ok) {
    // Releasing the half-built object runs destroyFields on whatever was already stored, so texts
    // are freed and children that were taken get their reference back.
    XMLDSig_Release(object);
    return kNoMemory;
  }
  *out = object;
  return kOk;
}

// The creators' common frame: a null output first, a new object of the
// type, then `fill` stores the arguments (false when a copy failed).
template <typename T, typename Fill>
int create(int type, T** out, Fill fill) {
  if (out == nullptr) return kBadArgument;
  *out = nullptr;
  T* object = nullptr;
  // A non-zero code from allocation returns at once; out was already nulled above.
  if (int rc = allocAs(type, &object)) return rc;
  return finish(fill(object), object, out);
}

// A reference context whose document text is copied, or borrowed from a
// creator that keeps it alive until the context is released.
int newReferenceContext(int kind, const char* baseUri, const char* documentText, bool borrow, int folderCount,
                        char** folders, XMLDSig_ReferenceContext** out) {
  return create(XMLDSig_TypeReferenceContext, out, [&](XMLDSig_ReferenceContext* c) {
    c->kind = kind;
    // The folder array is stored as given and never copied; destroyFields only forgets it, so the
    // caller must keep it alive.
    if (folders != nullptr && folderCount > 0) {
      c->folderCount = folderCount;
      c->folders = folders;
    }
    if (borrow && documentText != nullptr) {
      // A borrowed text is stored without a copy, and the flag makes destroyFields leave it
      // unfreed.
      c->documentText = const_cast<char*>(documentText);
      c->documentBorrowed = 1;
      // Only baseUri is copied in the borrowed case.
      return copyText(baseUri, c->baseUri);
    }
    // In the copying case, a failed copy of either text fails the creator.
    return copyText(baseUri, c->baseUri) && copyText(documentText, c->documentText);
  });
}

// The object when it is of the expected type, else null.
template <typename T>
T* typed(T* object, int type) {
  // A null object and an object of another type are both rejected this way, so getters answer
  // kBadObject for either.
  return (object != nullptr && object->type == type) ? object : nullptr;
}

template <typename V>
void clear(V* out) {
  // The output is reset to its value-initialized form (0 or null), so callers see defined values
  // even when the getter fails.
  if (out != nullptr) *out = V{};
}
template <typename V, typename W>
void give(V* out, W value) {
  // The value is stored directly, so pointer outputs alias the object's own fields and stay valid
  // only while the object lives.
  if (out != nullptr) *out = value;
}

// Frees what the object owns, in the documented order per type.
void destroyFields(XMLDSig_Object* o) {
  // Types not listed, including the document type, own nothing here and fall to the default.
  switch (o->type) {
    case XMLDSig_TypeTransform: {
      auto* t = static_cast<XMLDSig_Transform*>(o);
      freeText(t->text);
      break;
    }
    case XMLDSig_TypeReference: {
      auto* r = static_cast<XMLDSig_Reference*>(o);
      freeText(r->digestValue);
      freeText(r->id);
      freeText(r->uri);
      releaseList(r->transformCount, r->transforms);
      break;
    }
    case XMLDSig_TypeManifest: {
      auto* m = static_cast<XMLDSig_Manifest*>(o);
      freeText(m->id);
      releaseList(m->referenceCount, m->references);
      break;
    }
    case XMLDSig_TypeSignatureProperty: {
      auto* p = static_cast<XMLDSig_SignatureProperty*>(o);
      freeText(p->id);
      freeText(p->content);
      freeText(p->target);
      break;
    }
    case XMLDSig_TypeSignatureProperties: {
      auto* p = static_cast<XMLDSig_SignatureProperties*>(o);
      freeText(p->id);
      releaseList(p->propertyCount, p->properties);
      break;
    }
    case XMLDSig_TypeKeyInfo: {
      auto* k = static_cast<XMLDSig_KeyInfo*>(o);
      freeText(k->id);
      releaseList(k->keyNameCount, k->keyNames);
      releaseList(k->keyValueCount, k->keyValues);
      releaseList(k->retrievalMethodCount, k->retrievalMethods);
      releaseList(k->x509DataCount, k->x509Data);
      break;
    }
    case XMLDSig_TypeKeyName: freeText(static_cast<XMLDSig_KeyName*>(o)->name); break;
    case XMLDSig_TypeRetrievalMethod: {
      auto* r = static_cast<XMLDSig_RetrievalMethod*>(o);
      freeText(r->uri);
      releaseList(r->transformCount, r->transforms);
      break;
    }
    case XMLDSig_TypeKeyValue: {
      auto* k = static_cast<XMLDSig_KeyValue*>(o);
      releaseList(k->rsaKeyValueCount, k->rsaKeyValues);
      break;
    }
    case XMLDSig_TypeRSAKeyValue: {
      auto* k = static_cast<XMLDSig_RSAKeyValue*>(o);
      freeText(k->modulus);
      freeText(k->exponent);
      break;
    }
    case XMLDSig_TypeX509Data: {
      auto* d = static_cast<XMLDSig_X509Data*>(o);
      releaseList(d->issuerSerialCount, d->issuerSerials);
      releaseList(d->itemCount, d->items);
      break;
    }
    case XMLDSig_TypeX509IssuerSerial: {
      auto* s = static_cast<XMLDSig_X509IssuerSerial*>(o);
      freeText(s->issuerName);
      freeText(s->serialNumber);
      break;
    }
    case XMLDSig_TypeX509Item: freeText(static_cast<XMLDSig_X509Item*>(o)->text); break;
    case XMLDSig_TypeDsObject: {
      auto* d = static_cast<XMLDSig_DsObject*>(o);
      freeText(d->id);
      freeText(d->content);
      releaseList(d->propertiesCount, d->properties);
      releaseList(d->manifestCount, d->manifests);
      break;
    }
    case XMLDSig_TypeSignature: {
      auto* s = static_cast<XMLDSig_Signature*>(o);
      freeText(s->id);
      freeText(s->signatureValue);
      freeText(s->resultText);
      releaseList(s->referenceCount, s->references);
      // keyInfo is a single child, not a list, so it is released directly and then reset.
      if (s->keyInfo != nullptr) XMLDSig_Release(s->keyInfo);
      s->keyInfo = nullptr;
      releaseList(s->objectCount, s->objects);
      releaseList(s->referenceContextCount, s->referenceContexts);
      // The callbacks table was stored as given by XMLDSig_NewSignature, so it is only forgotten.
      s->callbacks = nullptr;  // borrowed
      break;
    }
    case XMLDSig_TypeReferenceContext: {
      auto* c = static_cast<XMLDSig_ReferenceContext*>(o);
      freeText(c->baseUri);
      // Borrowed document text belongs to the creator of the context, so only the pointer is
      // cleared.
      if (c->documentBorrowed != 0)
        c->documentText = nullptr;
      else
        freeText(c->documentText);
      // resolvedText is always owned by the context and freed whether or not the document is
      // borrowed.
      freeText(c->resolvedText);
      c->folders = nullptr;  // borrowed
      c->folderCount = 0;
      break;
    }
    default: break;
  }
}

}  // namespace

extern "C" {

int XMLDSig_AllocObject(int type, XMLDSig_Object** out) {
  if (out == nullptr) return kBadArgument;
  *out = nullptr;
  // Type ids outside 1..kLastType are refused before kSizes is indexed.
  if (type < 1 || type > kLastType) return kNoMemory;
  auto* o = static_cast<XMLDSig_Object*>(XMLDSig_Alloc(kSizes[type]));
  if (o == nullptr) return kNoMemory;
  // The new object starts with the caller's single reference; the zero fill leaves every other
  // field null or 0.
  o->refCount = 1;
  o->type = type;
  *out = o;
  return kOk;
}

int XMLDSig_Release(XMLDSig_Object* object) {
  if (object == nullptr) return kOk;
  // The type is checked before the count changes, so a block with an unknown type is never
  // decremented or freed.
  if (object->type < 1 || object->type > kLastType) return kBadObject;
  // Each Release undoes one reference. For example, a child listed in two parents, starting at
  // refcount 3, drops to 1 after both parents are freed, and the caller's own Release frees it.
  if (--object->refCount > 0) return kOk;
  // Owned fields go first, then the DOM context, then the block; after destroyFields the fields no
  // longer point anywhere.
  destroyFields(object);
  if (object->domContext != nullptr) XMLDSig_ReleaseDOMContext(object->domContext);
  object->domContext = nullptr;
  // This nulls only the local pointer; callers still holding the object must not use it again.
  XMLDSig_Free(&object);
  return kOk;
}

int XMLDSig_NewTransform(int algorithm, const char* text, XMLDSig_Transform** out) {
  return create(XMLDSig_TypeTransform, out, [&](XMLDSig_Transform* t) {
    t->algorithm = algorithm;
    return copyText(text, t->text);
  });
}

int XMLDSig_GetTransform(XMLDSig_Transform* t, int* algorithm, char** text) {
  clear(algorithm), clear(text);
  if (!typed(t, XMLDSig_TypeTransform)) return kBadObject;
  // text is the object's own buffer, not a copy; callers must not free it.
  give(algorithm, t->algorithm), give(text, t->text);
  return kOk;
}

int XMLDSig_NewReference(const char* id, int refType, const char* uri, int digestMethod, int transformCount,
                         XMLDSig_Transform* const* transforms, XMLDSig_Reference** out) {
  return create(XMLDSig_TypeReference, out, [&](XMLDSig_Reference* r) {
    // Both texts are copied before the numeric fields are set, but copyList runs only when both
    // copies succeeded.
    const bool texts = copyText(id, r->id) && copyText(uri, r->uri);
    r->refType = refType;
    r->digestMethod = digestMethod;
    // On any failure, finish releases the reference, which frees texts already copied.
    return texts && copyList(transformCount, transforms, r->transformCount, r->transforms);
  });
}

int XMLDSig_GetReference(XMLDSig_Reference* r, char** id, int* refType, int* digestMethod, char** digestValue,
                         char** uri, int* transformCount, XMLDSig_Transform*** transforms) {
  // All outputs are cleared before the type check, so a wrong or null object leaves every given
  // output zeroed.
  clear(id), clear(refType), clear(digestMethod), clear(digestValue), clear(uri), clear(transformCount),
      clear(transforms);
  if (!typed(r, XMLDSig_TypeReference)) return kBadObject;
  // digestValue is never set by NewReference; it stays null until other code fills the field.
  give(id, r->id), give(refType, r->refType), give(digestMethod, r->digestMethod),
      give(digestValue, r->digestValue), give(uri, r->uri), give(transformCount, r->transformCount),
      give(transforms, r->transforms);
  return kOk;
}

int XMLDSig_NewManifest(const char* id, int referenceCount, XMLDSig_Reference* const* references,
                        XMLDSig_Manifest** out) {
  if (out == nullptr) return kBadArgument;
  *out = nullptr;
  XMLDSig_Manifest* m = nullptr;
  if (int rc = allocAs(XMLDSig_TypeManifest, &m)) return rc;
  // This is the same sequence as create, written out: id first, then the list, with finish
  // releasing the manifest if either step failed.
  return finish(copyText(id, m->id) && copyList(referenceCount, references, m->referenceCount, m->references), m,
                out);
}

int XMLDSig_GetManifest(XMLDSig_Manifest* m, char** id, int* referenceCount, XMLDSig_Reference*** references) {
  clear(id), clear(referenceCount), clear(references);
  if (!typed(m, XMLDSig_TypeManifest)) return kBadObject;
  give(id, m->id), give(referenceCount, m->referenceCount), give(references, m->references);
  return kOk;
}

int XMLDSig_NewSignatureProperty(const char* id, const char* target, const char* content,
                                 XMLDSig_SignatureProperty** out) {
  return create(XMLDSig_TypeSignatureProperty, out, [&](XMLDSig_SignatureProperty* p) {
    // The copies run in order id, target, content and stop at the first failure; finish then frees
    // any that were made.
    return copyText(id, p->id) && copyText(target, p->target) && copyText(content, p->content);
  });
}

int XMLDSig_GetSignatureProperty(XMLDSig_SignatureProperty* p, char** id, char** target, char** content) {
  clear(id), clear(target), clear(content);
  if (!typed(p, XMLDSig_TypeSignatureProperty)) return kBadObject;
  give(id, p->id), give(target, p->target), give(content, p->content);
  return kOk;
}

int XMLDSig_NewSignatureProperties(const char* id, int propertyCount, XMLDSig_SignatureProperty* const* properties,
                                   XMLDSig_SignatureProperties** out) {
  if (out == nullptr) return kBadArgument;
  *out = nullptr;
  XMLDSig_SignatureProperties* p = nullptr;
  if (int rc = allocAs(XMLDSig_TypeSignatureProperties, &p)) return rc;
  // This follows the same steps as NewManifest: a failed id copy skips the list, and finish cleans
  // up.
  return finish(copyText(id, p->id) && copyList(propertyCount, properties, p->propertyCount, p->properties), p,
                out);
}

int XMLDSig_GetSignatureProperties(XMLDSig_SignatureProperties* p, char** id, int* propertyCount,
                                   XMLDSig_SignatureProperty*** properties) {
  clear(id), clear(propertyCount), clear(properties);
  if (!typed(p, XMLDSig_TypeSignatureProperties)) return kBadObject;
  give(id, p->id), give(propertyCount, p->propertyCount), give(properties, p->properties);
  return kOk;
}

int XMLDSig_NewKeyInfo(const char* id, int keyNameCount, XMLDSig_KeyName* const* keyNames, int keyValueCount,
                       XMLDSig_KeyValue* const* keyValues, int retrievalMethodCount,
                       XMLDSig_RetrievalMethod* const* retrievalMethods, int x509DataCount,
                       XMLDSig_X509Data* const* x509Data, XMLDSig_KeyInfo** out) {
  return create(XMLDSig_TypeKeyInfo, out, [&](XMLDSig_KeyInfo* k) {
    // The four lists are stored in a fixed order and stop at the first failed allocation. Lists
    // taken before the failure are released again when finish releases the key info.
    return copyText(id, k->id) && copyList(keyNameCount, keyNames, k->keyNameCount, k->keyNames) &&
           copyList(keyValueCount, keyValues, k->keyValueCount, k->keyValues) &&
           copyList(retrievalMethodCount, retrievalMethods, k->retrievalMethodCount, k->retrievalMethods) &&
           copyList(x509DataCount, x509Data, k->x509DataCount, k->x509Data);
  });
}

int XMLDSig_GetKeyInfo(XMLDSig_KeyInfo* k, char** id, int* keyNameCount, XMLDSig_KeyName*** keyNames,
                       int* keyValueCount, XMLDSig_KeyValue*** keyValues, int* retrievalMethodCount,
                       XMLDSig_RetrievalMethod*** retrievalMethods, int* x509DataCount, XMLDSig_X509Data*** x509Data) {
  clear(id), clear(keyNameCount), clear(keyNames), clear(keyValueCount), clear(keyValues),
      clear(retrievalMethodCount), clear(retrievalMethods), clear(x509DataCount), clear(x509Data);
  if (!typed(k, XMLDSig_TypeKeyInfo)) return kBadObject;
  give(id, k->id), give(keyNameCount, k->keyNameCount), give(keyNames, k->keyNames),
      give(keyValueCount, k->keyValueCount), give(keyValues, k->keyValues),
      give(retrievalMethodCount, k->retrievalMethodCount), give(retrievalMethods, k->retrievalMethods),
      give(x509DataCount, k->x509DataCount), give(x509Data, k->x509Data);
  return kOk;
}

int XMLDSig_NewKeyName(const char* name, XMLDSig_KeyName** out) {
  return create(XMLDSig_TypeKeyName, out, [&](XMLDSig_KeyName* k) {
    // A null name is allowed and leaves the key name with a null name field.
    return copyText(name, k->name);
  });
}

int XMLDSig_GetKeyName(XMLDSig_KeyName* k, char** name) {
  clear(name);
  if (!typed(k, XMLDSig_TypeKeyName)) return kBadObject;
  give(name, k->name);
  return kOk;
}

int XMLDSig_NewRetrievalMethod(const char* uri, int retrievalType, int transformCount,
                               XMLDSig_Transform* const* transforms, XMLDSig_RetrievalMethod** out) {
  if (out == nullptr) return kBadArgument;
  *out = nullptr;
  XMLDSig_RetrievalMethod* r = nullptr;
  if (int rc = allocAs(XMLDSig_TypeRetrievalMethod, &r)) return rc;
  // retrievalType is stored before the copies, so it is set even if a later copy fails and the
  // object is released.
  r->retrievalType = retrievalType;
  return finish(copyText(uri, r->uri) && copyList(transformCount, transforms, r->transformCount, r->transforms), r,
                out);
}

int XMLDSig_GetRetrievalMethod(XMLDSig_RetrievalMethod* r, char** uri, int* retrievalType, int* transformCount,
                               XMLDSig_Transform*** transforms) {
  clear(uri), clear(retrievalType), clear(transformCount), clear(transforms);
  if (!typed(r, XMLDSig_TypeRetrievalMethod)) return kBadObject;
  give(uri, r->uri), give(retrievalType, r->retrievalType), give(transformCount, r->transformCount),
      give(transforms, r->transforms);
  return kOk;
}

int XMLDSig_NewKeyValue(int rsaKeyValueCount, XMLDSig_RSAKeyValue* const* rsaKeyValues, XMLDSig_KeyValue** out) {
  return create(XMLDSig_TypeKeyValue, out, [&](XMLDSig_KeyValue* k) {
    // With a count of zero or a null array, the key value is created with an empty list.
    return copyList(rsaKeyValueCount, rsaKeyValues, k->rsaKeyValueCount, k->rsaKeyValues);
  });
}

int XMLDSig_GetKeyValue(XMLDSig_KeyValue* k, int* rsaKeyValueCount, XMLDSig_RSAKeyValue*** rsaKeyValues) {
  clear(rsaKeyValueCount), clear(rsaKeyValues);
  if (!typed(k, XMLDSig_TypeKeyValue)) return kBadObject;
  give(rsaKeyValueCount, k->rsaKeyValueCount), give(rsaKeyValues, k->rsaKeyValues);
  return kOk;
}

int XMLDSig_NewRSAKeyValue(const char* modulus, const char* exponent, XMLDSig_RSAKeyValue** out) {
  return create(XMLDSig_TypeRSAKeyValue, out, [&](XMLDSig_RSAKeyValue* k) {
    // Modulus and exponent are kept as given text, with no parsing or checks here.
    return copyText(modulus, k->modulus) && copyText(exponent, k->exponent);
  });
}

int XMLDSig_GetRSAKeyValue(XMLDSig_RSAKeyValue* k, char** modulus, char** exponent) {
  clear(modulus), clear(exponent);
  if (!typed(k, XMLDSig_TypeRSAKeyValue)) return kBadObject;
  give(modulus, k->modulus), give(exponent, k->exponent);
  return kOk;
}

int XMLDSig_NewX509Data(int issuerSerialCount, XMLDSig_X509IssuerSerial* const* issuerSerials, int itemCount,
                        XMLDSig_X509Item* const* items, XMLDSig_X509Data** out) {
  return create(XMLDSig_TypeX509Data, out, [&](XMLDSig_X509Data* d) {
    // The issuer-serial list is stored before the item list; if the item array cannot be
    // allocated, the issuer-serial references are dropped again on release.
    return copyList(issuerSerialCount, issuerSerials, d->issuerSerialCount, d->issuerSerials) &&
           copyList(itemCount, items, d->itemCount, d->items);
  });
}

int XMLDSig_GetX509Data(XMLDSig_X509Data* d, int* issuerSerialCount, XMLDSig_X509IssuerSerial*** issuerSerials,
                        int* itemCount, XMLDSig_X509Item*** items) {
  clear(issuerSerialCount), clear(issuerSerials), clear(itemCount), clear(items);
  if (!typed(d, XMLDSig_TypeX509Data)) return kBadObject;
  give(issuerSerialCount, d->issuerSerialCount), give(issuerSerials, d->issuerSerials),
      give(itemCount, d->itemCount), give(items, d->items);
  return kOk;
}

int XMLDSig_NewX509IssuerSerial(const char* issuerName, const char* serialNumber, XMLDSig_X509IssuerSerial** out) {
  return create(XMLDSig_TypeX509IssuerSerial, out, [&](XMLDSig_X509IssuerSerial* s) {
    return copyText(issuerName, s->issuerName) && copyText(serialNumber, s->serialNumber);
  });
}

int XMLDSig_GetX509IssuerSerial(XMLDSig_X509IssuerSerial* s, char** issuerName, char** serialNumber) {
  clear(issuerName), clear(serialNumber);
  if (!typed(s, XMLDSig_TypeX509IssuerSerial)) return kBadObject;
  give(issuerName, s->issuerName), give(serialNumber, s->serialNumber);
  return kOk;
}

int XMLDSig_NewX509Item(int kind, const char* text, XMLDSig_X509Item** out) {
  return create(XMLDSig_TypeX509Item, out, [&](XMLDSig_X509Item* i) {
    i->kind = kind;
    // kind is stored without checks; only text is copied.
    return copyText(text, i->text);
  });
}

int XMLDSig_GetX509Item(XMLDSig_X509Item* i, int* kind, char** text) {
  clear(kind), clear(text);
  if (!typed(i, XMLDSig_TypeX509Item)) return kBadObject;
  give(kind, i->kind), give(text, i->text);
  return kOk;
}

int XMLDSig_NewDsObject(const char* id, const char* content, int propertiesCount,
                        XMLDSig_SignatureProperties* const* properties, int manifestCount,
                        XMLDSig_Manifest* const* manifests, XMLDSig_DsObject** out) {
  return create(XMLDSig_TypeDsObject, out, [&](XMLDSig_DsObject* o) {
    // Both texts are copied before either list, and a failure at any step leaves out null after
    // finish.
    return copyText(id, o->id) && copyText(content, o->content) &&
           copyList(propertiesCount, properties, o->propertiesCount, o->properties) &&
           copyList(manifestCount, manifests, o->manifestCount, o->manifests);
  });
}

int XMLDSig_GetDsObject(XMLDSig_DsObject* o, char** id, int* propertiesCount,
                        XMLDSig_SignatureProperties*** properties, int* manifestCount, XMLDSig_Manifest*** manifests,
                        char** content) {
  clear(id), clear(propertiesCount), clear(properties), clear(manifestCount), clear(manifests), clear(content);
  if (!typed(o, XMLDSig_TypeDsObject)) return kBadObject;
  give(id, o->id), give(propertiesCount, o->propertiesCount), give(properties, o->properties),
      give(manifestCount, o->manifestCount), give(manifests, o->manifests), give(content, o->content);
  return kOk;
}

int XMLDSig_NewSignature(const char* id, int c14nMethod, int signatureMethod, int referenceCount,
                         XMLDSig_Reference* const* references, XMLDSig_KeyInfo* keyInfo, int objectCount,
                         XMLDSig_DsObject* const* objects, int referenceContextCount,
                         XMLDSig_ReferenceContext* const* referenceContexts, const XMLDSig_CryptoCallbacks* callbacks,
                         XMLDSig_Signature** out) {
  return create(XMLDSig_TypeSignature, out, [&](XMLDSig_Signature* s) {
    s->c14nMethod = c14nMethod;
    s->signatureMethod = signatureMethod;
    // The callbacks pointer is kept without a copy or a reference; it must outlive the signature.
    s->callbacks = callbacks;
    if (keyInfo != nullptr) {
      // The key-info reference is taken before the fallible copies, so a later failure releases it
      // through destroyFields with no leak or double release.
      ++keyInfo->refCount;
      s->keyInfo = keyInfo;
    }
    // References, objects and reference contexts are each counted once per listed element.
    return copyText(id, s->id) && copyList(referenceCount, references, s->referenceCount, s->references) &&
           copyList(objectCount, objects, s->objectCount, s->objects) &&
           copyList(referenceContextCount, referenceContexts, s->referenceContextCount, s->referenceContexts);
  });
}

int XMLDSig_GetSignature(XMLDSig_Signature* s, int flags, char** id, int* c14nMethod, int* signatureMethod,
                         char** signatureValue, int* referenceCount, XMLDSig_Reference*** references,
                         XMLDSig_KeyInfo** keyInfo, int* objectCount, XMLDSig_DsObject*** objects) {
  clear(id), clear(c14nMethod), clear(signatureMethod), clear(signatureValue), clear(referenceCount),
      clear(references), clear(keyInfo), clear(objectCount), clear(objects);
  if (!typed(s, XMLDSig_TypeSignature)) return kBadObject;
  // Only the mark flag is examined; the object is marked before its fields are handed out, and
  // other flag bits are ignored.
  if ((flags & XMLDSig_FlagMark) != 0) s->mark = 1;
  give(id, s->id), give(c14nMethod, s->c14nMethod), give(signatureMethod, s->signatureMethod),
      give(signatureValue, s->signatureValue), give(referenceCount, s->referenceCount),
      give(references, s->references), give(keyInfo, s->keyInfo), give(objectCount, s->objectCount),
      give(objects, s->objects);
  return kOk;
}

int XMLDSig_NewReferenceContext(int kind, const char* baseUri, const char* documentText, int folderCount,
                                char** folders, XMLDSig_ReferenceContext** out) {
  // This form copies documentText, so the caller may free its own text right after the call.
  return newReferenceContext(kind, baseUri, documentText, false, folderCount, folders, out);
}

int XMLDSig_NewReferenceContextOver(int kind, const char* baseUri, const char* documentText, int folderCount,
                                    char** folders, XMLDSig_ReferenceContext** out) {
  // This form borrows documentText, so the caller must keep it unchanged and alive until the
  // context is released.
  return newReferenceContext(kind, baseUri, documentText, true, folderCount, folders, out);
}

int XMLDSig_Serialize(XMLDSig_Signature* s, char** text) {
  clear(text);
  if (!typed(s, XMLDSig_TypeSignature)) return kBadObject;
  // The signature's own resultText buffer is returned, null when unset; it is freed with the
  // signature, so callers must not free it.
  give(text, s->resultText);
  return kOk;
}

}  // extern "C"
