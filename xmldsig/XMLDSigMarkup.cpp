/*
 * Recognizes XML markup byte by byte, so callers can check a document's structure, locate its
 * DOCTYPE, and hear about declarations, entity references, tags and content through a MarkupEvents
 * listener. Reader holds the text, one cursor and a stop flag; readMarkup, readElement and
 * findDoctype each build a Reader and call one entry point. A listener that returns false sets the
 * stop flag, which turns a failed reading into kStopped instead of kMalformed. The free functions
 * parsedText, parsedMarkupText and isNcName decode UTF-8 on their own, validating each character
 * and replacing references.
 */
#include "xmldsig/XMLDSigMarkup.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace xmldsig {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isNameStart(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Any byte from 0x80 up passes, so UTF-8 and double-byte names are accepted without decoding;
  // ':' is included, so a prefixed name reads as a single name.
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u == ':' || u >= 0x80;
}

bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The predefined entities (W3C XML 1.0, section 4.6).
constexpr struct {
  std::string_view name;
  char c;
} kPredefinedEntities[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};

bool isPredefinedEntity(std::string_view name) {
  for (const auto& e : kPredefinedEntities)
    if (name == e.name) return true;
  return false;
}

// Trail-byte ranges of each page; with kNone no byte is a trail, so step always moves one byte.
bool isTrailByte(DoubleByte page, unsigned char c) {
  switch (page) {
    case DoubleByte::kBig5:
      return (c >= 0x40 && c <= 0x7E) || (c >= 0xA1 && c <= 0xFE);
    case DoubleByte::kGbk:
      return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE);
    case DoubleByte::kNone:
      break;
  }
  return false;
}

bool isXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// One character of UTF-8 text at `i` (moved past it): false for bytes that
// are no shortest UTF-8 form of an XML character.
bool nextChar(std::string_view s, std::size_t& i, char32_t& c) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  // Printable ASCII is taken at once. Bytes below 0x20 fall to the table's first row and then to
  // isXmlChar, which lets only tab, LF and CR through.
  if (lead >= 0x20 && lead < 0x80) {
    c = lead;
    ++i;
    return true;
  }
  // Lead bytes: their payload bits, the sequence's length, its least value.
  static constexpr struct {
    unsigned char from, to, bits;
    std::size_t length;
    char32_t least;
  } kLeads[] = {{0x00, 0x7F, 0x7F, 1, 0}, {0xC2, 0xDF, 0x1F, 2, 0x80}, {0xE0, 0xEF, 0x0F, 3, 0x800},
                {0xF0, 0xF4, 0x07, 4, 0x10000}};
  // Lead bytes 0x80–0xC1 and 0xF5–0xFF match no row and fail: continuation bytes cannot start a
  // character, and 0xC0/0xC1 could only start overlong forms. E2 82 AC decodes as 0x2, then 0x82,
  // then 0x20AC, which is above its least value 0x800.
  const auto* row = std::find_if(std::begin(kLeads), std::end(kLeads),
                                 [&](const auto& r) { return lead >= r.from && lead <= r.to; });
  if (row == std::end(kLeads)) return false;
  const std::size_t length = row->length;
  const char32_t least = row->least;
  c = lead & row->bits;
  // The whole sequence must lie inside the text before its continuation bytes are read.
  if (i + length > s.size()) return false;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0u) != 0x80u) return false;
    c = (c << 6) | (byte(i + k) & 0x3Fu);
  }
  // Rejects overlong forms (E0 80 80 gives 0, below 0x800), surrogates, values past 0x10FFFF from
  // F4 90 upward, and non-XML characters; on any failure `i` is not moved.
  if (c < least || (c >= 0xD800 && c <= 0xDFFF) || !isXmlChar(c)) return false;
  i += length;
  return true;
}

