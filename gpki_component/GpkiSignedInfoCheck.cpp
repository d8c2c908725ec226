#include "gpki_component/GpkiSignedInfoCheck.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "xmldsig/XMLDSigAlgorithms.h"
#include "xmldsig/XMLDSigLoad.h"
#include "xmldsig/XMLDSigMarkup.h"
#include "xmldsig/XMLDSigText.h"

namespace brix::gpki {
namespace {

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";
constexpr std::string_view kExclusiveNamespace = "http://www.w3.org/2001/10/xml-exc-c14n#";

// The canonicalisation methods a SignedInfo may name, and how they write.
struct C14nMethod {
  std::string_view uri;
  bool exclusive;  // namespace declarations only where visibly utilised
  bool comments;
};
constexpr C14nMethod kC14nMethods[] = {
    {"http://www.w3.org/TR/2001/REC-xml-c14n-20010315", false, false},
    {"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments", false, true},
    {"http://www.w3.org/2006/12/xml-c14n11", false, false},
    {"http://www.w3.org/2006/12/xml-c14n11#WithComments", false, true},
    {"http://www.w3.org/2001/10/xml-exc-c14n#", true, false},
    {"http://www.w3.org/2001/10/xml-exc-c14n#WithComments", true, true},
};

// A qualified name split at its colon; the prefix is empty for none.
struct QName {
  std::string_view prefix;
  std::string_view local;
};

bool splitQName(std::string_view name, QName& q) {
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos) {
    q = {{}, name};
    return xmldsig::isNcName(name);
  }
  q = {name.substr(0, colon), name.substr(colon + 1)};
  return xmldsig::isNcName(q.prefix) && xmldsig::isNcName(q.local);
}

// The namespace declarations in scope (W3C Namespaces in XML 1.0), opened
// and closed with the elements.
class NamespaceScope {
 public:
  // What `prefix` stands for here: null for an unbound prefix; for the
  // default namespace "" when there is none.
  const std::string* find(std::string_view prefix) const {
    static const std::string kNone;
    static const std::string kXml(kXmlNamespace);
    if (prefix == "xml") return &kXml;
    const auto b = bindings_.find(prefix);
    if (b != bindings_.end() && !b->second.empty()) return &b->second.back();
    return prefix.empty() ? &kNone : nullptr;
  }
  void open() { marks_.push_back(bound_.size()); }
  void bind(std::string_view prefix, const std::string& value) {
    auto b = bindings_.find(prefix);
    if (b == bindings_.end()) b = bindings_.emplace(std::string(prefix), std::vector<std::string>()).first;
    b->second.push_back(value);
    bound_.push_back(&b->second);
  }
  void close() {
    for (; bound_.size() > marks_.back(); bound_.pop_back()) bound_.back()->pop_back();
    marks_.pop_back();
  }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> bindings_;
  std::vector<std::vector<std::string>*> bound_;  // each binding made, the innermost last
  std::vector<std::size_t> marks_;                // where each open element's bindings begin
};

struct RawAttribute {
  std::string_view name;
  std::string_view value;  // as written between its quotes
};

bool isDeclaration(std::string_view name) { return name == "xmlns" || name.substr(0, 6) == "xmlns:"; }

struct Declaration {
  std::string_view prefix;  // empty for the default namespace
  std::string value;
  bool inEffect = false;  // the same binding was in scope already
};

struct Attribute {
  std::string_view name;
  QName q;
  std::string ns;
  std::string value;
};

// A start tag as a namespace-aware parser reads it. Kept from one tag to
// the next, so that its texts are allocated once.
struct Tag {
  std::string_view name;
  QName q;
  std::string ns;
  std::vector<Declaration> declarations;
  std::vector<Attribute> storage;  // the first `attributes` are this tag's
  std::size_t attributes = 0;

