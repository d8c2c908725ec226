#pragma once
// Writing engine objects as XML-Signature elements into the current
// document of a DOM context, the two context constructors, and turning a
// DOM document into text and back.
#include "xmldsig/XMLDSigDOMContext.h"

extern "C" {

// A context with prefix "ds", the XML Signature namespace, index -1, code
// page -1 and a new current document. 5002 when none can be made.
int XMLDSig_NewDOMContext(XMLDSig_DOMContext** out);
// A node reference with both slots empty; 5002 without memory.
int XMLDSig_NewNodeRef(XMLDSig_NodeRef** out);

// Loads UTF-16 text (white space preserved) into the document of the slot;
// 5080 when no document element results.
int XMLDSig_LoadDocumentText(brix::xmldom::DomDocument* document, const char16_t* text);
// The document as the bytes of its declared encoding, NUL-terminated, in a
// new engine buffer. Done in memory: no file is ever written.
int XMLDSig_SaveDocumentText(brix::xmldom::DomDocument* document, char** out);

int XMLDSig_WriteSignatureSkeleton(const char* id, const char* documentText, int c14nId, int signatureId,
                                   XMLDSig_DOMContext* context);
int XMLDSig_WriteReferences(int count, XMLDSig_Reference* const* references, brix::xmldom::DomNode* parent,
                            XMLDSig_DOMContext* context);
int XMLDSig_WriteTransforms(int count, XMLDSig_Transform* const* transforms, brix::xmldom::DomNode* parent,
                            XMLDSig_DOMContext* context);
int XMLDSig_WriteKeyInfo(XMLDSig_KeyInfo* keyInfo, XMLDSig_DOMContext* context, unsigned char replace);
int XMLDSig_WriteObjects(int count, XMLDSig_DsObject* const* objects, XMLDSig_DOMContext* context);

}  // extern "C"
