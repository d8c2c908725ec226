/*
 * Implements DomNode as a shared holder plus a raw libxml2 node. The holder keeps the tree, and
 * every node detached from it, alive while any handle exists. So mutations unlink rather than
 * free, and record the node through keepDetached. checked() throws on a null handle. select tries
 * two direct forms before libxml2's XPath. append serves appending, inserting and copying: it
 * copies foreign and text nodes, reconciles namespaces and clears readsBackAlike when the new
 * subtree would read back differently.
 */
#include "platform/xmldom/DomNode.h"

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <utility>

#include "platform/xmldom/DocHolder.h"
#include "platform/xmldom/DomText.h"
#include "platform/xmldom/SafeParse.h"

namespace brix::xmldom {
namespace {

// libxml2's XML_DOM_RECONNS_REMOVEREDUND; the enum is not in its public
// headers. Drops declarations an ancestor already makes.
constexpr int kReconcileRemoveRedundant = 1;

// Deleters, so a throw after creation still frees the XPath context and result.
struct XPathContextFree {
  void operator()(xmlXPathContextPtr p) const noexcept { xmlXPathFreeContext(p); }
};
struct XPathObjectFree {
  void operator()(xmlXPathObjectPtr p) const noexcept { xmlXPathFreeObject(p); }
};

// Parses `//*[@A="v"]` (the one document-wide form the engine asks for):
// A is the attribute name, v everything up to the closing `"]`.
bool parseAttrQuery(std::u16string_view q, std::u16string& name, std::u16string& value) {
  constexpr std::u16string_view head = u"//*[@";
  constexpr std::u16string_view tail = u"\"]";
  if (q.size() < head.size() + tail.size() + 2 || q.substr(0, head.size()) != head ||
      q.substr(q.size() - tail.size()) != tail)
    return false;
  const auto body = q.substr(head.size(), q.size() - head.size() - tail.size());
  const auto eq = body.find(u"=\"");
  if (eq == std::u16string_view::npos || eq == 0) return false;
  name = body.substr(0, eq);
  // The value runs raw up to the final `"]` with no unescaping, so quotes inside it belong to the
  // value.
  value = body.substr(eq + 2);
  return true;
}

// Any XPath syntax character rejects the string: "ns:item" takes the child path, while "a/b" or
// "*" goes to XPath.
bool isQName(std::u16string_view q) {
  if (q.empty()) return false;
  for (char16_t c : q)
    if (c == u'/' || c == u'[' || c == u'(' || c == u'@' || c == u'*' || c == u' ' || c == u'"' ||
        c == u'\'' || c == u'=' || c == u'|')
      return false;
  return true;
}

// Next node in document order below `top` (elements only).
xmlNodePtr nextElement(xmlNodePtr n, xmlNodePtr top) {
  // Descends into the first element child first. Attribute children are only their value text.
  if (n->children != nullptr && n->type != XML_ATTRIBUTE_NODE) {
    for (xmlNodePtr c = n->children; c != nullptr; c = c->next)
      if (c->type == XML_ELEMENT_NODE) return c;
  }
  // Otherwise climbs and takes the next element sibling. Stopping at top keeps the walk inside the
  // subtree, so top's own siblings are never visited.
  while (n != nullptr && n != top) {
    for (xmlNodePtr s = n->next; s != nullptr; s = s->next)
      if (s->type == XML_ELEMENT_NODE) return s;
    n = n->parent;
  }
  return nullptr;
}

template <typename Visit>
void walkElements(xmlNodePtr top, Visit visit) {
  // Starts below top, so top itself is never visited.
  for (xmlNodePtr n = nextElement(top, top); n != nullptr; n = nextElement(n, top)) visit(n);
}

// Whether the namespace `ns` of an element or of one of its attributes is
// the one that reading the written text back gives it: the namespace its
// prefix names where the element stands, and for an element in no
// namespace no default namespace in scope.
bool namespaceReadsBack(xmlNodePtr element, xmlNsPtr ns, bool attribute) {
  // An unprefixed element reads back in no namespace only when no non-empty default is in scope.
  // xmlns="" counts as none.
  if (ns == nullptr) {
    if (attribute) return true;
    const xmlNsPtr defaultNs = xmlSearchNs(element->doc, element, nullptr);
    return defaultNs == nullptr || defaultNs->href == nullptr || defaultNs->href[0] == '\0';
  }
  // An unprefixed attribute is in no namespace, whatever the default.
  if (attribute && ns->prefix == nullptr) return false;
  // Searches upward from the element. Example: p bound to urn:a reads back only if the nearest
  // declaration of p names urn:a.
  const xmlNsPtr found = xmlSearchNs(element->doc, element, ns->prefix);
  return found != nullptr && xmlStrEqual(found->href, ns->href) != 0;
}

bool elementReadsBack(xmlNodePtr e) {
  if (!namespaceReadsBack(e, e->ns, false)) return false;
  for (xmlAttrPtr a = e->properties; a != nullptr; a = a->next)
    if (!namespaceReadsBack(e, a->ns, true)) return false;
  return true;
}

// The element and everything below it read back with the namespaces they
// have in the tree.
bool subtreeReadsBack(xmlNodePtr top) {
  // walkElements skips top, so top is checked on its own. Once one element fails, the rest are not
  // checked.
  bool alike = elementReadsBack(top);
  if (alike) walkElements(top, [&](xmlNodePtr e) { alike = alike && elementReadsBack(e); });
  return alike;
}

std::u16string dumpNode(xmlDocPtr doc, xmlNodePtr n) {
  XmlBufferPtr buf = newWriteBuffer();
  if (!buf) throw DomError("out of memory");
  // Level 0 and format 0 add no indentation, so the text follows the tree exactly.
  if (xmlNodeDump(buf.get(), doc, n, 0, 0) < 0) throw DomError("node cannot be written");
  return brix::utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(xmlBufferContent(buf.get())),
                                            static_cast<std::size_t>(xmlBufferLength(buf.get()))));
}

}  // namespace

