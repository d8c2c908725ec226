#pragma once
// A node of a DomDocument. A handle keeps the document it points into alive,
// even after that document has been reloaded or released by everyone else,
// so element pointers may outlive the context that found them.
//
// Names and texts are UTF-16, as the engine works with them. Failures of a
// DOM operation (a null handle, a second root, a bad name or query) throw
// DomError; the engine turns it into its DOM result code at its boundary.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct _xmlNode;

namespace brix::xmldom {

class DomError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// DOM node types of the nodes we hand out.
enum NodeType : int {
  kElement = 1,
  kAttribute = 2,
  kText = 3,
  kCData = 4,
  kProcessingInstruction = 7,
  kComment = 8,
  kDocument = 9,
  kDocumentType = 10,
};

struct DocHolder;

class DomNode {
 public:
  DomNode() = default;
  DomNode(std::shared_ptr<DocHolder> holder, _xmlNode* node) noexcept;

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool operator==(const DomNode& other) const noexcept { return node_ == other.node_; }

  int nodeType() const;
  // Local name of an element or attribute, target of a processing
  // instruction, empty for everything else.
  std::u16string baseName() const;
  std::u16string prefix() const;
  std::u16string namespaceURI() const;

  DomNode firstChild() const;
  DomNode nextSibling() const;
  bool hasChildNodes() const;

  // A qualified name ("ds:Reference", "Reference") gives the direct element
  // children whose name as written equals it: no namespace binding, so
  // "ds:KeyInfo" matches whatever namespace "ds" stands for. "//*[@A="v"]"
  // gives the document's elements whose unprefixed attribute A equals v,
  // found by walking the tree. Anything else is evaluated as XPath 1.0 with
  // this node as context and no namespace bindings (the xpointer forms).
  std::vector<DomNode> select(std::u16string_view query) const;
  DomNode selectFirst(std::u16string_view query) const;
  // Descendant elements in document order with that qualified name as
  // written ("*" for all).
  std::vector<DomNode> elementsByQName(std::u16string_view qname) const;

  // Unprefixed attribute by name as written; nullopt when absent.
  std::optional<std::u16string> getAttribute(std::u16string_view name) const;
  // Adds the attribute at the end, or replaces its value in place.
  void setAttribute(std::u16string_view name, std::u16string_view value);
  void setEmptyAttribute(std::u16string_view name);

  // The concatenated text and CDATA below the node, unmodified.
  std::u16string text() const;
  // Replaces the children with one text node holding exactly `text` ('&' and
  // '<' are characters, not markup).
  void setText(std::u16string_view text);

  // Appends `child` as the last child and returns the appended node. A node
  // of another document is copied in (with the namespace declarations it
  // uses) and detached from its own document: a move, as the DOM sees it.
  DomNode appendChild(const DomNode& child);
  // The same, with `child` placed right after `sibling`, a child of this
  // node, instead of at the end.
  DomNode insertAfter(const DomNode& child, const DomNode& sibling);
  // The same copy-in for a node of another document, which stays where it is.
  DomNode appendCopy(const DomNode& child);
  void removeChild(const DomNode& child);

  // The node's markup, with the namespace declarations it uses.
  std::u16string xml() const;

  // A handle on another node of the tree this node stands in (one found by
  // walking the libxml2 nodes).
  DomNode inSameTree(_xmlNode* other) const noexcept { return DomNode(holder_, other); }

  // For the canonicaliser and tests: the libxml2 node (null for a null handle).
  _xmlNode* raw() const noexcept { return node_; }

 private:
  _xmlNode* checked() const;
  // Appends `child`, or places it after `after` (a child of this node).
  DomNode append(const DomNode& child, bool keepOriginal, _xmlNode* after = nullptr);

  std::shared_ptr<DocHolder> holder_;
  _xmlNode* node_ = nullptr;
};

}  // namespace brix::xmldom
