#pragma once
// Loading a document text into a DOM context: the working document, one
// document per Signature element in it, and on demand the signature-free
// copy.
#include <string>
#include <string_view>

#include "platform/xmldom/DomDocument.h"
#include "platform/xmldom/DomNode.h"
#include "xmldsig/XMLDSigDOMContext.h"

extern "C" {

// Parses `text` (NUL-terminated, in the context's code page, detected from
// the text when the context has none yet) into a new working document and
// copies every Signature element of it into a document of its own. Element
// handles and the current document of the context stay on the documents
// they were taken from. 5090 when the
// code page cannot be determined, 5002 when the text does not convert,
// 5080 when a document does not load (outside references included).
int XMLDSig_LoadDOMContext(const char* text, XMLDSig_DOMContext* context);

}  // extern "C"

namespace xmldsig {

// The UTF-8 text the loader parses for `text` (NUL-terminated, in
// `codePage`): the text itself when it is valid UTF-8 in a UTF-8 document,
// else its conversion, held in `converted`. False when it does not convert.
bool loadingText(int codePage, const char* text, std::string& converted, std::string_view& utf8);

// The elements collected as signatures: local name "Signature" in any
// letter case, any namespace or none.
bool isCollectedSignature(const _xmlNode* node);
// From `node` along its following siblings: every element whose local name
// is "Signature" in any letter case and any namespace moves (with copy: is
// copied) into a signature document of the context (and is not searched
// further); other nodes are searched below. True when one was collected.
// Throws DomError.
bool XMLDSig_CollectSignatures(brix::xmldom::DomNode node, XMLDSig_DOMContext* context, bool copy = false);
// Makes the signature documents again from copies of the Signature elements
// of the working document as it stands, and lets the signature-free copy go
// (signatureFreeCopy makes it again when it is asked for). 5080 when the
// context has no working document.
int XMLDSig_RecollectSignatures(XMLDSig_DOMContext* context);
// The working document with every collected Signature element taken out (a
// copy of its tree, made on first use after each load). Digests of the
// whole document skip those elements in the working document itself
// (canonicalizeWithoutSignatures); the copy serves its text. Null when the
// context has no working document; throws DomError.
brix::xmldom::DomDocument* signatureFreeCopy(XMLDSig_DOMContext* context);
// Removes from below `parent` every element that `drop` picks, with all
// below it; the others are searched below.
template <typename Drop>
void removeElementsBelow(brix::xmldom::DomNode parent, Drop drop) {
  for (brix::xmldom::DomNode node = parent.firstChild(); node;) {
    brix::xmldom::DomNode next = node.nextSibling();
    if (drop(node))
      parent.removeChild(node);
    else if (node.nodeType() == brix::xmldom::kElement)
      removeElementsBelow(node, drop);
    node = next;
  }
}
// Appends one signature document holding `element` (moved there, or with
// copy a copy of it) to the context's list; 5002 when no document can be
// created.
int XMLDSig_AddSignatureDocument(const brix::xmldom::DomNode& element, XMLDSig_DOMContext* context,
                                 bool copy = false);

}  // namespace xmldsig
