#include "xmldsig/XMLDSigC14N.h"

#include <libxml/c14n.h>
#include <libxml/xmlIO.h>
#include <libxml/xpathInternals.h>

#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/xmldom/DomDocument.h"
#include "platform/xmldom/SafeParse.h"
#include "platform/xmldom/WorkBudget.h"
#include "xmldsig/XMLDSigAlgorithms.h"
#include "xmldsig/XMLDSigLoad.h"
#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigResult.h"
#include "xmldsig/XMLDSigXPointer.h"

namespace {

using brix::xmldom::XmlDocPtr;
using namespace xmldsig;

struct FilterFree {
  void operator()(XMLDSig_C14NFilter* f) const noexcept {
    if (f->cache != nullptr) xmlXPathFreeNodeSet(f->cache);
    f->cache = nullptr;
  }
};

// The UTF-16 text as UTF-8 and parsed; null (with rc set) when either fails.
XmlDocPtr parseWide(const char16_t* text, int length, int& rc) {
  rc = kNoMemory;
  if (text == nullptr || length == 0 || length < -1) return nullptr;
  char* utf8 = nullptr;
  const int n = XMLDSig_WideToUTF8(text, length, &utf8);
  if (n <= 0) return nullptr;
  // A NUL-terminated count includes the terminator.
  const std::size_t bytes = length == -1 ? static_cast<std::size_t>(n - 1) : static_cast<std::size_t>(n);
  XmlDocPtr doc = brix::xmldom::parseUtf8(std::string_view(utf8, bytes));
  XMLDSig_Free(&utf8);
  if (doc) rc = kOk;
  return doc;
}

// Next element in document order (each element before its children, then
// its following siblings).
xmlNodePtr nextElement(xmlNodePtr n) {
  for (xmlNodePtr c = n->children; c != nullptr; c = c->next)
    if (c->type == XML_ELEMENT_NODE) return c;
  for (; n != nullptr && n->type == XML_ELEMENT_NODE; n = n->parent)
    for (xmlNodePtr s = n->next; s != nullptr; s = s->next)
      if (s->type == XML_ELEMENT_NODE) return s;
  return nullptr;
}

bool same(const xmlChar* a, const char* b) {
  return a != nullptr && b != nullptr && std::strcmp(reinterpret_cast<const char*>(a), b) == 0;
}

// Local name and namespace: an element with a namespace matches its name;
// one without matches when no namespace is asked for, else when the default
// namespace in scope is the one asked for.
bool matches(xmlNodePtr e, const char* namespaceName, const char* localName) {
  if (!same(e->name, localName)) return false;
  if (e->ns != nullptr) return namespaceName != nullptr && same(e->ns->href, namespaceName);
  if (namespaceName == nullptr) return true;
  xmlNsPtr def = xmlSearchNs(e->doc, e, nullptr);
  return def != nullptr && same(def->href, namespaceName);
}

template <typename Pick>
xmlNodePtr findElement(xmlDocPtr doc, Pick pick) {
  for (xmlNodePtr e = xmlDocGetRootElement(doc); e != nullptr; e = nextElement(e))
    if (pick(e)) return e;
  return nullptr;
}

bool attrEquals(xmlNodePtr e, const char* name, const char* value, bool& present) {
  xmlAttrPtr a = xmlHasNsProp(e, reinterpret_cast<const xmlChar*>(name), nullptr);
  present = a != nullptr;
  if (a == nullptr) return false;
  xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
  const bool eq = v != nullptr && std::strcmp(reinterpret_cast<const char*>(v), value) == 0;
  xmlFree(v);
  return eq;
}

// The nodes `visible` lets through (all, without one) while the work
// budget of the thread lasts: once it is over, nothing more is written and
// the rest of the tree is only walked.
struct WhileBudgetLasts {
  xmlC14NIsVisibleCallback visible;
  void* data;
};

int isVisibleWhileBudgetLasts(void* userData, xmlNodePtr node, xmlNodePtr parent) {
  const auto* filter = static_cast<const WhileBudgetLasts*>(userData);
  if (brix::xmldom::workOver()) return 0;
  return filter->visible != nullptr ? filter->visible(filter->data, node, parent) : 1;
}

// libxml2's Canonical XML 1.0 of the nodes `visible` lets through, into a
// new output buffer (UTF-8); 5080 when the work budget ran out on the way.
int runC14N(int methodId, xmlDocPtr doc, xmlC14NIsVisibleCallback visible, void* data, C14NBuffer& out) {
  out.reset(xmlAllocOutputBuffer(nullptr));
  if (!out) return kNoMemory;
  const int withComments = methodId == XMLDSig_C14N ? 0 : 1;
  const brix::xmldom::QuietErrors quiet;
  WhileBudgetLasts filter{visible, data};
  if (xmlC14NExecute(doc, isVisibleWhileBudgetLasts, &filter, XML_C14N_1_0, nullptr, withComments, out.get()) < 0 ||
      !brix::xmldom::chargeWork(brix::xmldom::kTextByteWork * c14nText(out).size()) || brix::xmldom::workOver()) {
    out.reset();
    return kDomError;
  }
  return kOk;
}

int runC14N(int methodId, xmlDocPtr doc, xmlC14NIsVisibleCallback visible, void* data, std::string& out) {
  C14NBuffer buf;
  if (const int rc = runC14N(methodId, doc, visible, data, buf); rc != kOk) return rc;
  out.assign(c14nText(buf));
  return kOk;
}

// Canonicalises the document (or the chosen element's subtree) into `out`
// as libxml2 writes it (UTF-8).
int canonicalise(int methodId, xmlDocPtr doc, xmlNodePtr chosen, std::string& out) {
  // The whole document asks no node whether it is visible.
  if (chosen == nullptr) return runC14N(methodId, doc, nullptr, nullptr, out);
  XMLDSig_C14NFilter filter{chosen, nullptr};
  std::unique_ptr<XMLDSig_C14NFilter, FilterFree> cacheOwner(&filter);
  return runC14N(methodId, doc, XMLDSig_C14NIsVisible, &filter, out);
}

// The same into the wide outputs.
int canonicalise(int methodId, xmlDocPtr doc, xmlNodePtr chosen, int* outLength, char16_t** out) {
  std::string utf8;
  if (const int rc = canonicalise(methodId, doc, chosen, utf8); rc != kOk) return rc;
  if (utf8.empty()) {
    // An empty canonical form (nothing visible) is still a text.
    auto* empty = static_cast<char16_t*>(XMLDSig_Alloc(sizeof(char16_t)));
    if (empty == nullptr) return kNoMemory;
    *out = empty;
    *outLength = 1;
    return kOk;
  }
  char16_t* wide = nullptr;
  const int n = XMLDSig_UTF8ToWide(utf8.c_str(), -1, &wide);
  if (n <= 0) return kNoMemory;
  *out = wide;
  *outLength = n;
  return kOk;
}

void clearOutputs(int* outLength, char16_t** out) {
  if (outLength != nullptr) *outLength = 0;
  if (out != nullptr) *out = nullptr;
}

// Parses the text, lets `choose` pick the element (null: the whole
// document) and canonicalises.
template <typename Choose>
int canonicaliseChosen(int methodId, const char16_t* text, int length, int* outLength, char16_t** out,
                       Choose choose) {
  clearOutputs(outLength, out);
  if (outLength == nullptr || out == nullptr) return kBadArgument;
  int rc = kOk;
  XmlDocPtr doc = parseWide(text, length, rc);
  if (!doc) return rc;
  return canonicalise(methodId, doc.get(), choose(doc.get()), outLength, out);
}

// The `index`-th element with that local name and namespace (null: the
// whole document).
auto byPosition(int index, const char* namespaceName, const char* localName) {
  return [=](xmlDocPtr doc) -> xmlNodePtr {
    if (localName == nullptr) return nullptr;
    int countdown = index < 0 ? 0 : index;
    return findElement(doc, [&](xmlNodePtr e) { return matches(e, namespaceName, localName) && countdown-- == 0; });
  };
}

// The first element whose Id (else id) equals `identifier` (null: the whole
// document), found by walking the tree and comparing values, never by
// building a query from the identifier.
auto byIdentifier(const char* identifier) {
  return [=](xmlDocPtr doc) -> xmlNodePtr {
    if (identifier == nullptr) return nullptr;
    return findElement(doc, [&](xmlNodePtr e) {
      bool present = false;
      if (attrEquals(e, "Id", identifier, present)) return true;
      return !present && attrEquals(e, "id", identifier, present);
    });
  };
}

// Nodes whose subtrees are visible: an XPointer's node-set, each node
// standing for itself and everything below it.
using Subtrees = std::unordered_set<xmlNodePtr>;

int isInSubtrees(void* userData, xmlNodePtr node, xmlNodePtr parent) {
  const auto* roots = static_cast<const Subtrees*>(userData);
  if (node == nullptr) return 0;
  // Namespace nodes are xmlNs records: only their type may be read.
  for (xmlNodePtr a = node->type == XML_NAMESPACE_DECL ? parent : node; a != nullptr; a = a->parent)
    if (roots->count(a) != 0) return 1;
  return 0;
}

int canonicaliseSubtrees(int methodId, xmlDocPtr doc, const std::vector<xmlNodePtr>& nodes, std::string& out) {
  const Subtrees roots(nodes.begin(), nodes.end());
  // The document node covers everything.
  if (roots.count(reinterpret_cast<xmlNodePtr>(doc)) != 0) return canonicalise(methodId, doc, nullptr, out);
  return runC14N(methodId, doc, isInSubtrees, const_cast<Subtrees*>(&roots), out);
}

template <typename Choose>
int canonicaliseChosenUtf8(int methodId, std::string_view text, std::string& out, Choose choose) {
  // `text` may view `out`: it is parsed before `out` is written.
  XmlDocPtr doc = brix::xmldom::parseUtf8(text);
  if (!doc) return kNoMemory;
  return canonicalise(methodId, doc.get(), choose(doc.get()), out);
}

}  // namespace

