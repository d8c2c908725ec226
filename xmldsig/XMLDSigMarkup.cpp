#include "xmldsig/XMLDSigMarkup.h"

#include <string>
#include <vector>

namespace xmldsig {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isNameStart(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '_' || u == ':' || u >= 0x80;
}

bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// A character reference in an entity value that stands for '<' ("&#60;",
// "&#x3C;", leading zeros allowed), read at `at` (the '&').
bool isLessThanReference(std::string_view s, std::size_t at) {
  std::size_t i = at + 2;
  if (s.compare(at, 2, "&#") != 0) return false;
  const bool hex = i < s.size() && s[i] == 'x';
  if (hex) ++i;
  unsigned long value = 0;
  std::size_t digits = 0;
  for (; i < s.size() && s[i] != ';'; ++i, ++digits) {
    const char c = s[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return false;
    value = value * (hex ? 16 : 10) + static_cast<unsigned long>(d);
    if (value > 0x10FFFF) return false;
  }
  return digits > 0 && i < s.size() && value == '<';
}

bool isPredefinedEntity(std::string_view name) {
  return name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot";
}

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

class Reader {
 public:
  Reader(std::string_view text, DoubleByte doubleByte, MarkupEvents* events)
      : s_(text), doubleByte_(doubleByte), events_(events) {}

  MarkupResult document() {
    if (s_.compare(0, 3, "\xef\xbb\xbf") == 0) i_ = 3;
    if (!misc()) return result();
    if (at("<!DOCTYPE")) {
      if (!doctype(9) || !misc()) return result();
    }
    if (!at("<") || !element()) return result(false);
    if (!misc() || i_ != s_.size()) return result(false);
    return MarkupResult::kRead;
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
    if (stopped_) return MarkupResult::kStopped;
    return ok ? MarkupResult::kRead : MarkupResult::kMalformed;
  }

  bool at(std::string_view p) const { return s_.compare(i_, p.size(), p) == 0; }
  bool more() const { return i_ < s_.size(); }

  // One character forward: two bytes for a double-byte lead with its trail.
  void step() {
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
    if (!goOn) stopped_ = true;
    return goOn;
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
    if (dashes == std::string_view::npos || s_.compare(dashes, 3, "-->") != 0) return false;
    i_ = dashes + 3;
    return true;
  }

  bool processingInstruction() {
    i_ += 2;
    return name() && skipPast("?>");
  }

  // "]]>" may be split by a double-byte character, so step along.
  bool cdata() {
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
      if (amp + 1 < value.size() && value[amp + 1] == '#') continue;
      const std::size_t semicolon = value.find(';', amp);
      if (semicolon == std::string_view::npos) return false;
      const std::string_view entity = value.substr(amp + 1, semicolon - amp - 1);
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
        i_ += 2;
        ok = declarationRest() && (events_ == nullptr || stop(events_->declaration()));
      } else if (s_[i_] == '%') {
        ++i_;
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
        d.id = s_.substr(typeAt, i_ - typeAt) == "ID";
      }
      if (more() && s_[i_] == '(') {
        d.values = 1;
        while (more() && s_[i_] != ')') {
          if (s_[i_] == '<' || s_[i_] == '>' || s_[i_] == '"' || s_[i_] == '\'') return false;
          if (s_[i_] == '|') ++d.values;
          step();
        }
        if (!more()) return false;
        ++i_;
      }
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
        d.value = s_.substr(valueAt + 1, i_ - valueAt - 2);
        if (!attributeLiteral(d.value)) return false;
      }
      if (events_ != nullptr && !stop(events_->attributeDefinition(d))) return false;
    }
  }

  // <!ENTITY [%] name (value | external id) >
  bool entity() {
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
      const std::string_view value = s_.substr(valueAt, i_ - 1 - valueAt);
      bool markup = value.find('<') != std::string_view::npos;
      for (std::size_t amp = value.find("&#"); !markup && amp != std::string_view::npos;
           amp = value.find("&#", amp + 2))
        markup = isLessThanReference(value, amp);
      if (markup && events_ != nullptr && !stop(events_->hiddenMarkup())) return false;
    }
    return declarationRest() && (events_ == nullptr || stop(events_->declaration()));
  }

  // From '<' of the root's start tag to past its end tag.
  bool element() {
    std::vector<std::string_view> open;
    for (;;) {
      if (at("</")) {
        i_ += 2;
        const std::size_t nameAt = i_;
        if (!name() || open.empty() || open.back() != s_.substr(nameAt, i_ - nameAt)) return false;
        skipSpace();
        if (!more() || s_[i_] != '>') return false;
        ++i_;
        open.pop_back();
        if (events_ != nullptr && !stop(events_->endTag())) return false;
        if (open.empty()) return true;
      } else if (at("<!--")) {
        if (!comment()) return false;
      } else if (at("<![CDATA[")) {
        if (open.empty() || !cdata()) return false;
      } else if (at("<?")) {
        if (!processingInstruction()) return false;
      } else if (at("<")) {
        bool empty = false;
        std::string_view tag;
        if (!startTag(tag, empty)) return false;
        if (!empty) open.push_back(tag);
        if (open.empty()) return true;
      } else {
        return false;
      }
      // Character data up to the next markup.
      const std::size_t lt = s_.find('<', i_);
      if (lt == std::string_view::npos) return false;
      i_ = lt;
    }
  }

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
      if (!literal() || !attributeLiteral(s_.substr(valueAt + 1, i_ - valueAt - 2))) return false;
      ++attributes;
      if (attribute == "xmlns" || attribute.substr(0, 6) == "xmlns:") ++namespaces;
    }
    if (events_ == nullptr) return true;
    if (!stop(events_->startTag(tag, attributes, namespaces))) return false;
    return !empty || stop(events_->endTag());
  }

  std::string_view s_;
  DoubleByte doubleByte_;
  MarkupEvents* events_;
  std::size_t i_ = 0;
  bool stopped_ = false;
};

}  // namespace

MarkupResult readMarkup(std::string_view text, MarkupEvents& events, DoubleByte doubleByte) {
  return Reader(text, doubleByte, &events).document();
}

bool findDoctype(std::string_view text, DoubleByte doubleByte, std::size_t& begin, std::size_t& end) {
  return Reader(text, doubleByte, nullptr).prologDoctype(begin, end);
}

}  // namespace xmldsig
