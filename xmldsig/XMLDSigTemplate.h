#pragma once
// Finding a signature template by Id, the two-step template flows (digests
// first, signature second) and the canonical SignedInfo they sign.
#include <string>

#include "xmldsig/XMLDSigDOMContext.h"

extern "C" {

// Finds the element carrying the Id (first "Id", then "id") in the loaded
// document, makes it the current Signature element of the working document
// and reads it into `signature` in template mode. 5050 when none carries it.
int XMLDSig_FindTemplateSignature(const char* id, XMLDSig_DOMContext* context, XMLDSig_Signature* signature);
int XMLDSig_DoCalcTemplateDigest(XMLDSig_Signature* signature, XMLDSig_Document* document);
int XMLDSig_DoSignTemplateDigest(XMLDSig_Signature* signature, XMLDSig_Document* document);
// The canonical SignedInfo bytes (new engine buffer) instead of signing them.
int XMLDSig_DoGetSignedInfoC14N(XMLDSig_Signature* signature, XMLDSig_Document* document, char** out, int* length);
int XMLDSig_DoSetSignatureValue(XMLDSig_Signature* signature, XMLDSig_Document* document, const char* value);

}  // extern "C"

namespace xmldsig {

// The canonical form (UTF-8 bytes) of the current signature's own SignedInfo
// element, wherever other Signature or SignedInfo elements stand. 5004 for a
// method other than 51 and 52, 5080 when the signature has no SignedInfo.
// fromWorking: the signature read (its index) as it stands in the working
// document, else the SignedInfo element of the current document.
int canonicalSignedInfo(XMLDSig_DOMContext* context, int method, bool fromWorking, std::string& out);
// Signs the canonical SignedInfo through the callbacks and writes the
// base64 value into the SignatureValue element. instead: bytes signed in
// place of the canonical SignedInfo, which is still made (and its failure
// still ends the step).
int signSignedInfo(XMLDSig_Signature* s, XMLDSig_DOMContext* context, const std::string* instead = nullptr);
// Digests the References of every Manifest, object by object (the document
// reloaded after each), then those of SignedInfo; with firstDigest only the
// first of SignedInfo, whose digest bytes it receives. 5080 before any
// digest when their work together is over its bound (XMLDSigReferenceCost.h).
int digestTemplate(XMLDSig_Signature* s, XMLDSig_DOMContext* context, std::string* firstDigest = nullptr);
// Current document to text, reloaded into the context; the working document
// becomes the Signature's result text. ownTextsOnly: the flow set no text
// but the engine's own base64 values, so a working document that holds the
// template and would load again as it stands is kept without the reload
// (its signature documents made again from it).
int commitTemplate(XMLDSig_Signature* s, XMLDSig_DOMContext* context, bool ownTextsOnly = true);

}  // namespace xmldsig