namespace xmldsig {

namespace {

// Visibility over a whole document without its collected Signature
// elements and everything below them. Nodes come in document order, so the
// answer for the last parent asked about is kept.
struct WithoutSignatures {
  xmlNodePtr parent = nullptr;
  bool parentHidden = false;
};

bool hiddenBelow(xmlNodePtr n) {
  for (; n != nullptr && n->type != XML_DOCUMENT_NODE; n = n->parent)
    if (isCollectedSignature(n)) return true;
  return false;
}

int isOutsideSignatures(void* userData, xmlNodePtr node, xmlNodePtr parent) {
  auto* state = static_cast<WithoutSignatures*>(userData);
  if (node == nullptr) return 0;
  // Namespace nodes are xmlNs records: only their type may be read.
  if (node->type != XML_NAMESPACE_DECL) {
    if (isCollectedSignature(node)) return 0;
    parent = node->parent;
  }
  if (parent != state->parent) {
    state->parent = parent;
    state->parentHidden = hiddenBelow(parent);
  }
  return state->parentHidden ? 0 : 1;
}

}  // namespace

void C14NBufferClose::operator()(xmlOutputBufferPtr p) const noexcept { xmlOutputBufferClose(p); }

std::string_view c14nText(const C14NBuffer& buffer) {
  if (!buffer) return {};
  return {reinterpret_cast<const char*>(xmlOutputBufferGetContent(buffer.get())), xmlOutputBufferGetSize(buffer.get())};
}

int canonicalizeWithoutSignatures(int methodId, const brix::xmldom::DomDocument& document, C14NBuffer& out) {
  out.reset();
  // The handle keeps the tree alive while libxml2 walks it.
  const brix::xmldom::DomNode node = document.asNode();
  auto* doc = reinterpret_cast<xmlDocPtr>(node.raw());
  xmlNodePtr root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
  if (root == nullptr || isCollectedSignature(root)) return kNoMemory;
  WithoutSignatures state;
  return runC14N(methodId, doc, isOutsideSignatures, &state, out);
}

int canonicalizeElement(int methodId, const brix::xmldom::DomDocument& document, const brix::xmldom::DomNode& element,
                        std::string& out) {
  out.clear();
  const brix::xmldom::DomNode node = document.asNode();
  auto* doc = reinterpret_cast<xmlDocPtr>(node.raw());
  xmlNodePtr e = element.raw();
  if (doc == nullptr || e == nullptr || e->type != XML_ELEMENT_NODE) return kDomError;
  // Only an element that stands in that document's tree.
  xmlNodePtr top = e;
  while (top->parent != nullptr) top = top->parent;
  if (top != reinterpret_cast<xmlNodePtr>(doc)) return kDomError;
  return canonicalise(methodId, doc, e, out);
}

int canonicalizeUtf8(int methodId, std::string_view text, int index, const char* namespaceName,
                     const char* localName, std::string& out) {
  return canonicaliseChosenUtf8(methodId, text, out, byPosition(index, namespaceName, localName));
}

int canonicalizeUtf8ById(int methodId, std::string_view text, const char* identifier, std::string& out) {
  return canonicaliseChosenUtf8(methodId, text, out, byIdentifier(identifier));
}

int canonicalizeUtf8ByXPointer(int methodId, std::string_view text, const std::string& expression, std::string& out) {
  XmlDocPtr doc = brix::xmldom::parseUtf8(text);
  if (!doc) return kNoMemory;
  std::vector<xmlNodePtr> nodes;
  if (const int rc = selectXPointer(doc.get(), expression, nodes); rc != kOk) return rc;
  return canonicaliseSubtrees(methodId, doc.get(), nodes, out);
}

}  // namespace xmldsig

