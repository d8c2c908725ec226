#pragma once
// Canonical XML 1.0 (W3C Recommendation 2001-03-15) of a whole document or
// of one element, done by libxml2 over the UTF-16 text the DOM produced.
// The text is always parsed as UTF-8, whatever its declaration names, and
// nothing outside it is ever read (no external entity, DTD or URL).
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xpath.h>

#include <memory>
#include <string>
#include <string_view>

extern "C" {

// The element whose subtree is visible (null: everything) and a cache of
// nodes known to be inside it; the caller of the canonicaliser frees it.
struct XMLDSig_C14NFilter {
  xmlNodePtr element;
  xmlNodeSetPtr cache;
};

// The canonical form of the `index`-th (0-based, negative counts as 0)
// element with that local name and namespace, or of the whole document when
// localName is null or no element matches. Comments are kept for every
// method id but 51. *outLength counts UTF-16 units with the terminating NUL;
// the output is an engine buffer. 5002 when the text does not convert or
// parse, 5080 when libxml2 refuses to canonicalise it.
int XMLDSig_Canonicalize(int methodId, const char16_t* text, int length, int index, const char* namespaceName,
                         const char* localName, int* outLength, char16_t** out);
// The same for the first element whose Id (else id) attribute equals
// `identifier` (UTF-8).
int XMLDSig_CanonicalizeById(int methodId, const char16_t* text, int length, const char* identifier,
                             int* outLength, char16_t** out);
// Elements of that local name and namespace; -1 when the text does not
// parse or localName is null.
int XMLDSig_CountElements(const char16_t* text, int length, const char* namespaceName, const char* localName);
// libxml2's visibility callback over an XMLDSig_C14NFilter: 1 = in the output.
int XMLDSig_C14NIsVisible(void* filter, xmlNodePtr node, xmlNodePtr parent);

}  // extern "C"

namespace brix::xmldom {
class DomDocument;
class DomNode;
}

namespace xmldsig {

// A canonical form as libxml2 wrote it, held in its output buffer so that
// large texts reach the digest without being copied.
struct C14NBufferClose {
  void operator()(xmlOutputBufferPtr p) const noexcept;
};
using C14NBuffer = std::unique_ptr<xmlOutputBuffer, C14NBufferClose>;
// The text a buffer holds (empty for none); valid while the buffer lives.
std::string_view c14nText(const C14NBuffer& buffer);

// The canonical form (UTF-8) of a whole document as loaded from text with
// every collected Signature element (see isCollectedSignature) and all
// below it left out: what the text functions give for the signature-free
// copy's xml(), with neither the copy nor its text made. Changes made
// inside those elements do not matter. 5002 when the document has no root
// element or its root is such an element.
int canonicalizeWithoutSignatures(int methodId, const brix::xmldom::DomDocument& document, C14NBuffer& out);
// The canonical form (UTF-8) of one element standing in the tree of a
// document loaded from text, in the namespace context it stands in: the
// output of the text functions over the document's own xml() for that
// element. 5080 when the element is not in that tree.
int canonicalizeElement(int methodId, const brix::xmldom::DomDocument& document, const brix::xmldom::DomNode& element,
                        std::string& out);
// The text functions over UTF-8 text, with the UTF-8 canonical form in
// `out` (`text` may view `out`).
int canonicalizeUtf8(int methodId, std::string_view text, int index, const char* namespaceName,
                     const char* localName, std::string& out);
int canonicalizeUtf8ById(int methodId, std::string_view text, const char* identifier, std::string& out);
// The same for the node-set an XPointer expression selects (each node with
// its subtree; the document node for the whole document): 5050 when the
// expression selects nothing (see selectXPointer).
int canonicalizeUtf8ByXPointer(int methodId, std::string_view text, const std::string& expression, std::string& out);

}  // namespace xmldsig
