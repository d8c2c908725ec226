#pragma once
// Reading XML-Signature elements of a loaded DOM context into engine objects.
#include "xmldsig/XMLDSigDOMContext.h"

extern "C" {

// Read mode (template 0): the index-th signature document becomes a new
// Signature stored through *signature, holding a reference to the context.
// Template mode: the caller's *signature is filled from the template element
// the lookup made current, and what the caller brought (References, KeyInfo,
// Objects) is written into the template.
int XMLDSig_ReadSignatureElement(XMLDSig_DOMContext* context, int index, XMLDSig_Signature** signature,
                                 int templateMode);
// The "id", "Id" or "ID" attribute (first present, empty counts as absent)
// as UTF-8 in a new engine buffer, or null.
int XMLDSig_ReadIdAttribute(const brix::xmldom::DomNode* element, char** text);

int XMLDSig_CountSignatures(const char* text, int* count);
// number is 1-based; 5005 outside 1 to the count.
int XMLDSig_ReadSignature(const char* text, int number, XMLDSig_Signature** out);
int XMLDSig_ReadAllSignatures(const char* text, int* count, XMLDSig_Signature*** out);

}  // extern "C"