// Only attributes in no namespace match, and the whole value is compared byte for byte in UTF-8.
// top itself is not examined, so callers pass the document node.
std::vector<DomNode> findElementsByAttr(const std::shared_ptr<DocHolder>& holder, xmlNodePtr top,
                                        std::u16string_view name, std::u16string_view value) {
  const std::string n = toUtf8(name);
  const std::string v = toUtf8(value);
  std::vector<DomNode> out;
  walkElements(top, [&](xmlNodePtr e) {
    xmlAttrPtr a = xmlHasNsProp(e, xc(n), nullptr);
    if (a == nullptr) return;
    xmlChar* got = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
    if (got != nullptr && v == reinterpret_cast<const char*>(got)) out.emplace_back(holder, e);
    xmlFree(got);
  });
  return out;
}

DomNode::DomNode(std::shared_ptr<DocHolder> holder, xmlNodePtr node) noexcept
    : holder_(std::move(holder)), node_(node) {}

xmlNodePtr DomNode::checked() const {
  if (node_ == nullptr) throw DomError("null node");
  return node_;
}

int DomNode::nodeType() const {
  // Other kinds, such as entity references, give 0.
  switch (checked()->type) {
    case XML_ELEMENT_NODE: return kElement;
    case XML_ATTRIBUTE_NODE: return kAttribute;
    case XML_TEXT_NODE: return kText;
    case XML_CDATA_SECTION_NODE: return kCData;
    case XML_PI_NODE: return kProcessingInstruction;
    case XML_COMMENT_NODE: return kComment;
    case XML_DOCUMENT_NODE: return kDocument;
    case XML_DTD_NODE: return kDocumentType;
    default: return 0;
  }
}

std::u16string DomNode::baseName() const {
  const xmlNodePtr n = checked();
  // libxml2 also fills name for text and comment nodes, so only these three kinds report it. With
  // namespaces on ns, it is the local part.
  if (n->type == XML_ELEMENT_NODE || n->type == XML_ATTRIBUTE_NODE || n->type == XML_PI_NODE)
    return fromXml(n->name);
  return {};
}

std::u16string DomNode::prefix() const {
  const xmlNodePtr n = checked();
  if ((n->type == XML_ELEMENT_NODE || n->type == XML_ATTRIBUTE_NODE) && n->ns != nullptr)
    return fromXml(n->ns->prefix);
  return {};
}

std::u16string DomNode::namespaceURI() const {
  const xmlNodePtr n = checked();
  if ((n->type == XML_ELEMENT_NODE || n->type == XML_ATTRIBUTE_NODE) && n->ns != nullptr)
    return fromXml(n->ns->href);
  return {};
}

DomNode DomNode::firstChild() const {
  const xmlNodePtr n = checked();
  // An attribute's children are its value text, which is not shown as child nodes.
  if (n->type == XML_ATTRIBUTE_NODE) return {};
  return n->children == nullptr ? DomNode() : DomNode(holder_, n->children);
}

DomNode DomNode::nextSibling() const {
  const xmlNodePtr n = checked();
  // An attribute's next is the next attribute, and a document has no tree sibling, so both give
  // none.
  if (n->type == XML_ATTRIBUTE_NODE || n->type == XML_DOCUMENT_NODE) return {};
  return n->next == nullptr ? DomNode() : DomNode(holder_, n->next);
}

