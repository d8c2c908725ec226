#pragma once
// The engine's document-level entry points: loading a document, signing a
// template in one or two steps, and verifying a signature read back.
#include <cstdint>

#include "xmldsig/XMLDSigTypes.h"

extern "C" {

struct XMLDSig_VerifyResult {
  int32_t lastFailedReference;  // 1-based; untouched when none failed
  int32_t* referenceResults;    // malloc'd, one code per SignedInfo Reference; caller frees
};

// length -1: NUL-terminated text; 1 or more: that many bytes; else no text
// (5090). flags with XMLDSig_FlagMark keep digests the document already
// carries.
int XMLDSig_NewDocument(int length, const char* text, int flags, XMLDSig_Document** out);
int XMLDSig_LoadDocument(XMLDSig_Document* document, const char* text);

int XMLDSig_SignTemplate(const char* id, XMLDSig_Document* document, int referenceCount,
                         XMLDSig_Reference* const* references, XMLDSig_KeyInfo* keyInfo, int objectCount,
                         XMLDSig_DsObject* const* objects, int contextCount, XMLDSig_ReferenceContext* const* contexts,
                         const XMLDSig_CryptoCallbacks* callbacks, XMLDSig_Signature** out);
// As XMLDSig_SignTemplate, but only the first SignedInfo Reference is
// digested, and its digest bytes are what the sign callback signs.
int XMLDSig_SignTemplateEx(const char* id, XMLDSig_Document* document, int referenceCount,
                           XMLDSig_Reference* const* references, XMLDSig_KeyInfo* keyInfo, int objectCount,
                           XMLDSig_DsObject* const* objects, int contextCount,
                           XMLDSig_ReferenceContext* const* contexts, const XMLDSig_CryptoCallbacks* callbacks,
                           XMLDSig_Signature** out);
int XMLDSig_SignTemplateDigest(const char* id, XMLDSig_Document* document, XMLDSig_KeyInfo* keyInfo,
                               const XMLDSig_CryptoCallbacks* callbacks, XMLDSig_Signature** out);
int XMLDSig_CalcTemplateDigest(const char* id, XMLDSig_Document* document, int referenceCount,
                               XMLDSig_Reference* const* references, int objectCount, XMLDSig_DsObject* const* objects,
                               int contextCount, XMLDSig_ReferenceContext* const* contexts,
                               const XMLDSig_CryptoCallbacks* callbacks, XMLDSig_Signature** out);
// Canonical SignedInfo of the template (UTF-8, new engine buffer).
int XMLDSig_GetSignedInfoC14N(const char* id, XMLDSig_Document* document, char** out, int* length);
int XMLDSig_SetSignatureValue(const char* id, XMLDSig_Document* document, XMLDSig_KeyInfo* keyInfo,
                              const char* value, XMLDSig_Signature** out);

// Builds a whole new Signature (in the document the first reference
// context gives for the empty URI when a Reference needs it) and signs it.
int XMLDSig_CreateAndSign(const char* id, int c14nId, int signatureId, int referenceCount,
                          XMLDSig_Reference* const* references, XMLDSig_KeyInfo* keyInfo, int objectCount,
                          XMLDSig_DsObject* const* objects, int contextCount,
                          XMLDSig_ReferenceContext* const* contexts, const XMLDSig_CryptoCallbacks* callbacks,
                          XMLDSig_Signature** out);
// The signature whose element, or an element inside it, carries the Id.
int XMLDSig_ReadSignatureById(const char* text, const char* id, XMLDSig_Signature** out);
// The text with every Signature element removed (malloc'd; caller frees).
int XMLDSig_ReserializeXML(const char* text, char** out);
// The current UTC time as "YYYYMMDDhhmmss000" into 18 bytes at `out`.
int XMLDSig_FormatTimeStamp(char* out);

// A Signature read by XMLDSig_ReadSignature: its References against their
// data, then its SignatureValue over the canonical SignedInfo. 0 valid,
// 5909 a digest mismatch, or the verify callback's code.
int XMLDSig_Verify(XMLDSig_Signature* signature, int contextCount, XMLDSig_ReferenceContext* const* contexts,
                   int folderCount, char** folders, const XMLDSig_CryptoCallbacks* callbacks,
                   XMLDSig_VerifyResult* result);
int XMLDSig_CheckReferenceDigest(XMLDSig_Reference* reference, int contextCount,
                                 XMLDSig_ReferenceContext* const* contexts, const XMLDSig_CryptoCallbacks* callbacks);

}  // extern "C"