  Attribute* begin() { return storage.data(); }
  Attribute* end() { return storage.data() + attributes; }
  const Attribute* unqualified(std::string_view local) const {
    for (std::size_t i = 0; i < attributes; ++i)
      if (storage[i].q.prefix.empty() && storage[i].q.local == local) return &storage[i];
    return nullptr;
  }
};

// Opens a start tag's scope with its namespace declarations (W3C Namespaces
// in XML 1.0, section 3); false for a declaration a parser refuses. Two of
// one prefix are left to the caller.
bool openScope(const std::vector<RawAttribute>& raw, NamespaceScope& scope, std::vector<Declaration>& declarations) {
  scope.open();
  declarations.clear();
  for (const RawAttribute& r : raw) {
    if (!isDeclaration(r.name)) continue;
    Declaration d;
    d.prefix = r.name.size() > 5 ? r.name.substr(6) : std::string_view();
    if (!xmldsig::parsedText(r.value, true, d.value)) return false;
    if (r.name.size() > 5 && (!xmldsig::isNcName(d.prefix) || d.prefix == "xmlns" || d.value.empty())) return false;
    if ((d.prefix == "xml") != (d.value == kXmlNamespace) || d.value == kXmlnsNamespace) return false;
    const std::string* before = scope.find(d.prefix);
    d.inEffect = before != nullptr && *before == d.value;
    declarations.push_back(std::move(d));
  }
  for (const Declaration& d : declarations) scope.bind(d.prefix, d.value);
  return true;
}

// Reads a start tag's names and attribute values in the scope it opened;
// false for what a parser refuses (sections 4 to 6). Two attributes of one
// name are left to the caller.
bool readTag(std::string_view name, const std::vector<RawAttribute>& raw, const NamespaceScope& scope, Tag& tag) {
  tag.name = name;
  tag.attributes = 0;
  if (!splitQName(name, tag.q) || tag.q.prefix == "xmlns") return false;
  const std::string* ns = scope.find(tag.q.prefix);
  if (ns == nullptr) return false;
  tag.ns.assign(*ns);
  for (const RawAttribute& r : raw) {
    if (isDeclaration(r.name)) continue;
    if (tag.storage.size() == tag.attributes) tag.storage.emplace_back();
    Attribute& a = tag.storage[tag.attributes++];
    a.name = r.name;
    if (!splitQName(r.name, a.q) || !xmldsig::parsedText(r.value, true, a.value)) return false;
    a.ns.clear();
    if (!a.q.prefix.empty()) {
      const std::string* prefixNs = scope.find(a.q.prefix);
      if (prefixNs == nullptr) return false;
      a.ns.assign(*prefixNs);
    }
  }
  return true;
}

// Canonical XML's escapes (W3C XML-C14N 1.0, section 2.3): of text, and of
// attribute values (namespace declarations' included).
struct Escape {
  char c;
  std::string_view as;
};
constexpr Escape kTextEscapes[] = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'\r', "&#xD;"}};
constexpr Escape kAttributeEscapes[] = {{'&', "&amp;"}, {'<', "&lt;"},   {'"', "&quot;"},
                                        {'\t', "&#x9;"}, {'\n', "&#xA;"}, {'\r', "&#xD;"}};

template <std::size_t N>
void escape(std::string_view text, const Escape (&escapes)[N], std::string& out) {
  for (const char c : text) {
    const Escape* e = std::find_if(escapes, escapes + N, [c](const Escape& x) { return x.c == c; });
    if (e != escapes + N)
      out.append(e->as);
    else
      out.push_back(c);
  }
}

// A namespace name that is an absolute URI (RFC 3986, section 3): Canonical
// XML refuses relative namespace names, and the canonicaliser a name it
// cannot read as a URI.
bool absoluteUri(std::string_view uri) {
  const auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto hex = [&](char c) { return digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); };
  // Unreserved characters, percent-encodings, sub-delimiters and `extra`.
  const auto made = [&](std::string_view part, std::string_view extra) {
    constexpr std::string_view kMarks = "-._~!$&'()*+,;=";
    for (std::size_t i = 0; i < part.size(); ++i) {
      const char c = part[i];
      if (c == '%') {
        if (i + 2 >= part.size() || !hex(part[i + 1]) || !hex(part[i + 2])) return false;
        i += 2;
      } else if (!alpha(c) && !digit(c) && kMarks.find(c) == std::string_view::npos &&
                 extra.find(c) == std::string_view::npos) {
        return false;
      }
    }
    return true;
  };
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0 || !alpha(uri[0])) return false;
  for (std::size_t i = 1; i < colon; ++i)
    if (!alpha(uri[i]) && !digit(uri[i]) && uri[i] != '+' && uri[i] != '-' && uri[i] != '.') return false;
  std::string_view rest = uri.substr(colon + 1);
  const std::size_t hash = std::min(rest.size(), rest.find('#'));
  if (hash < rest.size() && !made(rest.substr(hash + 1), ":@/?")) return false;  // the fragment
  rest = rest.substr(0, hash);
  const std::size_t question = std::min(rest.size(), rest.find('?'));
  if (question < rest.size() && !made(rest.substr(question + 1), ":@/?")) return false;  // the query
  rest = rest.substr(0, question);
  if (rest.substr(0, 2) == "//") {
    // [userinfo "@"] host [":" port], then the path.
    const std::size_t slash = std::min(rest.size(), rest.find('/', 2));
    std::string_view authority = rest.substr(2, slash - 2);
    rest = rest.substr(slash);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      if (!made(authority.substr(0, at), ":")) return false;
      authority = authority.substr(at + 1);
    }
    std::size_t hostEnd = authority.size();
    if (!authority.empty() && authority[0] == '[') {
      hostEnd = authority.find(']');
      if (hostEnd == std::string_view::npos || !made(authority.substr(1, hostEnd - 1), ":")) return false;
      ++hostEnd;
    } else {
      hostEnd = std::min(authority.size(), authority.find(':'));
      if (!made(authority.substr(0, hostEnd), "")) return false;
    }
    const std::string_view port = authority.substr(hostEnd);
    if (!port.empty() && (port[0] != ':' || !std::all_of(port.begin() + 1, port.end(), digit))) return false;
  }
  return made(rest, ":@/");
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the bytes and writes each piece as canonical XML would; the bytes
// are canonical when every piece is the bytes that stand there.
class CanonicalSignedInfo final : public xmldsig::MarkupEvents {
 public:
  explicit CanonicalSignedInfo(std::string_view bytes) : bytes_(bytes) {}