bool DomNode::hasChildNodes() const {
  const xmlNodePtr n = checked();
  return n->type != XML_ATTRIBUTE_NODE && n->children != nullptr;
}

std::vector<DomNode> DomNode::select(std::u16string_view query) const {
  const xmlNodePtr n = checked();
  std::vector<DomNode> out;
  std::u16string attr, value;
  // This form searches the whole document, whichever node it is called on.
  if (parseAttrQuery(query, attr, value)) {
    return findElementsByAttr(holder_, reinterpret_cast<xmlNodePtr>(n->doc), attr, value);
  }
  if (isQName(query)) {
    const std::string q = toUtf8(query);
    // Direct element children only, compared by qualifiedName with no namespace lookup.
    for (xmlNodePtr c = n->children; c != nullptr; c = c->next)
      if (c->type == XML_ELEMENT_NODE && qualifiedName(c) == q) out.emplace_back(holder_, c);
    return out;
  }
  const std::string expr = toUtf8(query);
  std::unique_ptr<xmlXPathContext, XPathContextFree> ctx(xmlXPathNewContext(n->doc));
  if (!ctx) throw DomError("out of memory");
  // The context node makes relative paths start here.
  ctx->node = n;
  // A bad expression is the caller's DomError, not a line on stderr.
  ctx->error = [](void*, xmlErrorPtr) {};
  std::unique_ptr<xmlXPathObject, XPathObjectFree> res(xmlXPathEvalExpression(xc(expr), ctx.get()));
  if (!res) throw DomError("bad query");
  // Results such as count(*) give a number, not nodes, so they throw.
  if (res->type != XPATH_NODESET) throw DomError("query does not select nodes");
  if (res->nodesetval != nullptr) {
    for (int i = 0; i < res->nodesetval->nodeNr; ++i) {
      xmlNodePtr m = res->nodesetval->nodeTab[i];
      // Namespace nodes are xmlNs records owned by the result and freed with it, so no handle
      // could keep one.
      if (m != nullptr && m->type != XML_NAMESPACE_DECL) out.emplace_back(holder_, m);
    }
  }
  return out;
}

DomNode DomNode::selectFirst(std::u16string_view query) const {
  // Runs the full query even though only the first node is used.
  auto all = select(query);
  return all.empty() ? DomNode() : all.front();
}

std::vector<DomNode> DomNode::elementsByQName(std::u16string_view qname) const {
  const xmlNodePtr n = checked();
  const std::string q = toUtf8(qname);
  std::vector<DomNode> out;
  walkElements(n, [&](xmlNodePtr e) {
    // "*" matches every element below n. n itself is never included.
    if (q == "*" || qualifiedName(e) == q) out.emplace_back(holder_, e);
  });
  return out;
}

std::optional<std::u16string> DomNode::getAttribute(std::u16string_view name) const {
  const xmlNodePtr n = checked();
  if (n->type != XML_ELEMENT_NODE) return std::nullopt;
  // Looks only at attributes in no namespace. The value comes back with entity references
  // expanded.
  xmlAttrPtr a = xmlHasNsProp(n, xc(toUtf8(name)), nullptr);
  if (a == nullptr) return std::nullopt;
  xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
  std::u16string out = fromXml(v);
  xmlFree(v);
  return out;
}

void DomNode::setAttribute(std::u16string_view name, std::u16string_view value) {
  const xmlNodePtr n = checked();
  if (n->type != XML_ELEMENT_NODE || name.empty()) throw DomError("attribute on a non-element");
  const std::string nm = toUtf8(name);
  const std::string v = toUtf8(value);
  // xmlSetProp takes the value as a plain string (no entity parsing) and
  // keeps an existing attribute's position.
  if (xmlSetProp(n, xc(nm), xc(v)) == nullptr) throw DomError("attribute not set");
}

void DomNode::setEmptyAttribute(std::u16string_view name) { setAttribute(name, u""); }

std::u16string DomNode::text() const {
  const xmlNodePtr n = checked();
  // For an element, the text of all its descendants joined in order.
  xmlChar* v = xmlNodeGetContent(n);
  std::u16string out = fromXml(v);
  xmlFree(v);
  return out;
}

void DomNode::setText(std::u16string_view text) {
  const xmlNodePtr n = checked();
  if (n->type != XML_ELEMENT_NODE) throw DomError("text of a non-element");
  // The old children are unlinked and kept, not freed, so handles to them stay valid.
  while (n->children != nullptr) {
    xmlNodePtr c = n->children;
    xmlUnlinkNode(c);
    holder_->keepDetached(c);
  }
  const std::string t = toUtf8(text);
  // The explicit length stores the text as given, with no entity parsing.
  xmlNodePtr tn = xmlNewDocTextLen(n->doc, xc(t), static_cast<int>(t.size()));
  if (tn == nullptr) throw DomError("out of memory");
  xmlAddChild(n, tn);
}

