/*
 * Rates an XML document before the engine parses it. documentCost strips the DOCTYPE, converts the
 * text to UTF-8 as the loader will, and streams it through readMarkup into CostEvents. There,
 * attribute definitions record, per element name, the defaults the parser will add, and each start
 * tag of that name counts them as its own. Each start tag adds its attributes and in-scope
 * namespace declarations to a running work total, and the read is refused as soon as any bound is
 * passed. xmlDocumentCost keeps only the verdict; xmlRatedCheap also reads the work total.
 */
#include "gpki_component/GpkiXmlCost.h"

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/core/ServiceSettings.h"
#include "support/ZQLog.h"
#include "xmldsig/XMLDSigLoad.h"
#include "xmldsig/XMLDSigMarkup.h"
#include "xmldsig/XMLDSigText.h"

namespace brix::gpki {
namespace {

// Owns the text that XMLDSig_StripDoctype hands back and releases it with std::free, so every
// return of documentCost lets it go.
struct MallocText {
  char* p = nullptr;
  ~MallocText() { std::free(p); }
};

// Events of one document's markup; any handler that returns false stops the read, and documentCost
// answers a stopped read with 5080.
class CostEvents final : public xmldsig::MarkupEvents {
 public:
  explicit CostEvents(std::uint64_t copyLimit) : copyLimit_(copyLimit) {}
  std::uint64_t work() const { return work_; }

  // Defaults declared for this element name count as if written on it, and their value bytes add
  // to copied_, which over the whole document may not pass copyLimit_.
  bool startTag(std::string_view name, std::size_t attributes, std::size_t namespaces) override {
    if (const auto d = defaults_.find(name); d != defaults_.end()) {
      attributes += d->second.attributes;
      namespaces += d->second.namespaces;
      copied_ += d->second.bytes;
      if (copied_ > copyLimit_) {
        ZQLOG(ZQLOG_ERROR, "XML document whose attribute defaults copy more than %llu bytes refused",
              static_cast<unsigned long long>(copyLimit_));
        return false;
      }
    }
    // Each element's in-scope count is its parent's plus its own declarations: a parent at 4 and
    // an element declaring 2, with 3 attributes, gives inScope 6 and adds (1+3+6)^2 = 100 units.
    const std::size_t inScope = (scopes_.empty() ? 0 : scopes_.back()) + namespaces;
    scopes_.push_back(inScope);
    work_ += xmlElementWork(attributes, inScope);
    if (attributes > kMaxXmlAttributes) {
      ZQLOG(ZQLOG_ERROR, "XML element with %zu attributes refused (at most %zu)", attributes, kMaxXmlAttributes);
      return false;
    }
    if (inScope > kMaxXmlNamespaces) {
      ZQLOG(ZQLOG_ERROR, "XML element with %zu namespace declarations in scope refused (at most %zu)", inScope,
            kMaxXmlNamespaces);
      return false;
    }
    // The scope is pushed before this check, so the 257th nested element is the first refused.
    if (scopes_.size() > kMaxXmlDepth) {
      ZQLOG(ZQLOG_ERROR, "XML elements nested deeper than %zu refused", kMaxXmlDepth);
      return false;
    }
    if (work_ > kMaxXmlWork) {
      ZQLOG(ZQLOG_ERROR, "XML document of more than %llu units of parse work refused",
            static_cast<unsigned long long>(kMaxXmlWork));
      return false;
    }
    return true;
  }

  // Pops the scope its start tag pushed, so siblings start again from the parent's count.
  bool endTag() override {
    scopes_.pop_back();
    return true;
  }

  // Each definition first counts as one declaration, sharing the 1000 limit with the subset's
  // other declarations.
  bool attributeDefinition(const xmldsig::AttributeDefinition& a) override {
    if (!declaration()) return false;
    values_ += a.values;
    if (values_ > kMaxXmlDeclaredValues) {
      ZQLOG(ZQLOG_ERROR, "XML internal subset with more than %zu enumerated values refused", kMaxXmlDeclaredValues);
      return false;
    }
    // insert fails for an element name that already has an ID attribute, so a second ID
    // declaration for one element stops the read.
    if (a.id && !elementsWithId_.insert(a.element).second) {
      ZQLOG(ZQLOG_ERROR, "XML internal subset declaring a second ID attribute of an element refused");
      return false;
    }
    if (!a.hasDefault) return true;
    Defaults& d = defaults_[a.element];
    ++d.attributes;
    d.bytes += a.value.size();
    // A defaulted xmlns or xmlns:prefix attribute also declares a namespace on every element of
    // that name, so it counts both as an attribute and as a declaration in scope.
    if (a.attribute == "xmlns" || a.attribute.substr(0, 6) == "xmlns:") ++d.namespaces;
    return true;
  }