  // The algorithm, once a reading of all the bytes went through.
  int algorithm() const {
    if (at_ != bytes_.size() || children_ < 3 || method_ == nullptr) return 0;
    if (comments_ > 0 && !method_->comments) return 0;
    // Exclusive canonicalisation writes a declaration only on an element
    // that visibly utilises it, or for a prefix of its InclusiveNamespaces
    // PrefixList ("#default" for the default namespace).
    if (method_->exclusive)
      for (const std::string& prefix : unutilised_)
        if (!prefixList_.count(prefix.empty() ? "#default" : prefix)) return 0;
    return algorithm_;
  }

  bool attribute(std::string_view name, std::string_view value) override {
    raw_.push_back({name, value});
    return true;
  }

  bool startTag(std::string_view name, std::size_t, std::size_t) override {
    if (open_.size() >= kMostSignedInfoDepth) return false;
    const bool read = openScope(raw_, scope_, tag_.declarations) && readTag(name, raw_, scope_, tag_);
    raw_.clear();
    if (!read || !takeStructure(tag_)) return false;
    // Namespace declarations by prefix, then attributes by namespace name
    // and local name (W3C XML-C14N 1.0, section 2.2); none twice.
    std::vector<Declaration>& declarations = tag_.declarations;
    std::sort(declarations.begin(), declarations.end(),
              [](const Declaration& a, const Declaration& b) { return a.prefix < b.prefix; });
    std::sort(tag_.begin(), tag_.end(), [](const Attribute& a, const Attribute& b) {
      return a.ns != b.ns ? a.ns < b.ns : a.q.local < b.q.local;
    });
    if (std::adjacent_find(declarations.begin(), declarations.end(), [](const Declaration& a, const Declaration& b) {
          return a.prefix == b.prefix;
        }) != declarations.end() ||
        std::adjacent_find(tag_.begin(), tag_.end(), [](const Attribute& a, const Attribute& b) {
          return a.ns == b.ns && a.q.local == b.q.local;
        }) != tag_.end())
      return false;
    // What the element visibly utilises (W3C Exclusive XML Canonicalization
    // 1.0, section 3): its own prefix ("" for the default namespace) and the
    // prefixes of its prefixed attributes. An unprefixed attribute is in no
    // namespace (W3C Namespaces in XML 1.0, section 6.2): it utilises no
    // default namespace.
    usedPrefixes_.clear();
    for (const Attribute& a : tag_)
      if (!a.q.prefix.empty()) usedPrefixes_.push_back(a.q.prefix);
    usedPrefixes_.push_back(tag_.q.prefix);
    std::sort(usedPrefixes_.begin(), usedPrefixes_.end());
    for (const Declaration& d : declarations) {
      // No declaration of xml, none already in effect, none relative.
      if (d.prefix == "xml" || d.inEffect || (!d.value.empty() && !absoluteUri(d.value))) return false;
      if (!std::binary_search(usedPrefixes_.begin(), usedPrefixes_.end(), d.prefix)) unutilised_.emplace(d.prefix);
    }
    canonical_.assign("<").append(name);
    for (const Declaration& d : declarations) {
      canonical_.append(d.prefix.empty() ? " xmlns" : " xmlns:").append(d.prefix).append("=\"");
      escape(d.value, kAttributeEscapes, canonical_);
      canonical_ += '"';
    }
    for (const Attribute& a : tag_) {
      canonical_.append(" ").append(a.name).append("=\"");
      escape(a.value, kAttributeEscapes, canonical_);
      canonical_ += '"';
    }
    canonical_ += '>';
    open_.push_back(name);
    return matches();
  }