DomNode DomNode::appendChild(const DomNode& child) { return append(child, false); }

DomNode DomNode::insertAfter(const DomNode& child, const DomNode& sibling) {
  const xmlNodePtr after = sibling.checked();
  // Comparing holders also rejects a sibling from another document.
  if (sibling.holder_ != holder_ || after->parent != checked()) throw DomError("not a child of this node");
  if (after == child.raw()) throw DomError("a node cannot follow itself");
  return append(child, false, after);
}

DomNode DomNode::appendCopy(const DomNode& child) {
  // A node of the same document goes through appendChild instead.
  if (child.holder_ == holder_) throw DomError("a copy comes from another document");
  return append(child, true);
}

DomNode DomNode::append(const DomNode& child, bool keepOriginal, xmlNodePtr after) {
  const xmlNodePtr parent = checked();
  const xmlNodePtr c = child.checked();
  if (parent->type != XML_ELEMENT_NODE && parent->type != XML_DOCUMENT_NODE)
    throw DomError("children only go below elements");
  if (c->type == XML_DOCUMENT_NODE || c->type == XML_ATTRIBUTE_NODE || c->type == XML_DTD_NODE)
    throw DomError("node cannot be appended");
  // A document takes only one root element; comments and PIs may go beside it.
  if (parent->type == XML_DOCUMENT_NODE && c->type == XML_ELEMENT_NODE &&
      xmlDocGetRootElement(parent->doc) != nullptr)
    throw DomError("document already has a root element");
  // Climbing from parent catches an append into the node's own subtree, which would make a cycle.
  for (xmlNodePtr a = parent; a != nullptr; a = a->parent)
    if (a == c) throw DomError("node cannot be appended below itself");

  xmlNodePtr node = c;
  const bool sameDoc = child.holder_ == holder_;
  // Elements and other nodes of the same document move as they are. With keepOriginal
  // (appendCopy), the source stays in its own tree.
  if (!sameDoc || c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
    // A copy goes in; the original leaves its tree but stays alive for its
    // handles. Text is copied too, since libxml2 may merge it into a
    // neighbour and free it.
    node = xmlDocCopyNode(c, parent->doc, 1);
    if (node == nullptr) throw DomError("out of memory");
    if (c->parent != nullptr && !keepOriginal) {
      xmlUnlinkNode(c);
      child.holder_->keepDetached(c);
    }
  } else if (c->parent != nullptr) {
    xmlUnlinkNode(c);
  }
  // A placed node leaves the detached set; a later removal records it again.
  holder_->detached.erase(node);
  // Both calls may merge text into a neighbour and return that node instead, so `added` is what
  // gets used from here on.
  xmlNodePtr added = after != nullptr ? xmlAddNextSibling(after, node) : xmlAddChild(parent, node);
  if (added == nullptr) {
    // Kept detached on failure, so the holder still frees it.
    holder_->keepDetached(node);
    throw DomError("node not appended");
  }
  if (added->type == XML_ELEMENT_NODE) {
    // Drops declarations that the new ancestors already make, before the read-back check looks at
    // the subtree.
    xmlDOMWrapReconcileNamespaces(nullptr, added, kReconcileRemoveRedundant);
    // Only ever cleared here. A reload starts a new holder with the flag true.
    if (!subtreeReadsBack(added)) holder_->readsBackAlike = false;
  }
  return DomNode(holder_, added);
}

void DomNode::removeChild(const DomNode& child) {
  const xmlNodePtr parent = checked();
  const xmlNodePtr c = child.checked();
  // Only a direct child may be removed. It is kept for its handles.
  if (c->parent != parent) throw DomError("not a child of this node");
  xmlUnlinkNode(c);
  holder_->keepDetached(c);
}

std::u16string DomNode::xml() const {
  const xmlNodePtr n = checked();
  // The document writer adds the declaration and the CRLFs that a node dump lacks.
  if (n->type == XML_DOCUMENT_NODE) throw DomError("use the document's xml");
  if (n->type != XML_ELEMENT_NODE) return dumpNode(n->doc, n);
  // A copy in a scratch document carries the namespace declarations of the
  // ancestors that the element uses.
  XmlDocPtr scratch(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  if (!scratch) throw DomError("out of memory");
  xmlNodePtr copy = xmlDocCopyNode(n, scratch.get(), 1);
  if (copy == nullptr) throw DomError("out of memory");
  // Made the scratch root so the dump has a document around it.
  xmlDocSetRootElement(scratch.get(), copy);
  return dumpNode(scratch.get(), copy);
}

}  // namespace brix::xmldom
