/*
 * Implements the engine's document-level C entry points: loading a document, the signing flows,
 * reading a signature by Id, reserialising, a UTC stamp and verification. Most entry points create
 * a Signature with XMLDSig_NewSignature and run one flow on it through runOnSignature, which
 * either hands the Signature out or releases it. The template flows work on the DOM context of a
 * loaded Document in a fixed order: find the template, digest the References, sign SignedInfo,
 * commit. XMLDSig_CreateAndSign first builds a new Signature into a fresh DOM context, then
 * follows the same order. Digest checks and verification try two text forms, starting with the one
 * rememberedForm records, which every call shares.
 */
#include "xmldsig/XMLDSigSign.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include "platform/xmldom/DomDocument.h"
#include "xmldsig/XMLDSigDigest.h"
#include "xmldsig/XMLDSigDomText.h"
#include "xmldsig/XMLDSigLoad.h"
#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigObjects.h"
#include "xmldsig/XMLDSigReaders.h"
#include "xmldsig/XMLDSigResolve.h"
#include "xmldsig/XMLDSigTemplate.h"
#include "xmldsig/XMLDSigText.h"
#include "xmldsig/XMLDSigWriters.h"

namespace xmldsig {
namespace {

// The verify callback's code for a signature that did not match; only this code makes
// XMLDSig_Verify retry with the other text form, and any other code ends the loop.
constexpr int kSignatureMismatch = 5036;

// The text form that matched last: non-zero = as is, 0 = blanks dropped.
// Calls come one at a time (the component's mutex).
int rememberedForm = 1;

// Runs a flow on a fresh Signature; hands it out on success.
template <typename Flow>
int runOnSignature(XMLDSig_Signature* s, int created, XMLDSig_Signature** out, Flow&& flow) {
  // When XMLDSig_NewSignature failed, its code is returned and the flow never runs.
  if (created != kOk) return created;
  const int rc = flow(s);
  // A Signature is released both when the flow fails and when there is no out pointer to hand it
  // to, so in the second case kOk comes back with nothing handed out.
  if (rc != kOk || out == nullptr) {
    XMLDSig_Release(s);
    return rc;
  }
  *out = s;
  return kOk;
}

// Owns an engine buffer such as one from XMLDSig_Base64Decode and frees it at scope end, so every
// early return in the digest check and in XMLDSig_Verify releases the decoded bytes.
struct Bytes {
  unsigned char* p = nullptr;
  ~Bytes() { XMLDSig_Free(&p); }
};

// The template-sign flow. firstOnly: the older single-Reference form, in
// which only the first SignedInfo Reference is digested and its digest
// bytes are signed instead of the canonical SignedInfo.
int signTemplateFlow(bool firstOnly, const char* id, XMLDSig_Document* document, int referenceCount,
                     XMLDSig_Reference* const* references, XMLDSig_KeyInfo* keyInfo, int objectCount,
                     XMLDSig_DsObject* const* objects, int contextCount, XMLDSig_ReferenceContext* const* contexts,
                     const XMLDSig_CryptoCallbacks* callbacks, XMLDSig_Signature** out) {
  // out is checked and cleared before the document check, so the caller sees null after every
  // failure.
  if (out == nullptr) return kBadArgument;
  *out = nullptr;
  if (document == nullptr || document->type != XMLDSig_TypeDocument) return kBadObject;
  XMLDSig_Signature* s = nullptr;
  const int created = XMLDSig_NewSignature(id, 0, 0, referenceCount, references, keyInfo, objectCount, objects,
                                           contextCount, contexts, callbacks, &s);
  return runOnSignature(s, created, out, [&](XMLDSig_Signature* sig) {
    // The DOM context comes from a loaded Document; one with no loaded context gives 5006.
    auto* c = static_cast<XMLDSig_DOMContext*>(document->domContext);
    if (c == nullptr) return static_cast<int>(kBadObject);
    if (const int rc = XMLDSig_FindTemplateSignature(sig->id, c, sig); rc != kOk) return rc;
    std::string digest;
    // With firstOnly, digestTemplate fills `digest`, and signSignedInfo then signs those bytes
    // instead of the canonical SignedInfo; otherwise both receive null.
    if (const int rc = digestTemplate(sig, c, firstOnly ? &digest : nullptr); rc != kOk) return rc;
    if (const int rc = signSignedInfo(sig, c, firstOnly ? &digest : nullptr); rc != kOk) return rc;
    return commitTemplate(sig, c);
  });
}

}  // namespace
}  // namespace xmldsig

