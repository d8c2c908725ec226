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
// A copy without the white space that stands alone between two tags.
char* XMLDSig_DropBlankText(const char* text);

}  // extern "C"
