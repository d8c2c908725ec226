#include "xmldsig/XMLDSigLoad.h"

#include <string_view>

#include "platform/codepage/CodePage.h"
#include "platform/core/Utf16.h"
#include "platform/xmldom/DomDocument.h"
#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigText.h"

namespace xmldsig {
namespace {

using brix::xmldom::DomDocument;
using brix::xmldom::DomNode;

bool isSignatureElement(const DomNode& n) {
  // Elements only: a processing instruction's target is also its base name.
  if (n.nodeType() != brix::xmldom::kElement) return false;
  const std::u16string name = n.baseName();
  constexpr std::u16string_view kSignature = u"signature";
  if (name.size() != kSignature.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char16_t c = (name[i] >= u'A' && name[i] <= u'Z') ? static_cast<char16_t>(name[i] + 32) : name[i];
    if (c != kSignature[i]) return false;
  }
  return true;
}

DomDocument newLoadingDocument() {
  DomDocument d = DomDocument::create();
  if (d) {
    d.setAsync(false);
    d.setPreserveWhiteSpace(true);
  }
  return d;
}

}  // namespace

int XMLDSig_AddSignatureDocument(const DomNode& element, XMLDSig_DOMContext* context, bool copy) {
  const int32_t count = context->signatureDocumentCount;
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
    XMLDSig_Free(&list);
    throw;
  }
  for (int32_t i = 0; i < count; ++i) list[i] = context->signatureDocuments[i];
  list[count] = nullptr;
  setSlot(list[count], doc);
  XMLDSig_Free(&context->signatureDocuments);
  context->signatureDocuments = list;
  context->signatureDocumentCount = count + 1;
  return kOk;
}

bool XMLDSig_CollectSignatures(DomNode node, XMLDSig_DOMContext* context, bool copy) {
  bool found = false;
  while (node) {
    if (isSignatureElement(node)) {
      DomNode next = node.nextSibling();
      if (XMLDSig_AddSignatureDocument(node, context, copy) != kOk)
        throw brix::xmldom::DomError("no signature document");
      found = true;
      node = next;
      continue;
    }
    if (DomNode child = node.firstChild()) found = XMLDSig_CollectSignatures(child, context, copy) || found;
    node = node.nextSibling();
  }
  return found;
}

namespace {

void dropSignatureDocuments(XMLDSig_DOMContext* context) {
  for (int32_t i = 0; i < context->signatureDocumentCount; ++i) setSlot(context->signatureDocuments[i], {});
  XMLDSig_Free(&context->signatureDocuments);
  context->signatureDocumentCount = 0;
}

// The signature documents again from the working document: out of a new
// signature-free copy of its tree, or (keepCopy) copied out of it.
int collectFromWorking(XMLDSig_DOMContext* context, bool keepCopy) {
  if (context == nullptr || context->type != XMLDSig_TypeDOMContext) return kBadObject;
  return guardDom([&] {
    if (context->workingDocument == nullptr || !context->workingDocument->documentElement())
      return static_cast<int>(kDomError);
    dropSignatureDocuments(context);
    if (keepCopy) {
      XMLDSig_CollectSignatures(context->workingDocument->documentElement(), context, true);
      return static_cast<int>(kOk);
    }
    setSlot(context->signatureFreeCopy, {});
    DomDocument copy = newLoadingDocument();
    if (!copy) return static_cast<int>(kNoMemory);
    setSlot(context->signatureFreeCopy, copy);
    // The parsed tree copied, not its text parsed again.
    if (!copy.loadCopyOf(*context->workingDocument) || !copy.documentElement()) return static_cast<int>(kNoMemory);
    XMLDSig_CollectSignatures(copy.documentElement(), context);
    return static_cast<int>(kOk);
  });
}

}  // namespace

int XMLDSig_RebuildFromWorking(XMLDSig_DOMContext* context) { return collectFromWorking(context, false); }

int XMLDSig_RecollectSignatures(XMLDSig_DOMContext* context) { return collectFromWorking(context, true); }

}  // namespace xmldsig

extern "C" int XMLDSig_LoadDOMContext(const char* text, XMLDSig_DOMContext* context) {
  using namespace xmldsig;
  if (context == nullptr || context->type != XMLDSig_TypeDOMContext) return kBadObject;
  if (text == nullptr) return kBadArgument;
  if (context->codePage == -1) context->codePage = XMLDSig_DetectEncoding(text);
  if (context->codePage == -1) return kUnknownEncoding;
  const int rc = guardDom([&] {
    dropSignatureDocuments(context);
    setSlot(context->workingDocument, {});
    setSlot(context->signatureFreeCopy, {});

    DomDocument working = newLoadingDocument();
    DomDocument copy = newLoadingDocument();
    if (!working || !copy) return static_cast<int>(kNoMemory);
    setSlot(context->workingDocument, working);
    setSlot(context->signatureFreeCopy, copy);

    // A UTF-8 text that converts cleanly is its own UTF-8 form.
    std::string converted;
    std::string_view utf8(text);
    if (context->codePage != brix::codepage::kUtf8 || !brix::isUtf8(utf8)) {
      char16_t* wide = nullptr;
      const int n = XMLDSig_MultiByteToWide(context->codePage, text, -1, &wide);
      if (n <= 0) return static_cast<int>(kNoMemory);
      converted = brix::utf16ToUtf8(std::u16string_view(wide, static_cast<std::size_t>(n - 1)));
      XMLDSig_Free(&wide);
      utf8 = converted;
    }
    if (!working.loadXmlUtf8(utf8) || !working.documentElement()) return static_cast<int>(kDomError);
    return static_cast<int>(kOk);
  });
  return rc != kOk ? rc : XMLDSig_RebuildFromWorking(context);
}