  bool endTag() override {
    canonical_.assign("</").append(open_.back()).append(">");
    open_.pop_back();
    scope_.close();
    return matches();
  }

  bool characterData(std::string_view text) override {
    if (!xmldsig::parsedText(text, false, parsed_)) return false;
    // SignedInfo itself holds elements only: white space between them.
    if (open_.size() == 1 && !std::all_of(parsed_.begin(), parsed_.end(), isBlank)) return false;
    canonical_.clear();
    escape(parsed_, kTextEscapes, canonical_);
    return matches();
  }

  bool comment(std::string_view text) override {
    if (!xmldsig::parsedMarkupText(text, parsed_)) return false;
    ++comments_;
    canonical_.assign("<!--").append(parsed_).append("-->");
    return matches();
  }

  bool processingInstruction(std::string_view text) override {
    if (!xmldsig::parsedMarkupText(text, parsed_)) return false;
    const std::string_view all(parsed_);
    const std::size_t end = std::min(all.size(), all.find_first_of(" \t\n"));
    const std::string_view target = all.substr(0, end);
    std::string_view data = all.substr(end);
    while (!data.empty() && isBlank(data.front())) data.remove_prefix(1);
    std::string lower(target);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (!xmldsig::isNcName(target) || lower == "xml") return false;
    canonical_.assign("<?").append(target);
    if (!data.empty()) canonical_.append(" ").append(data);
    canonical_ += "?>";
    return matches();
  }

  // Canonical XML writes a CDATA section's text as character data; the
  // bytes hold no DOCTYPE, so nothing of it is reported.
  bool cdataSection(std::string_view) override { return false; }
  bool attributeDefinition(const xmldsig::AttributeDefinition&) override { return false; }
  bool declaration() override { return false; }
  bool attributeEntityReference(std::string_view) override { return false; }
  bool hiddenMarkup() override { return false; }

 private:
  bool matches() {
    if (bytes_.substr(at_, canonical_.size()) != canonical_) return false;
    at_ += canonical_.size();
    return true;
  }

  // SignedInfo, its children in their order, the methods they name.
  bool takeStructure(const Tag& tag) {
    const bool dsig = tag.ns == xmldsig::kDsigNamespace;
    if (open_.empty()) return dsig && tag.q.local == "SignedInfo";
    if (open_.size() == 1) {
      static constexpr std::string_view kOrder[] = {"CanonicalizationMethod", "SignatureMethod", "Reference"};
      if (!dsig || tag.q.local != kOrder[std::min<std::size_t>(children_, 2)]) return false;
      const Attribute* algorithm = tag.unqualified("Algorithm");
      if (children_ == 0) {
        for (const C14nMethod& m : kC14nMethods)
          if (algorithm != nullptr && algorithm->value == m.uri) method_ = &m;
        if (method_ == nullptr) return false;
      } else if (children_ == 1) {
        algorithm_ = algorithm != nullptr ? xmldsig::algorithmFromUri(xmldsig::AlgorithmFamily::Signature,
                                                                      algorithm->value.c_str())
                                          : 0;
        if (algorithm_ == 0) return false;
      }
      ++children_;
      return true;
    }
    // The PrefixList of the InclusiveNamespaces in CanonicalizationMethod.
    if (open_.size() == 2 && children_ == 1 && tag.ns == kExclusiveNamespace &&
        tag.q.local == "InclusiveNamespaces") {
      const Attribute* list = tag.unqualified("PrefixList");
      if (list == nullptr || sawPrefixList_) return false;
      sawPrefixList_ = true;
      std::size_t from = 0;
      while (from < list->value.size()) {
        const std::size_t end = std::min(list->value.size(), list->value.find(' ', from));
        if (end > from) prefixList_.insert(list->value.substr(from, end - from));
        from = end + 1;
      }
    }
    return true;
  }

  std::string_view bytes_;
  std::size_t at_ = 0;  // how far the bytes are canonical
  std::string canonical_;
  std::string parsed_;
  std::vector<RawAttribute> raw_;
  NamespaceScope scope_;
  Tag tag_;
  std::vector<std::string_view> usedPrefixes_;  // the element's and its attributes'
  std::vector<std::string_view> open_;          // the open elements' names
  std::size_t children_ = 0;            // SignedInfo's element children
  const C14nMethod* method_ = nullptr;
  int algorithm_ = 0;
  std::size_t comments_ = 0;
  std::set<std::string> unutilised_;  // prefixes declared where nothing uses them
  bool sawPrefixList_ = false;
  std::set<std::string> prefixList_;
};

