#pragma once
// Reference digests: the referenced data (the document without its
// signatures, one element of it, or a file), its transforms, canonical
// form and UTF-8 bytes, hashed through the caller's digest callback.
#include "xmldsig/XMLDSigDOMContext.h"

extern "C" {

// Digests every Reference and writes each value into the object and into
// its DigestValue element; stops at the first failure.
int XMLDSig_DigestReferences(int count, XMLDSig_Reference* const* references, int contextCount,
                             XMLDSig_ReferenceContext* const* contexts, const XMLDSig_CryptoCallbacks* callbacks,
                             XMLDSig_DOMContext* domContext);
// One Reference's base64 DigestValue (new engine buffer). Without a DOM
// context the document comes from the first reference context that
// resolves the empty URI. asIs 0: blank text between elements dropped first.
int XMLDSig_ComputeDigestValue(XMLDSig_Reference* reference, int contextCount,
                               XMLDSig_ReferenceContext* const* contexts, const XMLDSig_CryptoCallbacks* callbacks,
                               XMLDSig_DOMContext* domContext, char** out, int asIs);
// The older single-Reference form: the first reference context only, a "#"
// URI resolved like a file, any resolution failure 5050, text as it is. Also
// hands back the digest bytes (new engine buffer of length + 1, zero last).
int XMLDSig_ComputeDigestValueEx(XMLDSig_Reference* reference, int contextCount,
                                 XMLDSig_ReferenceContext* const* contexts, const XMLDSig_CryptoCallbacks* callbacks,
                                 XMLDSig_DOMContext* domContext, char** out, unsigned char** digest,
                                 int* digestLength);
// Digests the first Reference only (no stored-digest mode), writes its value
// as XMLDSig_DigestReferences does and hands back its digest bytes.
int XMLDSig_DigestFirstReference(int count, XMLDSig_Reference* const* references, int contextCount,
                                 XMLDSig_ReferenceContext* const* contexts, const XMLDSig_CryptoCallbacks* callbacks,
                                 XMLDSig_DOMContext* domContext, unsigned char** digest, int* digestLength);
// A copy without the white space that stands alone between two tags.
char* XMLDSig_DropBlankText(const char* text);

}  // extern "C"