// The name characters of XML 1.0, fifth edition, but the colon.
bool isNcNameStart(char32_t c) {
  return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNcNameChar(char32_t c) {
  return isNcNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Callers pass only characters that reference accepted, at most 0x10FFFF, so four bytes is the
// longest form needed.
void appendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The character a reference (between '&' and ';') stands for: a
// predefined entity or a character reference of an XML character.
bool reference(std::string_view name, char32_t& c) {
  // The predefined names are tried first, so "amp" yields '&'.
  for (const auto& e : kPredefinedEntities) {
    if (name == e.name) {
      c = static_cast<unsigned char>(e.c);
      return true;
    }
  }
  if (name.size() < 2 || name[0] != '#') return false;
  // Only a lowercase 'x' marks hex, so "#X41" fails because 'X' is no digit; hex letters
  // themselves may be either case.
  const bool hex = name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return false;
  c = 0;
  for (const char d : digits) {
    int v = -1;
    if (d >= '0' && d <= '9') v = d - '0';
    if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
    if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
    if (v < 0) return false;
    c = c * (hex ? 16 : 10) + static_cast<char32_t>(v);
    // Stopping as soon as the value passes 0x10FFFF keeps a long run of digits from overflowing:
    // "#x110000" fails at its sixth digit.
    if (c > 0x10FFFF) return false;
  }
  // A reference to no XML character fails, such as "#0" or "#xD800".
  return isXmlChar(c);
}

// A character reference in an entity value that stands for '<' ("&#60;",
// "&#x3C;", leading zeros allowed), read at `at` (the '&').
bool isLessThanReference(std::string_view s, std::size_t at) {
  // For "&#60;" the name "#60" goes to reference, which gives 60, that is '<'; "&#x3C;" and
  // "&#0060;" do the same.
  const std::size_t semicolon = s.find(';', at);
  char32_t c = 0;
  return s.compare(at, 2, "&#") == 0 && semicolon != std::string_view::npos &&
         reference(s.substr(at + 1, semicolon - at - 1), c) && c == '<';
}

// Makes one pass over `s_` with the cursor `i_`. A method returns false on a construct it refuses,
// leaving the cursor wherever the refusal happened, and callers then give up rather than resume.
// With null `events_` (as in findDoctype) nothing is reported and the stop flag is never set.
class Reader {
 public:
  Reader(std::string_view text, DoubleByte doubleByte, MarkupEvents* events)
      : s_(text), doubleByte_(doubleByte), events_(events) {}

  MarkupResult document() {
    // Skips a UTF-8 byte-order mark.
    if (s_.compare(0, 3, "\xef\xbb\xbf") == 0) i_ = 3;
    if (!misc()) return result();
    if (at("<!DOCTYPE")) {
      // 9 is the length of "<!DOCTYPE".
      if (!doctype(9) || !misc()) return result();
    }
    if (!at("<") || !element()) return result(false);
    // After the root only Misc may follow, up to the end of the text; any other text is malformed.
    if (!misc() || i_ != s_.size()) return result(false);
    return MarkupResult::kRead;
  }

  MarkupResult wholeElement() {
    // The text must open with a start tag, so element() never meets a comment, PI or CDATA section
    // outside the root.
    if (!at("<") || at("<!") || at("<?") || at("</") || !element()) return result(false);
    return i_ == s_.size() ? MarkupResult::kRead : result(false);
  }

  bool prologDoctype(std::size_t& begin, std::size_t& end) {
    if (s_.compare(0, 3, "\xef\xbb\xbf") == 0) i_ = 3;
    for (;;) {
      skipSpace();
      if (at("<?")) {
        if (!processingInstruction()) return false;
      } else if (at("<!") && !at("<!-") && !at("<![") && !(i_ + 3 < s_.size() && s_[i_ + 3] == '-')) {
        begin = i_;
        i_ += 2;
        if (!name() || !doctype(0)) return false;
        end = i_;
        return true;
      } else {
        return false;  // a comment first, the root element or no markup
      }
    }
  }

 private:
  MarkupResult result(bool ok = false) const {
    // A refusal by the listener wins over a refusal by the grammar, so kStopped is reported
    // whichever check ended the reading.
    if (stopped_) return MarkupResult::kStopped;
    return ok ? MarkupResult::kRead : MarkupResult::kMalformed;
  }

  bool at(std::string_view p) const { return s_.compare(i_, p.size(), p) == 0; }
  bool more() const { return i_ < s_.size(); }

  // One character forward: two bytes for a double-byte lead with its trail.
  void step() {
    // In Big5, the bytes 0xA4 0x5D pair up because 0x5D (']') is a Big5 trail byte, so both move
    // together and the ']' is never taken as markup. A lead in the last position moves by one
    // byte.
    const bool pair = static_cast<unsigned char>(s_[i_]) >= 0x81 && i_ + 1 < s_.size() &&
                      isTrailByte(doubleByte_, static_cast<unsigned char>(s_[i_ + 1]));
    i_ += pair ? 2 : 1;
  }

  bool skipSpace() {
    const std::size_t from = i_;
    while (more() && isSpace(s_[i_])) ++i_;
    return i_ != from;
  }

  bool name() {
    if (!more() || !isNameStart(s_[i_])) return false;
    while (more() && isNameChar(s_[i_])) step();
    return true;
  }

  bool stop(bool goOn) {
    // Records the refusal for result and passes the value through.
    if (!goOn) stopped_ = true;
    return goOn;
  }

  // Reports the text [from, to) to one of the content events.
  bool content(bool (MarkupEvents::*event)(std::string_view), std::size_t from, std::size_t to) {
    // With no listener, the reading counts as going on.
    return events_ == nullptr || stop((events_->*event)(s_.substr(from, to - from)));
  }

  // Past the first `end` from here; markup bytes below 0x40 never follow a
  // double-byte lead, so a plain search finds them.
  bool skipPast(std::string_view end) {
    const std::size_t at = s_.find(end, i_);
    if (at == std::string_view::npos) return false;
    i_ = at + end.size();
    return true;
  }

  // "<!--" up to the first "-->"; "--" may not occur inside.
  bool comment() {
    i_ += 4;
    const std::size_t dashes = s_.find("--", i_);
    // The first "--" must open "-->", so "<!-- a -- b -->" fails, while "<!---->" is an empty
    // comment.
    if (dashes == std::string_view::npos || s_.compare(dashes, 3, "-->") != 0) return false;
    i_ = dashes + 3;
    return true;
  }

  bool processingInstruction() {
    i_ += 2;
    // A target name is required; the rest, up to the first "?>", is not looked at.
    return name() && skipPast("?>");
  }

  // "]]>" may be split by a double-byte character, so step along.
  bool cdata() {
    // 9 is the length of "<![CDATA["; without a double-byte page, a plain search is enough.
    i_ += 9;
    if (doubleByte_ == DoubleByte::kNone) return skipPast("]]>");
    while (more()) {
      if (at("]]>")) {
        i_ += 3;
        return true;
      }
      step();
    }
    return false;
  }

  bool literal() {
    // The cursor is on the opening quote, and the next identical quote closes the literal. Quotes
    // lie below 0x40, under every trail range, so a plain search cannot land inside a double-byte
    // character.
    const char quote = s_[i_];
    const std::size_t close = s_.find(quote, i_ + 1);
    if (close == std::string_view::npos) return false;
    i_ = close + 1;
    return true;
  }

  // An attribute value or default (between its quotes): no '<', and each
  // reference to a general entity reported. '&' and ';' never follow a
  // double-byte lead, so a plain search finds them.
  bool attributeLiteral(std::string_view value) {
    if (value.find('<') != std::string_view::npos) return false;
    for (std::size_t amp = value.find('&'); amp != std::string_view::npos; amp = value.find('&', amp + 1)) {
      // Character references are skipped and never reported.
      if (amp + 1 < value.size() && value[amp + 1] == '#') continue;
      const std::size_t semicolon = value.find(';', amp);
      if (semicolon == std::string_view::npos) return false;
      const std::string_view entity = value.substr(amp + 1, semicolon - amp - 1);
      // The five predefined names go unreported; without a listener, the loop only checks that
      // each '&' has its ';'.
      if (isPredefinedEntity(entity) || events_ == nullptr) continue;
      if (!stop(events_->attributeEntityReference(entity))) return false;
    }
    return true;
  }

  // The Misc of the prolog and after the root: white space, comments, PIs.
  bool misc() {
    for (;;) {
      skipSpace();
      if (at("<!--")) {
        if (!comment()) return false;
      } else if (at("<?")) {
        if (!processingInstruction()) return false;
      } else {
        return true;
      }
    }
  }

  // After "<!DOCTYPE" (`keyword` bytes) or any other declaration name:
  // the root name, an external identifier, the internal subset, '>'.
  bool doctype(std::size_t keyword) {
    // Spaces, quoted literals, an internal subset and names are accepted in any order up to '>';
    // anything else, or the end of the text, is malformed.
    i_ += keyword;
    while (more()) {
      const char c = s_[i_];
      if (c == '>') {
        ++i_;
        return true;
      }
      if (isSpace(c)) {
        ++i_;
      } else if (c == '"' || c == '\'') {
        if (!literal()) return false;
      } else if (c == '[') {
        ++i_;
        if (!internalSubset()) return false;
      } else if (!name()) {
        return false;
      }
    }
    return false;
  }

  // Up to and past the ']' that closes it.
  bool internalSubset() {
    for (;;) {
      skipSpace();
      if (!more()) return false;
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      // A construct that none of the branches knows leaves ok false and ends the reading.
      bool ok = false;
      if (at("<!--")) {
        ok = comment();
      } else if (at("<?")) {
        ok = processingInstruction();
      } else if (at("<!ATTLIST")) {
        ok = attlist();
      } else if (at("<!ENTITY")) {
        ok = entity();
      } else if (at("<!ELEMENT") || at("<!NOTATION")) {
        // Skips "<!"; declarationRest then reads the keyword as plain bytes up to '>'.
        i_ += 2;
        ok = declarationRest() && (events_ == nullptr || stop(events_->declaration()));
      } else if (s_[i_] == '%') {
        ++i_;
        // Handles "%name;" between declarations; the ';' is consumed by s_[i_++].
        ok = name() && more() && s_[i_++] == ';' && stop(events_ == nullptr || events_->hiddenMarkup());
      }
      if (!ok) return false;
    }
  }

  // Names, punctuation and literals up to the closing '>'.
  bool declarationRest() {
    while (more()) {
      const char c = s_[i_];
      if (c == '>') {
        ++i_;
        return true;
      }
      // A '<' or '%' before the '>' makes the declaration malformed for this reader. Quoted
      // literals are skipped whole, so either character may appear inside them.
      if (c == '<' || c == '%') return false;
      if (c == '"' || c == '\'') {
        if (!literal()) return false;
      } else {
        step();
      }
    }
    return false;
  }

  // <!ATTLIST element (attribute type default)* >
  bool attlist() {
    // 9 skips "<!ATTLIST", and white space must follow. Every definition shares the element view
    // and is reported on its own.
    i_ += 9;
    if (!skipSpace()) return false;
    const std::size_t elementAt = i_;
    if (!name()) return false;
    const std::string_view element = s_.substr(elementAt, i_ - elementAt);
    for (;;) {
      skipSpace();
      if (!more()) return false;
      if (s_[i_] == '>') {
        ++i_;
        return true;
      }
      AttributeDefinition d;
      d.element = element;
      const std::size_t attributeAt = i_;
      if (!name()) return false;
      d.attribute = s_.substr(attributeAt, i_ - attributeAt);
      if (!skipSpace()) return false;
      if (at("NOTATION")) {
        i_ += 8;
        skipSpace();
      } else if (more() && s_[i_] != '(') {
        const std::size_t typeAt = i_;
        if (!name()) return false;
        // Only the exact type ID counts: "IDREF" and "IDREFS" give false.
        d.id = s_.substr(typeAt, i_ - typeAt) == "ID";
      }
      if (more() && s_[i_] == '(') {
        // Names are counted as the '|' separators plus one, so "(a|b|c)" gives 3, while named
        // types such as CDATA keep 0. Markup characters inside the parentheses are malformed.
        d.values = 1;
        while (more() && s_[i_] != ')') {
          if (s_[i_] == '<' || s_[i_] == '>' || s_[i_] == '"' || s_[i_] == '\'') return false;
          if (s_[i_] == '|') ++d.values;
          step();
        }
        if (!more()) return false;
        ++i_;
      }
      // White space must separate the type from the default.
      if (!skipSpace() || !more()) return false;
      if (at("#REQUIRED")) {
        i_ += 9;
      } else if (at("#IMPLIED")) {
        i_ += 8;
      } else {
        if (at("#FIXED")) {
          i_ += 6;
          if (!skipSpace()) return false;
        }
        if (!more() || (s_[i_] != '"' && s_[i_] != '\'')) return false;
        const std::size_t valueAt = i_;
        if (!literal()) return false;
        d.hasDefault = true;
        // valueAt is on the opening quote and i_ is past the closing one, so the value is two
        // bytes shorter than that span: "x" in quotes gives one byte.
        d.value = s_.substr(valueAt + 1, i_ - valueAt - 2);
        if (!attributeLiteral(d.value)) return false;
      }
      if (events_ != nullptr && !stop(events_->attributeDefinition(d))) return false;
    }
  }

  // <!ENTITY [%] name (value | external id) >
  bool entity() {
    // 8 skips "<!ENTITY". An optional '%' marks a parameter entity and needs white space after it.
    i_ += 8;
    if (!skipSpace()) return false;
    if (more() && s_[i_] == '%') {
      ++i_;
      if (!skipSpace()) return false;
    }
    if (!name() || !skipSpace() || !more()) return false;
    if (s_[i_] == '"' || s_[i_] == '\'') {
      const std::size_t valueAt = i_ + 1;
      if (!literal()) return false;
      // valueAt is past the opening quote, and i_ - 1 is the closing quote.
      const std::string_view value = s_.substr(valueAt, i_ - 1 - valueAt);
      bool markup = value.find('<') != std::string_view::npos;
      // The search stops at the first sign of markup, so hiddenMarkup is reported at most once per
      // entity.
      for (std::size_t amp = value.find("&#"); !markup && amp != std::string_view::npos;
           amp = value.find("&#", amp + 2))
        markup = isLessThanReference(value, amp);
      if (markup && events_ != nullptr && !stop(events_->hiddenMarkup())) return false;
    }
    // External identifiers and NDATA are read by declarationRest, and every entity declaration is
    // reported.
    return declarationRest() && (events_ == nullptr || stop(events_->declaration()));
  }

  // From '<' of the root's start tag to past its end tag.
  bool element() {
    // Open element names are kept on a stack instead of recursing, so nesting depth does not grow
    // the call stack; the cursor starts on the root's '<'.
    std::vector<std::string_view> open;
    for (;;) {
      if (at("</")) {
        i_ += 2;
        const std::size_t nameAt = i_;
        // The end tag must match the innermost open name byte for byte.
        if (!name() || open.empty() || open.back() != s_.substr(nameAt, i_ - nameAt)) return false;
        skipSpace();
        if (!more() || s_[i_] != '>') return false;
        ++i_;
        open.pop_back();
        if (events_ != nullptr && !stop(events_->endTag())) return false;
        if (open.empty()) return true;
      } else if (at("<!--")) {
        const std::size_t from = i_;
        if (!comment() || !content(&MarkupEvents::comment, from + 4, i_ - 3)) return false;
      } else if (at("<![CDATA[")) {
        const std::size_t from = i_;
        // CDATA needs an open element, so at root level this branch refuses it.
        if (open.empty() || !cdata() || !content(&MarkupEvents::cdataSection, from + 9, i_ - 3)) return false;
      } else if (at("<?")) {
        const std::size_t from = i_;
        if (!processingInstruction() || !content(&MarkupEvents::processingInstruction, from + 2, i_ - 2))
          return false;
      } else if (at("<")) {
        bool empty = false;
        std::string_view tag;
        if (!startTag(tag, empty)) return false;
        if (!empty) open.push_back(tag);
        // An empty-element root ends the reading at once; a nested one leaves the stack unchanged.
        if (open.empty()) return true;
      } else {
        return false;
      }
      // Character data up to the next markup.
      const std::size_t lt = s_.find('<', i_);
      if (lt == std::string_view::npos) return false;
      if (lt > i_ && !content(&MarkupEvents::characterData, i_, lt)) return false;
      i_ = lt;
    }
  }

  // The cursor is on '<'. Each attribute must follow white space, so "<a b='1'c='2'>" fails at c.
  // Attributes are reported as they are read, before startTag, and `namespaces` counts the xmlns
  // and xmlns:* ones among them.
  bool startTag(std::string_view& tag, bool& empty) {
    ++i_;
    const std::size_t nameAt = i_;
    if (!name()) return false;
    tag = s_.substr(nameAt, i_ - nameAt);
    std::size_t attributes = 0;
    std::size_t namespaces = 0;
    for (;;) {
      const bool space = skipSpace();
      if (at("/>")) {
        i_ += 2;
        empty = true;
        break;
      }
      if (at(">")) {
        ++i_;
        break;
      }
      const std::size_t attributeAt = i_;
      if (!space || !name()) return false;
      const std::string_view attribute = s_.substr(attributeAt, i_ - attributeAt);
      skipSpace();
      if (!more() || s_[i_] != '=') return false;
      ++i_;
      skipSpace();
      if (!more() || (s_[i_] != '"' && s_[i_] != '\'')) return false;
      const std::size_t valueAt = i_;
      if (!literal()) return false;
      const std::string_view value = s_.substr(valueAt + 1, i_ - valueAt - 2);
      if (!attributeLiteral(value)) return false;
      if (events_ != nullptr && !stop(events_->attribute(attribute, value))) return false;
      ++attributes;
      if (attribute == "xmlns" || attribute.substr(0, 6) == "xmlns:") ++namespaces;
    }
    if (events_ == nullptr) return true;
    if (!stop(events_->startTag(tag, attributes, namespaces))) return false;
    // An empty-element tag reports its endTag right after its startTag.
    return !empty || stop(events_->endTag());
  }

  // A view only: the text must outlive the Reader.
  std::string_view s_;
  DoubleByte doubleByte_;
  MarkupEvents* events_;
  std::size_t i_ = 0;
  // Set by stop when the listener refuses.
  bool stopped_ = false;
};

}  // namespace

MarkupResult readMarkup(std::string_view text, MarkupEvents& events, DoubleByte doubleByte) {
  return Reader(text, doubleByte, &events).document();
}

MarkupResult readElement(std::string_view text, MarkupEvents& events) {
  // No double-byte page applies here, so the text is read as UTF-8 only.
  return Reader(text, DoubleByte::kNone, &events).wholeElement();
}

// Walks `raw` once. An '&' starts a reference, which is replaced by its UTF-8 form. CR or CRLF
// becomes one LF, or a space in an attribute value, where tab and LF also become spaces. Runs of
// other characters are validated and copied unchanged. In an attribute value "a\r\nb" gives "a b";
// in character data it gives "a\nb".
bool parsedText(std::string_view raw, bool attributeValue, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (c == '&') {
      const std::size_t semicolon = raw.find(';', i);
      char32_t referenced = 0;
      // A missing ';', an unknown entity such as "&foo;", or a reference to no XML character
      // fails.
      if (semicolon == std::string_view::npos || !reference(raw.substr(i + 1, semicolon - i - 1), referenced))
        return false;
      appendUtf8(referenced, out);
      i = semicolon + 1;
    } else if (c == '<' || (!attributeValue && raw.compare(i, 3, "]]>") == 0)) {
      return false;
    } else if (c == '\r' || (attributeValue && (c == '\t' || c == '\n'))) {
      out.push_back(attributeValue ? ' ' : '\n');
      i += c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n' ? 2 : 1;
    } else {
      // A run of characters that stand for themselves.
      const std::size_t from = i;
      char32_t ignored = 0;
      // The run stops at every byte that has a rule of its own. ']' stops it so the "]]>" check
      // sees each bracket, and a lone ']' then starts the next run.
      do {
        if (!nextChar(raw, i, ignored)) return false;
      } while (i < raw.size() && raw[i] != '&' && raw[i] != '<' && raw[i] != ']' && raw[i] != '\r' &&
               raw[i] != '\t' && raw[i] != '\n');
      out.append(raw.substr(from, i - from));
    }
  }
  return true;
}

// Only line ends change here; '&' and '<' stand for themselves.
bool parsedMarkupText(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] == '\r') {
      out.push_back('\n');
      i += i + 1 < raw.size() && raw[i + 1] == '\n' ? 2 : 1;
      continue;
    }
    const std::size_t from = i;
    char32_t ignored = 0;
    if (!nextChar(raw, i, ignored)) return false;
    out.append(raw.substr(from, i - from));
  }
  return true;
}

// Neither the start characters nor the name characters include ':', so "a:b" fails; '-', '.' and
// digits may only follow the first character.
bool isNcName(std::string_view name) {
  std::size_t i = 0;
  char32_t c = 0;
  if (name.empty() || !nextChar(name, i, c) || !isNcNameStart(c)) return false;
  while (i < name.size())
    if (!nextChar(name, i, c) || !isNcNameChar(c)) return false;
  return true;
}

bool findDoctype(std::string_view text, DoubleByte doubleByte, std::size_t& begin, std::size_t& end) {
  // Without a listener nothing is reported; begin and end are meaningful only when true is
  // returned.
  return Reader(text, doubleByte, nullptr).prologDoctype(begin, end);
}

}  // namespace xmldsig
