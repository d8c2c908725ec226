/*
 * Parses a document text into the context's working document, and keeps one document per Signature
 * element found in it, each holding a copy of that element. It also builds, on demand, a copy of
 * the working tree with those elements removed. The text is first brought to UTF-8 by loadingText
 * and parsed; only after a successful parse does XMLDSig_RecollectSignatures rebuild the signature
 * list. Every function here shares the context's workingDocument,
 * signatureDocuments/signatureDocumentCount and signatureFreeCopy slots. Each rebuild empties the
 * list and the signature-free slot before refilling them, and signatureFreeCopy fills its slot
 * again only when it is asked for.
 */
#include "xmldsig/XMLDSigLoad.h"

#include <libxml/tree.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/codepage/CodePage.h"
#include "platform/core/Utf16.h"
#include "platform/xmldom/DomDocument.h"
#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigText.h"

namespace xmldsig {
namespace {

using brix::xmldom::DomDocument;
using brix::xmldom::DomNode;

bool isSignatureElement(const DomNode& n) { return isCollectedSignature(n.raw()); }

// Creation can fail and leave an empty handle, which every caller tests; documents load
// synchronously and keep their white-space text nodes.
DomDocument newLoadingDocument() {
  DomDocument d = DomDocument::create();
  if (d) {
    d.setAsync(false);
    d.setPreserveWhiteSpace(true);
  }
  return d;
}

}  // namespace

// With length -1 the conversion reads up to the NUL, and the count n is taken to include it, so n
// - 1 characters are kept: "ab" gives n = 3 and two characters. `utf8` then views `converted`, so
// the caller must keep `converted` alive while parsing.
bool loadingText(int codePage, const char* text, std::string& converted, std::string_view& utf8) {
  // A UTF-8 text that converts cleanly is its own UTF-8 form.
  utf8 = std::string_view(text);
  if (codePage == brix::codepage::kUtf8 && brix::isUtf8(utf8)) return true;
  char16_t* wide = nullptr;
  const int n = XMLDSig_MultiByteToWide(codePage, text, -1, &wide);
  if (n <= 0) return false;
  converted = brix::utf16ToUtf8(std::u16string_view(wide, static_cast<std::size_t>(n - 1)));
  XMLDSig_Free(&wide);
  utf8 = converted;
  return true;
}

// sizeof kSignature counts the terminating NUL, so the loop compares that too: "Signatures" fails
// at index 9, where 's' meets '\0', and a shorter name stops at its own NUL before the loop reads
// past it. Only ASCII A–Z are lowered.
bool isCollectedSignature(const xmlNode* n) {
  // Elements only: a processing instruction's target is also its name.
  if (n == nullptr || n->type != XML_ELEMENT_NODE || n->name == nullptr) return false;
  const char* name = reinterpret_cast<const char*>(n->name);
  constexpr char kSignature[] = "signature";
  for (std::size_t i = 0; i < sizeof kSignature; ++i) {
    const char c = (name[i] >= 'A' && name[i] <= 'Z') ? static_cast<char>(name[i] + 32) : name[i];
    if (c != kSignature[i]) return false;
  }
  return true;
}

int XMLDSig_AddSignatureDocument(const DomNode& element, XMLDSig_DOMContext* context, bool copy) {
  const int32_t count = context->signatureDocumentCount;
  // The new array has one slot more than the current list. The old pointers are copied over and
  // the old array is freed, so the documents change owner without being copied.
  auto** list = static_cast<DomDocument**>(XMLDSig_Alloc(static_cast<std::size_t>(count + 1) * sizeof(DomDocument*)));
  if (list == nullptr) return kNoMemory;
  DomDocument doc = newLoadingDocument();
  if (!doc) {
    XMLDSig_Free(&list);
    return kNoMemory;
  }
  try {
    if (copy)
      doc.asNode().appendCopy(element);
    else
      doc.appendChild(element);
  } catch (...) {
    // A failed append frees the new array and rethrows, leaving the context's list as it was.
    XMLDSig_Free(&list);
    throw;
  }
  for (int32_t i = 0; i < count; ++i) list[i] = context->signatureDocuments[i];
  // The slot is nulled before setSlot fills it, since freshly allocated memory holds no known
  // value.
  list[count] = nullptr;
  setSlot(list[count], doc);
  XMLDSig_Free(&context->signatureDocuments);
  context->signatureDocuments = list;
  context->signatureDocumentCount = count + 1;
  return kOk;
}

namespace {

// The collected elements from `n` along its siblings, in document order,
// not searched below.
void findCollected(xmlNodePtr n, std::vector<xmlNodePtr>& out) {
  // A collected element is not descended into, so a Signature nested in another one is not
  // collected on its own.
  for (; n != nullptr; n = n->next) {
    if (isCollectedSignature(n))
      out.push_back(n);
    else if (n->type == XML_ELEMENT_NODE)
      findCollected(n->children, out);
  }
}

}  // namespace

bool XMLDSig_CollectSignatures(DomNode node, XMLDSig_DOMContext* context, bool copy) {
  // Found on the bare tree first: none lies inside another, so moving one
  // out leaves the others where they were found.
  std::vector<xmlNodePtr> found;
  if (node) findCollected(node.raw(), found);
  for (xmlNodePtr e : found)
    if (XMLDSig_AddSignatureDocument(node.inSameTree(e), context, copy) != kOk)
      throw brix::xmldom::DomError("no signature document");
  // True when at least one element was found; a failed append throws instead of returning.
  return !found.empty();
}

namespace {

void dropSignatureDocuments(XMLDSig_DOMContext* context) {
  // Releases each document, then the array, leaving an empty list with count 0.
  for (int32_t i = 0; i < context->signatureDocumentCount; ++i) setSlot(context->signatureDocuments[i], {});
  XMLDSig_Free(&context->signatureDocuments);
  context->signatureDocumentCount = 0;
}

}  // namespace

int XMLDSig_RecollectSignatures(XMLDSig_DOMContext* context) {
  if (context == nullptr || context->type != XMLDSig_TypeDOMContext) return kBadObject;
  // A context without a loaded root element gets kDomError. Otherwise the old list and the cached
  // copy are dropped and copies are collected, so the working document keeps its Signature
  // elements.
  return guardDom([&] {
    if (context->workingDocument == nullptr || !context->workingDocument->documentElement())
      return static_cast<int>(kDomError);
    dropSignatureDocuments(context);
    setSlot(context->signatureFreeCopy, {});
    XMLDSig_CollectSignatures(context->workingDocument->documentElement(), context, true);
    return static_cast<int>(kOk);
  });
}

DomDocument* signatureFreeCopy(XMLDSig_DOMContext* context) {
  // The cached copy is reused while its slot holds a non-empty document; each load and each
  // RecollectSignatures empties that slot.
  if (context->signatureFreeCopy != nullptr && *context->signatureFreeCopy) return context->signatureFreeCopy;
  if (context->workingDocument == nullptr || !*context->workingDocument) return nullptr;
  DomDocument copy = newLoadingDocument();
  if (!copy) throw brix::xmldom::DomError("out of memory");
  // The parsed tree copied, not its text parsed again.
  if (!copy.loadCopyOf(*context->workingDocument)) throw brix::xmldom::DomError("out of memory");
  // Nested Signature elements go too, because removeElementsBelow searches below every element it
  // keeps.
  removeElementsBelow(copy.asNode(), isSignatureElement);
  setSlot(context->signatureFreeCopy, copy);
  return context->signatureFreeCopy;
}

}  // namespace xmldsig