// The SignatureMethods of the templates Signature elements with that Id or
// id name, as the engine looks them up.
class TemplateAlgorithm final : public xmldsig::MarkupEvents {
 public:
  explicit TemplateAlgorithm(std::string_view signId) : signId_(signId) {}

  int algorithm() const {
    const std::vector<int>& found = byId_.empty() ? byLowerId_ : byId_;
    if (found.empty() || std::adjacent_find(found.begin(), found.end(), std::not_equal_to<>()) != found.end())
      return 0;
    return found.front();
  }

  bool attribute(std::string_view name, std::string_view value) override {
    raw_.push_back({name, value});
    return true;
  }

  bool startTag(std::string_view name, std::size_t, std::size_t) override {
    Frame frame;
    // Only the elements that may matter are read further. One a
    // namespace-aware parser would refuse is no template (the engine's
    // parser may take it, so the reading goes on).
    const std::string_view local = name.substr(name.find(':') + 1);
    const bool candidate = local == "Signature" || local == "SignedInfo" || local == "SignatureMethod";
    const bool read = openScope(raw_, scope_, declarations_) && (!candidate || readTag(name, raw_, scope_, tag_));
    raw_.clear();
    Frame* parent = open_.empty() ? nullptr : &open_.back();
    if (read && candidate && tag_.ns == xmldsig::kDsigNamespace) {
      const Attribute* id = tag_.unqualified("Id");
      const Attribute* lowerId = tag_.unqualified("id");
      if (tag_.q.local == "Signature" && id != nullptr && id->value == signId_) {
        frame.role = Role::TemplateById;
      } else if (tag_.q.local == "Signature" && lowerId != nullptr && lowerId->value == signId_) {
        frame.role = Role::TemplateByLowerId;
      } else if (parent != nullptr && parent->isTemplate() && !parent->seen && tag_.q.local == "SignedInfo") {
        parent->seen = true;
        frame.role = Role::SignedInfo;
      } else if (parent != nullptr && parent->role == Role::SignedInfo && !parent->seen &&
                 tag_.q.local == "SignatureMethod") {
        parent->seen = true;
        const Attribute* algorithm = tag_.unqualified("Algorithm");
        // The SignedInfo's template is the frame below it.
        open_[open_.size() - 2].algorithm =
            algorithm != nullptr
                ? xmldsig::algorithmFromUri(xmldsig::AlgorithmFamily::Signature, algorithm->value.c_str())
                : 0;
      }
    }
    open_.push_back(frame);
    return true;
  }

  bool endTag() override {
    const Frame& frame = open_.back();
    if (frame.role == Role::TemplateById) byId_.push_back(frame.algorithm);
    if (frame.role == Role::TemplateByLowerId) byLowerId_.push_back(frame.algorithm);
    open_.pop_back();
    scope_.close();
    return true;
  }

  // What the admission check refuses, refused here too; the rest does not
  // matter.
  bool attributeDefinition(const xmldsig::AttributeDefinition&) override { return true; }
  bool declaration() override { return true; }
  bool attributeEntityReference(std::string_view) override { return false; }
  bool hiddenMarkup() override { return false; }

 private:
  enum class Role { Other, TemplateById, TemplateByLowerId, SignedInfo };
  struct Frame {
    Role role = Role::Other;
    bool seen = false;  // its first SignedInfo, its first SignatureMethod
    int algorithm = 0;  // a template's
    bool isTemplate() const { return role == Role::TemplateById || role == Role::TemplateByLowerId; }
  };

  std::string_view signId_;
  std::vector<RawAttribute> raw_;
  NamespaceScope scope_;
  std::vector<Declaration> declarations_;
  Tag tag_;
  std::vector<Frame> open_;
  std::vector<int> byId_;
  std::vector<int> byLowerId_;
};

}  // namespace

int signedInfoAlgorithm(std::string_view bytes) {
  CanonicalSignedInfo reading(bytes);
  return xmldsig::readElement(bytes, reading) == xmldsig::MarkupResult::kRead ? reading.algorithm() : 0;
}

int templateSignatureAlgorithm(const char* document, std::string_view signId) {
  if (document == nullptr) return 0;
  // The text as the engine's loader parses it.
  const int codePage = XMLDSig_DetectEncoding(document);
  std::string converted;
  std::string_view utf8;
  if (codePage == -1 || !xmldsig::loadingText(codePage, document, converted, utf8)) return 0;
  TemplateAlgorithm reading(signId);
  return xmldsig::readMarkup(utf8, reading) == xmldsig::MarkupResult::kRead ? reading.algorithm() : 0;
}

}  // namespace brix::gpki
