#pragma once
// Reading a document's markup by the XML 1.0 grammar (W3C XML 1.0, fifth
// edition, section 2 and 3): comments, processing instructions, CDATA
// sections, the DOCTYPE with its internal subset and its declarations,
// start and end tags with their quoted attribute values. The DOCTYPE strip,
// the admission check of a document and the component's reading of what
// its content worker asks it to sign all read it here, so none can see a
// construct end where the parser does not.
//
// Only ASCII markup characters are looked at. In a double-byte code page
// (Big5, GBK) a byte from 0x81 up leads a character of two bytes when a
// trail byte of that page follows, which may look like '[' or ']' and is
// skipped with it.
#include <cstddef>
#include <string>
#include <string_view>

namespace xmldsig {

// One attribute definition of an <!ATTLIST declaration.
struct AttributeDefinition {
  std::string_view element;
  std::string_view attribute;
  bool id = false;              // of type ID
  std::size_t values = 0;       // names of an enumerated or NOTATION type
  bool hasDefault = false;      // a value, which the parser adds to every
  std::string_view value;       // such element that lacks it (between quotes)
};

// What a reading of a whole document reports, in document order. Every
// callback may stop the reading by returning false.
class MarkupEvents {
 public:
  virtual ~MarkupEvents() = default;
  // A start tag with its attributes, `namespaces` of them namespace
  // declarations (xmlns, xmlns:p); an empty-element tag reports its
  // endTag right after.
  virtual bool startTag(std::string_view name, std::size_t attributes, std::size_t namespaces) = 0;
  virtual bool endTag() = 0;
  virtual bool attributeDefinition(const AttributeDefinition& definition) = 0;
  // An <!ENTITY, <!ELEMENT or <!NOTATION declaration.
  virtual bool declaration() = 0;
  // A reference to a general entity other than the five predefined ones
  // (lt, gt, amp, apos, quot) in an attribute value or default, which the
  // parser replaces by the entity's text at every use.
  virtual bool attributeEntityReference(std::string_view name) = 0;
  // An entity whose replacement text holds markup ('<' written as is or
  // as a character reference), or a parameter-entity reference between
  // declarations: text the parser reads that is not in the document as
  // written.
  virtual bool hiddenMarkup() = 0;

  // The content of the root element, for readings that look at it (each
  // goes on unless overridden): an attribute as written, its value between
  // its quotes with references not replaced, reported before the startTag
  // of its element; character data up to the next markup; the text of a
  // comment, of a processing instruction (from its target up to "?>") and
  // of a CDATA section.
  virtual bool attribute(std::string_view /*name*/, std::string_view /*value*/) { return true; }
  virtual bool characterData(std::string_view /*text*/) { return true; }
  virtual bool comment(std::string_view /*text*/) { return true; }
  virtual bool processingInstruction(std::string_view /*text*/) { return true; }
  virtual bool cdataSection(std::string_view /*text*/) { return true; }
};

// How a code page's characters of two bytes look: a lead byte from 0x81
// up, followed by a trail byte of the page. A lead byte followed by any
// other byte is a character of its own (which does not convert).
enum class DoubleByte { kNone, kBig5, kGbk };

enum class MarkupResult { kRead, kMalformed, kStopped };

// The whole document: prolog, internal subset, one root element and what
// may follow it. kMalformed for text the grammar does not allow where that
// decides where a construct ends (the parser refuses it too).
MarkupResult readMarkup(std::string_view text, MarkupEvents& events, DoubleByte doubleByte = DoubleByte::kNone);

// One element that is the whole text, as a canonical form stands: no
// prolog, no byte-order mark, nothing before or after it.
MarkupResult readElement(std::string_view text, MarkupEvents& events);

// Character data, or an attribute value, as a parser reports it (W3C XML
// 1.0 sections 2.11, 3.3.3 and 4.1): line ends made LF, in an attribute
// value each white-space character made a space, and the references
// replaced (the five predefined entities, character references). False for
// what a parser refuses: bytes that are not UTF-8 of XML characters, a
// reference to another entity or to no XML character, a malformed
// reference, '<', and "]]>" in character data.
bool parsedText(std::string_view raw, bool attributeValue, std::string& out);
// A comment's or a processing instruction's text as a parser reports it:
// line ends made LF; false when it holds bytes that are not UTF-8 of XML
// characters.
bool parsedMarkupText(std::string_view raw, std::string& out);

// A name without a colon (W3C Namespaces in XML 1.0, NCName; the XML 1.0
// fifth edition's name characters), in UTF-8.
bool isNcName(std::string_view name);

// The DOCTYPE declaration of the prolog as [begin, end), the end past its
// '>', when it is the first "<!" construct of the document; false when the
// first is a comment, when there is none before the root element, or when
// the prolog cannot be read up to the declaration's end.
bool findDoctype(std::string_view text, DoubleByte doubleByte, std::size_t& begin, std::size_t& end);

}  // namespace xmldsig