extern "C" {

using namespace xmldsig;

// Builds a new DOM context and swaps it in only after a successful load, so a failed load leaves
// the Document's earlier context in place.
int XMLDSig_LoadDocument(XMLDSig_Document* d, const char* text) {
  if (d == nullptr || d->type != XMLDSig_TypeDocument) return kBadObject;
  XMLDSig_DOMContext* c = nullptr;
  if (const int rc = XMLDSig_NewDOMContext(&c); rc != kOk) return rc;
  // -1 means the code page is not known yet; if detection from the text still gives -1, the result
  // is 5090 and nothing is parsed.
  if (c->codePage == -1) c->codePage = XMLDSig_DetectEncoding(text);
  int rc = c->codePage == -1 ? static_cast<int>(kUnknownEncoding) : XMLDSig_LoadDOMContext(text, c);
  if (rc != kOk) {
    XMLDSig_ReleaseDOMContext(c);
    return rc;
  }
  // Carries the Document's mark, set from XMLDSig_FlagMark, into the new context.
  c->mark = d->mark;
  // The old context is released only once its replacement has loaded.
  if (d->domContext != nullptr) XMLDSig_ReleaseDOMContext(d->domContext);
  d->domContext = c;
  return kOk;
}

int XMLDSig_NewDocument(int length, const char* text, int flags, XMLDSig_Document** out) {
  if (out == nullptr) return kBadArgument;
  *out = nullptr;
  // A counted text gets its terminating NUL in a copy; a NUL-terminated one
  // is read where it is.
  std::string copy;
  const char* terminated = text;
  // For example, length 3 copies three bytes and adds the NUL; length -1 reads `text` in place;
  // length 0, -2 or a null text gives 5090.
  if (length >= 1 && text != nullptr) {
    copy.assign(text, static_cast<std::size_t>(length));
    terminated = copy.c_str();
  } else if (length != -1 || text == nullptr) {
    return kUnknownEncoding;
  }
  XMLDSig_Object* o = nullptr;
  // Any allocation failure is reported as 5002, whatever code XMLDSig_AllocObject returned.
  if (XMLDSig_AllocObject(XMLDSig_TypeDocument, &o) != kOk) return kNoMemory;
  auto* d = static_cast<XMLDSig_Document*>(o);
  // The mark must be set before the load, because XMLDSig_LoadDocument copies it into the context.
  if ((flags & XMLDSig_FlagMark) != 0) d->mark = 1;
  // On a failed load the half-built Document is released and *out stays null.
  if (const int rc = XMLDSig_LoadDocument(d, terminated); rc != kOk) {
    XMLDSig_Release(d);
    return rc;
  }
  *out = d;
  return kOk;
}

int XMLDSig_SignTemplate(const char* id, XMLDSig_Document* document, int referenceCount,
                         XMLDSig_Reference* const* references, XMLDSig_KeyInfo* keyInfo, int objectCount,
                         XMLDSig_DsObject* const* objects, int contextCount, XMLDSig_ReferenceContext* const* contexts,
                         const XMLDSig_CryptoCallbacks* callbacks, XMLDSig_Signature** out) {
  return signTemplateFlow(false, id, document, referenceCount, references, keyInfo, objectCount, objects,
                          contextCount, contexts, callbacks, out);
}

int XMLDSig_SignTemplateEx(const char* id, XMLDSig_Document* document, int referenceCount,
                           XMLDSig_Reference* const* references, XMLDSig_KeyInfo* keyInfo, int objectCount,
                           XMLDSig_DsObject* const* objects, int contextCount,
                           XMLDSig_ReferenceContext* const* contexts, const XMLDSig_CryptoCallbacks* callbacks,
                           XMLDSig_Signature** out) {
  return signTemplateFlow(true, id, document, referenceCount, references, keyInfo, objectCount, objects,
                          contextCount, contexts, callbacks, out);
}

// The Signature has no References, objects or contexts; all of the work is done in
// XMLDSig_DoSignTemplateDigest.
int XMLDSig_SignTemplateDigest(const char* id, XMLDSig_Document* document, XMLDSig_KeyInfo* keyInfo,
                               const XMLDSig_CryptoCallbacks* callbacks, XMLDSig_Signature** out) {
  if (out == nullptr) return kBadArgument;
  *out = nullptr;
  XMLDSig_Signature* s = nullptr;
  const int created =
      XMLDSig_NewSignature(id, 0, 0, 0, nullptr, keyInfo, 0, nullptr, 0, nullptr, callbacks, &s);
  return runOnSignature(s, created, out, [&](XMLDSig_Signature* sig) { return XMLDSig_DoSignTemplateDigest(sig, document); });
}

int XMLDSig_CalcTemplateDigest(const char* id, XMLDSig_Document* document, int referenceCount,
                               XMLDSig_Reference* const* references, int objectCount, XMLDSig_DsObject* const* objects,
                               int contextCount, XMLDSig_ReferenceContext* const* contexts,
                               const XMLDSig_CryptoCallbacks* callbacks, XMLDSig_Signature** out) {
  if (out == nullptr) return kBadArgument;
  *out = nullptr;
  XMLDSig_Signature* s = nullptr;
  const int created = XMLDSig_NewSignature(id, 0, 0, referenceCount, references, nullptr, objectCount, objects,
                                           contextCount, contexts, callbacks, &s);
  return runOnSignature(s, created, out, [&](XMLDSig_Signature* sig) { return XMLDSig_DoCalcTemplateDigest(sig, document); });
}

// The Signature is only temporary and is released whether or not canonicalisation succeeds; only
// the text in *out leaves the call.
int XMLDSig_GetSignedInfoC14N(const char* id, XMLDSig_Document* document, char** out, int* length) {
  if (out == nullptr) return kBadArgument;
  *out = nullptr;
  XMLDSig_Signature* s = nullptr;
  if (const int rc = XMLDSig_NewSignature(id, 0, 0, 0, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, &s);
      rc != kOk)
    return rc;
  const int rc = XMLDSig_DoGetSignedInfoC14N(s, document, out, length);
  XMLDSig_Release(s);
  return rc;
}

int XMLDSig_SetSignatureValue(const char* id, XMLDSig_Document* document, XMLDSig_KeyInfo* keyInfo,
                              const char* value, XMLDSig_Signature** out) {
  if (out == nullptr) return kBadArgument;
  *out = nullptr;
  XMLDSig_Signature* s = nullptr;
  const int created = XMLDSig_NewSignature(id, 0, 0, 0, nullptr, keyInfo, 0, nullptr, 0, nullptr, nullptr, &s);
  return runOnSignature(s, created, out,
                        [&](XMLDSig_Signature* sig) { return XMLDSig_DoSetSignatureValue(sig, document, value); });
}

int XMLDSig_CreateAndSign(const char* id, int c14nId, int signatureId, int referenceCount,
                          XMLDSig_Reference* const* references, XMLDSig_KeyInfo* keyInfo, int objectCount,
                          XMLDSig_DsObject* const* objects, int contextCount,
                          XMLDSig_ReferenceContext* const* contexts, const XMLDSig_CryptoCallbacks* callbacks,
                          XMLDSig_Signature** out) {
  if (out == nullptr) return kBadArgument;
  *out = nullptr;
  XMLDSig_Signature* s = nullptr;
  const int created = XMLDSig_NewSignature(id, c14nId, signatureId, referenceCount, references, keyInfo, objectCount,
                                           objects, contextCount, contexts, callbacks, &s);
  return runOnSignature(s, created, out, [&](XMLDSig_Signature* sig) {
    XMLDSig_DOMContext* c = nullptr;
    if (const int rc = XMLDSig_NewDOMContext(&c); rc != kOk) return rc;
    sig->domContext = c;  // released with the Signature on failure
    // A Reference needs the target document when its URI is empty or starts with '#', or when one
    // of its transforms has algorithm 61.
    bool needsDocument = false;
    for (int i = 0; i < sig->referenceCount; ++i) {
      const XMLDSig_Reference* r = sig->references[i];
      if (r->uri != nullptr && (r->uri[0] == '\0' || r->uri[0] == '#')) needsDocument = true;
      for (int t = 0; t < r->transformCount; ++t)
        if (r->transforms[t]->algorithm == 61) needsDocument = true;
    }
    char* documentText = nullptr;
    if (needsDocument) {
      // The contexts are tried in order, and the first one that resolves the empty URI supplies
      // the text; a failed attempt resets documentText, so a partial result never counts.
      for (int i = 0; i < sig->referenceContextCount && documentText == nullptr; ++i)
        if (XMLDSig_ResolveURI(sig->referenceContexts[i], "", &documentText, nullptr) != kOk) documentText = nullptr;
      // No context could supply the document: 5050.
      if (documentText == nullptr) return static_cast<int>(kNotFound);
    }
    // documentText is still null here when no Reference needs the document.
    if (const int rc = XMLDSig_WriteSignatureSkeleton(sig->id, documentText, sig->c14nMethod, sig->signatureMethod, c);
        rc != kOk)
      return rc;
    if (const int rc = XMLDSig_WriteReferences(sig->referenceCount, sig->references, c->signedInfoElement, c);
        rc != kOk)
      return rc;
    if (sig->keyInfo != nullptr)
      if (const int rc = XMLDSig_WriteKeyInfo(sig->keyInfo, c, 0); rc != kOk) return rc;
    if (const int rc = XMLDSig_WriteObjects(sig->objectCount, sig->objects, c); rc != kOk) return rc;
    char* text = nullptr;
    // The built DOM is saved as text and reloaded into the same context, so the digests and the
    // signature are computed over the parsed form of that text; the encoding is detected from the
    // saved text when the context has none.
    if (const int rc = XMLDSig_SaveDocumentText(c->signatureDocument, &text); rc != kOk) return rc;
    if (c->codePage == -1) c->codePage = XMLDSig_DetectEncoding(text);
    const int loaded = XMLDSig_LoadDOMContext(text, c);
    XMLDSig_Free(&text);
    if (loaded != kOk) return loaded;
    // Same order as the template flow, with no first-only digest.
    if (const int rc = digestTemplate(sig, c); rc != kOk) return rc;
    if (const int rc = signSignedInfo(sig, c); rc != kOk) return rc;
    return commitTemplate(sig, c);
  });
}

int XMLDSig_ReadSignatureById(const char* text, const char* id, XMLDSig_Signature** out) {
  if (out == nullptr) return kBadArgument;
  *out = nullptr;
  // A null id is refused before any parsing is done.
  if (id == nullptr) return kBadArgument;
  XMLDSig_DOMContext* c = nullptr;
  if (const int rc = XMLDSig_NewDOMContext(&c); rc != kOk) return rc;
  int rc = XMLDSig_LoadDOMContext(text, c);
  if (rc == kOk) {
    int index = -1;
    rc = guardDom([&] {
      const std::u16string wid = wide(id);
      // Every signature document is searched for "Id" before any is searched for "id". For
      // example, if document 0 has id="x" and document 1 has Id="x", index becomes 1; no match
      // leaves -1 and gives 5050.
      for (const char16_t* attr : {u"Id", u"id"})
        for (int i = 0; i < c->signatureDocumentCount && index < 0; ++i)
          if (!c->signatureDocuments[i]->findByAttr(attr, wid).empty()) index = i;
      return static_cast<int>(index < 0 ? kNotFound : kOk);
    });
    // The matched signature is read out of the context; the context itself is released afterwards
    // on every path.
    if (rc == kOk) rc = XMLDSig_ReadSignatureElement(c, index, out, 0);
  }
  XMLDSig_ReleaseDOMContext(c);
  return rc;
}

int XMLDSig_ReserializeXML(const char* text, char** out) {
  if (out == nullptr) return kBadArgument;
  *out = nullptr;
  XMLDSig_DOMContext* c = nullptr;
  if (const int rc = XMLDSig_NewDOMContext(&c); rc != kOk) return rc;
  int rc = XMLDSig_LoadDOMContext(text, c);
  char* engine = nullptr;
  if (rc == kOk) {
    rc = guardDom([&] {
      return XMLDSig_SaveDocumentText(signatureFreeCopy(c), &engine);
    });
  }
  // The engine buffer is copied into malloc'd memory so the caller frees it with free(); the
  // engine copy is freed either way.
  if (rc == kOk) {
    *out = static_cast<char*>(std::malloc(std::strlen(engine) + 1));
    if (*out == nullptr)
      rc = kNoMemory;
    else
      std::strcpy(*out, engine);
  }
  XMLDSig_Free(&engine);
  XMLDSig_ReleaseDOMContext(c);
  return rc;
}

int XMLDSig_FormatTimeStamp(char* out) {
  if (out == nullptr) return kBadArgument;
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  // gmtime_r keeps every field in its calendar range; only the year can be
  // wider than four digits, and the stamp is cut at 17 characters then.
  char stamp[64];
  // Four digits for the year, five two-digit fields and "000" make 4+10+3 = 17 characters.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d000", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  // Exactly 17 bytes and a NUL are written, so `out` needs 18 bytes.
  std::memcpy(out, stamp, 17);
  out[17] = '\0';
  return kOk;
}

int XMLDSig_CheckReferenceDigest(XMLDSig_Reference* r, int contextCount, XMLDSig_ReferenceContext* const* contexts,
                                 const XMLDSig_CryptoCallbacks* callbacks) {
  if (r == nullptr || r->type != XMLDSig_TypeReference) return kBadObject;
  int expectedLength = 0;
  // A stored DigestValue that cannot be decoded counts as a mismatch (5909) and nothing is
  // computed.
  Bytes expected{XMLDSig_Base64Decode(r->digestValue, XMLDSig_StrLen(r->digestValue), 0, &expectedLength)};
  if (expected.p == nullptr) return kDigestMismatch;
  int form = rememberedForm;
  // The remembered form is tried first, then the other one; for example, a remembered 0 tries 0
  // and then 1.
  for (int attempt = 0; attempt < 2; ++attempt, form = form != 0 ? 0 : 1) {
    char* value = nullptr;
    // A failure to compute the digest is returned at once, and the other form is not tried.
    if (const int rc = XMLDSig_ComputeDigestValue(r, contextCount, contexts, callbacks, nullptr, &value, form);
        rc != kOk)
      return rc;
    int gotLength = 0;
    Bytes got{XMLDSig_Base64Decode(value, XMLDSig_StrLen(value), 0, &gotLength)};
    XMLDSig_Free(&value);
    // A match needs the same length and the same bytes; a computed value that cannot be decoded
    // counts as a mismatch for that form only.
    if (got.p != nullptr && gotLength == expectedLength && XMLDSig_CompareBytes(got.p, expected.p, gotLength) == 0) {
      // Remembered so the next check, here or in XMLDSig_Verify, starts with the form that
      // matched.
      rememberedForm = form;
      return kOk;
    }
  }
  return kDigestMismatch;
}

int XMLDSig_Verify(XMLDSig_Signature* s, int contextCount, XMLDSig_ReferenceContext* const* contexts,
                   int folderCount, char** folders, const XMLDSig_CryptoCallbacks* callbacks,
                   XMLDSig_VerifyResult* result) {
  if (s == nullptr || s->type != XMLDSig_TypeSignature) return kBadObject;
  if (result == nullptr || callbacks == nullptr) return kBadArgument;
  // From this point a return leaves referenceResults either null or pointing at the array
  // allocated below.
  result->referenceResults = nullptr;
  auto* c = static_cast<XMLDSig_DOMContext*>(s->domContext);
  if (c == nullptr || c->type != XMLDSig_TypeDOMContext) return kBadObject;
  // A Signature that has already verified returns 0 at once, without checking its References again
  // and with referenceResults null.
  if (c->verified != 0) return kOk;
  s->callbacks = callbacks;

  XMLDSig_ReferenceContext* own = nullptr;
  // A context built from the Signature's resultText and the given folders goes first in the list,
  // ahead of the caller's contexts.
  if (const int rc = XMLDSig_NewReferenceContext(0, "", s->resultText, folderCount, folders, &own); rc != kOk)
    return rc;
  std::vector<XMLDSig_ReferenceContext*> all{own};
  for (int i = 0; i < contextCount; ++i) all.push_back(contexts[i]);
  const int count = static_cast<int>(all.size());

  int rc = kOk;
  // References are checked only when the mark is 0 and there are References; otherwise
  // referenceResults stays null.
  if (s->mark == 0 && s->referenceCount > 0) {
    auto* codes = static_cast<int32_t*>(std::calloc(static_cast<std::size_t>(s->referenceCount), sizeof(int32_t)));
    if (codes == nullptr) {
      XMLDSig_Release(own);
      return kNoMemory;
    }
    // Every Reference is checked even after one fails, so lastFailedReference ends at the last
    // failure. For example, if References 2 and 4 fail, it is 4 and rc is the fourth one's code.
    for (int i = 0; i < s->referenceCount; ++i) {
      codes[i] = XMLDSig_CheckReferenceDigest(s->references[i], count, all.data(), callbacks);
      if (codes[i] != kOk) {
        result->lastFailedReference = i + 1;
        rc = codes[i];
      }
    }
    result->referenceResults = codes;
  }
  // When a digest failed, its code is returned with the per-Reference array already handed to the
  // caller.
  XMLDSig_Release(own);
  if (rc != kOk) return rc;

  std::string canonical;
  if (const int r = canonicalSignedInfo(c, s->c14nMethod, true, canonical); r != kOk) return r;
  int signatureLength = 0;
  Bytes signature{XMLDSig_Base64Decode(s->signatureValue, XMLDSig_StrLen(s->signatureValue), 0, &signatureLength)};
  // A SignatureValue that cannot be decoded is reported as 5002.
  if (signature.p == nullptr) return kNoMemory;
  if (callbacks->verify == nullptr) return kBadArgument;
  int form = rememberedForm;
  // The same two-form alternation as the digest check; form 0 verifies a copy of the canonical
  // text with blank text dropped.
  for (int attempt = 0; attempt < 2; ++attempt, form = form != 0 ? 0 : 1) {
    std::string text = canonical;
    if (form == 0) {
      char* dropped = XMLDSig_DropBlankText(canonical.c_str());
      if (dropped == nullptr) return kNoMemory;
      text = dropped;
      XMLDSig_Free(&dropped);
    }
    rc = callbacks->verify(s->signatureMethod, static_cast<int>(text.size()),
                           reinterpret_cast<const unsigned char*>(text.data()), signatureLength, signature.p);
    if (rc != kSignatureMismatch) break;
  }
  // On success the form is remembered and the context is marked verified, so a later call on the
  // same Signature returns 0 at once; two mismatches return 5036.
  if (rc == kOk) {
    rememberedForm = form;
    c->verified = 1;
  }
  return rc;
}

}  // extern "C"
