/*
 * Computes Reference digests. The data is chosen by URI. The empty URI takes the working document:
 * it is canonicalised in place, skipping collected Signatures, or taken from the signature-free
 * copy's text. A "#" URI takes the working document's text, perhaps reparsed with signatures
 * removed. Any other URI is resolved through the reference contexts. Document data goes through
 * one canonicalisation chosen from the transforms, and the bytes are hashed by the caller's
 * callback and base64-encoded. storeDigestValue puts the value in both the DigestValue element and
 * the Reference, and the public entry points run inside guardDom so exceptions become codes.
 */
#include "xmldsig/XMLDSigDigest.h"

#include <cctype>
#include <cstring>
#include <string>

#include "platform/xmldom/DomDocument.h"
#include "platform/xmldom/WorkBudget.h"
#include "xmldsig/XMLDSigAlgorithms.h"
#include "xmldsig/XMLDSigC14N.h"
#include "xmldsig/XMLDSigDomText.h"
#include "xmldsig/XMLDSigLoad.h"
#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigObjects.h"
#include "xmldsig/XMLDSigReaders.h"
#include "xmldsig/XMLDSigResolve.h"
#include "xmldsig/XMLDSigText.h"
#include "xmldsig/XMLDSigWriters.h"
#include "xmldsig/XMLDSigXPointer.h"

