#pragma once
// Loading a document text into a DOM context: the working document, the
// signature-free copy and one document per Signature element of the copy.
#include "platform/xmldom/DomNode.h"
#include "xmldsig/XMLDSigDOMContext.h"

extern "C" {

// Parses `text` (NUL-terminated, in the context's code page, detected from
// the text when the context has none yet) into a new working document,
// copies its tree into a new signature-free copy, and moves every Signature
// element of the copy into a document of its own. Element handles and the current document of
// the context stay on the documents they were taken from. 5090 when the
// code page cannot be determined, 5002 when the text does not convert,
// 5080 when a document does not load (outside references included).
int XMLDSig_LoadDOMContext(const char* text, XMLDSig_DOMContext* context);

}  // extern "C"

namespace xmldsig {

// From `node` along its following siblings: every element whose local name
// is "Signature" in any letter case and any namespace moves (with copy: is
// copied) into a signature document of the context (and is not searched
// further); other nodes are searched below. True when one was collected.
// Throws DomError.
bool XMLDSig_CollectSignatures(brix::xmldom::DomNode node, XMLDSig_DOMContext* context, bool copy = false);
// Makes the signature-free copy and the signature documents again from the
// working document as it stands (a copy of its tree, not of its text).
// 5080 when the context has no working document.
int XMLDSig_RebuildFromWorking(XMLDSig_DOMContext* context);
// Makes the signature documents again from copies of the Signature elements
// of the working document as it stands, for a working document that changed
// only inside them (the signature-free copy still holds). 5080 when the
// context has no working document.
int XMLDSig_RecollectSignatures(XMLDSig_DOMContext* context);
// Appends one signature document holding `element` (moved there, or with
// copy a copy of it) to the context's list; 5002 when no document can be
// created.
int XMLDSig_AddSignatureDocument(const brix::xmldom::DomNode& element, XMLDSig_DOMContext* context,
                                 bool copy = false);

}  // namespace xmldsig