extern "C" {

int XMLDSig_C14NIsVisible(void* userData, xmlNodePtr node, xmlNodePtr parent) {
  auto* filter = static_cast<XMLDSig_C14NFilter*>(userData);
  if (filter == nullptr || filter->element == nullptr) return 1;
  if (node == nullptr) return 0;
  // Namespace nodes are xmlNs records: only their type may be read.
  const bool isElement = node->type == XML_ELEMENT_NODE;
  if (filter->cache != nullptr) {
    if ((isElement && xmlXPathNodeSetContains(filter->cache, node)) ||
        (parent != nullptr && xmlXPathNodeSetContains(filter->cache, parent)))
      return 1;
    xmlXPathFreeNodeSet(filter->cache);
    filter->cache = nullptr;
  }
  if (node == filter->element) return 1;
  for (xmlNodePtr a = parent; a != nullptr; a = a->parent) {
    if (a == filter->element) {
      filter->cache = xmlXPathNodeSetCreate(isElement ? node : parent);
      return 1;
    }
  }
  return 0;
}

int XMLDSig_Canonicalize(int methodId, const char16_t* text, int length, int index, const char* namespaceName,
                         const char* localName, int* outLength, char16_t** out) {
  return canonicaliseChosen(methodId, text, length, outLength, out, byPosition(index, namespaceName, localName));
}

int XMLDSig_CanonicalizeById(int methodId, const char16_t* text, int length, const char* identifier,
                             int* outLength, char16_t** out) {
  return canonicaliseChosen(methodId, text, length, outLength, out, byIdentifier(identifier));
}

int XMLDSig_CountElements(const char16_t* text, int length, const char* namespaceName, const char* localName) {
  if (localName == nullptr) return -1;
  int rc = kOk;
  XmlDocPtr doc = parseWide(text, length, rc);
  if (!doc) return -1;
  int count = 0;
  findElement(doc.get(), [&](xmlNodePtr e) {
    if (matches(e, namespaceName, localName)) ++count;
    return false;
  });
  return count;
}

}  // extern "C"