  bool declaration() override {
    if (++declarations_ <= kMaxXmlDeclarations) return true;
    ZQLOG(ZQLOG_ERROR, "XML internal subset with more than %zu declarations refused", kMaxXmlDeclarations);
    return false;
  }

  bool attributeEntityReference(std::string_view) override {
    ZQLOG(ZQLOG_ERROR, "XML document with an entity reference in an attribute value or default refused");
    return false;
  }

  bool hiddenMarkup() override {
    ZQLOG(ZQLOG_ERROR, "XML document with markup in an entity of its internal subset refused");
    return false;
  }

 private:
  struct Defaults {
    std::size_t attributes = 0;
    std::size_t namespaces = 0;
    std::uint64_t bytes = 0;  // of the values
  };
  std::unordered_map<std::string_view, Defaults> defaults_;
  std::unordered_set<std::string_view> elementsWithId_;
  std::size_t declarations_ = 0;
  std::size_t values_ = 0;
  std::vector<std::size_t> scopes_;  // declarations in scope, per open element
  std::uint64_t work_ = 0;
  const std::uint64_t copyLimit_;
  std::uint64_t copied_ = 0;  // default values the parser adds to elements
};

// xmlDocumentCost, and the units of work of a document it lets through
// (`work`, when given; left as it was for one that is not read).
ole::LONG documentCost(std::string_view bytes, std::uint64_t* work) {
  // The same limit later bounds the bytes that attribute defaults copy across the document.
  const std::uint64_t limit = settings::requestBodyLimit();
  if (bytes.size() > limit) {
    ZQLOG(ZQLOG_ERROR, "XML document of %zu bytes over the body limit of %llu", bytes.size(),
          static_cast<unsigned long long>(limit));
    return kXmlTooCostly;
  }
  // What the method hands the engine, and what the engine's loader parses
  // of it (up to its first NUL).
  MallocText stripped;
  if (XMLDSig_StripDoctype(bytes.data(), static_cast<int>(bytes.size()), &stripped.p) != 0) return kXmlTooCostly;
  const int codePage = XMLDSig_DetectEncoding(stripped.p);
  std::string converted;
  std::string_view utf8;
  // An unknown code page or a failed conversion is not refused here: 0 comes back with work
  // untouched, for the method to answer.
  if (codePage == -1 || !xmldsig::loadingText(codePage, stripped.p, converted, utf8)) return 0;
  CostEvents events(limit);
  switch (xmldsig::readMarkup(utf8, events)) {
    case xmldsig::MarkupResult::kRead:
      if (work != nullptr) *work = events.work();
      return 0;
    case xmldsig::MarkupResult::kMalformed:
      ZQLOG(ZQLOG_ERROR, "XML document refused before parsing: not well-formed");
      return kXmlTooCostly;
    // The refusing handler has already logged why; this falls through to 5080.
    case xmldsig::MarkupResult::kStopped:
      break;
  }
  return kXmlTooCostly;
}

}  // namespace

ole::LONG xmlDocumentCost(std::string_view bytes) { return documentCost(bytes, nullptr); }

bool xmlRatedCheap(std::string_view bytes) {
  std::uint64_t work = kCheapXmlWork + 1;  // a document not read is not cheap
  // The size test runs first, so a document over 16 KiB is never read. A 10 KiB document of
  // 500,000 units is cheap; one whose code page is unknown gets 0 but keeps work at 1,000,001, so
  // it is not.
  return bytes.size() <= kCheapXmlBytes && documentCost(bytes, &work) == 0 && work <= kCheapXmlWork;
}

}  // namespace brix::gpki