extern "C" int XMLDSig_LoadDOMContext(const char* text, XMLDSig_DOMContext* context) {
  using namespace xmldsig;
  if (context == nullptr || context->type != XMLDSig_TypeDOMContext) return kBadObject;
  if (text == nullptr) return kBadArgument;
  // -1 marks an unknown code page. It is then detected from the text, and stays -1 only when
  // detection also fails.
  if (context->codePage == -1) context->codePage = XMLDSig_DetectEncoding(text);
  if (context->codePage == -1) return kUnknownEncoding;
  const int rc = guardDom([&] {
    // All three slots are emptied before parsing, so a failed load never leaves the previous
    // documents or signature list in the context.
    dropSignatureDocuments(context);
    setSlot(context->workingDocument, {});
    setSlot(context->signatureFreeCopy, {});

    DomDocument working = newLoadingDocument();
    DomDocument copy = newLoadingDocument();
    if (!working || !copy) return static_cast<int>(kNoMemory);
    setSlot(context->workingDocument, working);
    setSlot(context->signatureFreeCopy, copy);

    std::string converted;
    std::string_view utf8;
    if (!loadingText(context->codePage, text, converted, utf8)) return static_cast<int>(kNoMemory);
    if (!working.loadXmlUtf8(utf8) || !working.documentElement()) return static_cast<int>(kDomError);
    return static_cast<int>(kOk);
  });
  // Signature documents are rebuilt only after a successful parse.
  return rc != kOk ? rc : XMLDSig_RecollectSignatures(context);
}