namespace xmldsig {
namespace {

using brix::xmldom::DomDocument;
using brix::xmldom::DomNode;

// Matches by local name and namespace only, so any prefix counts.
bool isDsigSignature(const DomNode& n) {
  return n.nodeType() == brix::xmldom::kElement && n.baseName() == u"Signature" &&
         n.namespaceURI() == u"http://www.w3.org/2000/09/xmldsig#";
}

// Enveloped-signature transform on an element: the signatures inside it
// are not part of what it covers.
void removeSignaturesBelow(DomNode element) { removeElementsBelow(element, isDsigSignature); }

bool hasTransform(const XMLDSig_Reference* r, int id) {
  for (int i = 0; i < r->transformCount; ++i)
    if (r->transforms[i]->algorithm == id) return true;
  return false;
}

// Releases a context that computeDigest creates for itself on every return path; a null pointer is
// ignored by the release.
struct OwnedContext {
  XMLDSig_DOMContext* c = nullptr;
  ~OwnedContext() { XMLDSig_ReleaseDOMContext(c); }
};

// single: the older single-Reference form, which asks only the first
// reference context, resolves a "#" URI like any other, and ends in 5050
// whenever resolution fails. raw: receives the digest bytes.
int computeDigest(XMLDSig_Reference* r, int contextCount, XMLDSig_ReferenceContext* const* contexts,
                  const XMLDSig_CryptoCallbacks* cb, XMLDSig_DOMContext* dom, char** out, bool asIs,
                  bool single = false, std::string* raw = nullptr) {
  // Nothing more once the work budget of the thread is over.
  if (brix::xmldom::workOver()) return kDomError;
  if (single && contextCount > 1) contextCount = 1;
  OwnedContext own;
  // Without a caller context, the first reference context that resolves the empty URI loads a
  // temporary one. If none resolves, the context stays empty, and an empty or "#" URI then ends in
  // kNotFound at the workingDocument check.
  if (dom == nullptr) {
    if (const int rc = XMLDSig_NewDOMContext(&own.c); rc != kOk) return rc;
    dom = own.c;
    for (int i = 0; i < contextCount; ++i) {
      char* text = nullptr;
      if (XMLDSig_ResolveURI(contexts[i], "", &text, nullptr) == kOk) {
        if (const int rc = XMLDSig_LoadDOMContext(text, dom); rc != kOk) return rc;
        break;
      }
    }
  }
  const char* uri = r->uri;
  std::string data;
  bool fromDocument = true;
  Fragment fragment;
  // The document without its signatures is canonicalised in the working
  // tree, its Signature elements skipped, rather than copied, written out
  // and parsed again; a document whose root is a Signature (or whose blanks
  // are dropped) still goes through the copy's text.
  const DomDocument* tree = nullptr;
  C14NBuffer canonical;
  if (uri != nullptr && uri[0] == '\0') {
    if (dom->workingDocument == nullptr || !*dom->workingDocument) return kNotFound;
    const DomNode root = dom->workingDocument->documentElement();
    // The in-place path needs asIs, because dropping blank text works on a string, and it needs a
    // root that is not itself a collected Signature.
    if (asIs && root && !isCollectedSignature(root.raw())) {
      tree = dom->workingDocument;
    } else {
      // No signature-free copy means kNotFound.
      const DomDocument* copy = signatureFreeCopy(dom);
      if (copy == nullptr) return kNotFound;
      data = copy->xmlUtf8();
    }
  } else if (!single && uri != nullptr && uri[0] == '#') {
    fragment = parseFragment(uri + 1);
    if (dom->workingDocument == nullptr || !*dom->workingDocument) return kNotFound;
    // A fragment that names no element is a failure, never the whole document.
    if (fragment.kind == Fragment::kNone || fragment.text.empty()) return kNotFound;
    const bool byId = fragment.kind == Fragment::kId;
    const std::u16string id = wide(fragment.text.c_str());
    DomDocument& working = *dom->workingDocument;
    // "id" is tried only when no element has a matching "Id".
    auto findId = [&](const DomDocument& d) {
      auto found = d.findByAttr(u"Id", id);
      return found.empty() ? d.findByAttr(u"id", id) : found;
    };
    // An Id that matches nothing fails before any copy is made.
    if (byId && findId(working).empty()) return kNotFound;
    if (hasTransform(r, XMLDSig_EnvelopedSignature)) {
      // The working tree is never changed: the enveloped transform works on a reparse of its text
      // that keeps white space as it was.
      DomDocument scratch = DomDocument::create();
      if (!scratch) return kNoMemory;
      scratch.setPreserveWhiteSpace(true);
      if (!scratch.loadXML(working.xml())) return kDomError;
      // An XPointer's nodes are chosen after the signatures are gone.
      if (byId) {
        auto again = findId(scratch);
        if (again.empty()) return kNotFound;
        // Only signatures below the first element with that Id are removed, since only that
        // element is canonicalised later.
        removeSignaturesBelow(again.front());
      } else {
        removeSignaturesBelow(scratch.documentElement());
      }
      data = scratch.xmlUtf8();
    } else {
      // With no enveloped transform, the whole text is passed on, and the element or XPointer
      // selection happens during canonicalisation.
      data = working.xmlUtf8();
    }
  } else {
    // Resolved data is digested exactly as returned: no transform or canonicalisation is applied
    // to it.
    fromDocument = false;
    int rc = kNotFound;
    for (int i = 0; i < contextCount; ++i) {
      char* text = nullptr;
      int length = 0;
      rc = XMLDSig_ResolveURI(contexts[i], uri, &text, &length);
      if (rc == kOk) {
        data.assign(text, static_cast<std::size_t>(length));
        break;
      }
      // A missing file stops the search instead of trying the next context; the single form
      // reports it as kNotFound.
      if (rc == kFileNotFound) return single ? static_cast<int>(kNotFound) : rc;
    }
    if (brix::xmldom::workOver()) return kDomError;
    if (rc != kOk) return kNotFound;
  }
  // The in-place tree is only chosen when asIs is true, so this never runs with an empty data
  // meant for it.
  if (!asIs) {
    char* dropped = XMLDSig_DropBlankText(data.c_str());
    if (dropped == nullptr) return kNoMemory;
    data = dropped;
    XMLDSig_Free(&dropped);
  }
  if (fromDocument) {
    if (tree == nullptr && data.empty()) return kNotFound;
    // Each canonicalisation works on the output of the one before. A
    // canonical form is its own canonical form but for its comments, so the
    // chain comes to one pass that keeps comments only when every method
    // in it keeps them.
    int method = 0;
    // Example: with transforms [enveloped, C14NWithComments, C14N], the method becomes
    // WithComments and then C14N, and stays C14N. With [WithComments, WithComments] it stays
    // WithComments. With no C14N transform it defaults to C14N. Any other algorithm gives
    // kUnsupported.
    for (int i = 0; i < r->transformCount; ++i) {
      const int a = r->transforms[i]->algorithm;
      if (a == XMLDSig_EnvelopedSignature) continue;
      if (a != XMLDSig_C14N && a != XMLDSig_C14NWithComments) return kUnsupported;
      if (method != XMLDSig_C14N) method = a;
    }
    if (method == 0) method = XMLDSig_C14N;
    // The view stops at the first NUL. The canonicalisers may write into data while this view
    // still points at it.
    const std::string_view text(data.c_str());
    int rc = kOk;
    // When the fragment is not an Id, a null identifier is passed, which canonicalises the whole
    // document.
    if (tree != nullptr)
      rc = canonicalizeWithoutSignatures(method, *tree, canonical);
    else if (fragment.kind == Fragment::kXPath)
      rc = canonicalizeUtf8ByXPointer(method, text, fragment.text, data);
    else
      rc = canonicalizeUtf8ById(method, text, fragment.kind == Fragment::kId ? fragment.text.c_str() : nullptr, data);
    if (rc != kOk) return rc;
  }
  // The whole document's canonical form goes to the digest from libxml2's
  // buffer as it stands.
  const std::string_view bytes = canonical ? c14nText(canonical) : std::string_view(data);
  int digestLength = 0;
  unsigned char* digest = nullptr;
  // The callback is only checked after all the work, so a missing digest function is reported
  // last.
  if (cb == nullptr || cb->digest == nullptr) return kBadArgument;
  if (const int rc = cb->digest(r->digestMethod, static_cast<int>(bytes.size()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), &digestLength, &digest);
      rc != kOk)
    return rc;
  // The raw bytes are copied before the callback's free releases them.
  if (raw != nullptr) raw->assign(reinterpret_cast<const char*>(digest), static_cast<std::size_t>(digestLength));
  char* b64 = XMLDSig_Base64Encode(digest, digestLength, 0, nullptr);
  if (cb->free != nullptr) cb->free(digest);
  if (b64 == nullptr) return kNoMemory;
  *out = b64;
  return kOk;
}

// Writes the value into the Reference's DigestValue element and hands it to
// the Reference (which frees the old one); on failure the value is freed.
int storeDigestValue(XMLDSig_Reference* r, char* value) {
  // The Reference takes the value only after the element has been written, so a failure leaves its
  // old value in place.
  const int rc = guardDom([&] {
    auto* node = static_cast<XMLDSig_NodeRef*>(r->domContext);
    if (node == nullptr || node->type != XMLDSig_TypeNodeRef || node->digestValueElement == nullptr)
      return static_cast<int>(kDomError);
    node->digestValueElement->setText(wide(value));
    return static_cast<int>(kOk);
  });
  if (rc != kOk) {
    XMLDSig_Free(&value);
    return rc;
  }
  XMLDSig_Free(&r->digestValue);
  r->digestValue = value;
  return kOk;
}

}  // namespace
}  // namespace xmldsig

