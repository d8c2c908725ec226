#pragma once
// A DOM document over libxml2, shared by its copies: a copy is another
// reference to the same document, and a reload is seen by every copy. Nodes
// taken before a reload keep the old tree alive (see DomNode).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xmldom/DomNode.h"

namespace brix::xmldom {

struct DocBox;

class DomDocument {
 public:
  DomDocument() = default;
  // A new empty document; a null handle when memory runs out.
  static DomDocument create() noexcept;

  explicit operator bool() const noexcept { return box_ != nullptr; }
  bool operator==(const DomDocument& other) const noexcept { return box_ == other.box_; }

  // Loading is always synchronous and keeps white space; only these values
  // are accepted.
  void setAsync(bool async);
  void setPreserveWhiteSpace(bool preserve);

  // Parses the text (its declaration's encoding is ignored: the text is
  // already Unicode) and keeps its XML declaration verbatim for saveBytes.
  // False when it does not parse, has no root element or reached outside;
  // the document is then empty.
  bool loadXML(std::u16string_view text);
  // The same over the text in UTF-8.
  bool loadXmlUtf8(std::string_view utf8);
  // Replaces the tree with a deep copy of `source`'s tree (its internal
  // subset and declaration included), as loading the text it was loaded
  // from would give. False when memory runs out; the document is then empty.
  bool loadCopyOf(const DomDocument& source);

  DomNode documentElement() const;
  // The document node itself, the context of document-wide queries.
  DomNode asNode() const;
  // True while writing the tree out and loading the text again gives the
  // same tree: every element came from the text (or copy) it was loaded
  // from, or was appended where each element and attribute of it reads back
  // in the namespace it has. Texts and attributes may have been changed
  // since.
  bool readsBackAlike() const;
  // An element of this document, not yet in the tree. With a namespace the
  // element declares it itself ("prefix:local" or a default namespace).
  DomNode createElement(std::u16string_view qname, std::u16string_view namespaceURI);
  // A root for an empty document, else a child of the root element.
  DomNode appendChild(const DomNode& child);

  // Elements in document order whose unprefixed attribute `name` equals
  // `value` exactly.
  std::vector<DomNode> findByAttr(std::u16string_view name, std::u16string_view value) const;

  // "<?xml version=...?>" without encoding (only when the source had a
  // declaration), CRLF, then the top-level nodes each followed by CRLF.
  std::u16string xml() const;
  // The same text in UTF-8.
  std::string xmlUtf8() const;
  // The bytes of a save: the source's declaration verbatim and CRLF, then
  // the nodes in the declared encoding (Big5 as CP950, GB2312 as CP936,
  // UTF-8 when none); characters the encoding lacks become references.
  std::string saveBytes() const;
  // The same bytes in two pieces handed to `sink` while they live: the
  // declaration line (empty when the source had none) and the nodes, so that
  // a large document is not gathered into one more string.
  void saveBytes(const std::function<void(std::string_view head, std::string_view body)>& sink) const;
  // True when saveBytes writes UTF-8 (the declaration names no other
  // encoding).
  bool savesAsUtf8() const;

 private:
  std::shared_ptr<DocHolder> current() const;

  std::shared_ptr<DocBox> box_;
};

}  // namespace brix::xmldom
