#pragma once
// The DOM context (type 101) ties one document text to the DOM documents
// the engine works on; the node reference (type 102) ties one written
// Reference to its elements so its DigestValue can be filled later. Both
// start with the engine object header and are counted.
//
// Documents and elements are held as owned handles: an element handle keeps
// its document alive, so the current Signature's elements stay valid after
// the working document has been reloaded.
#include <cstdint>
#include <exception>

#include "platform/xmldom/DomDocument.h"
#include "xmldsig/XMLDSigResult.h"
#include "xmldsig/XMLDSigTypes.h"

extern "C" {

struct XMLDSig_DOMContext : XMLDSig_Object {
  uint8_t verified;
  char* prefix;         // "ds" at creation
  char* namespaceName;  // the XML Signature namespace at creation
  int32_t signatureIndex;  // -1 at creation
  int32_t codePage;        // -1 = not yet detected
  brix::xmldom::DomDocument* signatureDocument;
  brix::xmldom::DomNode* signatureElement;
  brix::xmldom::DomNode* signedInfoElement;
  brix::xmldom::DomNode* signatureValueElement;
  brix::xmldom::DomDocument* workingDocument;
  brix::xmldom::DomDocument* signatureFreeCopy;
  int32_t signatureDocumentCount;
  brix::xmldom::DomDocument** signatureDocuments;
};

struct XMLDSig_NodeRef : XMLDSig_Object {
  brix::xmldom::DomNode* referenceElement;
  brix::xmldom::DomNode* digestValueElement;
};

// A zero-filled context of type 101 or 102 with count 1; 5002 otherwise.
int XMLDSig_AllocDOMContext(int type, XMLDSig_Object** out);
// Drops one reference; at 0 frees the texts and releases every document
// and element. Null or another type: nothing.
void XMLDSig_ReleaseDOMContext(XMLDSig_Object* context);

}  // extern "C"

namespace xmldsig {

// Replaces a handle slot of a context (null value: empties it).
void setSlot(brix::xmldom::DomDocument*& slot, const brix::xmldom::DomDocument& value);
void setSlot(brix::xmldom::DomNode*& slot, const brix::xmldom::DomNode& value);

// Runs one engine operation that uses the DOM: a DOM error becomes 5080,
// any other exception 5001, so no exception leaves the engine.
template <typename F>
int guardDom(F&& operation) noexcept {
  try {
    return operation();
  } catch (const brix::xmldom::DomError&) {
    return kDomError;
  } catch (...) {
    return kDomFailure;
  }
}

}  // namespace xmldsig