extern "C" {

using namespace xmldsig;

// Example: "<a>\n  <b>x</b>\n</a>" becomes "<a><b>x</b></a>", while the non-blank "x" stays. Text
// before the first '>' and from the last '<' on is copied unchanged. Output is never longer than
// the input, so n + 1 bytes suffice.
char* XMLDSig_DropBlankText(const char* text) {
  if (text == nullptr) return nullptr;
  const std::size_t n = std::strlen(text);
  auto* out = static_cast<char*>(XMLDSig_Alloc(n + 1));
  if (out == nullptr) return nullptr;
  std::size_t w = 0;
  const char* start = text;
  const char* gt = std::strchr(text, '>');
  while (gt != nullptr) {
    const char* lt = std::strchr(gt, '<');
    if (lt == nullptr) break;
    bool blank = true;
    for (const char* p = gt + 1; p < lt; ++p)
      if (!std::isspace(static_cast<unsigned char>(*p))) blank = false;
    // A blank run is copied only up to and including '>'; the '<' starts the next copy.
    const char* end = blank ? gt + 1 : lt;
    std::memcpy(out + w, start, static_cast<std::size_t>(end - start));
    w += static_cast<std::size_t>(end - start);
    start = lt;
    gt = std::strchr(lt, '>');
  }
  // The rest from the last '<' is copied together with its terminating NUL.
  std::strcpy(out + w, start);
  return out;
}

int XMLDSig_ComputeDigestValue(XMLDSig_Reference* reference, int contextCount,
                               XMLDSig_ReferenceContext* const* contexts, const XMLDSig_CryptoCallbacks* callbacks,
                               XMLDSig_DOMContext* domContext, char** out, int asIs) {
  // out is cleared first, so every failure leaves it null.
  if (out == nullptr) return kBadArgument;
  *out = nullptr;
  if (reference == nullptr || reference->type != XMLDSig_TypeReference) return kBadObject;
  return guardDom(
      [&] { return computeDigest(reference, contextCount, contexts, callbacks, domContext, out, asIs != 0); });
}

int XMLDSig_DigestReferences(int count, XMLDSig_Reference* const* references, int contextCount,
                             XMLDSig_ReferenceContext* const* contexts, const XMLDSig_CryptoCallbacks* callbacks,
                             XMLDSig_DOMContext* domContext) {
  if (domContext == nullptr) return kBadObject;
  XMLDSig_Signature* stored = nullptr;
  // In this mode, the Signature one past signatureIndex is read from the first context's document
  // text, and its stored values are reused.
  if (count > 0 && domContext->mark != 0) {
    if (contextCount < 1) return kNotFound;
    if (const int rc = XMLDSig_ReadSignature(contexts[0]->documentText, domContext->signatureIndex + 1, &stored);
        rc != kOk)
      return rc;
  }
  int rc = kOk;
  for (int i = 0; i < count && rc == kOk; ++i) {
    XMLDSig_Reference* r = references[i];
    char* value = nullptr;
    // Stored values are matched to references by position. An empty or missing value is recomputed
    // with the text as it is.
    const char* kept = (stored != nullptr && i < stored->referenceCount) ? stored->references[i]->digestValue : nullptr;
    if (kept != nullptr && kept[0] != '\0') {
      value = XMLDSig_StrDup(kept);
      if (value == nullptr) rc = kNoMemory;
    } else {
      rc = XMLDSig_ComputeDigestValue(r, contextCount, contexts, callbacks, domContext, &value, 1);
    }
    if (rc != kOk) break;
    rc = storeDigestValue(r, value);
    if (rc != kOk) break;
  }
  // The read Signature is released whether or not the loop failed.
  if (stored != nullptr) XMLDSig_Release(stored);
  return rc;
}

int XMLDSig_ComputeDigestValueEx(XMLDSig_Reference* reference, int contextCount,
                                 XMLDSig_ReferenceContext* const* contexts, const XMLDSig_CryptoCallbacks* callbacks,
                                 XMLDSig_DOMContext* domContext, char** out, unsigned char** digest,
                                 int* digestLength) {
  if (out == nullptr || digest == nullptr || digestLength == nullptr) return kBadArgument;
  *out = nullptr;
  *digest = nullptr;
  *digestLength = 0;
  if (reference == nullptr || reference->type != XMLDSig_TypeReference) return kBadObject;
  std::string raw;
  const int rc = guardDom(
      [&] { return computeDigest(reference, contextCount, contexts, callbacks, domContext, out, true, true, &raw); });
  if (rc != kOk) return rc;
  *digest = static_cast<unsigned char*>(XMLDSig_Alloc(raw.size() + 1));
  if (*digest == nullptr) {
    // If the byte buffer cannot be allocated, the base64 value is freed too, so the caller gets
    // neither.
    XMLDSig_Free(out);
    return kNoMemory;
  }
  std::memcpy(*digest, raw.data(), raw.size());
  *digestLength = static_cast<int>(raw.size());
  return kOk;
}

int XMLDSig_DigestFirstReference(int count, XMLDSig_Reference* const* references, int contextCount,
                                 XMLDSig_ReferenceContext* const* contexts, const XMLDSig_CryptoCallbacks* callbacks,
                                 XMLDSig_DOMContext* domContext, unsigned char** digest, int* digestLength) {
  if (digest == nullptr || digestLength == nullptr) return kBadArgument;
  *digest = nullptr;
  *digestLength = 0;
  if (domContext == nullptr) return kBadObject;
  if (count < 1 || references == nullptr) return kNotFound;
  char* value = nullptr;
  unsigned char* bytes = nullptr;
  int length = 0;
  int rc = XMLDSig_ComputeDigestValueEx(references[0], contextCount, contexts, callbacks, domContext, &value, &bytes,
                                        &length);
  // storeDigestValue frees the value itself on failure, so only the digest bytes are left to free
  // here.
  if (rc == kOk) rc = storeDigestValue(references[0], value);
  if (rc != kOk) {
    XMLDSig_Free(&bytes);
    return rc;
  }
  *digest = bytes;
  *digestLength = length;
  return kOk;
}

}  // extern "C"
