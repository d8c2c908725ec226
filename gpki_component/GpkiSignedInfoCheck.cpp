#include "gpki_component/GpkiSignedInfoCheck.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "xmldsig/XMLDSigAlgorithms.h"

namespace brix::gpki {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that end a name in a tag.
bool endsName(char c) {
  return isBlank(c) || c == '<' || c == '>' || c == '=' || c == '/' || c == '"' || c == '\'' || c == '&';
}

struct Element {
  std::string qname;
  std::string ns;
  std::string local;
  std::string algorithm;  // its Algorithm attribute, unescaped
  std::vector<std::string> declared;  // the prefixes it binds ("" the default)
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : s_(bytes) {}

  int run() {
    // The element itself, from its first byte to its last.
    if (!startTag()) return 0;
    const Element root = open_.back();
    if (root.local != "SignedInfo" || root.ns != xmldsig::kDsigNamespace) return 0;
    int algorithm = 0;
    std::size_t children = 0;
    while (!open_.empty()) {
      if (at_ >= s_.size()) return 0;
      if (s_[at_] != '<') {
        if (!text(open_.size() == 1)) return 0;
      } else if (s_.substr(at_, 4) == "<!--") {
        if (!skipPast("-->", 4)) return 0;
      } else if (s_.substr(at_, 2) == "<?") {
        if (!skipPast("?>", 2)) return 0;
      } else if (s_.substr(at_, 2) == "</") {
        if (!endTag()) return 0;
      } else {
        if (open_.size() >= kMostSignedInfoDepth || !startTag()) return 0;
        if (open_.size() == 2) {
          const Element& child = open_.back();
          if (child.ns != xmldsig::kDsigNamespace) return 0;
          static constexpr std::string_view kOrder[] = {"CanonicalizationMethod", "SignatureMethod", "Reference"};
          if (child.local != kOrder[children < 2 ? children : 2]) return 0;
          if (children == 1) algorithm = xmldsig::algorithmFromUri(xmldsig::AlgorithmFamily::Signature,
                                                                   child.algorithm.c_str());
          ++children;
        }
      }
    }
    return at_ == s_.size() && children >= 3 ? algorithm : 0;
  }

 private:
  // Character data: escapes as c14n writes them; only blanks directly in
  // SignedInfo.
  bool text(bool blanksOnly) {
    while (at_ < s_.size() && s_[at_] != '<') {
      const char c = s_[at_];
      if (c == '>' && !blanksOnly) {
        ++at_;  // c14n writes > as &gt; but a parser takes both alike
        continue;
      }
      if (c == '&') {
        std::string unused;
        if (blanksOnly || !escape(unused)) return false;
        continue;
      }
      if (blanksOnly && !isBlank(c)) return false;
      ++at_;
    }
    return true;
  }

  // One of the references c14n writes, appended to `out` as its character.
  bool escape(std::string& out) {
    static constexpr struct {
      std::string_view text;
      char c;
    } kEscapes[] = {{"&amp;", '&'}, {"&lt;", '<'},    {"&gt;", '>'},    {"&quot;", '"'},
                    {"&#x9;", '\t'}, {"&#xA;", '\n'}, {"&#xD;", '\r'}};
    for (const auto& e : kEscapes) {
      if (s_.substr(at_, e.text.size()) == e.text) {
        out.push_back(e.c);
        at_ += e.text.size();
        return true;
      }
    }
    return false;
  }

  bool skipPast(std::string_view end, std::size_t from) {
    const std::size_t found = s_.find(end, at_ + from);
    if (found == std::string_view::npos) return false;
    at_ = found + end.size();
    return true;
  }

  bool name(std::string& out) {
    const std::size_t start = at_;
    while (at_ < s_.size() && !endsName(s_[at_])) ++at_;
    if (at_ == start) return false;
    out.assign(s_.substr(start, at_ - start));
    return true;
  }

  // ` name="value"`, the value unescaped.
  bool attribute(std::string& key, std::string& value) {
    if (s_.substr(at_, 1) != " ") return false;
    ++at_;
    if (!name(key) || s_.substr(at_, 2) != "=\"") return false;
    at_ += 2;
    value.clear();
    while (at_ < s_.size() && s_[at_] != '"') {
      if (s_[at_] == '<') return false;
      if (s_[at_] == '&') {
        if (!escape(value)) return false;
        continue;
      }
      value.push_back(s_[at_++]);
    }
    if (at_ >= s_.size()) return false;
    ++at_;
    return true;
  }

  const std::string* lookup(const std::string& prefix) const {
    const auto b = bindings_.find(prefix);
    return b != bindings_.end() && !b->second.empty() ? &b->second.back() : nullptr;
  }

  bool startTag() {
    if (s_.substr(at_, 1) != "<") return false;
    ++at_;
    Element e;
    if (!name(e.qname)) return false;
    std::set<std::string> seen;
    while (at_ < s_.size() && s_[at_] != '>') {
      std::string key;
      std::string value;
      if (!attribute(key, value)) return false;
      if (!seen.insert(key).second) return false;  // a parser refuses a repeated attribute
      if (key == "xmlns" || key.compare(0, 6, "xmlns:") == 0) {
        const std::string prefix = key.size() > 5 ? key.substr(6) : "";
        if (key.size() > 5 && value.empty()) return false;  // no undeclared prefixes in 1.0
        bindings_[prefix].push_back(value);
        e.declared.push_back(prefix);
      } else if (key == "Algorithm") {
        e.algorithm = value;
      }
    }
    if (at_ >= s_.size()) return false;
    ++at_;
    const std::size_t colon = e.qname.find(':');
    const std::string prefix = colon == std::string::npos ? "" : e.qname.substr(0, colon);
    e.local = colon == std::string::npos ? e.qname : e.qname.substr(colon + 1);
    if (e.local.empty() || e.local.find(':') != std::string::npos) return false;
    const std::string* ns = lookup(prefix);
    if (ns == nullptr && !prefix.empty()) return false;
    e.ns = ns != nullptr ? *ns : "";
    open_.push_back(std::move(e));
    return true;
  }

  bool endTag() {
    at_ += 2;
    std::string qname;
    if (!name(qname) || qname != open_.back().qname || s_.substr(at_, 1) != ">") return false;
    ++at_;
    for (const std::string& prefix : open_.back().declared) bindings_[prefix].pop_back();
    open_.pop_back();
    return true;
  }

  std::string_view s_;
  std::size_t at_ = 0;
  std::vector<Element> open_;
  std::map<std::string, std::vector<std::string>> bindings_;
};

}  // namespace

int signedInfoAlgorithm(std::string_view bytes) { return Reader(bytes).run(); }

}  // namespace brix::gpki
